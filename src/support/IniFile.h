#pragma once
// Profile (INI) files with the rules of the Windows profile functions, on every platform:
// section and key names match without regard to ASCII case, blanks around names and values are
// dropped, a value enclosed in matching quotes loses them, at most 2047 bytes of a value are read.
// The bytes of the file are not interpreted otherwise (GBK passes untouched).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnelle {

inline constexpr std::size_t kMaxProfileValue = 2047;

// The value of key in the first section named section of the profile text, or nothing when the
// section or the key is missing. Keys before the first section belong to no section; when a key
// occurs more than once in the section, the first one counts.
std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key);

// The profile text with key set to value in section: the first such key line replaced, or a line
// added after the section's last key line, or the section added at the end. Every other byte is
// kept; new lines take the line ending the text already uses (CR LF when it has none).
std::string SetProfileValue(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value);

// The value, or def when the file, the section or the key is missing or the file can't be read.
// Never creates the file.
std::string ReadProfileString(const std::string& fileName, std::string_view section,
                              std::string_view key, std::string_view def);

// A profile text converted as a whole to a signed 32-bit integer: decimal with an optional sign,
// or up to eight hexadecimal digits after "$", "0x", "0X", "x" or "X" (eight digits may give a
// negative number). Anything else, or a decimal outside the 32-bit range, gives def.
int ProfileTextToInt(std::string_view text, int def);

int ReadProfileInteger(const std::string& fileName, std::string_view section, std::string_view key,
                       int def);

// Sets key in section of the file, creating the file and the section when missing. The file is
// replaced as a whole (a complete new file or the old one, never half of either) and is on disk
// when this returns; writes from several threads are serialised. Names and value must not hold
// CR, LF or NUL. Any failure throws std::runtime_error("Unable to write to " + fileName).
void WriteProfileString(const std::string& fileName, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace varnelle

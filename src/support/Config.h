#pragma once
// The client's settings: cliconfig.ini beside the executable, section GlbSet.
#include <string>
#include <string_view>

namespace varnelle {

inline constexpr std::string_view kConfigSection = "GlbSet";
inline constexpr std::string_view kDefaultSysName = "Varnelle";
inline constexpr int kDefaultHttpPort = 5833;

struct ClientConfig {
    std::string CLIURL;
    std::string USERNO;
    std::string SYSNAME;
    int HTTPPORT = kDefaultHttpPort;
};

// ExecutableDirectory() + "cliconfig.ini".
std::string ConfigFileName();

// One value of GlbSet, or def when the file, the section or the key is missing. Never creates
// the file. Start-up reads the keys one by one, in its own order, with these.
std::string ReadConfigString(std::string_view key, std::string_view def);
int ReadConfigInteger(std::string_view key, int def);

// CLIURL, USERNO, SYSNAME and HTTPPORT, read in this order, with their defaults
// ("", "", "Varnelle", 5833).
ClientConfig ReadClientConfig();

// Stores USERNO in GlbSet; an empty value is not stored (the file is left as it is, or absent).
// A value holding CR, LF or NUL is refused. Throws std::runtime_error("Unable to write to " +
// ConfigFileName()) on any failure; the value is on disk when this returns.
void SaveUserNo(const std::string& value);

}  // namespace varnelle

#pragma once
// The one file operation of the log: append bytes to a file, creating it when missing.
#include <string>

namespace varnelle::logfile {

enum class AppendResult { Written, NoDirectory, Failed };

// Opens for appending (creating the file), writes, closes. NoDirectory when the folder is missing.
AppendResult AppendToFile(const std::string& fileName, const std::string& bytes);

}  // namespace varnelle::logfile

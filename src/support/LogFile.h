#pragma once
// The one file operation of the log: append bytes to a file, creating it when missing.
#include <string>

namespace varnelle::logfile {

enum class AppendResult { Written, NoDirectory, Failed };

// Appends to the file (creating it). NoDirectory when the folder is missing. On Windows each call
// opens and closes the file; elsewhere the file stays open while its name still leads to it.
AppendResult AppendToFile(const std::string& fileName, const std::string& bytes);

}  // namespace varnelle::logfile

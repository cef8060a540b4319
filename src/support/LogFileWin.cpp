/*
 * Appends through a C stream opened and closed within the call, so no state is kept between lines.
 */
#include <cerrno>
#include <cstdio>

#include "support/LogFile.h"

namespace varnelle::logfile {

AppendResult AppendToFile(const std::string& fileName, const std::string& bytes) {
    std::FILE* f = std::fopen(fileName.c_str(), "ab");
    if (f == nullptr) return errno == ENOENT ? AppendResult::NoDirectory : AppendResult::Failed;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered bytes may fail only when flushed here, so the close counts too.
    const bool closed = std::fclose(f) == 0;
    return written && closed ? AppendResult::Written : AppendResult::Failed;
}

}  // namespace varnelle::logfile

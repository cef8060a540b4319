#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/LogFile.h"

namespace varnelle::logfile {

// open/write/close and nothing else: every line costs three system calls, no stdio buffer.
AppendResult AppendToFile(const std::string& fileName, const std::string& bytes) {
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errno == ENOENT ? AppendResult::NoDirectory : AppendResult::Failed;
    const char* p = bytes.data();
    size_t left = bytes.size();
    AppendResult result = AppendResult::Written;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = AppendResult::Failed;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && result == AppendResult::Written) result = AppendResult::Failed;
    return result;
}

}  // namespace varnelle::logfile

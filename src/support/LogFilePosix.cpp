#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/LogFile.h"

namespace varnelle::logfile {

namespace {
// The file the last line went to, kept open for the next one. The log's callers write one line at
// a time (they hold LogBusy), so this needs no lock of its own.
struct KeptFile {
    std::string name;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// Never destroyed: a thread may still write a line while the process ends.
KeptFile& Kept() {
    static KeptFile& kept = *new KeptFile;
    return kept;
}

void Forget(KeptFile& kept) {
    if (kept.fd >= 0) ::close(kept.fd);
    kept.fd = -1;
    kept.name.clear();
}

bool WriteAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

// A line costs a stat of the name and a write. The kept descriptor is used only while the name
// still leads to its file: another day's name, or a file deleted, renamed or replaced meanwhile,
// opens the name anew (creating the file), so no line goes into a file nobody can find.
AppendResult AppendToFile(const std::string& fileName, const std::string& bytes) {
    KeptFile& kept = Kept();
    if (kept.fd >= 0) {
        struct stat byName {};
        if (kept.name != fileName || ::stat(fileName.c_str(), &byName) != 0 || byName.st_dev != kept.device ||
            byName.st_ino != kept.inode) {
            Forget(kept);
        }
    }
    if (kept.fd < 0) {
        const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return errno == ENOENT ? AppendResult::NoDirectory : AppendResult::Failed;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            // Not known which file it is: this line only, as it was opened.
            const bool written = WriteAll(fd, bytes);
            return ::close(fd) == 0 && written ? AppendResult::Written : AppendResult::Failed;
        }
        kept.name = fileName;
        kept.fd = fd;
        kept.device = opened.st_dev;
        kept.inode = opened.st_ino;
    }
    if (!WriteAll(kept.fd, bytes)) {
        Forget(kept);
        return AppendResult::Failed;
    }
    return AppendResult::Written;
}

}  // namespace varnelle::logfile

#include "support/Log.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>

#include "support/Clock.h"
#include "support/ExeDir.h"

#ifdef _WIN32
#include <direct.h>
#endif

namespace varnelle {

TLogBusy LogBusy;

void TLogBusy::Acquire() {
    std::unique_lock<std::mutex> guard(lock_);
    freed_.wait(guard, [this] { return !busy_; });
    busy_ = true;
}

void TLogBusy::Release() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        busy_ = false;
    }
    freed_.notify_one();
}

void TLogBusy::Clear() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        busy_ = false;
    }
    freed_.notify_all();
}

bool TLogBusy::IsSet() {
    std::lock_guard<std::mutex> guard(lock_);
    return busy_;
}

namespace {
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

struct BusyHold {
    BusyHold() { LogBusy.Acquire(); }
    ~BusyHold() { LogBusy.Release(); }
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;
};
}  // namespace

bool EnsureDirectory(const std::string& path) {
    if (IsDirectory(path)) return true;
    std::string dir = path;
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
#ifdef _WIN32
    int rc = _mkdir(dir.c_str());
#else
    int rc = ::mkdir(dir.c_str(), 0777);
#endif
    if (rc == 0) return true;
    // Another writer may have created it in the meantime.
    return errno == EEXIST && IsDirectory(path);
}

void WriteLog(std::string_view text) {
    try {
#ifdef _WIN32
        const std::string directory = ExecutableDirectory() + "Log\\";
#else
        const std::string directory = ExecutableDirectory() + "Log/";
#endif
        if (!EnsureDirectory(directory)) return;
        BusyHold hold;
        const LocalDateTime now = Now();
        const std::string fileName = directory + FormatDate(now) + ".log";
        std::string line = FormatDateTime(now);
        line += ": ";
        line.append(text.data(), text.size());
        line += "\r\n";
        std::FILE* f = std::fopen(fileName.c_str(), "ab");
        if (f == nullptr) return;
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    } catch (...) {
        // Logging never fails for its caller.
    }
}

}  // namespace varnelle

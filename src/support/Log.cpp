#include "support/Log.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <thread>

#include "support/Clock.h"
#include "support/ExeDir.h"
#include "support/LogFile.h"

#ifdef _WIN32
#include <direct.h>
#endif

namespace varnelle {

TLogBusy LogBusy;

void TLogBusy::Acquire() {
    for (int i = 0; i < 200; ++i) {
        if (!busy_.load(std::memory_order_relaxed) && !busy_.exchange(true)) return;
        std::this_thread::yield();
    }
    std::unique_lock<std::mutex> guard(lock_);
    ++waiters_;
    freed_.wait(guard, [this] { return !busy_.exchange(true); });
    --waiters_;
}

void TLogBusy::Release() {
    busy_.store(false);
    if (waiters_.load() > 0) {
        std::lock_guard<std::mutex> guard(lock_);
        freed_.notify_one();
    }
}

void TLogBusy::Clear() {
    busy_.store(false);
    std::lock_guard<std::mutex> guard(lock_);
    freed_.notify_all();
}

bool TLogBusy::IsSet() { return busy_.load(); }

namespace {
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Control characters never reach the file as themselves: CR and LF as "\r" and "\n", the
// others as "\xNN", so no text can end its line early or forge another. Every other byte, the
// local code page's and UTF-8's included, is written as it is.
void AppendEscaped(std::string& line, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t done = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!IsControl(c)) continue;
        line.append(text.data() + done, i - done);
        done = i + 1;
        if (c == '\r') {
            line += "\\r";
        } else if (c == '\n') {
            line += "\\n";
        } else {
            line += "\\x";
            line += kHex[c >> 4];
            line += kHex[c & 0xF];
        }
    }
    line.append(text.data() + done, text.size() - done);
}

struct BusyHold {
    BusyHold() { LogBusy.Acquire(); }
    ~BusyHold() { LogBusy.Release(); }
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;
};
}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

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
        const LocalDateTime now = Now();
        const std::string fileName = directory + FormatDate(now) + ".log";
        std::string line = FormatDateTime(now);
        line.reserve(line.size() + 2 + text.size() + 2);
        line += ": ";
        AppendEscaped(line, text);
        line += "\r\n";
        // The folder normally exists: the directory check runs only when the open finds it missing,
        // which saves a system call on every line. What is written stays the same.
        BusyHold hold;
        if (logfile::AppendToFile(fileName, line) != logfile::AppendResult::NoDirectory) return;
        if (!EnsureDirectory(directory)) return;
        logfile::AppendToFile(fileName, line);
    } catch (...) {
        // Logging never fails for its caller.
    }
}

}  // namespace varnelle

#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace varnelle {

// Process-wide ownership of the log: true while a writer holds it. Claiming is one indivisible
// step. A waiter spins briefly (a line takes a few microseconds to write), then blocks until the
// holder releases; nobody polls on a timer.
class TLogBusy {
public:
    void Acquire();
    void Release();
    // Start-up clears the flag before the endpoint starts.
    void Clear();
    bool IsSet();

private:
    std::atomic<bool> busy_{false};
    std::atomic<int> waiters_{0};
    std::mutex lock_;
    std::condition_variable freed_;
};

extern TLogBusy LogBusy;

// Appends "YYYY-MM-DD hh:nn:ss: " + text + CR LF to Log/YYYYMMDD.log beside the executable.
// Control characters in text are written escaped ("\r", "\n", "\xNN"), so every text stays
// on its one line. Never fails for the caller: a line that cannot be written is lost.
void WriteLog(std::string_view text);

// text with its control characters escaped as the log writes them.
std::string EscapeControlCharacters(std::string_view text);

// True when the directory exists or has just been created (one level).
bool EnsureDirectory(const std::string& path);

}  // namespace varnelle

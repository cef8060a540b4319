#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace varnelle {

// Process-wide ownership of the log: true while a writer holds it. Waiters block on it
// instead of polling; claiming is one indivisible step.
class TLogBusy {
public:
    void Acquire();
    void Release();
    // Start-up clears the flag before the endpoint starts.
    void Clear();
    bool IsSet();

private:
    std::mutex lock_;
    std::condition_variable freed_;
    bool busy_ = false;
};

extern TLogBusy LogBusy;

// Appends "YYYY-MM-DD hh:nn:ss: " + text + CR LF to Log/YYYYMMDD.log beside the executable.
// Never fails for the caller: a line that cannot be written is lost.
void WriteLog(std::string_view text);

// True when the directory exists or has just been created (one level).
bool EnsureDirectory(const std::string& path);

}  // namespace varnelle

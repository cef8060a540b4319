/*
 * Supplies the local time, from the system or from a replacement clock, and formats it as text.
 * Now() asks the replacement first and falls back to the system when none is set.
 */
#include "support/Clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace varnelle {

namespace {
std::mutex clockLock;
std::function<LocalDateTime()>& TestClock() {
    static std::function<LocalDateTime()> clock;
    return clock;
}

LocalDateTime SystemNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    // struct tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 become year
    // 2025, month 1.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}
}  // namespace

LocalDateTime Now() {
    {
        std::lock_guard<std::mutex> guard(clockLock);
        // The replacement runs while the lock is held, so it must not call Now() or
        // SetClockForTesting() itself.
        if (TestClock()) return TestClock()();
    }
    return SystemNow();
}

void SetClockForTesting(std::function<LocalDateTime()> clock) {
    std::lock_guard<std::mutex> guard(clockLock);
    TestClock() = std::move(clock);
}

std::string FormatDate(const LocalDateTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
    return buf;
}

std::string FormatDateTime(const LocalDateTime& t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

}  // namespace varnelle

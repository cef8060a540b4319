#pragma once
#include <functional>
#include <string>

namespace varnelle {

// A moment in local time, as the log and the receipts write it.
struct LocalDateTime {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The current local time; a test may replace the clock.
LocalDateTime Now();
void SetClockForTesting(std::function<LocalDateTime()> clock);  // empty function: the real clock

std::string FormatDate(const LocalDateTime& t);      // "YYYYMMDD"
std::string FormatDateTime(const LocalDateTime& t);  // "YYYY-MM-DD hh:nn:ss"

}  // namespace varnelle

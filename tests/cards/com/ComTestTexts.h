#pragma once
// The texts the COM tests expect: a status's system text as the bindings report it, and the
// message a card call fails with.
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

#include "cards/ElecBinding.h"

namespace varnelle::testing {

inline std::string SystemText(HRESULT status) {
    char buffer[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(status), 0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, n);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    // Wine has no text for several COM statuses (E_NOINTERFACE, REGDB_E_CLASSNOTREG); the
    // bindings then name the status.
    if (text.empty()) {
        char number[32];
        std::snprintf(number, sizeof number, "COM error 0x%08lX", static_cast<unsigned long>(status));
        text = number;
    }
    return text;
}

// The message call fails with, "(no error)" when it succeeds.
inline std::string MessageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CardError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace varnelle::testing

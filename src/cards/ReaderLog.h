#pragma once
// The log lines the card adapters write. The literals are UTF-8 in the source; the log holds the
// local code page.
#include <exception>
#include <string>
#include <string_view>

#include "support/Log.h"

namespace varnelle {

// A UTF-8 literal in the local code page.
std::string LogText(std::string_view utf8);

// "  - " + the error's message (a CardError's message is already in the local code page).
void LogCaughtError(std::exception_ptr error);

// The same line for a command refused because the reader has been shut down.
void LogRefused(std::string_view message);

}  // namespace varnelle

#pragma once
// The log lines the card adapters write, and how a card command runs on its reader's worker.
// The literals are UTF-8 in the source; the log holds the local code page.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "cards/CardWorker.h"
#include "support/Log.h"

namespace varnelle {

// A UTF-8 literal in the local code page.
std::string LogText(std::string_view utf8);

// "  - " + the error's message (a CardError's message is already in the local code page).
void LogCaughtError(std::exception_ptr error);

// Runs a card command on the reader's worker thread and gives its result. A command refused
// because the reader has been shut down logs its entry line and "  - " + refusal, as a failing
// command would, and gives -1.
int RunCardCommand(TCardWorker& worker, std::string_view entryLine, std::string_view refusal,
                   const std::function<int()>& command);

}  // namespace varnelle

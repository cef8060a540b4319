#pragma once
// The log lines the card adapters write, and how a card command runs on its reader's worker.
// The literals are UTF-8 in the source; the log holds the local code page.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "cards/CardWorker.h"
#include "domain/CommandHost.h"
#include "support/Log.h"

namespace varnelle {

// A UTF-8 literal in the local code page.
std::string LogText(std::string_view utf8);

// "  - " + the error's message (a CardError's message is already in the local code page).
void LogCaughtError(std::exception_ptr error);

// What one reader's asynchronous commands log when they do not run: its name ("reader A").
struct ReaderTexts {
    std::string_view refusal;  // "reader A is closed"; empty: a refusal finishes the call quietly
    std::string_view busy;     // "reader A is busy"
    std::string_view dropped;  // the caller had gone before the command's turn
};

// Queues a card command to the reader's worker and returns at once; the call is finished there
// once command has run on it (an error it raises becomes the call's error). A call whose caller
// has gone when its turn comes is dropped with a log line, not run. A full queue (busy) or a shut
// reader (refused) finishes the call at once with code -1, after the entry line (when the command
// has one) and "  - " + the reason.
void SubmitCardCommand(TCardWorker& worker, const CardCallPtr& call, std::string_view entryLine,
                       const ReaderTexts& texts, std::function<void(CardCall& call)> command);

// Waits for a call submitted by submit and returns it: the synchronous form of a command.
CardCallPtr WaitForCardCall(std::string requestText, const std::function<void(const CardCallPtr&)>& submit);

}  // namespace varnelle

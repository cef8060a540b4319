/*
 * Takes card commands from their callers to a reader's worker and sees that a call which cannot
 * run is finished too. A command is posted with a second closure for refusal; a full or closed
 * queue is answered on the submitting thread. The waiting form builds a call whose completion
 * callback wakes the caller.
 */
#include "cards/ReaderLog.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/CodePage.h"

namespace varnelle {

std::string LogText(std::string_view utf8) { return Utf8ToLocal(utf8); }

// Rethrowing is how the message is reached; error must not be null, which rethrow_exception
// requires.
void LogCaughtError(std::exception_ptr error) {
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    WriteLog("  - " + message);
}

void SubmitCardCommand(TCardWorker& worker, const CardCallPtr& call, std::string_view entryLine,
                       const ReaderTexts& texts, std::function<void(CardCall& call)> command) {
    const std::string entry(entryLine);
    const auto notRun = [entry](CardCall& c, std::string_view reason) {
        if (reason.empty()) {  // a refusal this command takes quietly
            c.Finish();
            return;
        }
        if (!entry.empty()) WriteLog(LogText(entry));
        WriteLog("  - " + std::string(reason));
        c.reply.code = -1;
        c.Finish();
    };
    // The closures own copies of the texts, because the views passed in may have ended by the time
    // they run.
    const TCardWorker::Posted posted = worker.Post(
        [call, command = std::move(command), dropped = std::string(texts.dropped)] {
            if (call->CallerGone()) {
                WriteLog("  - " + dropped);
                call->dropped = true;
                call->Finish();
                return;
            }
            RunCardCallHere(*call, [&] { command(*call); });
        },
        [call, notRun, refusal = std::string(texts.refusal)] { notRun(*call, refusal); });
    if (posted == TCardWorker::Posted::Busy) {
        call->busy = true;
        notRun(*call, texts.busy);
    } else if (posted == TCardWorker::Posted::Closed) {
        notRun(*call, texts.refusal);
    }
}

CardCallPtr WaitForCardCall(std::string requestText, const std::function<void(const CardCallPtr&)>& submit) {
    struct Wait {
        std::mutex lock;
        std::condition_variable changed;
        bool finished = false;
    };
    auto wait = std::make_shared<Wait>();
    auto call = std::make_shared<CardCall>(std::move(requestText), nullptr, [wait](CardCall&) {
        std::lock_guard<std::mutex> guard(wait->lock);
        wait->finished = true;
        wait->changed.notify_all();
    });
    // The lock is not held here: a refused call finishes inside submit on this same thread, and
    // its callback takes that lock. The finished flag then lets the wait below return at once.
    submit(call);
    std::unique_lock<std::mutex> guard(wait->lock);
    wait->changed.wait(guard, [&] { return wait->finished; });
    return call;
}

}  // namespace varnelle

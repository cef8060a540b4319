#include "cards/ReaderLog.h"

#include <stdexcept>

#include "support/CodePage.h"

namespace varnelle {

std::string LogText(std::string_view utf8) { return Utf8ToLocal(utf8); }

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

int RunCardCommand(TCardWorker& worker, std::string_view entryLine, std::string_view refusal,
                   const std::function<int()>& command) {
    int result = -1;
    if (worker.Run([&] { result = command(); })) return result;
    WriteLog(LogText(entryLine));
    WriteLog("  - " + std::string(refusal));
    return -1;
}

}  // namespace varnelle

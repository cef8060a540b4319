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

void LogRefused(std::string_view message) { WriteLog("  - " + std::string(message)); }

}  // namespace varnelle

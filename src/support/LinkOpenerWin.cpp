#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "support/LinkOpener.h"
#include "support/LinkOpenerWin.h"

namespace varnelle {

namespace {
std::atomic<HWND> ownerWindow{nullptr};
}  // namespace

void SetLinkOwnerWindow(void* window) { ownerWindow = static_cast<HWND>(window); }

void OpenLink(const std::string& link) {
    try {
        // Texts are held in the system code page, which is what the shell's ANSI entry takes.
        // The shell's result is not looked at.
        ShellExecuteA(ownerWindow.load(), "open", link.c_str(), nullptr, nullptr, SW_SHOW);
    } catch (...) {
        // Opening a link is best effort.
    }
}

}  // namespace varnelle

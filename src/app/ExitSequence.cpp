/*
 * Steps a window close through two passes. With a browser present, the first confirmed QueryClose
 * asks for its close and leaves canClose false; BrowserClosed or GiveUpOnBrowser then sets
 * FCanClose, and the next QueryClose lets the window go without a second question.
 */
#include "app/ExitSequence.h"

namespace varnelle {

void TExitSequence::Create() {
    FCanClose = false;
    FClosing = false;
}

void TExitSequence::Show() {
    FExitConfirmed = false;
}

TExitSequence::CloseQuery TExitSequence::QueryClose(const std::function<bool()>& confirm,
                                                    bool browserExists) {
    CloseQuery result;
    if (!FExitConfirmed) {
        result.asked = true;
        // A No leaves the flags unchanged, so the next request asks again.
        if (!confirm()) return result;
    }
    FExitConfirmed = true;
    if (!FClosing) {
        FClosing = true;
        result.hideAndCloseBrowser = true;
        if (browserExists)
            result.armGiveUp = true;
        else
            FCanClose = true;
    }
    result.canClose = FCanClose;
    return result;
}

void TExitSequence::BrowserClosed() {
    FCanClose = true;
}

bool TExitSequence::GiveUpOnBrowser() {
    if (FCanClose) return false;
    FCanClose = true;
    return true;
}

void TExitSequence::ConfirmWithoutAsking() {
    FExitConfirmed = true;
}

}  // namespace varnelle

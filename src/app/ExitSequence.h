#pragma once
// The window's exit bookkeeping: whether the operator has said Yes, whether the browser close has
// been asked for, and whether the browser has finished closing. No toolkit here, so each
// transition can be driven and checked directly; the window carries out what each step asks.
#include <functional>

namespace varnelle {

class TExitSequence {
public:
    // What the window must do after a close request was looked at.
    struct CloseQuery {
        bool asked = false;               // the exit question was shown
        bool canClose = false;            // the window may close now
        bool hideAndCloseBrowser = false; // hide the window and ask the browser to close, forced
        bool armGiveUp = false;           // start the wait for the browser's close report
    };

    // FormCreate.
    void Create();
    // FormShow, step 1.
    void Show();

    // FormCloseQuery. confirm shows the exit question and returns true for Yes. browserExists:
    // a browser is there to be closed (created and not yet closed). With no browser the window
    // closes at once: no close report would ever come.
    CloseQuery QueryClose(const std::function<bool()>& confirm, bool browserExists);

    // The browser-closed notification; the window then posts itself a close request.
    void BrowserClosed();

    // The browser did not report its close in time: the window closes without it.
    // True when a close request should be posted.
    bool GiveUpOnBrowser();

    // A close from outside the operator's hands (the system ending the program): no question.
    void ConfirmWithoutAsking();

    bool FCanClose = false;
    bool FClosing = false;
    bool FExitConfirmed = false;
};

}  // namespace varnelle

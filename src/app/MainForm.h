#pragma once
// The main window: a view over the client's core (endpoint, card readers, command host). It owns
// the browser and the receipts, starts the core when first shown and runs the window's part of
// the close.
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>
#include <string>

#include "app/BrowserHost.h"
#include "app/ExitSequence.h"
#include "core/ClientCore.h"

class QAction;
class QMenu;
class QTimer;

namespace varnelle {

class TReceipts;

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    TForm1();
    ~TForm1() override;

    // Runs FormShow, then shows the window maximised unless start-up ended the program.
    void Start();
    // True once the program is to end; terminated() has been emitted.
    bool Terminated() const { return FTerminated; }
    // True when the close gave up waiting for a card command (a hung driver): see
    // EndProcessLeavingThreads.
    bool LeftThreadsRunning() const { return FCore->LeftThreadsRunning(); }
    // The application title: message boxes use it as their caption.
    QString ApplicationTitle() const { return FAppTitle; }

    // The system ends the program (SIGTERM): closes like a confirmed exit, without the question.
    void CloseWithoutQuestion();

    // Components, as the window's designer would lay them out.
    QMenu* N1 = nullptr;
    QAction* N2 = nullptr;
    QAction* N3 = nullptr;
    QAction* N4 = nullptr;
    QAction* N5 = nullptr;
    QPointer<QWidget> BrowserParent1;  // the browser area, filling the client area
    TBrowserHost* Chromium1 = nullptr;
    QTimer* Timer1 = nullptr;          // browser-creation retry, 300 ms, one-shot
    QTimer* CloseWaitTimer = nullptr;  // how long a closing browser is waited for
    TReceipts* Receipts1 = nullptr;

    TExitSequence FExit;                 // FCanClose, FClosing, FExitConfirmed
    std::unique_ptr<TClientCore> FCore;  // the endpoint and the readers

    static constexpr int kCreateRetryMs = 300;
    static constexpr int kBrowserCloseWaitMs = 5000;

signals:
    void terminated();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void FormShow();
    void FormCloseQuery(bool& CanClose);
    void FormClose();
    void N3Click();
    void N5Click();
    void Timer1Timer();
    void Chromium1Close();
    void Chromium1BeforeClose();
    void FreeBrowserParent();
    void CloseWaitTimerTimer();

    bool AskExit();
    void ShowStartMessage(const QString& text);
    void PostClose();
    void Terminate();

    QString FAppTitle;
    bool FTerminated = false;
};

// A start address for the engine from the composed text in the local code page. The text is
// taken as it is, without encoding any piece of it; a bare host or a file path is completed the
// way an address bar would.
QUrl StartAddressToUrl(const std::string& localText);

}  // namespace varnelle

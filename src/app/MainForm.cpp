/*
 * Runs the main window from start-up to exit. The constructor builds the controls and the core;
 * Start then calls FormShow, which reads the settings, opens the endpoint and creates the browser,
 * with Timer1 retrying a failed creation. Closing with a browser takes two passes: the first hides
 * the window and asks the browser to close, then the browser's report or CloseWaitTimer posts
 * another close, which goes through FormClose to Terminate.
 */
#include "app/MainForm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QScreen>
#include <QTimer>

#include <exception>

#include "app/StartAddress.h"
#include "receipts/Receipts.h"
#include "support/CodePage.h"
#include "support/Config.h"
#include "support/HardSn.h"
#include "support/Log.h"

namespace varnelle {
namespace {

// Settings and error texts are in the local code page, so they become UTF-8 before Qt reads them.
QString FromLocal(const std::string& text) { return QString::fromStdString(LocalToUtf8(text)); }

}  // namespace

QUrl StartAddressToUrl(const std::string& localText) {
    const QString text = FromLocal(localText);
    QUrl url(text, QUrl::TolerantMode);
    // Text that already carries a scheme is kept as parsed; a bare host has none, so fromUserInput
    // completes it.
    if (url.isValid() && !url.scheme().isEmpty() && !url.isRelative()) return url;
    return QUrl::fromUserInput(text);
}

TForm1::TForm1() {
    // FormCreate.
    FExit.Create();

    setWindowTitle(QStringLiteral("Initializing browser. Please wait..."));
    resize(1046, 532);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // Subtracting half the window from the area's centre gives the top-left corner: in a 1920
        // by 1040 area at 0,0 that is (959 - 522, 519 - 265), or (437, 254).
        move(area.center() - rect().center());
    }

    N1 = menuBar()->addMenu(QStringLiteral("系统"));
    N2 = N1->addAction(QStringLiteral("单据设计"));
    N3 = N1->addAction(QStringLiteral("刷新"));
    N4 = N1->addSeparator();
    N5 = N1->addAction(QStringLiteral("退出"));
    connect(N3, &QAction::triggered, this, &TForm1::N3Click);
    connect(N5, &QAction::triggered, this, &TForm1::N5Click);

    BrowserParent1 = new QWidget(this);
    setCentralWidget(BrowserParent1);

    Chromium1 = new TBrowserHost(this);
    // Both arrive while the engine is inside its own work: the window acts on them afterwards.
    connect(Chromium1, &TBrowserHost::Closing, this, &TForm1::Chromium1Close);
    connect(Chromium1, &TBrowserHost::BrowserClosed, this, &TForm1::Chromium1BeforeClose);

    Timer1 = new QTimer(this);
    Timer1->setSingleShot(true);
    Timer1->setInterval(kCreateRetryMs);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

    CloseWaitTimer = new QTimer(this);
    CloseWaitTimer->setSingleShot(true);
    CloseWaitTimer->setInterval(kBrowserCloseWaitMs);
    connect(CloseWaitTimer, &QTimer::timeout, this, &TForm1::CloseWaitTimerTimer);

    Receipts1 = new TReceipts(this);
    connect(N2, &QAction::triggered, Receipts1, &TReceipts::N2Click);

    TClientCore::Options core;
    // Called on an endpoint I/O thread; the receipts hand the texts to the window thread.
    core.RequestReceiptPrint = [receipts = Receipts1](const Receipt& receipt) {
        receipts->RequestReceiptPrint(receipt);
    };
    FCore = std::make_unique<TClientCore>(std::move(core));
}

TForm1::~TForm1() {
    // The page goes before the profile it lives in; the endpoint stops before the receipts go.
    delete BrowserParent1;
    // After a normal close FormClose has already made this call; here it also covers a start that
    // ended before any close event.
    FCore->Close();
}

void TForm1::Start() {
    FormShow();
    if (!FTerminated) showMaximized();
}

void TForm1::FormShow() {
    FExit.Show();
    try {
        const std::string cliUrl = ReadConfigString("CLIURL", "");
        const std::string userNo = ReadConfigString("USERNO", "");
        const std::string sysName = ReadConfigString("SYSNAME", kDefaultSysName);
        setWindowTitle(FromLocal(sysName));
        const int httpPort = ReadConfigInteger("HTTPPORT", kDefaultHttpPort);
        // Taken before the endpoint starts, because ShowStartMessage uses it as the caption if
        // that start fails.
        FAppTitle = windowTitle();
        QGuiApplication::setApplicationDisplayName(FAppTitle);

        const std::string serial = GetClientSerial();
        LogBusy.Clear();

        // A port of zero or below starts no endpoint, and start-up carries on without one.
        if (httpPort > 0) {
            try {
                FCore->StartHttpServer(httpPort);
            } catch (const std::exception&) {
                // Any exception from the endpoint's start is reported as a second running copy.
                // The inner catch ends the program here, so the outer one does not show another
                // box.
                ShowStartMessage(QStringLiteral("程序已运行，请不要重复打开"));
                Terminate();
                return;
            }
        }

        // Without CLIURL no initial address is set, but the browser is still created below.
        if (!cliUrl.empty()) {
            const std::string address = ComposeStartAddress(cliUrl, userNo, serial, httpPort);
            Chromium1->SetInitialAddress(StartAddressToUrl(address));
        }
        Chromium1->SetEndpointCaller(FCore->CallerToken(), httpPort, ReadConfigString("HTTPORIGINS", ""));
    } catch (const std::exception& e) {
        QMessageBox::critical(this, FAppTitle, FromLocal(e.what()));
        // This skips both the browser and its retry timer, yet FTerminated stays false, so Start
        // still shows the window.
        return;
    }

    if (!Chromium1->CreateBrowser(BrowserParent1)) Timer1->start();
}

void TForm1::Timer1Timer() {
    Timer1->stop();
    // The timer is single-shot, so each failed try arms it again for 300 ms later; a browser that
    // is already Ready ends the retries even though CreateBrowser returned false.
    if (!Chromium1->CreateBrowser(BrowserParent1) && !Chromium1->Ready()) Timer1->start();
}

void TForm1::ShowStartMessage(const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, FAppTitle, text, QMessageBox::Ok);
    box.exec();
}

bool TForm1::AskExit() {
    QMessageBox box(QMessageBox::Question, QStringLiteral("系统提示"), QStringLiteral("是否要退出？"),
                    QMessageBox::Yes | QMessageBox::No);
    // With No as both default and escape button, a stray Enter or Esc keeps the program running.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    box.setWindowModality(Qt::ApplicationModal);
    return box.exec() == QMessageBox::Yes;
}

void TForm1::closeEvent(QCloseEvent* event) {
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) {
        // The window survives this event, either because the operator said No or because it is
        // hidden and waiting for the browser; PostClose brings the second case back here.
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
    Terminate();
}

void TForm1::FormCloseQuery(bool& CanClose) {
    const auto step = FExit.QueryClose([this] { return AskExit(); }, Chromium1->Exists());
    CanClose = step.canClose;
    if (step.hideAndCloseBrowser) {
        // A pending retry must not create a browser after the close has begun.
        Timer1->stop();
        hide();
        Chromium1->CloseBrowser();
        // If no close report comes within 5000 ms, CloseWaitTimerTimer lets the window close
        // anyway.
        if (step.armGiveUp) CloseWaitTimer->start();
    }
}

void TForm1::FormClose() {
    CloseWaitTimer->stop();
    Timer1->stop();
    // The endpoint goes first, so no card command can start; the readers then finish the one in
    // progress (for a bounded time) and free their instances.
    FCore->Close();
}

void TForm1::N3Click() { Chromium1->Reload(); }

void TForm1::N5Click() { close(); }

void TForm1::CloseWithoutQuestion() {
    // This has to come before close(), since QueryClose skips AskExit only when the confirmation
    // is already set.
    FExit.ConfirmWithoutAsking();
    close();
}

void TForm1::Chromium1Close() {
    // The browser area is freed on the window thread once the current event is done.
    QMetaObject::invokeMethod(this, &TForm1::FreeBrowserParent, Qt::QueuedConnection);
}

// The QPointer turns null once the widget is gone, so the destructor's delete then does nothing.
void TForm1::FreeBrowserParent() { delete BrowserParent1; }

void TForm1::Chromium1BeforeClose() {
    FExit.BrowserClosed();
    PostClose();
}

void TForm1::CloseWaitTimerTimer() {
    // False means the browser's report came first and has already posted the close.
    if (FExit.GiveUpOnBrowser()) PostClose();
}

void TForm1::PostClose() {
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
}

void TForm1::Terminate() {
    // Keeps terminated() to a single emission, whether start-up or a close event gets here first.
    if (FTerminated) return;
    FTerminated = true;
    emit terminated();
}

}  // namespace varnelle

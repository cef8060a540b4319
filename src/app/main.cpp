// Process entry of the client.
#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "app/EngineStart.h"
#include "app/MainForm.h"
#include "receipts/designer/QtChinese.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnTerminateSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = write(gSignalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT close the window the way a confirmed exit does, without asking:
// the system is ending the program, there is no operator to answer.
void CloseOnTerminateSignal(varnelle::TForm1& form) {
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &form);
    QObject::connect(notifier, &QSocketNotifier::activated, &form, [&form] {
        char buffer[16];
        while (read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
        }
        form.CloseWithoutQuestion();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // A process started for the engine's own work does nothing of the client's.
    if (varnelle::IsEngineSubprocess(argc, argv)) return 0;

    varnelle::PrepareEngineEnvironment();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    varnelle::InstallQtChineseTranslations();
    // The window decides when the program ends: it hides long before it closes.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!varnelle::EngineStartCheck()) return 1;

    varnelle::TForm1 Form1;
    QObject::connect(&Form1, &varnelle::TForm1::terminated, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    CloseOnTerminateSignal(Form1);
    // Start-up timing for the benchmark, on stderr only when asked for.
    if (std::getenv("VARNELLE_REPORT_FIRST_LOAD")) {
        QObject::connect(Form1.Chromium1, &varnelle::TBrowserHost::FirstPageLoaded, [](bool ok) {
            std::fprintf(stderr, "first-page-loaded %s\n", ok ? "ok" : "failed");
            std::fflush(stderr);
        });
    }
    Form1.Start();
    if (Form1.Terminated()) return 0;
    const int code = app.exec();
    // A card command the close gave up on is still inside its driver: its thread is not joined.
    if (Form1.LeftThreadsRunning()) varnelle::EndProcessLeavingThreads(code);
    return code;
}

// Process entry of the client.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "app/EngineStart.h"
#include "app/MainForm.h"
#include "app/TerminateSignal.h"
#include "receipts/designer/QtChinese.h"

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
    // The system is ending the program: close as a confirmed exit does, without the question.
    varnelle::CloseOnTerminateSignal(&Form1, [&Form1] { Form1.CloseWithoutQuestion(); });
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

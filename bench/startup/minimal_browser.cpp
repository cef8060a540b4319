// The peer of the start-up benchmark: the least a Qt WebEngine program needs to show one page.
// Prints "first-page-loaded" on stderr when the first load has finished.
#include <QApplication>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal_browser URL\n");
        return 2;
    }
    QWebEngineView view;
    QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
        static bool reported = false;
        if (reported) return;
        reported = true;
        std::fprintf(stderr, "first-page-loaded %s\n", ok ? "ok" : "failed");
        std::fflush(stderr);
    });
    view.resize(1046, 532);
    view.load(QUrl::fromUserInput(QString::fromLocal8Bit(argv[1])));
    view.showMaximized();
    return app.exec();
}

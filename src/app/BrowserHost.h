#pragma once
// The embedded browser: one page in an off-the-record profile, shown inside the window's browser
// area. Every call is made on the window thread.
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>

class QWebEngineProfile;
class QWidget;

namespace varnelle {

// The page itself. New tabs, pop-ups and windows are refused, so nothing opens and the page stays;
// every other navigation is the engine's own business.
class TBrowserPage : public QWebEnginePage {
    Q_OBJECT
public:
    TBrowserPage(QWebEngineProfile* profile, QObject* parent);

signals:
    void newWindowRefused(QWebEnginePage::WebWindowType type);

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
};

class TBrowserHost : public QObject {
    Q_OBJECT
public:
    explicit TBrowserHost(QObject* parent = nullptr);
    ~TBrowserHost() override;

    // The first page of the browser; "about:blank" until set.
    void SetInitialAddress(const QUrl& url);
    QUrl InitialAddress() const { return FInitialAddress; }

    // Creates the browser inside parentArea. False when it cannot be done now (a browser already
    // exists, or the engine refuses): the caller tries again later.
    bool CreateBrowser(QWidget* parentArea);
    // Created and not closing.
    bool Ready() const;
    // Created and not yet reported closed (closing included).
    bool Exists() const;

    // Forced close: the page cannot refuse it. Nothing when not ready.
    void CloseBrowser();
    void Reload();

    QWebEngineProfile* Profile() const { return FProfile; }
    TBrowserPage* Page() const { return FPage; }
    QWebEngineView* View() const { return FView; }

    // Test seam: asked before each creation; false refuses it as the engine would.
    void SetCreationGateForTesting(std::function<bool()> gate) { FGate = std::move(gate); }

signals:
    // The browser has started closing: its area is to be freed on the window thread.
    void Closing();
    // The browser has gone (its page is destroyed).
    void BrowserClosed();
    // The first page the browser finished loading, successfully or not.
    void FirstPageLoaded(bool ok);

private:
    void StartClosing();
    void PageDestroyed();

    QWebEngineProfile* FProfile = nullptr;
    QPointer<QWebEngineView> FView;
    QPointer<TBrowserPage> FPage;
    QUrl FInitialAddress{QStringLiteral("about:blank")};
    std::function<bool()> FGate;
    bool FCreated = false;
    bool FClosing = false;
    bool FClosed = false;
    bool FFirstLoadReported = false;
};

}  // namespace varnelle

#pragma once
// The embedded browser: one page in an off-the-record profile, shown inside the window's browser
// area. Every call is made on the window thread.
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <functional>
#include <string>
#include <vector>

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
    // Console messages can quote whole request addresses: secrets in them are masked, control
    // characters escaped, before they reach standard error.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;
};

// Adds the caller header with the start's token to the requests for the local endpoint
// (http://127.0.0.1 or http://localhost at its port) that the start address's page makes, or a
// page of one of the further allowed origins; nothing else is touched. A page from disk counts only
// while it is the start page itself (every file has the same origin). Runs on the window thread.
class TCallerMarker : public QWebEngineUrlRequestInterceptor {
public:
    explicit TCallerMarker(QObject* parent = nullptr) : QWebEngineUrlRequestInterceptor(parent) {}

    // origins: normalized ("scheme://host[:port]", lower case), the start address's among them.
    void Configure(std::string token, int port, QUrl startAddress, std::vector<std::string> origins);
    bool Marks(const QUrl& requestUrl, const QUrl& initiator, const QUrl& firstParty) const;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    QByteArray FToken;
    int FPort = 0;
    QUrl FStartAddress;
    std::vector<std::string> FOrigins;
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

    // The endpoint's caller header for the page's requests: its token, the endpoint's port and the
    // further allowed origins (HTTPORIGINS). Set before the browser is created, with the start
    // address already set.
    void SetEndpointCaller(const std::string& token, int port, const std::string& httpOrigins);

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
    TCallerMarker* FMarker = nullptr;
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

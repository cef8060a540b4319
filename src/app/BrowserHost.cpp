#include "app/BrowserHost.h"

#include <QLayout>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineView>
#include <QWidget>

#include <cstdio>

#include "core/EndpointCaller.h"

namespace varnelle {

TBrowserPage::TBrowserPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

QWebEnginePage* TBrowserPage::createWindow(WebWindowType type) {
    // No page is made for the request: the engine opens nothing and sends no request for it.
    emit newWindowRefused(type);
    return nullptr;
}

void TBrowserPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                            int lineNumber, const QString& sourceID) {
    const std::string line = "js: " + MaskedConsoleText(message.toStdString()) + " (" +
                             MaskedConsoleText(sourceID.toStdString()) + ":" + std::to_string(lineNumber) +
                             ")\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void TCallerMarker::Configure(std::string token, int port, QUrl startAddress,
                              std::vector<std::string> origins) {
    FToken = QByteArray::fromStdString(token);
    FPort = port;
    FStartAddress = std::move(startAddress);
    FOrigins = std::move(origins);
}

bool TCallerMarker::Marks(const QUrl& requestUrl, const QUrl& initiator, const QUrl& firstParty) const {
    if (FToken.isEmpty() || FPort <= 0) return false;
    if (requestUrl.scheme() != QLatin1String("http") || requestUrl.port(80) != FPort) return false;
    const QString host = requestUrl.host();
    if (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost")) return false;
    const std::string origin = CallerOriginOf(initiator.toString().toStdString());
    if (origin.empty()) return false;
    bool listed = false;
    for (const std::string& allowed : FOrigins) listed = listed || allowed == origin;
    if (!listed) return false;
    if (origin == "file://") {
        // Every page on disk shares that origin: only the start page itself is ours.
        return firstParty.isLocalFile() && FStartAddress.isLocalFile() &&
               firstParty.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment) ==
                   FStartAddress.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    }
    return true;
}

void TCallerMarker::interceptRequest(QWebEngineUrlRequestInfo& info) {
    if (Marks(info.requestUrl(), info.initiator(), info.firstPartyUrl())) {
        const std::string_view name = CallerHeaderName();
        info.setHttpHeader(QByteArray(name.data(), static_cast<int>(name.size())), FToken);
    }
}

TBrowserHost::TBrowserHost(QObject* parent) : QObject(parent) {
    // No storage name: cache, cookies and local storage live in memory and go with the process.
    FProfile = new QWebEngineProfile(this);
    FProfile->setHttpAcceptLanguage(QStringLiteral("zh-CN"));
    // Every cookie is stored and sent, third-party ones included.
    FProfile->cookieStore()->setCookieFilter(
        [](const QWebEngineCookieStore::FilterRequest&) { return true; });
    FMarker = new TCallerMarker(this);
    FProfile->setUrlRequestInterceptor(FMarker);
}

void TBrowserHost::SetEndpointCaller(const std::string& token, int port, const std::string& httpOrigins) {
    FMarker->Configure(token, port, FInitialAddress,
                       CallerOrigins(FInitialAddress.toString().toStdString(), httpOrigins));
}

TBrowserHost::~TBrowserHost() {
    FClosed = true;  // going with the window: no close report any more
    // The page must go before its profile.
    delete FView;
    delete FPage;
}

void TBrowserHost::SetInitialAddress(const QUrl& url) { FInitialAddress = url; }

bool TBrowserHost::CreateBrowser(QWidget* parentArea) {
    if (FCreated || parentArea == nullptr) return false;
    if (FGate && !FGate()) return false;

    FCreated = true;
    FView = new QWebEngineView(parentArea);
    FPage = new TBrowserPage(FProfile, FView);
    // A start page on this machine (the demo page) talks to the local endpoint over http.
    if (FInitialAddress.isLocalFile())
        FPage->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    FView->setPage(FPage);

    connect(FPage, &QWebEnginePage::windowCloseRequested, this, &TBrowserHost::StartClosing);
    connect(FPage, &QObject::destroyed, this, &TBrowserHost::PageDestroyed);
    connect(FPage, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (FFirstLoadReported) return;
        FFirstLoadReported = true;
        emit FirstPageLoaded(ok);
    });

    if (parentArea->layout() == nullptr) {
        auto* layout = new QVBoxLayout(parentArea);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    parentArea->layout()->addWidget(FView);
    FView->setUrl(FInitialAddress);
    if (parentArea->isVisible()) FView->show();
    return true;
}

bool TBrowserHost::Ready() const { return FCreated && !FClosing && !FClosed; }

bool TBrowserHost::Exists() const { return FCreated && !FClosed; }

void TBrowserHost::CloseBrowser() {
    if (!Ready()) return;
    // Straight to the teardown: unlike a page-initiated close, no unload handler may keep it.
    StartClosing();
}

void TBrowserHost::Reload() {
    if (Ready()) FPage->triggerAction(QWebEnginePage::Reload);
}

void TBrowserHost::StartClosing() {
    if (!Ready()) return;
    FClosing = true;
    emit Closing();
}

void TBrowserHost::PageDestroyed() {
    if (FClosed) return;
    FClosed = true;
    FClosing = false;
    emit BrowserClosed();
}

}  // namespace varnelle

#include "app/BrowserHost.h"

#include <QLayout>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

namespace varnelle {

TBrowserPage::TBrowserPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent) {}

QWebEnginePage* TBrowserPage::createWindow(WebWindowType type) {
    // No page is made for the request: the engine opens nothing and sends no request for it.
    emit newWindowRefused(type);
    return nullptr;
}

TBrowserHost::TBrowserHost(QObject* parent) : QObject(parent) {
    // No storage name: cache, cookies and local storage live in memory and go with the process.
    FProfile = new QWebEngineProfile(this);
    FProfile->setHttpAcceptLanguage(QStringLiteral("zh-CN"));
    // Every cookie is stored and sent, third-party ones included.
    FProfile->cookieStore()->setCookieFilter(
        [](const QWebEngineCookieStore::FilterRequest&) { return true; });
}

TBrowserHost::~TBrowserHost() {
    FClosed = true;  // going with the window: no close report any more
    // The page must go before its profile.
    delete FView;
    delete FPage;
}

void TBrowserHost::SetInitialAddress(const QUrl& url) {
    FInitialAddress = url;
}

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

bool TBrowserHost::Ready() const {
    return FCreated && !FClosing && !FClosed;
}

bool TBrowserHost::Exists() const {
    return FCreated && !FClosed;
}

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

/*
 * Checks which browser requests the marker accepts, given the address requested, the origin that
 * made the request and the page shown. A table of cases runs against a marker configured afresh
 * for each row, then one last check repeats an acceptable request with an empty token.
 */
#include <gtest/gtest.h>

#include <QUrl>

#include "app/BrowserHost.h"
#include "core/EndpointCaller.h"

namespace varnelle {
namespace {

TEST(CallerMarkerTest, MarksOnlyTheEndpointRequestsOfTheAllowedPages) {
    // start configures the marker; the other three addresses are the arguments of Marks, in that
    // order.
    struct Case {
        const char *start, *request, *initiator, *firstParty;
        bool marked;
    };
    const char* app = "http://app.example/pay/index.html?usr=1";
    const char* disk = "file:///d/index.html?usr=1";
    // The refused rows depart from the accepted ones in port, scheme, host or initiator. An
    // initiator on app.example:8080 is refused because the port belongs to the origin, and an
    // empty initiator is refused even though the page shown is the start page.
    const Case cases[] = {
        {app, "http://127.0.0.1:5833/?td=cyicr", "http://app.example/", app, true},
        {app, "http://localhost:5833/?td=cyicr", "http://app.example/", app, true},
        {app, "http://127.0.0.1:5833/", "https://extra.example/", "https://extra.example/x", true},
        {app, "http://127.0.0.1:5834/", "http://app.example/", app, false},
        {app, "https://127.0.0.1:5833/", "http://app.example/", app, false},
        {app, "http://evil.test:5833/", "http://app.example/", app, false},
        {app, "http://127.0.0.2:5833/", "http://app.example/", app, false},
        {app, "http://127.0.0.1:5833/", "http://evil.test/", "http://evil.test/", false},
        {app, "http://127.0.0.1:5833/", "http://app.example:8080/", app, false},
        {app, "http://127.0.0.1:5833/", "", app, false},
        {app, "http://127.0.0.1:5833/", "file:///", "file:///d/index.html", false},
        // From disk: only while the start page itself is shown.
        {disk, "http://127.0.0.1:5833/?td=qq", "file:///", "file:///d/index.html?usr=1", true},
        {disk, "http://127.0.0.1:5833/?td=qq", "file:///", "file:///d/index.html", true},
        {disk, "http://127.0.0.1:5833/?td=qq", "file:///", "file:///d/other.html", false},
        {disk, "http://127.0.0.1:5833/?td=qq", "http://evil.test/", "http://evil.test/", false},
    };
    const std::string token = "0123456789abcdef0123456789abcdef";
    for (const Case& c : cases) {
        // As the browser host configures it from the settings.
        TCallerMarker marker;
        marker.Configure(token, 5833, QUrl(QString::fromUtf8(c.start)),
                         CallerOrigins(c.start, "https://extra.example"));
        // The addresses are streamed into the failure text because the rows have no names.
        EXPECT_EQ(marker.Marks(QUrl(QString::fromUtf8(c.request)), QUrl(QString::fromUtf8(c.initiator)),
                               QUrl(QString::fromUtf8(c.firstParty))),
                  c.marked)
            << c.start << " " << c.request << " from " << c.initiator;
    }
    // Without a token nothing is marked.
    TCallerMarker marker;
    // Port, origin and page are ones the table accepts, so only the empty token can cause the
    // refusal.
    marker.Configure("", 5833, QUrl(QString::fromUtf8(app)), {"http://app.example"});
    EXPECT_FALSE(marker.Marks(QUrl("http://127.0.0.1:5833/"), QUrl("http://app.example/"),
                              QUrl(QString::fromUtf8(app))));
}

}  // namespace
}  // namespace varnelle

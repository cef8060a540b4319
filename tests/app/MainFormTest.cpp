// The real window with the real embedded browser (offscreen platform).
#include "app/MainForm.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../testing/TempDir.h"
#include "app/EngineStart.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "support/HardSn.h"

namespace varnelle {
namespace {

// What a modal box showed, and the button pressed on it.
struct SeenBox {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Watches for modal message boxes and answers each with the next button of its list.
class BoxAnswerer {
public:
    // A modal box blocks the code that opened it but still runs an event loop, so a timer can
    // answer it from inside. The object must therefore exist before the call that opens the box.
    explicit BoxAnswerer(std::vector<QMessageBox::StandardButton> answers)
        : answers_(std::move(answers)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    // The reference looks into a growing vector: an element taken from it is valid only until
    // another box is recorded.
    const std::vector<SeenBox>& seen() const { return seen_; }

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The box already answered can still be the active one at the next tick; it must not be
        // recorded twice.
        if (box == nullptr || box == last_) return;
        last_ = box;
        // Everything is copied before the click, because the box may be gone when the test looks
        // at it.
        SeenBox s{box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                  box->defaultButton() ? box->standardButton(box->defaultButton())
                                       : QMessageBox::NoButton};
        seen_.push_back(s);
        // Answers are used up in order: with {No, Yes} the first box gets No and the second Yes.
        // Once the list is used up the choice is Ok, and a box that lacks the chosen button is
        // left open.
        const auto answer = next_ < answers_.size() ? answers_[next_++] : QMessageBox::Ok;
        if (QAbstractButton* b = box->button(answer)) b->click();
    }
    std::vector<QMessageBox::StandardButton> answers_;
    size_t next_ = 0;
    std::vector<SeenBox> seen_;
    QMessageBox* last_ = nullptr;
    QTimer timer_;
};

// Records every address the browser asks for; changes nothing.
class RequestRecorder : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        // Recording and searching take the same mutex, so Saw never walks the set while it
        // changes.
        std::lock_guard<std::mutex> lock(m_);
        urls_.insert(info.requestUrl().toString());
    }
    bool Saw(const QString& part) {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto& u : urls_)
            if (u.contains(part)) return true;
        return false;
    }

private:
    std::mutex m_;
    std::set<QString> urls_;
};

// Each test gets its own temporary directory, which stands in for the program's directory. The
// settings file is written there, so Config has to run before Start for its lines to count.
class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override { SetExecutableDirectoryForTesting(tmp.dir()); }
    void TearDown() override {
        SetExecutableDirectoryForTesting("");
        SetLocalCodePageForTesting("");
    }
    // Only the section header is added; callers end each entry with its own line break.
    void Config(const std::string& lines) {
        testing::WriteFile(tmp.path() / "cliconfig.ini", "[GlbSet]\r\n" + lines);
    }
    // A page of ours on disk; its address as CLIURL.
    std::string Page(const std::string& body) {
        testing::WriteFile(tmp.path() / "page.html",
                           "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>" +
                               body + "</body></html>");
        return QUrl::fromLocalFile(QString::fromStdString((tmp.path() / "page.html").string()))
            .toString()
            .toStdString();
    }
    // Starts a window whose browser has loaded page.html.
    void StartOnPage(TForm1& form, const std::string& body) {
        // Port 0 keeps the local endpoint off. The spy is connected before Start so that the first
        // load can't be missed. A failed ASSERT here leaves only this helper, not the test that
        // called it.
        Config("CLIURL=" + Page(body) + "\r\nHTTPPORT=0\r\n");
        QSignalSpy loaded(form.Chromium1, &TBrowserHost::FirstPageLoaded);
        form.Start();
        ASSERT_TRUE(loaded.wait(20000));
        ASSERT_TRUE(form.Chromium1->Ready());
    }
    // runJavaScript answers later through a callback, so the event loop is run until the value
    // arrives. A timeout is reported as a failure and gives an invalid QVariant.
    QVariant Js(TForm1& form, const QString& script) {
        QVariant result;
        bool done = false;
        form.Chromium1->Page()->runJavaScript(script, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
        return result;
    }

    testing::TempDir tmp;
};

TEST_F(MainFormTest, CaptionAndTitleComeFromSysname) {
    struct Row {
        const char* name;
        bool withFile;
        std::string sysnameLine;
        QString expected;
    };
    // A missing file and a missing key both give the default name, while a key that is present but
    // empty gives an empty title. The GBK row holds eight bytes for four characters, so it fails
    // if the bytes are not decoded by the code page.
    const std::vector<Row> rows = {
        {"no settings file", false, "", QStringLiteral("Varnelle")},
        {"no SYSNAME key", true, "", QStringLiteral("Varnelle")},
        {"GBK text", true, "SYSNAME=\xCA\xD5\xB7\xD1\xD6\xD5\xB6\xCB\r\n", QStringLiteral("收费终端")},
        {"present but empty", true, "SYSNAME=\r\n", QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetLocalCodePageForTesting("GBK");
        // Clears the previous row's file, so that a row without settings really has none.
        std::filesystem::remove(tmp.path() / "cliconfig.ini");
        if (row.withFile) Config(row.sysnameLine + "HTTPPORT=0\r\n");
        TForm1 form;
        EXPECT_EQ(form.windowTitle(), QStringLiteral("Initializing browser. Please wait..."));
        form.Start();
        EXPECT_EQ(form.windowTitle(), row.expected);
        EXPECT_EQ(form.ApplicationTitle(), row.expected);
        EXPECT_EQ(QGuiApplication::applicationDisplayName(), row.expected);
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.windowState() & Qt::WindowMaximized);
        // The window is maximized, so size() would give the screen's measure; normalGeometry keeps
        // the size it returns to.
        EXPECT_EQ(form.normalGeometry().size(), QSize(1046, 532));
        // Starting must not create a settings file where there was none.
        EXPECT_EQ(row.withFile, std::filesystem::exists(tmp.path() / "cliconfig.ini"));
    }
}

TEST_F(MainFormTest, MenuHasTheSystemItems) {
    Config("HTTPPORT=0\r\n");
    TForm1 form;
    form.Start();
    ASSERT_NE(form.N1, nullptr);
    EXPECT_EQ(form.N1->title(), QStringLiteral("系统"));
    QStringList texts;
    // A separator has no text to compare, so it is written as "-" to check its position too.
    for (QAction* a : form.N1->actions()) texts << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(texts, (QStringList{"单据设计", "刷新", "-", "退出"}));
}

TEST_F(MainFormTest, TakenPortTellsTheOperatorAndEndsWithoutBrowser) {
    QTcpServer other;
    // Port 0 lets the system pick a free port, which this server then holds while the window tries
    // to use it.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    Config("CLIURL=http://127.0.0.1:1/app.html\r\nSYSNAME=Counter 7\r\nHTTPPORT=" +
           std::to_string(other.serverPort()) + "\r\n");
    TForm1 form;
    QSignalSpy terminated(&form, &TForm1::terminated);
    // Must be running before Start, which doesn't return until the box is answered.
    BoxAnswerer answerer({QMessageBox::Ok});
    form.Start();

    ASSERT_EQ(answerer.seen().size(), 1u);
    const SeenBox& box = answerer.seen()[0];
    EXPECT_EQ(box.text, QStringLiteral("程序已运行，请不要重复打开"));
    EXPECT_EQ(box.title, QStringLiteral("Counter 7"));
    EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(form.Terminated());
    EXPECT_EQ(terminated.count(), 1);
    EXPECT_FALSE(form.Chromium1->Exists());
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_FALSE(form.isVisible());
    // CLIURL was set, so the blank address shows that startup ended before the start address was
    // put together.
    EXPECT_EQ(form.Chromium1->InitialAddress(), QUrl("about:blank"));
}

TEST_F(MainFormTest, StartAddressIsThePlainConcatenation) {
    const std::string serial = GetClientSerial();
    ASSERT_EQ(serial.size(), 32u);
    struct Row {
        std::string cliurl, userno, port;
        QString expected;
        bool endpoint;
    };
    const QString s = QString::fromStdString(serial);
    // The second row already has a "?", and another one is still appended: "p?x=1" becomes
    // "p?x=1?usr=...". An empty CLIURL gives about:blank with no parameters at all. In the last
    // row the space becomes %20 and each Chinese character three UTF-8 bytes.
    const std::vector<Row> rows = {
        {"http://127.0.0.1:1/app/index.html", "U01", "0",
         "http://127.0.0.1:1/app/index.html?usr=U01&clisn=" + s + "&lty=1&port=0", false},
        {"http://127.0.0.1:1/p?x=1", "", "-1",
         "http://127.0.0.1:1/p?x=1?usr=&clisn=" + s + "&lty=1&port=-1", false},
        {"", "U01", "0", "about:blank", false},
        {"http://127.0.0.1:1/a b", "张三", "free",
         "http://127.0.0.1:1/a%20b?usr=%E5%BC%A0%E4%B8%89&clisn=" + s + "&lty=1&port=", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cliurl + " " + row.port);
        std::string port = row.port;
        QString expected = row.expected;
        // The probe finds a free port and releases it at the end of this block, before the form
        // listens on it. The number also completes the expected address, which ends in "port=".
        if (port == "free") {
            QTcpServer probe;
            ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
            port = std::to_string(probe.serverPort());
            expected += QString::fromStdString(port);
        }
        Config("CLIURL=" + row.cliurl + "\r\nUSERNO=" + row.userno + "\r\nHTTPPORT=" + port +
               "\r\n");
        TForm1 form;
        form.Start();
        EXPECT_EQ(form.FCore->ServerActive(), row.endpoint);
        EXPECT_EQ(form.Chromium1->InitialAddress().toString(QUrl::FullyEncoded), expected);
        ASSERT_TRUE(form.Chromium1->Exists());
        // The requested address is compared, not the loaded one, so no server has to answer.
        EXPECT_EQ(form.Chromium1->Page()->requestedUrl(), form.Chromium1->InitialAddress());
    }
}

TEST_F(MainFormTest, RefusedCreationIsRetriedEvery300ms) {
    Config("HTTPPORT=0\r\n");
    TForm1 form;
    int attempts = 0;
    // Attempts 1 and 2 are refused and attempt 3 passes: one is made by Start and two by the
    // timer.
    form.Chromium1->SetCreationGateForTesting([&] { return ++attempts > 2; });
    BoxAnswerer answerer({});
    form.Start();
    EXPECT_FALSE(form.Chromium1->Exists());
    EXPECT_TRUE(form.Timer1->isActive());
    // A single-shot timer fires once, so each refusal has to start it again; after a success
    // nothing does.
    EXPECT_TRUE(form.Timer1->isSingleShot());
    EXPECT_EQ(form.Timer1->interval(), 300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Chromium1->Exists(); }, 10000));
    EXPECT_EQ(attempts, 3);
    // Longer than one 300 ms interval, so a retry still pending would raise the count to 4.
    QTest::qWait(400);
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_EQ(attempts, 3);
    EXPECT_TRUE(answerer.seen().empty());
}

TEST_F(MainFormTest, RefreshReloadsOnlyAReadyBrowser) {
    {
        Config("HTTPPORT=0\r\n");
        TForm1 form;
        // The browser is never created here, and the refresh item must neither fail nor create
        // one.
        form.Chromium1->SetCreationGateForTesting([] { return false; });
        form.Start();
        form.N3->trigger();
        EXPECT_FALSE(form.Chromium1->Exists());
        EXPECT_EQ(form.Chromium1->View(), nullptr);
    }
    TForm1 form;
    StartOnPage(form, "<p>x</p>");
    QSignalSpy started(form.Chromium1->Page(), &QWebEnginePage::loadStarted);
    form.N3->trigger();
    ASSERT_TRUE(started.wait(10000));
    // The reload has to finish before the count is taken, or a late start could be charged to the
    // refresh below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Chromium1->Page()->isLoading(); }, 10000));
    const auto before = started.count();

    QSignalSpy closed(form.Chromium1, &TBrowserHost::BrowserClosed);
    // The browser still exists but is closing; a refresh in this gap must not start another load.
    form.Chromium1->CloseBrowser();
    form.N3->trigger();
    ASSERT_TRUE(closed.wait(10000));
    EXPECT_EQ(started.count(), before);
}

TEST_F(MainFormTest, NewWindowRequestsOpenNothing) {
    TForm1 form;
    RequestRecorder recorder;
    // Installed before the page loads, so the recorder is in place for every request the test
    // makes.
    form.Chromium1->Profile()->setUrlRequestInterceptor(&recorder);
    StartOnPage(form,
                "<a id='a' href='http://127.0.0.1:9/blank-target' target='_blank' "
                "style='display:block;width:400px;height:200px'>link</a>");
    const QUrl pageUrl = form.Chromium1->Page()->url();
    QSignalSpy refused(form.Chromium1->Page(), &TBrowserPage::newWindowRefused);

    // The script ends in 1 so that its result is a plain number and not the return value of
    // window.open.
    Js(form, "window.open('http://127.0.0.1:9/popup-tab'); 1");
    Js(form, "window.open('http://127.0.0.1:9/popup-dialog', 'd', 'width=300,height=200'); 1");
    // The view passes input to an inner widget, its focus proxy, so the click has to be sent
    // there. The point 50,50 lies inside the link, which is 400 by 200 pixels.
    QWidget* input = form.Chromium1->View()->focusProxy();
    ASSERT_NE(input, nullptr);
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(50, 50));
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused.count() >= 3; }, 10000));
    // Leaves time for a stray request or a further window to show up before their absence is
    // checked.
    QTest::qWait(300);

    std::vector<int> types;
    for (qsizetype i = 0; i < refused.count(); ++i) types.push_back(refused.at(i).at(0).toInt());
    // In order: plain window.open asks for a tab, the one with a width and height for a dialog,
    // and the link with target _blank for a tab again.
    EXPECT_EQ(types, (std::vector<int>{QWebEnginePage::WebBrowserTab, QWebEnginePage::WebDialog,
                                       QWebEnginePage::WebBrowserTab}));
    EXPECT_FALSE(recorder.Saw("popup-tab"));
    EXPECT_FALSE(recorder.Saw("popup-dialog"));
    EXPECT_FALSE(recorder.Saw("blank-target"));
    EXPECT_EQ(form.Chromium1->Page()->url(), pageUrl);
    EXPECT_EQ(form.findChildren<QWebEngineView*>().size(), 1);
    EXPECT_TRUE(form.Chromium1->Ready());
    // The recorder is declared after the form and so destroyed first; the profile must let go of
    // it before that.
    form.Chromium1->Profile()->setUrlRequestInterceptor(nullptr);
}

TEST_F(MainFormTest, PageRunsInChineseInAProfileThatKeepsNothing) {
    TForm1 form;
    StartOnPage(form, "<p>x</p>");
    EXPECT_TRUE(form.Chromium1->Profile()->isOffTheRecord());
    EXPECT_EQ(form.Chromium1->Profile()->httpAcceptLanguage(), QStringLiteral("zh-CN"));
    // navigator.language and the Intl locale are asked separately, since one can be right while
    // the other still follows the system.
    EXPECT_EQ(Js(form, "navigator.language + ' ' + Intl.DateTimeFormat().resolvedOptions().locale")
                  .toString(),
              QStringLiteral("zh-CN zh-CN"));
}

TEST_F(MainFormTest, ExitQuestionNoKeepsYesClosesAfterTheBrowser) {
    TForm1 form;
    StartOnPage(form, "<p>x</p>");
    BoxAnswerer answerer({QMessageBox::No, QMessageBox::Yes});

    // The question is modal, so it has been put and answered by the time trigger returns.
    form.N5->trigger();
    ASSERT_EQ(answerer.seen().size(), 1u);
    // Read in full before the next close, which adds a second entry and may move this one.
    const SeenBox& q = answerer.seen()[0];
    EXPECT_EQ(q.title, QStringLiteral("系统提示"));
    EXPECT_EQ(q.text, QStringLiteral("是否要退出？"));
    EXPECT_EQ(q.icon, QMessageBox::Question);
    EXPECT_EQ(q.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(q.defaultButton, QMessageBox::No);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.Chromium1->Ready());
    EXPECT_FALSE(form.Terminated());

    form.close();
    ASSERT_EQ(answerer.seen().size(), 2u);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.Terminated());  // waits for the browser's report
    form.close();                     // a second request while closing: nothing
    EXPECT_EQ(answerer.seen().size(), 2u);
    EXPECT_FALSE(form.Terminated());

    // The event loop has to run for the browser's report to arrive; only then does the window end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Terminated(); }, 10000));
    EXPECT_TRUE(form.FExit.FCanClose);
    EXPECT_FALSE(form.Chromium1->Exists());
    EXPECT_EQ(answerer.seen().size(), 2u);
}

TEST_F(MainFormTest, PageClosingItselfAsksTheQuestion) {
    TForm1 form;
    StartOnPage(form, "<p>x</p>");
    BoxAnswerer answerer({QMessageBox::No, QMessageBox::Yes});

    // The order is reversed here: the browser goes first and the question follows, so No can't
    // bring the page back.
    Js(form, "window.close(); 1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.seen().size() == 1; }, 10000));
    EXPECT_EQ(answerer.seen()[0].text, QStringLiteral("是否要退出？"));
    // Gives the window time to act on the No before its state is checked.
    QTest::qWait(50);
    EXPECT_TRUE(form.isVisible());  // No: an empty window stays
    EXPECT_FALSE(form.Chromium1->Exists());
    EXPECT_TRUE(form.BrowserParent1.isNull());
    EXPECT_FALSE(form.Terminated());

    form.close();  // Yes: nothing left to wait for
    EXPECT_EQ(answerer.seen().size(), 2u);
    EXPECT_TRUE(form.Terminated());
}

TEST_F(MainFormTest, ExitWithoutBrowserClosesAtOnce) {
    Config("HTTPPORT=0\r\n");
    TForm1 form;
    // Creation is refused for good, so the retry timer is pending when the window closes; the last
    // check makes sure the exit stops it.
    form.Chromium1->SetCreationGateForTesting([] { return false; });
    form.Start();
    BoxAnswerer answerer({QMessageBox::Yes});
    form.close();
    EXPECT_EQ(answerer.seen().size(), 1u);
    EXPECT_TRUE(form.Terminated());
    EXPECT_FALSE(form.Timer1->isActive());
}

TEST(EngineStartCheckBox, ListsTheMissingFilesOnePerLine) {
    testing::TempDir empty;
    // The variables belong to the whole process, so their values are kept for the tests that
    // follow.
    const QByteArray keep[3] = {qgetenv("QTWEBENGINEPROCESS_PATH"),
                                qgetenv("QTWEBENGINE_RESOURCES_PATH"),
                                qgetenv("QTWEBENGINE_LOCALES_PATH")};
    const QByteArray dir = QByteArray::fromStdString(empty.path().string());
    // All three point into an empty directory, so none of the files looked for can be found.
    qputenv("QTWEBENGINEPROCESS_PATH", dir + "/QtWebEngineProcess");
    qputenv("QTWEBENGINE_RESOURCES_PATH", dir);
    qputenv("QTWEBENGINE_LOCALES_PATH", dir);
    BoxAnswerer answerer({QMessageBox::Ok});
    const bool ok = EngineStartCheck();
    // Written back before the assertions, because a failing ASSERT leaves the test at once.
    qputenv("QTWEBENGINEPROCESS_PATH", keep[0]);
    qputenv("QTWEBENGINE_RESOURCES_PATH", keep[1]);
    qputenv("QTWEBENGINE_LOCALES_PATH", keep[2]);

    EXPECT_FALSE(ok);
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].title, QStringLiteral("Error"));
    EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
    const QStringList lines = answerer.seen()[0].text.split('\n');
    // Splitting at the line breaks gives seven entries; the helper program must be at index 1 and
    // the locale file at index 6, the last.
    ASSERT_EQ(lines.size(), 7);
    EXPECT_EQ(lines[1], dir + "/QtWebEngineProcess");
    EXPECT_EQ(lines[6], dir + "/zh-CN.pak");
}

TEST(EngineStartCheckBox, PassesOnThisMachine) {
    // Runs with the environment as main prepared it, so it fails where the engine's files are not
    // installed.
    EXPECT_TRUE(EngineStartCheck());
}

}  // namespace
}  // namespace varnelle

int main(int argc, char** argv) {
    // A platform chosen from outside is respected. This has to come before QApplication, which
    // reads the variable when it is constructed.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    varnelle::PrepareEngineEnvironment();
    // Qt accepts this attribute only before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The tests close their windows again and again; otherwise closing the last visible one would
    // ask the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

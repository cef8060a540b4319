// Real printing through a CUPS scheduler of the test's own, and the designer driven in-process.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUndoStack>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "CupsServer.h"
#include "OlderFormatReceipt.h"
#include "SampleReceipt.h"
#include "WhenModal.h"
#include "receipts/Designer.h"
#include "receipts/Receipts.h"
#include "support/Clock.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"

namespace varnelle {
namespace {

using testing::CupsServer;
using testing::RunCommand;

using testing::WhenModal;

// Has to be called before the call that opens the box, because that call blocks until the box is
// answered. The answer must be a button the box really has: button() returns null for one it
// lacks.
void AnswerNextMessageBox(QMessageBox::StandardButton answer) {
    WhenModal<QMessageBox>([answer](QMessageBox* box) { box->button(answer)->click(); });
}

// Does nothing unless VARNELLE_SCREENSHOTS names a folder, so an ordinary run leaves no pictures
// behind.
void SaveScreenshot(QWidget* w, const char* name) {
    if (const char* dir = std::getenv("VARNELLE_SCREENSHOTS"))
        w->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name));
}

Receipt Sample(const std::string& typ) { return testing::SampleReceipt(typ); }

// Each test gets its own folder with a fresh template, a pinned clock, GBK as the local code page
// and a new TReceipts. Only the CUPS scheduler is shared. Print steps run in the test's own event
// loop, so a requested receipt stays queued until a test waits.
class Printing : public ::testing::Test {
protected:
    // A static local, so one scheduler starts at first use and serves the tests after it. Job
    // numbers therefore carry over from test to test, which is why tests note LastJob() or
    // JobCount() before printing and compare against that.
    static CupsServer& Cups() {
        static CupsServer server;
        return server;
    }

    // The code page, clock and folder are set before TReceipts is built, because its construction
    // already picks up the spool found in that folder.
    void SetUp() override {
        SetLocalCodePageForTesting("GBK");
        SetClockForTesting([] { return LocalDateTime{2024, 3, 5, 14, 7, 9}; });
        SetExecutableDirectoryForTesting(dir_.dir());
        ASSERT_TRUE(Cups().Running());
        // The path where the RAW queue leaves its latest output; PrintedJobs() finds the single
        // jobs under the same name with ".job" and the number added.
        out_ = Cups().AddQueue("RAW").string();
        std::filesystem::copy_file(VARNELLE_SAMPLE_TEMPLATE, dir_.path() / "PayMoney.frf");
        window_ = std::make_unique<QWidget>();
        receipts_ = std::make_unique<TReceipts>(window_.get());
        CountSteps();
    }
    // The connection belongs to the current receipts_ object and ends with it. A test that builds
    // a new TReceipts must call this again, or WaitForSteps() will count nothing.
    void CountSteps() {
        QObject::connect(receipts_.get(), &TReceipts::printStepFinished, [this] { ++steps_; });
    }
    // Takes things down in the reverse order: receipts_ was built on window_ and so goes first,
    // and the overrides are cleared once no TReceipts is left to use them.
    void TearDown() override {
        receipts_.reset();
        window_.reset();
        SetExecutableDirectoryForTesting("");
        SetClockForTesting({});
        SetLocalCodePageForTesting("");
    }

    // Hands the receipt over from another thread, as a connection would, and waits for the step.
    bool Print(const Receipt& r) {
        // Made before the request so that no signal can be missed. The result says that a step
        // finished within 15 seconds, not that it printed: a failing step returns true here as
        // well.
        QSignalSpy finished(receipts_.get(), &TReceipts::printStepFinished);
        // Joining before waiting means the request must return without help from this thread's
        // event loop, which runs only in the wait below.
        std::thread([&] { receipts_->RequestReceiptPrint(r); }).join();
        return finished.wait(15000);
    }
    // Waits until n print steps have finished since the last call.
    bool WaitForSteps(size_t n) {
        // Steps already counted when the call begins are included. Resetting the count afterwards
        // also drops any beyond n, so the next call starts from zero.
        const bool done = QTest::qWaitFor([&] { return steps_ >= n; }, 30000);
        steps_ = 0;
        return done;
    }
    // The texts of the raw queue's jobs from the one numbered first on, in job order.
    std::vector<std::string> PrintedJobs(int first) {
        // The scheduler works on a job after the print step has handed it over, so the files are
        // read only once the queue is idle.
        Cups().WaitIdle("RAW");
        std::vector<std::string> texts;
        for (int job = first; job <= Cups().LastJob(); ++job) {
            const std::string file = out_ + ".job" + std::to_string(job);
            // A number without a file for this queue is skipped, so the size of the result is the
            // number of jobs that RAW really put out.
            if (std::filesystem::exists(file))
                texts.push_back(RunCommand("pdftotext -layout " + file + " -"));
        }
        return texts;
    }
    // Needs the PrintSpool folder to exist, since the iterator throws otherwise. The names are
    // sorted because a directory is listed in no fixed order.
    std::vector<std::string> SpoolFiles() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "PrintSpool"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string PrintedText() {
        Cups().WaitIdle("RAW");
        return RunCommand("pdftotext -layout " + out_ + " -");
    }
    // Returns the line with pdfinfo's own padding, hence the spaces in the expected strings.
    // Without a "Pages:" line it returns the whole output, so a failed comparison shows what
    // pdfinfo said. It does not wait for the queue; PrintedText() is called first for that.
    std::string PrintedPages() {
        const std::string info = RunCommand("pdfinfo " + out_);
        const size_t at = info.find("Pages:");
        return at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at);
    }
    // The log is written in the local code page, GBK here, and is converted so that it can be
    // searched for the UTF-8 literals of the tests. The file name follows from the pinned date.
    std::string LogText() { return LocalToUtf8(testing::ReadFile(dir_.path() / "Log" / "20240305.log")); }
    std::string TemplateBytes() { return testing::ReadFile(dir_.path() / "PayMoney.frf"); }
    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    testing::TempDir dir_;
    std::string out_;
    // Print steps finished since the last WaitForSteps(), those run through Print() included.
    size_t steps_ = 0;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<TReceipts> receipts_;
};

TEST_F(Printing, PrintsOneOnePageReceiptWithTheLabelsOfItsType) {
    struct Row {
        const char* typ;
        const char* nameLabel;
        const char* moneyLabel;
        bool address;
    };
    // The type is compared as text: "02" gets the general labels, where a comparison by number
    // would give it those of "2". Only "3" shows the address.
    const Row rows[] = {{"2", "昵", "购买数量", false},
                        {"3", "客户姓名", "缴费金额", true},
                        {"", "客户姓名", "缴费金额", false},
                        {"02", "客户姓名", "缴费金额", false}};
    for (const Row& row : rows) {
        // Taken before printing, so that the check for one job more catches a receipt printed
        // twice as well as one not printed.
        const int jobs = Cups().JobCount("RAW");
        ASSERT_TRUE(Print(Sample(row.typ))) << row.typ;
        const std::string text = PrintedText();
        EXPECT_EQ(Cups().JobCount("RAW"), jobs + 1) << row.typ;
        EXPECT_EQ(PrintedPages(), "Pages:           1") << row.typ;
        for (const char* part : {"东方燃气有限公司", "燃气费", "13800138000", "128.50", "王小明", "21.50",
                                 "三月账单", "2024-03-05 14:07:09", row.nameLabel, row.moneyLabel})
            EXPECT_TRUE(Has(text, part)) << "typ " << row.typ << " lacks " << part << " in\n" << text;
        EXPECT_EQ(Has(text, "解放路88号"), row.address) << "typ " << row.typ << "\n" << text;
        EXPECT_EQ(Has(text, "购买数量"), std::string(row.typ) == "2") << row.typ;
    }
    // Successful prints write nothing to the log.
    EXPECT_EQ(LogText(), "");
}

// "Page size:      419.53 x 595.28 pts (A5)" and "Page rot: 90" of the first page, as drawn.
QSizeF PrintedPageSize(const std::string& file) {
    std::string pdf = file;
    // pdfinfo reads only PDF, so PostScript output is converted first and measured from the copy.
    if (testing::ReadFile(file).starts_with("%!")) {  // a PostScript driver's output
        pdf = file + ".as.pdf";
        RunCommand("ps2pdf " + file + " " + pdf);
    }
    const std::string info = RunCommand("pdfinfo " + pdf);
    // A value that cannot be read stays zero, so unreadable output gives a size of 0 x 0 and fails
    // the caller's comparison.
    double w = 0, h = 0, rot = 0;
    if (const size_t at = info.find("Page size:"); at != std::string::npos)
        std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &w, &h);
    if (const size_t at = info.find("Page rot:"); at != std::string::npos)
        std::sscanf(info.c_str() + at, "Page rot: %lf", &rot);
    // pdfinfo gives the size before rotation. At 90 or 270 degrees width and height change places;
    // at 0 or 180 they stay.
    if (static_cast<int>(rot) % 180 != 0) std::swap(w, h);
    // Points to millimetres: 419.53 x 25.4 / 72 is 148.0 and 595.28 gives 210.0, so an A5 page
    // with rotation 90 comes back as 210 x 148.
    return {w * 25.4 / 72, h * 25.4 / 72};
}

TEST_F(Printing, EveryQueueKindPrintsThePageAtTheSizeItsDriverTakes) {
    struct Page {
        const char* what;
        double width, height;
        bool landscape;
    };
    // Width and height are given upright, with the direction in the flag: A5 landscape is 148 x
    // 210 here and 210 x 148 as drawn.
    const Page roll58{"58 mm roll", 58, 150, false}, roll80{"80 mm roll", 80, 300, false},
        a5Landscape{"A5 landscape", 148, 210, true}, a6{"A6", 105, 148, false};
    struct Row {
        const char* queue;
        const char* ppd;
        Page page;
        QSizeF paper;       // as drawn, mm
        const char* media;  // in the job's media
    };
    const char* generic = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";
    const char* custom = "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd";
    // In the fixed list the 58 x 150 roll misses A6 by 2 mm of height (148), so it goes to the 114
    // x 162 envelope. The RAW rows come first and remove the queue SetUp() added, which leaves the
    // later rows one queue to print to.
    const Row rows[] = {
        {"RAW", "", roll58, {58, 150}, "58x150mm"},
        {"RAW", "", a5Landscape, {210, 148}, "A5"},
        // Takes custom sizes: the page's own, rolls of any length included.
        {"CUSTOM", custom, roll58, {58, 150}, "58x150mm"},
        {"CUSTOM", custom, roll80, {80, 300}, "80x300mm"},
        {"CUSTOM", custom, a5Landscape, {210, 148}, "A5"},
        // A fixed list: its own A5 and A6, else the smallest that holds the page.
        {"FIXED", generic, a5Landscape, {210, 148}, "A5"},
        {"FIXED", generic, a6, {105, 148}, "A6"},
        {"FIXED", generic, roll58, {114, 162}, "EnvC6"},
        {"FIXED", generic, roll80, {127, 330.2}, "5x13"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.queue) + " " + row.page.what);
        const std::string out = Cups().AddQueue(row.queue, row.ppd).string();
        // Removes the output of an earlier row on the same queue, which would otherwise be
        // measured if this row printed nothing.
        std::filesystem::remove(out);
        TReport report;
        ASSERT_TRUE(report.LoadFromFile(TReceipts::TemplatePath()));
        TReportPage& page = report.Template.pages[0];
        page.width = row.page.width;
        page.height = row.page.height;
        page.landscape = row.page.landscape;
        // The page size is changed in the file and not in receipts_, because each print loads the
        // template from there.
        report.SaveToFile(TReceipts::TemplatePath());
        ASSERT_TRUE(Print(Sample("3")));
        ASSERT_TRUE(Cups().WaitIdle(row.queue));
        const int job = Cups().LastJob();
        const std::string media = Cups().JobAttribute(job, "media");
        EXPECT_TRUE(Has(media, row.media)) << media;
        // A driver puts a landscape page on the sheet as it is fed, turned; a raw queue keeps
        // the page as drawn.
        QSizeF printed = PrintedPageSize(out), paper = row.paper;
        // With a driver both sizes are turned to short side by long side, so only the sheet
        // counts: 210 x 148 and 148 x 210 both become 148 x 210.
        if (*row.ppd != 0) {
            printed = QSizeF(std::min(printed.width(), printed.height()),
                             std::max(printed.width(), printed.height()));
            paper = QSizeF(std::min(paper.width(), paper.height()), std::max(paper.width(), paper.height()));
        }
        // A tolerance of 1 mm takes up the rounding between points, inches and millimetres.
        EXPECT_NEAR(printed.width(), paper.width(), 1.0);
        EXPECT_NEAR(printed.height(), paper.height(), 1.0);
        Cups().RemoveQueue(row.queue);
    }
    const std::string log = LogText();
    // No size was turned down by a queue, and the replacement of the roll by the envelope is
    // logged with both sizes.
    EXPECT_FALSE(Has(log, "不接受")) << log;
    EXPECT_TRUE(
        Has(log,
            "打印机 FIXED 没有 58.0×150.0 毫米的纸张，改用能容下它的最小纸张 Envelope C6 (114.0×162.0 毫米)"))
        << log;
}

TEST_F(Printing, ReceiptsSentTogetherEachPrintOnceInOrderDatedWhenTheyArrived) {
    const int first = Cups().LastJob() + 1;
    std::vector<std::string> titles;
    for (int i = 1; i <= 4; ++i) titles.push_back("RECEIPT-" + std::to_string(i));
    std::thread([&] {
        for (const std::string& title : titles) {
            Receipt r = Sample("3");
            r.Title = title;
            receipts_->RequestReceiptPrint(r);
        }
    }).join();
    // The texts are handed over; the receipts print an hour later than they arrived.
    SetClockForTesting([] { return LocalDateTime{2024, 3, 5, 15, 7, 9}; });
    // The event loop runs here for the first time since the requests, so all four steps see the
    // clock at 15:07. The 14:07 on the paper can then come only from the receipt itself.
    ASSERT_TRUE(WaitForSteps(titles.size()));
    const std::vector<std::string> jobs = PrintedJobs(first);
    ASSERT_EQ(jobs.size(), titles.size());
    for (size_t i = 0; i < titles.size(); ++i) {
        EXPECT_TRUE(Has(jobs[i], titles[i])) << i << "\n" << jobs[i];
        EXPECT_TRUE(Has(jobs[i], "2024-03-05 14:07:09")) << jobs[i];
    }
    // A printed receipt's entry leaves the spool, so nothing would print again at the next start.
    EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(Printing, OnlyTheFirstPageOfALongerReportIsPrintedOnce) {
    TReport report;
    ASSERT_TRUE(report.LoadFromFile(TReceipts::TemplatePath()));
    // Copied from the first page to keep valid page settings, then cut down to one object whose
    // text is easy to look for.
    TReportPage second = report.Template.pages[0];
    second.objects.resize(1);
    second.objects[0].text = QStringLiteral("SECOND-PAGE");
    report.Template.pages.push_back(second);
    report.SaveToFile(TReceipts::TemplatePath());
    const int jobs = Cups().JobCount("RAW");
    ASSERT_TRUE(Print(Sample("1")));
    const std::string text = PrintedText();
    EXPECT_EQ(Cups().JobCount("RAW"), jobs + 1);
    EXPECT_EQ(PrintedPages(), "Pages:           1");
    EXPECT_FALSE(Has(text, "SECOND-PAGE"));
}

// Each row starts from a working template, queue and log, and then breaks one thing. The step must
// still finish, log a single line, print nothing and set the spool entry aside.
TEST_F(Printing, AFailingStepLogsOneLineAndPrintsNothing) {
    struct Row {
        const char* what;
        std::function<void()> arrange;
        const char* message;
        bool shown;  // to the operator as well: the template is what failed
    };
    const Row rows[] = {
        {"no printer", [] { Cups().RemoveQueue("RAW"); }, "没有安装打印机", false},
        {"missing template", [this] { std::filesystem::remove(dir_.path() / "PayMoney.frf"); },
         "找不到模板文件", true},
        {"foreign file",
         [this] {
             // The explicit length of 13 keeps the zero byte; taken as a plain C string the
             // content would end after four bytes.
             testing::WriteFile(dir_.path() / "PayMoney.frf", std::string("FRF\x02\0\x7f report", 13));
         },
         "不是本程序的模板文件", true},
        {"damaged file",
         [this] { testing::WriteFile(dir_.path() / "PayMoney.frf", "VarnelleReport 1\n{\"pages\": ["); },
         "模板文件已损坏", true},
    };
    for (const Row& row : rows) {
        // The lines are counted per row, so the log of the row before has to go.
        std::filesystem::remove(dir_.path() / "Log" / "20240305.log");
        std::filesystem::copy_file(VARNELLE_SAMPLE_TEMPLATE, dir_.path() / "PayMoney.frf",
                                   std::filesystem::copy_options::overwrite_existing);
        Cups().AddQueue("RAW");
        std::filesystem::remove(out_);
        row.arrange();
        ASSERT_TRUE(Print(Sample("3"))) << row.what;
        const std::string log = LogText();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << row.what << ": " << log;
        EXPECT_TRUE(log.starts_with("2024-03-05 14:07:09:  tmrPrintTimer - ")) << row.what << ": " << log;
        EXPECT_TRUE(Has(log, row.message)) << row.what << ": " << log;
        // The box is there for a template failure only. It is not modal, so it does not hold up
        // the receipts that follow.
        QMessageBox* box = receipts_->PrintFailureBox();
        EXPECT_EQ(box != nullptr && box->isVisible(), row.shown) << row.what;
        if (box) {
            EXPECT_FALSE(box->isModal());
            EXPECT_TRUE(box->text().contains(QString::fromStdString(row.message)))
                << box->text().toStdString();
            box->close();
            // Carries out pending deferred deletions at once, so that a closed box is not still
            // found in the next row.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        // Not retried, and kept aside in the spool.
        EXPECT_EQ(SpoolFiles().size(), 1u) << row.what;
        for (const std::string& name : SpoolFiles()) {
            EXPECT_TRUE(name.ends_with(".rcp.failed")) << name;
            // The spool is emptied by hand because each row expects exactly one entry.
            std::filesystem::remove(dir_.path() / "PrintSpool" / name);
        }
        // Brings back the queue the first row removed. If a job had been waiting for it, its
        // output would show up in the check below.
        Cups().AddQueue("RAW");
        EXPECT_TRUE(Cups().WaitIdle("RAW"));
        EXPECT_FALSE(std::filesystem::exists(out_)) << row.what;
    }
}

TEST_F(Printing, ABurstOfFailedPrintsShowsOneMessageThatCountsThem) {
    std::filesystem::remove(dir_.path() / "PayMoney.frf");
    std::thread([&] {
        for (int i = 0; i < 5; ++i) receipts_->RequestReceiptPrint(Sample("3"));
    }).join();
    // All five requests are queued before the first step runs, so the failures follow one another
    // with the first message still open. It has to be updated, not joined by four more.
    ASSERT_TRUE(WaitForSteps(5));
    EXPECT_EQ(window_->findChildren<QMessageBox*>().size(), 1);
    ASSERT_NE(receipts_->PrintFailureBox(), nullptr);
    EXPECT_TRUE(receipts_->PrintFailureBox()->text().contains(QStringLiteral("共 5 张单据没有打印")))
        << receipts_->PrintFailureBox()->text().toStdString();
}

TEST_F(Printing, CancelInTheProgressWindowStopsPreparingOrPrinting) {
    TReport& report = receipts_->frQTJF;
    // The first round cancels while preparing, the second while printing a report already
    // prepared.
    for (const bool whilePrinting : {false, true}) {
        ASSERT_TRUE(report.LoadFromFile(TReceipts::TemplatePath()));
        // For the printing round a delay of 60 seconds keeps the progress window away while the
        // report is prepared.
        report.ProgressDelayMs = whilePrinting ? 60000 : 0;
        // Only the printing round needs the prepared pages, so in the other round the result of
        // this call does not count.
        ASSERT_TRUE(report.PrepareReport() || !whilePrinting);
        report.ProgressDelayMs = 0;  // the window is up at once; the poll answers it there
        bool shown = false;
        WhenModal<QProgressDialog>(
            [&shown](QProgressDialog* progress) {
                shown = true;
                progress->cancel();
            },
            0);
        std::filesystem::remove(out_);
        if (whilePrinting) {
            EXPECT_FALSE(report.PrintPreparedReport(QStringLiteral("1"), 1, true));
            EXPECT_TRUE(Cups().WaitIdle("RAW"));
            EXPECT_FALSE(std::filesystem::exists(out_));
        } else {
            EXPECT_FALSE(report.PrepareReport());
            // A cancelled preparation leaves no partial pages that could be printed later.
            EXPECT_TRUE(report.PreparedPages().empty());
        }
        // Without this check the test could pass although no progress window ever came up to be
        // cancelled.
        EXPECT_TRUE(shown) << whilePrinting;
    }
}

// A receipt of the older engine's format prints as that engine laid it out: the request's texts
// in GBK, the labels of its type, the address only for type 3, on one page of the file's size.
TEST_F(Printing, AnOlderFormatReceiptPrintsWithTheRequestsTexts) {
    struct Row {
        const char* typ;
        bool landscape;
        QSizeF paper;  // as drawn
    };
    const Row rows[] = {{"3", false, {80, 120}}, {"2", true, {148, 105}}, {"1", false, {80, 120}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typ);
        testing::WriteFile(dir_.path() / "PayMoney.frf", testing::OlderFormatReceipt(row.landscape).Build());
        std::filesystem::remove(out_);
        const int jobs = Cups().JobCount("RAW");
        ASSERT_TRUE(Print(Sample(row.typ)));
        const std::string text = PrintedText();
        EXPECT_EQ(Cups().JobCount("RAW"), jobs + 1);
        EXPECT_EQ(PrintedPages(), "Pages:           1");
        const std::string typ = row.typ;
        // Each label is looked for together with its value, so a value printed beside the wrong
        // label fails. The label and the amount depend on the type: "2" has 购买数量：128.50, the
        // others 缴费金额：128.50.
        for (const std::string part :
             {"东方燃气有限公司", "缴费项目：燃气费", typ == "2" ? "称：王小明" : "客户姓名：王小明",
              typ == "2" ? "购买数量：128.50" : "缴费金额：128.50", "电话：13800138000", "余额：21.50",
              "2024-03-05 14:07:09", "第1页 共1页", "谢谢惠顾"})
            EXPECT_TRUE(Has(text, part)) << "lacks " << part << " in\n" << text;
        EXPECT_EQ(Has(text, "地址：解放路88号"), typ == "3") << text;
        const QSizeF printed = PrintedPageSize(out_);
        EXPECT_NEAR(printed.width(), row.paper.width(), 1.0);
        EXPECT_NEAR(printed.height(), row.paper.height(), 1.0);
    }
    EXPECT_EQ(LogText(), "");
}

TEST_F(Printing, TheDesignerSavesWhatTheNextPrintShows) {
    // Set up before N2Click(), which does not return until the designer closes; the lambda runs
    // while the designer is open.
    WhenModal<TDesigner>([](TDesigner* designer) {
        // The height is set to 95 first, so that the new text at y 80 lies on the page.
        designer->Change(QStringLiteral("页面设置"), [](TReportTemplate& t) { t.pages[0].height = 95; });
        designer->AddObject(TObjectKind::Text);
        // AddObject() leaves the new object selected, so this edit reaches it without a separate
        // selection.
        designer->EditSelected(QStringLiteral("文本"), [](TReportObject& o) {
            o.text = QStringLiteral("DESIGNED [TelNo]");
            o.x = 0;
            o.y = 80;
        });
        EXPECT_TRUE(designer->IsModified());
        EXPECT_TRUE(designer->Save());
        EXPECT_FALSE(designer->IsModified());
        SaveScreenshot(designer, "designer.png");
        // Nothing is unsaved at this point, so closing asks no question and no answer has to be
        // prepared.
        designer->reject();
    });
    receipts_->N2Click();
    ASSERT_TRUE(Print(Sample("3")));
    EXPECT_TRUE(Has(PrintedText(), "DESIGNED 13800138000"));
    if (const char* shots = std::getenv("VARNELLE_SCREENSHOTS"))
        RunCommand("pdftoppm -png -r 200 " + out_ + " " + shots + "/receipt");
}

TEST_F(Printing, ClosingTheDesignerWithoutSavingLeavesTheFile) {
    // The file is compared byte for byte, so even a rewrite with the same meaning but another
    // layout would be noticed.
    const std::string before = TemplateBytes();
    WhenModal<TDesigner>([](TDesigner* designer) {
        designer->AddObject(TObjectKind::Text);
        designer->EditSelected(QStringLiteral("文本"),
                               [](TReportObject& o) { o.text = QStringLiteral("UNSAVED"); });
        // Closing with unsaved changes asks and blocks inside reject(), so the answer must be
        // waiting beforehand.
        AnswerNextMessageBox(QMessageBox::Discard);
        designer->reject();
    });
    receipts_->N2Click();
    EXPECT_EQ(TemplateBytes(), before);
    ASSERT_TRUE(Print(Sample("1")));
    EXPECT_FALSE(Has(PrintedText(), "UNSAVED"));
}

TEST_F(Printing, ReceiptsSentWhileTheDesignerIsOpenPrintAtOnceFromTheSavedTemplate) {
    const int first = Cups().LastJob() + 1;
    size_t printedUnderDesigner = 0;
    WhenModal<TDesigner>([&](TDesigner* designer) {
        designer->AddObject(TObjectKind::Text);
        designer->EditSelected(QStringLiteral("文本"),
                               [](TReportObject& o) { o.text = QStringLiteral("UNSAVED"); });
        std::thread([&] {
            for (int i = 0; i < 3; ++i) receipts_->RequestReceiptPrint(Sample("3"));
        }).join();
        // Runs the event loop inside the open designer, which lets the print steps take place
        // before it closes.
        WaitForSteps(3);
        // Counted before the designer is closed; counting afterwards could not tell printing at
        // once from printing held back until then.
        printedUnderDesigner = PrintedJobs(first).size();
        AnswerNextMessageBox(QMessageBox::Discard);
        designer->reject();
    });
    receipts_->N2Click();
    EXPECT_EQ(printedUnderDesigner, 3u);
    for (const std::string& text : PrintedJobs(first)) {
        EXPECT_TRUE(Has(text, "解放路88号")) << text;
        EXPECT_FALSE(Has(text, "UNSAVED")) << text;
    }
}

TEST_F(Printing, ReceiptsLeftInTheSpoolPrintAtTheNextStartAndBadEntriesAreSetAside) {
    // Handed over, then the program ends before the window thread has printed them.
    for (const char* title : {"LEFT-1", "LEFT-2"}) {
        Receipt r = Sample("1");
        r.Title = title;
        receipts_->RequestReceiptPrint(r);
    }
    // No event loop has run since the requests, so both receipts are still in the spool as entries
    // 1 and 2.
    receipts_.reset();
    const auto spool = dir_.path() / "PrintSpool";
    // The field announces three bytes and only two follow.
    testing::WriteFile(spool / "000000000003.rcp", "VarnelleReceipt 1\nArrived 3\nab");
    testing::WriteFile(spool / "notes.txt", "not a receipt");
    // 2 << 20 is 2,097,152 bytes of filler after a valid first line.
    testing::WriteFile(spool / "000000000005.rcp", "VarnelleReceipt 1\n" + std::string(2 << 20, 'x'));
    testing::WriteFile(spool / "000000000001.rcp.Xa81Qz", "VarnelleReceipt 1\n");  // a write cut short
    const int first = Cups().LastJob() + 1;
    receipts_ = std::make_unique<TReceipts>(window_.get());
    CountSteps();
    // Two steps, not six: entries that cannot be read are set aside without a print step of their
    // own.
    ASSERT_TRUE(WaitForSteps(2));
    const std::vector<std::string> jobs = PrintedJobs(first);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(Has(jobs[0], "LEFT-1"));
    EXPECT_TRUE(Has(jobs[1], "LEFT-2"));
    // Listed in the sorted order of SpoolFiles(). Each refused file keeps its name with ".bad"
    // added, whether or not it was named like an entry.
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"000000000001.rcp.Xa81Qz.bad", "000000000003.rcp.bad",
                                                      "000000000005.rcp.bad", "notes.txt.bad"}));
    const std::string log = LogText();
    for (const char* name : {"000000000003.rcp", "notes.txt", "000000000001.rcp.Xa81Qz", "000000000005.rcp"})
        EXPECT_TRUE(Has(log, std::string(" PrintSpool - ") + name + " 无法读取")) << log;
    // Numbering goes on after the highest entry seen, set aside or not.
    receipts_->RequestReceiptPrint(Sample("1"));
    // The highest number seen was 5, on a refused entry, so the new one gets 6. It is still on
    // disk because no event loop has run since the request.
    EXPECT_TRUE(std::filesystem::exists(spool / "000000000006.rcp"));
}

TEST_F(Printing, AReceiptTheDiskRefusesPrintsAllTheSameWithALogLine) {
    const auto spool = dir_.path() / "PrintSpool";
    // With a plain file in the folder's place, an entry can be neither created nor written. The
    // receipt then prints from memory.
    std::filesystem::remove_all(spool);
    testing::WriteFile(spool, "a file where the folder was");
    ASSERT_TRUE(Print(Sample("3")));
    EXPECT_TRUE(Has(PrintedText(), "解放路88号"));
    const std::string log = LogText();
    EXPECT_TRUE(Has(log, " PrintSpool - 无法写入待打印单据 000000000001.rcp")) << log;
    // Only the failed write is logged; the print step itself reports nothing.
    EXPECT_FALSE(Has(log, "tmrPrintTimer")) << log;
}

TEST_F(Printing, AFullQueueRefusesTheNextReceiptWithALogLine) {
    Receipt r = Sample("1");
    // No event loop runs in between, so no receipt leaves the queue and it is exactly full
    // afterwards.
    for (size_t i = 0; i < TReceipts::kQueueCapacity; ++i) receipts_->RequestReceiptPrint(r);
    r.Title = "ONE-TOO-MANY";
    receipts_->RequestReceiptPrint(r);
    // The refused receipt leaves no spool entry either, so it will not print at the next start.
    EXPECT_EQ(SpoolFiles().size(), TReceipts::kQueueCapacity);
    const std::string log = LogText();
    // The text contains the capacity as a number and names the refused receipt, so a change to
    // kQueueCapacity needs a change here as well.
    EXPECT_TRUE(Has(
        log, " RequestReceiptPrint - 已有 100 张单据等待打印，这张不打印：ONE-TOO-MANY 13800138000 128.50"))
        << log;
    receipts_.reset();  // the hundred stay in the spool for the next start
}

TEST_F(Printing, TheDesignerOpensABlankPageForAMissingOrForeignFile) {
    // A missing file opens the blank page without a word; a file of another format is reported
    // first.
    const std::pair<std::string, bool> rows[] = {{"", false}, {"<?xml version=\"1.0\"?><report/>", true}};
    for (const auto& [content, refused] : rows) {
        if (content.empty())
            std::filesystem::remove(dir_.path() / "PayMoney.frf");
        else
            testing::WriteFile(dir_.path() / "PayMoney.frf", content);
        bool asked = false;
        if (refused) {
            WhenModal<QMessageBox>([&asked](QMessageBox* box) {
                asked = box->text().contains(QStringLiteral("不是本程序的模板文件"));
                box->button(QMessageBox::Ok)->click();
            });
        }
        TReportTemplate opened;
        QString title;
        // Starts looking for the designer once N2Click() runs an event loop, which may be that of
        // the message box shown before it.
        QTimer::singleShot(0, [&] {
            WhenModal<TDesigner>([&](TDesigner* designer) {
                // Copied while the designer is open, because the template in use at that moment is
                // what is being tested.
                opened = receipts_->frQTJF.Template;
                title = designer->windowTitle();
                designer->reject();
            });
        });
        receipts_->N2Click();
        EXPECT_EQ(asked, refused);
        EXPECT_EQ(opened, TReportTemplate::Blank());
        EXPECT_TRUE(title.contains(QStringLiteral("未命名"))) << title.toStdString();
    }
}

TEST_F(Printing, DesignerEditsAreUndoneAndRedoneAndSnapToTheGrid) {
    WhenModal<TDesigner>([](TDesigner* designer) {
        const size_t before = 13;  // objects of the sample template
        // Counts what the preview would draw, not what the template holds: with no type set the
        // address line is left out, so 13 objects give 12.
        auto objects = [&] { return designer->PreparePreview().at(0).items.size(); };
        EXPECT_EQ(objects(), before - 1);  // typ "" before any print: no address line
        designer->AddObject(TObjectKind::Rect);
        const int added = designer->SelectedObject();
        EXPECT_EQ(objects(), before);
        // The geometry is kept as given; 10.4 and 20.6 are not rounded.
        designer->CommitGeometry(added, QRectF(10.4, 20.6, 15, 5));
        designer->Nudge(1, 0, false);
        // With true the nudge changes the size and not the position. Together with the step
        // before, x goes from 10.4 to 11.4 and the height from 5 to 7.
        designer->Nudge(0, 2, true);
        auto geometry = [&] {
            // The new object is the last one drawn, so it is the last item of the preview.
            const auto& o = designer->PreparePreview().at(0).items.back().object;
            return QRectF(o.x, o.y, o.width, o.height);
        };
        EXPECT_EQ(geometry(), QRectF(11.4, 20.6, 15, 7));
        designer->UndoStack()->undo();
        EXPECT_EQ(geometry(), QRectF(11.4, 20.6, 15, 5));
        // Adding, placing, moving and resizing are four separate undo steps. The resize is already
        // undone, so three more lead back to the unmodified template.
        designer->UndoStack()->undo();
        designer->UndoStack()->undo();
        designer->UndoStack()->undo();
        EXPECT_EQ(objects(), before - 1);
        EXPECT_FALSE(designer->IsModified());
        // Redoing the first step brings the rectangle back and makes the template modified again,
        // which is why closing needs an answer.
        designer->UndoStack()->redo();
        EXPECT_EQ(objects(), before);
        AnswerNextMessageBox(QMessageBox::Discard);
        designer->reject();
    });
    receipts_->N2Click();
}

}  // namespace
}  // namespace varnelle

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

#include <functional>
#include <memory>
#include <thread>

#include "CupsServer.h"
#include "SampleReceipt.h"
#include "receipts/Designer.h"
#include "receipts/Receipts.h"
#include "support/Clock.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"

namespace varnelle {
namespace {

using testing::CupsServer;
using testing::RunCommand;

// Runs fn on the next modal window of type T once it is up (the caller then enters its loop).
template <typename T>
void WhenModal(std::function<void(T*)> fn, int pollMs = 10) {
    auto* poll = new QTimer;
    poll->setInterval(pollMs);
    QObject::connect(poll, &QTimer::timeout, [poll, fn] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            poll->stop();
            poll->deleteLater();
            fn(w);
        }
    });
    poll->start();
}

void AnswerNextMessageBox(QMessageBox::StandardButton answer) {
    WhenModal<QMessageBox>([answer](QMessageBox* box) { box->button(answer)->click(); });
}

void SaveScreenshot(QWidget* w, const char* name) {
    if (const char* dir = std::getenv("VARNELLE_SCREENSHOTS"))
        w->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name));
}

Receipt Sample(const std::string& typ) { return testing::SampleReceipt(typ); }

class Printing : public ::testing::Test {
protected:
    static CupsServer& Cups() {
        static CupsServer server;
        return server;
    }

    void SetUp() override {
        SetLocalCodePageForTesting("GBK");
        SetClockForTesting([] { return LocalDateTime{2024, 3, 5, 14, 7, 9}; });
        SetExecutableDirectoryForTesting(dir_.dir());
        ASSERT_TRUE(Cups().Running());
        out_ = Cups().AddQueue("RAW").string();
        std::filesystem::copy_file(VARNELLE_SAMPLE_TEMPLATE, dir_.path() / "PayMoney.frf");
        window_ = std::make_unique<QWidget>();
        receipts_ = std::make_unique<TReceipts>(window_.get());
    }
    void TearDown() override {
        receipts_.reset();
        window_.reset();
        SetExecutableDirectoryForTesting("");
        SetClockForTesting({});
        SetLocalCodePageForTesting("");
    }

    // Hands the receipt over from another thread, as a connection would, and waits for the step.
    bool Print(const Receipt& r) {
        QSignalSpy finished(receipts_.get(), &TReceipts::printStepFinished);
        std::thread([&] { receipts_->RequestReceiptPrint(r); }).join();
        return finished.wait(15000);
    }
    std::string PrintedText() {
        Cups().WaitIdle("RAW");
        return RunCommand("pdftotext -layout " + out_ + " -");
    }
    std::string PrintedPages() {
        const std::string info = RunCommand("pdfinfo " + out_);
        const size_t at = info.find("Pages:");
        return at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at);
    }
    std::string LogText() { return LocalToUtf8(testing::ReadFile(dir_.path() / "Log" / "20240305.log")); }
    std::string TemplateBytes() { return testing::ReadFile(dir_.path() / "PayMoney.frf"); }
    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    testing::TempDir dir_;
    std::string out_;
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
    const Row rows[] = {{"2", "昵", "购买数量", false},
                        {"3", "客户姓名", "缴费金额", true},
                        {"", "客户姓名", "缴费金额", false},
                        {"02", "客户姓名", "缴费金额", false}};
    for (const Row& row : rows) {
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
    EXPECT_EQ(LogText(), "");
}

// "Page size:      419.53 x 595.28 pts (A5)" and "Page rot: 90" of the first page, as drawn.
QSizeF PrintedPageSize(const std::string& file) {
    std::string pdf = file;
    if (testing::ReadFile(file).starts_with("%!")) {  // a PostScript driver's output
        pdf = file + ".as.pdf";
        RunCommand("ps2pdf " + file + " " + pdf);
    }
    const std::string info = RunCommand("pdfinfo " + pdf);
    double w = 0, h = 0, rot = 0;
    if (const size_t at = info.find("Page size:"); at != std::string::npos)
        std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &w, &h);
    if (const size_t at = info.find("Page rot:"); at != std::string::npos)
        std::sscanf(info.c_str() + at, "Page rot: %lf", &rot);
    if (static_cast<int>(rot) % 180 != 0) std::swap(w, h);
    return {w * 25.4 / 72, h * 25.4 / 72};
}

TEST_F(Printing, EveryQueueKindPrintsThePageAtTheSizeItsDriverTakes) {
    struct Page {
        const char* what;
        double width, height;
        bool landscape;
    };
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
        std::filesystem::remove(out);
        TReport report;
        ASSERT_TRUE(report.LoadFromFile(TReceipts::TemplatePath()));
        TReportPage& page = report.Template.pages[0];
        page.width = row.page.width;
        page.height = row.page.height;
        page.landscape = row.page.landscape;
        report.SaveToFile(TReceipts::TemplatePath());
        ASSERT_TRUE(Print(Sample("3")));
        ASSERT_TRUE(Cups().WaitIdle(row.queue));
        const int job = Cups().LastJob(row.queue);
        const std::string media = Cups().JobAttribute(job, "media");
        EXPECT_TRUE(Has(media, row.media)) << media;
        // A driver puts a landscape page on the sheet as it is fed, turned; a raw queue keeps
        // the page as drawn.
        QSizeF printed = PrintedPageSize(out), paper = row.paper;
        if (*row.ppd != 0) {
            printed = QSizeF(std::min(printed.width(), printed.height()),
                             std::max(printed.width(), printed.height()));
            paper = QSizeF(std::min(paper.width(), paper.height()), std::max(paper.width(), paper.height()));
        }
        EXPECT_NEAR(printed.width(), paper.width(), 1.0);
        EXPECT_NEAR(printed.height(), paper.height(), 1.0);
        Cups().RemoveQueue(row.queue);
    }
    const std::string log = LogText();
    EXPECT_FALSE(Has(log, "不接受")) << log;
    EXPECT_TRUE(
        Has(log,
            "打印机 FIXED 没有 58.0×150.0 毫米的纸张，改用能容下它的最小纸张 Envelope C6 (114.0×162.0 毫米)"))
        << log;
}

TEST_F(Printing, RequestsBeforeTheTimerFiresGiveOneReceiptWithTheLastTexts) {
    QSignalSpy finished(receipts_.get(), &TReceipts::printStepFinished);
    const int jobs = Cups().JobCount("RAW");
    Receipt first = Sample("3"), second = Sample("2");
    first.Title = "FIRST-RECEIPT";
    second.Title = "SECOND-RECEIPT";
    std::thread([&] {
        receipts_->RequestReceiptPrint(first);
        receipts_->RequestReceiptPrint(second);
    }).join();
    ASSERT_TRUE(finished.wait(15000));
    QTest::qWait(200);
    EXPECT_EQ(finished.count(), 1);
    const std::string text = PrintedText();
    EXPECT_EQ(Cups().JobCount("RAW"), jobs + 1);
    EXPECT_TRUE(Has(text, "SECOND-RECEIPT")) << text;
    EXPECT_FALSE(Has(text, "FIRST-RECEIPT"));
    EXPECT_FALSE(Has(text, "解放路88号"));
}

TEST_F(Printing, OnlyTheFirstPageOfALongerReportIsPrintedOnce) {
    TReport report;
    ASSERT_TRUE(report.LoadFromFile(TReceipts::TemplatePath()));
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

TEST_F(Printing, AFailingStepLogsOneLineAndPrintsNothing) {
    struct Row {
        const char* what;
        std::function<void()> arrange;
        const char* message;
    };
    const Row rows[] = {
        {"no printer", [] { Cups().RemoveQueue("RAW"); }, "没有安装打印机"},
        {"missing template", [this] { std::filesystem::remove(dir_.path() / "PayMoney.frf"); },
         "找不到模板文件"},
        {"foreign file",
         [this] {
             testing::WriteFile(dir_.path() / "PayMoney.frf", std::string("FRF\x02\0\x7f report", 13));
         },
         "不是本程序的模板文件"},
    };
    for (const Row& row : rows) {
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
        Cups().AddQueue("RAW");
        EXPECT_TRUE(Cups().WaitIdle("RAW"));
        EXPECT_FALSE(std::filesystem::exists(out_)) << row.what;
    }
}

TEST_F(Printing, CancelInTheProgressWindowStopsPreparingOrPrinting) {
    TReport& report = receipts_->frQTJF;
    for (const bool whilePrinting : {false, true}) {
        ASSERT_TRUE(report.LoadFromFile(TReceipts::TemplatePath()));
        report.ProgressDelayMs = whilePrinting ? 60000 : 0;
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
            EXPECT_TRUE(report.PreparedPages().empty());
        }
        EXPECT_TRUE(shown) << whilePrinting;
    }
}

TEST_F(Printing, TheDesignerSavesWhatTheNextPrintShows) {
    WhenModal<TDesigner>([](TDesigner* designer) {
        designer->Change(QStringLiteral("页面设置"), [](TReportTemplate& t) { t.pages[0].height = 95; });
        designer->AddObject(TObjectKind::Text);
        designer->EditSelected(QStringLiteral("文本"), [](TReportObject& o) {
            o.text = QStringLiteral("DESIGNED [TelNo]");
            o.x = 0;
            o.y = 80;
        });
        EXPECT_TRUE(designer->IsModified());
        EXPECT_TRUE(designer->Save());
        EXPECT_FALSE(designer->IsModified());
        SaveScreenshot(designer, "designer.png");
        designer->reject();
    });
    receipts_->N2Click();
    ASSERT_TRUE(Print(Sample("3")));
    EXPECT_TRUE(Has(PrintedText(), "DESIGNED 13800138000"));
    if (const char* shots = std::getenv("VARNELLE_SCREENSHOTS"))
        RunCommand("pdftoppm -png -r 200 " + out_ + " " + shots + "/receipt");
}

TEST_F(Printing, ClosingTheDesignerWithoutSavingLeavesTheFile) {
    const std::string before = TemplateBytes();
    WhenModal<TDesigner>([](TDesigner* designer) {
        designer->AddObject(TObjectKind::Text);
        designer->EditSelected(QStringLiteral("文本"),
                               [](TReportObject& o) { o.text = QStringLiteral("UNSAVED"); });
        AnswerNextMessageBox(QMessageBox::Discard);
        designer->reject();
    });
    receipts_->N2Click();
    EXPECT_EQ(TemplateBytes(), before);
    ASSERT_TRUE(Print(Sample("1")));
    EXPECT_FALSE(Has(PrintedText(), "UNSAVED"));
}

TEST_F(Printing, APrintRequestedWhileTheDesignerIsOpenWaitsForIt) {
    QSignalSpy finished(receipts_.get(), &TReceipts::printStepFinished);
    const int jobs = Cups().JobCount("RAW");
    bool printedUnderDesigner = true;
    WhenModal<TDesigner>([&](TDesigner* designer) {
        std::thread([&] { receipts_->RequestReceiptPrint(Sample("3")); }).join();
        QTest::qWait(300);
        printedUnderDesigner = finished.count() > 0 || Cups().JobCount("RAW") != jobs;
        designer->reject();
    });
    receipts_->N2Click();
    EXPECT_FALSE(printedUnderDesigner);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(15000));
    EXPECT_TRUE(Has(PrintedText(), "解放路88号"));
    EXPECT_EQ(Cups().JobCount("RAW"), jobs + 1);
}

TEST_F(Printing, TheDesignerOpensABlankPageForAMissingOrForeignFile) {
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
        QTimer::singleShot(0, [&] {
            WhenModal<TDesigner>([&](TDesigner* designer) {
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
        auto objects = [&] { return designer->PreparePreview().at(0).items.size(); };
        EXPECT_EQ(objects(), before - 1);  // typ "" before any print: no address line
        designer->AddObject(TObjectKind::Rect);
        const int added = designer->SelectedObject();
        EXPECT_EQ(objects(), before);
        designer->CommitGeometry(added, QRectF(10.4, 20.6, 15, 5));
        designer->Nudge(1, 0, false);
        designer->Nudge(0, 2, true);
        auto geometry = [&] {
            const auto& o = designer->PreparePreview().at(0).items.back().object;
            return QRectF(o.x, o.y, o.width, o.height);
        };
        EXPECT_EQ(geometry(), QRectF(11.4, 20.6, 15, 7));
        designer->UndoStack()->undo();
        EXPECT_EQ(geometry(), QRectF(11.4, 20.6, 15, 5));
        designer->UndoStack()->undo();
        designer->UndoStack()->undo();
        designer->UndoStack()->undo();
        EXPECT_EQ(objects(), before - 1);
        EXPECT_FALSE(designer->IsModified());
        designer->UndoStack()->redo();
        EXPECT_EQ(objects(), before);
        AnswerNextMessageBox(QMessageBox::Discard);
        designer->reject();
    });
    receipts_->N2Click();
}

}  // namespace
}  // namespace varnelle

// Preparing a report through the receipt's handlers: the variables and the address line.
#include <gtest/gtest.h>

#include "receipts/Receipts.h"
#include "support/Clock.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "testing/TempDir.h"

namespace varnelle {
namespace {

TReportObject Text(const QString& name, const QString& text) {
    TReportObject o;
    o.name = name;
    o.text = text;
    return o;
}

// Gives the names in the order of the prepared items, so a hidden object shows as a gap in the
// list. at() throws for a page that was not prepared.
std::vector<QString> PreparedNames(const TReport& report, size_t page = 0) {
    std::vector<QString> names;
    for (const TPreparedItem& item : report.PreparedPages().at(page).items) names.push_back(item.object.name);
    return names;
}

// The receipts keep their spool in the program's folder: a temporary one stands in for it.
struct ProgramFolder {
    // The member dir is created before this body runs, so the folder exists when it is set. The
    // destructor body runs before dir is destroyed, so the override never outlives the folder.
    ProgramFolder() { SetExecutableDirectoryForTesting(dir.dir()); }
    ~ProgramFolder() { SetExecutableDirectoryForTesting(""); }
    testing::TempDir dir;
};

class ReportPrepare : public ::testing::Test {
protected:
    void SetUp() override {
        SetLocalCodePageForTesting("GBK");
        SetClockForTesting([] { return LocalDateTime{2024, 3, 5, 14, 7, 9}; });
    }
    void TearDown() override {
        SetClockForTesting({});
        SetLocalCodePageForTesting("");
    }
    // Must stay above receipts: members are built in order and destroyed in reverse, so the
    // temporary folder is in place for the whole life of the receipts object.
    ProgramFolder folder_;
    TReceipts receipts{nullptr};
};

TEST_F(ReportPrepare, FillsPlaceholdersClientFirstThenTheTemplatesOwn) {
    receipts.PendingReceipt.Title = Utf8ToLocal("燃气公司");
    receipts.PendingReceipt.TelName = "";
    receipts.PendingReceipt.typ = "2";
    TReport& report = receipts.frQTJF;
    report.Template = TReportTemplate::Blank();
    // Title and TelName are also client fields, so the client must win over these values. The
    // lower-case "title" is no client field and is taken from here, which shows that the lookup
    // minds case.
    report.Template.variables = {{QStringLiteral("Title"), QStringLiteral("模板标题")},
                                 {QStringLiteral("TelName"), QStringLiteral("模板姓名")},
                                 {QStringLiteral("title"), QStringLiteral("小写")},
                                 {QStringLiteral("Shop"), QStringLiteral("营业厅")}};
    // A name known to neither side becomes empty text. In "[[Title]]" the inner pair is the
    // placeholder and the outer brackets stay; a bracket that is never closed leaves the text as
    // it was.
    const std::pair<QString, QString> rows[] = {
        {QStringLiteral("[Title]"), QStringLiteral("燃气公司")},
        {QStringLiteral("[TelName]|"), QStringLiteral("|")},  // an empty client value still wins
        {QStringLiteral("[title]"), QStringLiteral("小写")},
        {QStringLiteral("[Shop]"), QStringLiteral("营业厅")},
        {QStringLiteral("[Nobody]"), QString()},
        {QStringLiteral("[NameFile]:[MoneyFile]"), QStringLiteral("昵  称:购买数量")},
        {QStringLiteral("时间 [JFDate]"), QStringLiteral("时间 2024-03-05 14:07:09")},
        {QStringLiteral("[[Title]]"), QStringLiteral("[燃气公司]")},
        {QStringLiteral("open [Title"), QStringLiteral("open [Title")},
        {QStringLiteral("no placeholders"), QStringLiteral("no placeholders")},
    };
    for (const auto& [text, expected] : rows) {
        // The page is reduced to one object per row, so the prepared item at index 0 is the one
        // under test.
        report.Template.pages[0].objects = {Text(QStringLiteral("m"), text)};
        ASSERT_TRUE(report.PrepareReport());
        EXPECT_EQ(report.PreparedPages()[0].items.at(0).object.text, expected) << text.toStdString();
        EXPECT_EQ(report.Template.pages[0].objects[0].text, text);  // the template keeps its text
    }
}

TEST_F(ReportPrepare, LeavesTheAddressLineOutUnlessTyp3WhereverItStands) {
    struct Row {
        const char* typ;
        const char* name;
        size_t position;
        bool shown;
    };
    // The positions 0, 1 and 2 put the address line before, between and after the two plain
    // objects. The object's name matches in any case, while typ is exact: " 3" with its blank
    // hides the line.
    const Row rows[] = {
        {"", "edtAdress", 0, false}, {"2", "EDTADRESS", 1, false}, {"1", "EdtAdress", 2, false},
        {"3", "edtAdress", 0, true}, {"3", "EDTADRESS", 2, true},  {" 3", "edtAdress", 1, false},
    };
    for (const Row& row : rows) {
        receipts.PendingReceipt.typ = row.typ;
        TReportTemplate t = TReportTemplate::Blank();
        t.pages[0].objects = {Text(QStringLiteral("a"), {}), Text(QStringLiteral("b"), {})};
        t.pages[0].objects.insert(t.pages[0].objects.begin() + static_cast<std::ptrdiff_t>(row.position),
                                  Text(QString::fromLatin1(row.name), QStringLiteral("[Adress]")));
        // Each row starts from a new template, since preparing marks the address line invisible in
        // the template itself and that mark would carry over to a later row.
        receipts.frQTJF.Template = t;
        ASSERT_TRUE(receipts.frQTJF.PrepareReport());
        const std::vector<QString> names = PreparedNames(receipts.frQTJF);
        EXPECT_EQ(names.size(), row.shown ? 3u : 2u) << row.typ << " " << row.name << " @" << row.position;
        EXPECT_EQ(std::count(names.begin(), names.end(), QString::fromLatin1(row.name)), row.shown ? 1 : 0);
    }
}

TEST_F(ReportPrepare, TemplateWithoutAddressLineAndTheNextLoadBringsItBack) {
    testing::TempDir dir;
    // Replaces the fixture's folder by one local to this test. It is reset at the end of the body,
    // before the local folder is removed.
    SetExecutableDirectoryForTesting(dir.dir());
    TReport& report = receipts.frQTJF;
    report.Template = TReportTemplate::Blank();
    report.Template.pages[0].objects = {Text(QStringLiteral("memo"), QStringLiteral("x"))};
    ASSERT_TRUE(report.PrepareReport());  // nothing named edtAdress: nothing hidden, no error
    EXPECT_EQ(PreparedNames(report), std::vector<QString>{QStringLiteral("memo")});

    report.Template.pages[0].objects.push_back(Text(QStringLiteral("edtAdress"), QStringLiteral("[Adress]")));
    // Copies the page with its address line, so hiding has to work on a report of two pages.
    report.Template.pages.push_back(report.Template.pages[0]);
    // Saved before the next prepare hides anything, so the file holds the address line as visible.
    report.SaveToFile(TReceipts::TemplatePath());
    ASSERT_TRUE(report.PrepareReport());
    EXPECT_EQ(report.PreparedPages().size(), 2u);
    // The object is named "edtAdress" and is found in capitals: FindObject ignores case. typ is
    // still empty here, so the line is hidden.
    EXPECT_FALSE(report.FindObject(QStringLiteral("EDTADRESS"))->visible);

    receipts.PendingReceipt.typ = "3";
    ASSERT_TRUE(report.LoadFromFile(TReceipts::TemplatePath()));
    // Loading replaced the template in memory, and with it the invisible mark left by the earlier
    // prepare. The new typ "3" then keeps the line, giving two items on the first page: the memo
    // and the address.
    EXPECT_TRUE(report.FindObject(QStringLiteral("edtadress"))->visible);
    ASSERT_TRUE(report.PrepareReport());
    EXPECT_EQ(PreparedNames(report, 0).size(), 2u);
    SetExecutableDirectoryForTesting("");
}

}  // namespace
}  // namespace varnelle

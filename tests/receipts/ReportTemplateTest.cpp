/*
 * Checks the template file format by turning templates into bytes and back, and by feeding the
 * parser input it must refuse. One sample template with several kinds of object serves the round
 * trip, in memory and through a file. Further tests cover fields the parser does not know, the
 * error message for each kind of bad input, and what a report holds after a load that failed. The
 * format is a header line with a version, followed by a JSON object.
 */
#include "receipts/ReportTemplate.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include "receipts/Report.h"
#include "testing/TempDir.h"

namespace varnelle {
namespace {

using testing::TempDir;

// Builds the template for the round trip. A field lost in saving would come back with its default,
// so a value set here guards its field only while it differs from that default; a new field needs
// such a value too.
TReportTemplate Sample() {
    TReportTemplate t;
    t.printerName = QStringLiteral("小票打印机");
    t.useDefaultPrinter = false;
    t.variables[QStringLiteral("Shop")] = QStringLiteral("第一营业厅");
    t.expressions = true;
    TReportPage p;
    p.width = 80;
    p.height = 123.45;
    p.marginLeft = 1.5;
    p.marginBottom = 0;
    TReportObject text;
    text.name = QStringLiteral("memTitle");
    // Holds a line break, quotes, a backslash and text beyond ASCII, which JSON has to escape or
    // encode and then give back unchanged.
    text.text = QStringLiteral("[Title]\n第二行 \"引号\" \\ [NameFile]");
    text.x = 0.1;
    text.y = 33.3;
    text.width = 74;
    text.height = 7.25;
    text.fontSize = 12.5;
    text.bold = true;
    text.italic = true;
    text.hAlign = THAlign::Right;
    text.vAlign = TVAlign::Bottom;
    text.wordWrap = false;
    text.frame = true;
    text.lineWidth = 0.35;
    text.visible = false;
    TReportObject line;
    line.kind = TObjectKind::Line;
    line.name = QStringLiteral("line1");
    line.width = 74;
    line.height = 0;
    TReportObject rect;
    rect.kind = TObjectKind::Rect;
    rect.name = QStringLiteral("EDTADRESS");
    TReportObject picture;
    picture.kind = TObjectKind::Picture;
    picture.name = QStringLiteral("logo");
    // The length is passed because the data holds a zero byte: a length measured as for a C string
    // would stop after eight bytes and leave the rest untested.
    picture.png = QByteArray("\x89PNG\r\n\x1a\n\0\xff binary", 18);
    TReportObject styled;
    styled.name = QStringLiteral("memMoney");
    styled.text = QStringLiteral("[PayMoney #N0.00]");
    styled.underline = true;
    styled.strikeOut = true;
    styled.fontColor = 0x123456;
    styled.rotation = 90;
    styled.stretch = true;
    styled.displayFormat = QStringLiteral("number:#,##0.00");
    // Two bits are set at once, giving 9 here and 10 in highlightStyle below, so a format that
    // kept a single flag would fail the comparison.
    styled.frameSides = 1 | 8;
    styled.frameColor = 0xFF0000;
    styled.frameStyle = 5;
    styled.fillColor = 0xFFFF00;
    styled.highlightCondition = QStringLiteral("Value < 0");
    styled.highlightStyle = 2 | 8;
    styled.highlightColor = 0xFF0000;
    styled.highlightFill = 0x00FF00;
    TReportObject code;
    code.name = QStringLiteral("barcode");
    code.text = QStringLiteral("[TelNo]");
    code.barcode = QStringLiteral("code128");
    code.barcodeShowText = false;
    TReportObject ring = rect;
    ring.name = QStringLiteral("ring");
    ring.shape = TShape::Ellipse;
    ring.fillColor = 0x00FF00;
    // The copy keeps the name "logo", so two objects on the page share it. Loading must therefore
    // keep objects by position, not by name.
    TReportObject fixedPicture = picture;
    fixedPicture.pictureStretch = false;
    fixedPicture.keepAspect = false;
    fixedPicture.center = false;
    p.objects = {text, line, rect, picture, styled, code, ring, fixedPicture};
    t.pages.push_back(p);
    // A second page with no objects, which must survive as a page of its own along with its
    // orientation.
    TReportPage second;
    second.landscape = true;
    t.pages.push_back(second);
    return t;
}

TEST(ReportTemplate, SavesAndLoadsWithoutLoss) {
    const TReportTemplate original = Sample();
    const QByteArray bytes = SerializeTemplate(original);
    EXPECT_TRUE(bytes.startsWith("VarnelleReport 1\n"));
    const TReportTemplate loaded = ParseTemplate(bytes);
    EXPECT_EQ(loaded, original);
    // Saving what was loaded gives the same bytes, so repeated loads and saves do not alter a
    // file.
    EXPECT_EQ(SerializeTemplate(loaded), bytes);

    TempDir dir;
    const std::string path = (dir.path() / "PayMoney.frf").string();
    TReport report;
    report.Template = original;
    report.SaveToFile(path);
    // A fresh report is used so that what it holds can only have come from the file.
    TReport again;
    ASSERT_TRUE(again.LoadFromFile(path));
    EXPECT_EQ(again.Template, original);
    EXPECT_EQ(again.FileName.toStdString(), path);
}

// Fields this version does not know survive a load and a save, at every level.
TEST(ReportTemplate, KeepsFieldsItDoesNotKnow) {
    // One unknown field at each level: "later" in the template, "binding" in the page and "shadow"
    // in the object.
    const QByteArray file(
        "VarnelleReport 1\n{\"later\": {\"a\": [1, 2]}, \"pages\": [{\"binding\": \"left\", \"objects\": "
        "[{\"type\": \"text\", \"text\": \"x\", \"shadow\": 2}]}]}");
    const TReportTemplate loaded = ParseTemplate(file);
    const TReportTemplate again = ParseTemplate(SerializeTemplate(loaded));
    EXPECT_EQ(again, loaded);
    // The equality above would also hold if the first load had dropped the unknown fields, so each
    // one is looked up by its value after the second load.
    EXPECT_EQ(again.unknown.value(u"later").toObject().value(u"a").toArray().size(), 2);
    EXPECT_EQ(again.pages[0].unknown.value(u"binding").toString(), QStringLiteral("left"));
    EXPECT_EQ(again.pages[0].objects[0].unknown.value(u"shadow").toInt(), 2);
    EXPECT_EQ(again.pages[0].objects[0].text, QStringLiteral("x"));

    // A field this version knows is never kept aside: a change to it is what is saved.
    TReportTemplate locked = ParseTemplate(
        "VarnelleReport 1\n{\"pages\": [{\"objects\": [{\"type\": \"rect\", \"locked\": true, \"shape\": \"ellipse\"}]}]}");
    ASSERT_TRUE(locked.pages[0].objects[0].locked);
    EXPECT_TRUE(locked.pages[0].objects[0].unknown.isEmpty());
    // Both fields now contradict the text they were loaded from, so an old value written beside
    // the new one could show after the next load.
    locked.pages[0].objects[0].locked = false;
    locked.pages[0].objects[0].shape = TShape::Rectangle;
    const TReportObject saved = ParseTemplate(SerializeTemplate(locked)).pages[0].objects[0];
    EXPECT_FALSE(saved.locked);
    EXPECT_EQ(saved.shape, TShape::Rectangle);
}

TEST(ReportTemplate, RefusesWhatIsNotOurs) {
    // Each row pairs an input with a part of the message it must cause. The first rows fail at the
    // header or version, the next at the JSON as a whole, the later ones at a single field, whose
    // path tells the user where to look. Width is refused both as the string "80" and as the
    // number 0: the type and the range are checked. An object without a type is refused just as
    // one with an unknown type is.
    const std::pair<QByteArray, const char*> rows[] = {
        {QByteArray(), "不是本程序的模板文件"},
        {QByteArray("FRF\x02\x00\x01\x10\x00\xff\xfe binary report", 24), "不是本程序的模板文件"},
        {QByteArray("object TfrReport\n  Pages = <>\nend\n"), "不是本程序的模板文件"},
        {QByteArray("VarnelleReport 2\n{}"), "版本 2"},
        {QByteArray("VarnelleReport x\n{}"), "版本号无效"},
        {QByteArray("VarnelleReport 1\n{\"pages\": [ {\"width\": 80, "), "已损坏"},
        {QByteArray("VarnelleReport 1\n[]"), "不是 JSON 对象"},
        {QByteArray("VarnelleReport 1\n{}"), "没有页面"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"width\":\"80\"}]}"), "pages[0].width"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"width\":0}]}"), "pages[0].width"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"objects\":[{\"type\":\"chart\"}]}]}"),
         "pages[0].objects[0].type"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"objects\":[{\"name\":\"a\"}]}]}"),
         "pages[0].objects[0].type"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"objects\":[{\"type\":\"picture\",\"png\":\"@@\"}]}]}"),
         "png"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{}],\"variables\":{\"a\":1}}"), "variables.a"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"objects\":[{\"type\":\"text\",\"rotation\":45}]}]}"), "rotation"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"objects\":[{\"type\":\"text\",\"frameSides\":\"lx\"}]}]}"),
         "frameSides"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"objects\":[{\"type\":\"rect\",\"fill\":\"red\"}]}]}"), "fill"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"objects\":[{\"type\":\"rect\",\"shape\":\"star\"}]}]}"), "shape"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"objects\":[{\"type\":\"text\",\"barcode\":\"qr\"}]}]}"), "barcode"},
        {QByteArray("VarnelleReport 1\n{\"pages\":[{\"bands\":[{\"name\":\"a\",\"height\":-1}]}]}"), "pages[0].bands[0].height"},
    };
    for (const auto& [bytes, message] : rows) {
        try {
            ParseTemplate(bytes);
            // Reached only when the parser did not throw. ADD_FAILURE records the row and lets the
            // loop go on, so one run shows every input that was wrongly accepted.
            ADD_FAILURE() << "accepted: " << bytes.toStdString();
        } catch (const TReportError& e) {
            // A fragment is enough, so the rest of a message may be reworded while the path or the
            // reason stays in it.
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
                << "message: " << e.what() << " for " << bytes.toStdString();
        }
    }
}

TEST(ReportTemplate, LoadingAFileReportsMissingAndRefusedFiles) {
    TempDir dir;
    const std::string path = (dir.path() / "PayMoney.frf").string();
    TReport report;
    report.Template = Sample();
    // Nothing has been saved at this path yet. A missing file is an ordinary result, told by
    // false, not by an exception.
    EXPECT_FALSE(report.LoadFromFile(path));
    EXPECT_EQ(report.Template, Sample());  // a missing file leaves the report as it was

    testing::WriteFile(path, "\xff\xfe\x00garbage");
    EXPECT_THROW(report.LoadFromFile(path), TReportError);
    // Unlike a missing file, a refused one replaces the old template by the blank one, so the
    // sample set above is gone.
    EXPECT_EQ(report.Template, TReportTemplate::Blank());

    std::filesystem::create_directory(dir.path() / "dir.frf");  // exists, cannot be read as a file
    // The path exists, so false would be misleading; failure to read it is reported by the same
    // exception as bad content.
    EXPECT_THROW(report.LoadFromFile((dir.path() / "dir.frf").string()), TReportError);
}

}  // namespace
}  // namespace varnelle

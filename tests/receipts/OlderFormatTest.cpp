// Templates of the older engine's files: conversion into our model and the engine's layout of
// one receipt; expressions and display formats.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <cmath>

#include "OlderFormatReceipt.h"
#include "frf/FrfReader.h"
#include "frf/FrfSamples.h"
#include "receipts/OlderFormat.h"
#include "receipts/Report.h"
#include "receipts/ReportExpression.h"
#include "support/Clock.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "testing/TempDir.h"

namespace varnelle {
namespace {

// The length is passed along because a report file is binary: built from a plain character
// pointer, the array would end at the first zero byte.
QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// Returns the first match in page and object order, ignoring case, since the receipt names its
// address line EDTADRESS and the tests ask for edtAdress. The pointer leads into t, so t must
// outlive it; null means no page has the name.
const TReportObject* Find(const TReportTemplate& t, const char* name) {
    for (const TReportPage& p : t.pages)
        for (const TReportObject& o : p.objects)
            if (o.name.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return &o;
    return nullptr;
}

// Pixels of the older engine (18 to 5 mm) in mm.
double Mm(double px) { return px * 5 / 18; }

// Builds the receipt in memory, converts it and compares the positions with the drawn ones. The
// receipt is converted twice, once with a named printer and once with the builder's own printer
// settings, to tell the two printer cases apart.
TEST(OlderFormat, BandsOfOneReceiptFollowEachOtherFromTheTopMargin) {
    frf::testing::TFrfWriter w = testing::OlderFormatReceipt();
    w.printToDefault = false;
    w.printer = "Counter";
    const TReportTemplate t = ConvertOlderFormat(Bytes(w.Build()), QStringLiteral("t.frf"));
    EXPECT_EQ(t.printerName, QStringLiteral("Counter"));
    EXPECT_FALSE(t.useDefaultPrinter);
    const TReportTemplate byDefault = ConvertOlderFormat(Bytes(testing::OlderFormatReceipt().Build()), {});
    EXPECT_TRUE(byDefault.useDefaultPrinter);
    EXPECT_TRUE(byDefault.printerName.isEmpty());
    ASSERT_EQ(t.pages.size(), 1u);
    // The file holds the paper size in tenths of a millimetre, so 800 by 1200 becomes 80 by 120
    // mm.
    EXPECT_DOUBLE_EQ(t.pages[0].width, 80);
    EXPECT_DOUBLE_EQ(t.pages[0].height, 120);
    EXPECT_FALSE(t.pages[0].landscape);
    EXPECT_TRUE(t.expressions);
    // Name, text, and y in the engine's pixels as laid out: the title band (20..60) moves up to
    // the top, the data band (100..220) follows it at 40, the footer sits at the page's foot
    // (120 mm = 432 px, less its 30 px), the text on no band stays where it was drawn.
    struct Row {
        const char* name;
        const char* text;
        double y;
    };
    // Each y is the offset within the band plus the band's new top. memItem is drawn at 104 in a
    // band at 100, and that band lands at 40, hence 44. memPage is drawn 5 px into the footer,
    // which lands at 432 - 30 = 402, hence 407.
    const Row rows[] = {
        {"memTitle", "[Title]", 10},
        {"memItem", "缴费项目：[JFXM]", 44},
        {"memMoney", "[MoneyFile]：[PayMoney #N##0.00]", 80},
        {"edtAdress", "地址：[Adress]", 116},
        {"memPage", "第[PAGE#]页 共[TOTALPAGES]页", 407},
        {"memThanks", "谢谢惠顾", 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TReportObject* o = Find(t, row.name);
        // The checks below dereference o, so a missing object has to end the test here.
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->text, QString::fromUtf8(row.text));
        EXPECT_NEAR(o->y, Mm(row.y), 1e-9);
        EXPECT_NEAR(o->x, Mm(10), 1e-9);
        EXPECT_NEAR(o->width, Mm(250), 1e-9);
        EXPECT_EQ(o->fontFamily, QStringLiteral("宋体"));
    }
    // The receipt adds three bands and nine texts, and only the texts become objects.
    EXPECT_EQ(t.pages[0].objects.size(), 9u);  // the bands themselves are layout only
}

// One object of each sort goes through the writer and the conversion together: a styled text, a
// shape, a barcode and two pictures. Every attribute of the text differs from its neighbours where
// it can, so that a value landing in the wrong field shows up.
TEST(OlderFormat, MemoAttributesMapToTheModel) {
    frf::testing::TFrfWriter w(25);
    frf::testing::TWMemo m;
    m.name = "memStyled";
    m.lines = {"a", "b"};
    m.fontStyle = 1 | 2 | 4;
    m.fontColor = 0x0000FF;     // red, as 0x00BBGGRR
    m.fillColor = 0x00FF0000;   // blue
    m.frameType = 4 | 8;        // left and top
    m.frameColor = 0x00FF00;
    m.frameWidth = 1800;        // thousandths of a pixel: 0.5 mm
    m.alignment = 1 | 16 | 4;   // right, bottom, turned
    m.flags = 1;                // stretched, no word wrap
    m.format = 0x01030200;      // number, thousands, 2 decimals
    w.objects.push_back(m);
    frf::testing::TWMemo shape;
    shape.type = 10;
    shape.className = "TfrShapeView";
    shape.name = "shpRing";
    shape.extra = std::string(1, '\x02');
    w.objects.push_back(shape);
    frf::testing::TWMemo code;
    code.type = 10;
    code.className = "TfrBarCodeView";
    code.name = "bcTel";
    code.lines = {"[TelNo]"};
    // The first string needs its explicit length of 8, because its very first byte is zero and
    // would otherwise end it at once. With the 16 zero bytes after it the block is 24 bytes long.
    code.extra = std::string("\x00\x01\x00\x06\x02\x00\x00\x00", 8) + std::string(16, '\0');
    w.objects.push_back(code);
    // The sides are unequal, so a picture with width and height swapped would fail the size check
    // below.
    QImage bitmap(12, 7, QImage::Format_RGB32);
    bitmap.fill(Qt::red);
    QByteArray bmp;
    QBuffer buffer(&bmp);
    // The buffer writes straight into bmp and has to be open before the image is saved to it. The
    // converter then gets BMP bytes, and the model is expected to hold a PNG.
    buffer.open(QIODevice::WriteOnly);
    bitmap.save(&buffer, "BMP");
    frf::testing::TWMemo logo;
    logo.type = 1;
    logo.name = "picLogo";
    logo.flags = 1 | 4;  // stretched, keeping its proportions, not centred
    logo.pictureKind = 1;
    logo.picture = bmp.toStdString();
    w.objects.push_back(logo);
    // Copied from logo, so type and flags stay the same and only the name, the kind and the data
    // differ. The 40 bytes are filler, not a real drawing.
    frf::testing::TWMemo drawing = logo;
    drawing.name = "picDrawing";
    drawing.pictureKind = 2;  // a metafile
    drawing.picture = std::string(40, '\x01');
    w.objects.push_back(drawing);
    const TReportTemplate t = ConvertOlderFormat(Bytes(w.Build()), QStringLiteral("t.frf"));
    const TReportObject* pic = Find(t, "picLogo");
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(pic->kind, TObjectKind::Picture);
    EXPECT_EQ(QImage::fromData(pic->png, "PNG").size(), QSize(12, 7));
    EXPECT_EQ(QImage::fromData(pic->png, "PNG").pixelColor(3, 3), QColor(Qt::red));
    EXPECT_TRUE(pic->pictureStretch && pic->keepAspect && !pic->center);
    ASSERT_NE(Find(t, "picDrawing"), nullptr);
    // A picture that is not turned into PNG keeps its object with empty data; the conversion of
    // the whole template still succeeds.
    EXPECT_TRUE(Find(t, "picDrawing")->png.isEmpty());
    const TReportObject* o = Find(t, "memStyled");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->text, QStringLiteral("a\nb"));
    EXPECT_TRUE(o->italic && o->bold && o->underline && !o->strikeOut);
    // Red and blue change places between file and model: 0x0000FF comes out as 0xFF0000 and the
    // fill 0x00FF0000 as 0x0000FF. The green frame colour reads the same either way, so it cannot
    // show a missed swap.
    EXPECT_EQ(o->fontColor, 0xFF0000u);
    EXPECT_EQ(o->fillColor, 0x0000FF);
    // With only two of the four sides drawn, frame stays false and frameSides carries them. The
    // bits are renumbered on the way: 4 and 8 in the file are 1 and 2 in the model.
    EXPECT_FALSE(o->frame);
    EXPECT_EQ(o->frameSides, 1 | 2);
    EXPECT_EQ(o->frameColor, 0x00FF00u);
    // 1800 thousandths are 1.8 px, and 1.8 * 5 / 18 = 0.5 mm.
    EXPECT_NEAR(o->lineWidth, 0.5, 1e-9);
    EXPECT_EQ(o->hAlign, THAlign::Right);
    EXPECT_EQ(o->vAlign, TVAlign::Bottom);
    EXPECT_EQ(o->rotation, 90);
    EXPECT_TRUE(o->stretch);
    EXPECT_FALSE(o->wordWrap);
    EXPECT_EQ(o->displayFormat, QStringLiteral("number:#,##0.00"));
    const TReportObject* ring = Find(t, "shpRing");
    ASSERT_NE(ring, nullptr);
    // An ellipse has no kind of its own: it is a Rect whose shape field says what to draw, here
    // chosen by the single byte in extra.
    EXPECT_EQ(ring->kind, TObjectKind::Rect);
    EXPECT_EQ(ring->shape, TShape::Ellipse);
    const TReportObject* bc = Find(t, "bcTel");
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(bc->barcode, QStringLiteral("code128"));
    EXPECT_EQ(bc->text, QStringLiteral("[TelNo]"));
    // What the designer saves in our format reads back the same.
    EXPECT_EQ(ParseTemplate(SerializeTemplate(t)), t);
}

// Goes through the text pipeline piece by piece: evaluating one expression, applying a display
// format, finding the bracketed parts of a text, and splitting a format off the end of a bracket's
// contents.
TEST(OlderFormat, ExpressionsFormatsAndBuiltIns) {
    // Values arrive as text even when they are numbers or dates, so the evaluator has to convert
    // them itself. An empty optional means the name is unknown, which makes the whole expression
    // fail instead of counting as an empty text.
    const TNameResolver resolve = [](const QString& n) -> std::optional<QString> {
        if (n == u"PayMoney") return QStringLiteral("1234.5");
        if (n == u"typ") return QStringLiteral("3");
        if (n == u"Day") return QStringLiteral("2024-03-05 14:07:09");
        return std::nullopt;
    };
    struct Row {
        const char* contents;
        const char* expected;  // nullptr: not evaluated
    };
    // A doubled quote inside a literal stands for one quote. A text compared with a number is
    // compared by value, so typ <> 3 is false for "3" and gives 'y'. COPY counts from 1, so three
    // characters from the second of 'hello' are "ell". The last three rows fail on an unknown
    // name, an unfinished call and a division by zero.
    const Row rows[] = {
        {"PayMoney", "1234.5"},
        {"[PayMoney] + 1", "1235.5"},
        {"'a' + 'b''c'", "ab'c"},
        {"IF([typ] = '3', 'addr', '')", "addr"},
        {"IF(typ <> 3, 'x', 'y')", "y"},
        {"FORMATFLOAT('#,##0.00', [PayMoney])", "1,234.50"},
        {"FORMATDATETIME('yyyy\"年\"mm\"月\"dd\"日\"', [Day])", "2024年03月05日"},
        {"UPPERCASE('ab') + COPY('hello', 2, 3)", "ABell"},
        {"Query1.\"Company\"", nullptr},
        {"IF(", nullptr},
        {"1 / 0", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.contents);
        const std::optional<QString> v = EvaluateExpression(QString::fromUtf8(row.contents), resolve);
        if (!row.expected) {
            EXPECT_FALSE(v.has_value()) << v.value_or(QString()).toStdString();
        } else {
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, QString::fromUtf8(row.expected));
        }
    }
    struct FormatRow {
        const char* value;
        const char* format;
        const char* expected;
    };
    // The mask decides the decimals: ## drops them along with the point, and 0.0# allows up to
    // two, so 12.345 rounds to 12.35. A value that rounds to zero loses its minus sign, and one
    // that is not a number passes through unchanged. In a bool format the text for false comes
    // first.
    const FormatRow formats[] = {
        {"1234.5", "number:#,##0.00", "1,234.50"},
        {"-0.004", "number:0.00", "0.00"},
        {"7", "number:##0.##", "7"},
        {"12.345", "number:0.0#", "12.35"},
        {"abc", "number:0.00", "abc"},
        {"2024-03-05 14:07:09", "date:dd.mm.yyyy", "05.03.2024"},
        {"2024-03-05 14:07:09", "time:hh:nn", "14:07"},
        {"0", "bool:否;是", "否"},
        {"1", "bool:否;是", "是"},
    };
    for (const FormatRow& f : formats)
        EXPECT_EQ(ApplyDisplayFormat(QString::fromUtf8(f.value), QString::fromUtf8(f.format)), QString::fromUtf8(f.expected))
            << f.value << " " << f.format;
    // Only the outermost pair counts, so [x[y]z] is handed over once with its inner brackets
    // intact. A closing bracket inside single or double quotes does not end the expression.
    const std::pair<const char*, const char*> brackets[] = {
        {"a [b] c", "a <b> c"},
        {"[x[y]z] [w]", "<x[y]z> <w>"},
        {"['a]' + \"f]\"] tail", "<'a]' + \"f]\"> tail"},
        {"head [IF([a], [b]", "head <IF([a], [b]>"},  // never closed: the rest of the text
        {"no brackets", "no brackets"},
    };
    // The callback puts angle brackets around whatever it is given, which makes the exact extent
    // of each expression visible in the result.
    for (const auto& [text, expected] : brackets)
        EXPECT_EQ(ExpandBrackets(QString::fromUtf8(text), [](const QString& c) { return QLatin1Char('<') + c + QLatin1Char('>'); }),
                  QString::fromUtf8(expected));
    // The part after " #" is the format: N marks a number and the rest is its mask. The name comes
    // back without the space before the #.
    EXPECT_EQ(SplitInlineFormat(QStringLiteral("PayMoney #N##0.00")),
              std::make_pair(QStringLiteral("PayMoney"), QStringLiteral("number:##0.00")));
    // Digits after N are a width and, after the separator, the decimals: "0.00" has none.
    EXPECT_EQ(SplitInlineFormat(QStringLiteral("x #N10,2")).second, QStringLiteral("number:0.00"));
    EXPECT_EQ(SplitInlineFormat(QStringLiteral("x #N0.00")).second, QStringLiteral("number:0"));
    EXPECT_EQ(SplitInlineFormat(QStringLiteral("Day #Dyyyy-mm-dd")).second, QStringLiteral("date:yyyy-mm-dd"));
}

// Fixture for tests that load a report from disk and prepare it. It pins the clock and points the
// program's directory at a temporary one, so dates in texts and the name and place of the log are
// known in advance.
class OlderFormatReport : public ::testing::Test {
protected:
    void SetUp() override {
        // This date appears both in the [DATE] text and in the log's file name, 20240305.log;
        // changing it means changing LogText and the expected texts too.
        SetClockForTesting([] { return LocalDateTime{2024, 3, 5, 14, 7, 9}; });
        SetExecutableDirectoryForTesting(dir_.dir());
    }
    void TearDown() override {
        // Both settings live outside the fixture and would carry over into later tests. They are
        // cleared here while dir_ still exists, since members are destroyed only after TearDown.
        SetExecutableDirectoryForTesting("");
        SetClockForTesting({});
    }
    // The log is written in the local code page, so it is converted before being compared with the
    // UTF-8 literals here.
    std::string LogText() { return LocalToUtf8(testing::ReadFile(dir_.path() / "Log" / "20240305.log")); }
    // Loads w as the client loads its template, with [Long] given sixty words. False: not loaded.
    bool LoadWithLongText(const frf::testing::TFrfWriter& w, TReport& report) {
        const std::string path = (dir_.path() / "PayMoney.frf").string();
        testing::WriteFile(path, w.Build());
        if (!report.LoadFromFile(path)) return false;
        report.OnGetValue = [](const std::string& name, std::optional<std::string>& value) {
            if (name == "Long") {
                // The optional needs a string in it before += may dereference it. Sixty times
                // "word " is 300 characters, far more than one line of a 100 px wide text (about
                // 28 mm) can take. Other names are left unanswered.
                value = std::string();
                for (int i = 0; i < 60; ++i) *value += "word ";
            }
        };
        return true;
    }
    testing::TempDir dir_;
};

TEST_F(OlderFormatReport, PreparesTextsBuiltInsAndLogsWhatItCannotEvaluateOncePerPrint) {
    frf::testing::TFrfWriter w = testing::OlderFormatReceipt();
    // Objects are addressed by their order in OlderFormatReceipt: the three bands take 0 to 2 and
    // the texts start at 3. Adding or moving an object there shifts these indexes.
    w.objects[4].lines = {"[Shop] [Query1.\"Field\"]"};  // memItem
    // A variable's value is itself an expression, hence the inner quotes, and may use another
    // variable: Greeting needs Shop evaluated first.
    w.variables = {{"Shop", "'Gas Hall'"}, {"Greeting", "'Hi ' + [Shop]"}};
    w.objects[11].lines = {"[Greeting] [PAGE#]/[TOTALPAGES] [DATE]"};  // memThanks
    const std::string path = (dir_.path() / "PayMoney.frf").string();
    testing::WriteFile(path, w.Build());
    TReport report;
    ASSERT_TRUE(report.LoadFromFile(path));
    EXPECT_TRUE(report.ConvertedFromOlderFormat);
    report.OnGetValue = [](const std::string& name, std::optional<std::string>& value) {
        if (name == "PayMoney") value = "128.5";
    };
    // The same loaded report is prepared twice, to show that what was already logged is remembered
    // for one print only.
    for (int print = 0; print < 2; ++print) {
        ASSERT_TRUE(report.PrepareReport());
        std::map<QString, QString> texts;
        for (const TPreparedItem& item : report.PreparedPages()[0].items) texts[item.object.name] = item.object.text;
        // The second expression prints as nothing, but the space between the two brackets belongs
        // to the text and stays.
        EXPECT_EQ(texts[QStringLiteral("memItem")], QStringLiteral("Gas Hall "));
        // Nobody supplies MoneyFile, so the label before the colon is empty; 128.5 gets its second
        // decimal from the inline format.
        EXPECT_EQ(texts[QStringLiteral("memMoney")], QStringLiteral("：128.50"));
        EXPECT_EQ(texts[QStringLiteral("memThanks")], QStringLiteral("Hi Gas Hall 1/1 2024-03-05"));
    }
    const std::string log = LogText();
    const std::string line = "模板对象 memItem 中的表达式 [Query1.\"Field\"] 无法求值，打印为空";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << "once in each of the two prints";
    // Searching past the second hit must find nothing, which makes it exactly two. Were there only
    // one, npos + 1 would wrap to 0, the first hit would be found again and this check would fail
    // as well.
    EXPECT_EQ(log.find(line, log.find(line, first + 1) + 1), std::string::npos) << log;
}

// The page has no bands, so the texts push each other directly: the lower one moves by exactly
// what the upper one gains.
TEST_F(OlderFormatReport, AStretchedTextGrowsAndMovesWhatLiesBelow) {
    frf::testing::TFrfWriter w(25);
    frf::testing::TWMemo tall;
    tall.name = "memLong";
    tall.lines = {"[Long]"};
    tall.flags = 1 | 2;
    tall.y = 10;
    tall.dx = 100;
    tall.dy = 16;
    frf::testing::TWMemo below = tall;
    below.name = "memBelow";
    below.lines = {"x"};
    // The copy brought the stretch bit along; it is dropped here so that only the upper text can
    // change height.
    below.flags = 2;
    below.y = 40;
    w.objects = {tall, below};
    TReport report;
    ASSERT_TRUE(LoadWithLongText(w, report));
    ASSERT_TRUE(report.PrepareReport());
    const auto& items = report.PreparedPages()[0].items;
    ASSERT_EQ(items.size(), 2u);
    const double grown = items[0].object.height - Mm(16);
    EXPECT_GT(grown, 5);
    EXPECT_NEAR(items[0].object.height, TextHeight(items[0].object), 0.01);
    EXPECT_NEAR(items[1].object.y, Mm(40) + grown, 1e-6);
}

// As the older engine does it: a stretching band grows to hold its stretching texts, which all
// reach down to its new bottom; the bands below move down; the rest stays.
TEST_F(OlderFormatReport, AStretchingBandGrowsAndMovesTheBandsBelow) {
    // The second round shows that a text's own stretch flag is not enough: in a band that does not
    // stretch, memLong keeps its 16 px and nothing moves.
    for (bool bandStretches : {true, false}) {
        SCOPED_TRACE(bandStretches);
        frf::testing::TFrfWriter w(25);
        // For a band the file keeps its type in the field that holds the frame sides of a text, so
        // bandType goes into frameType and stays 0 for texts.
        auto add = [&](int type, const char* name, int y, int dy, uint16_t flags, const char* text, uint16_t bandType = 0) {
            frf::testing::TWMemo m;
            m.type = type;
            m.name = name;
            m.y = y;
            m.dy = dy;
            m.dx = 100;
            m.flags = flags;
            m.frameType = bandType;
            if (text) m.lines = {text};
            w.objects.push_back(m);
        };
        add(frf::kBand, "Data", 20, 40, bandStretches ? 1 : 0, nullptr, static_cast<uint16_t>(frf::TBandType::MasterData));
        add(frf::kBand, "Summary", 80, 20, 0, nullptr, static_cast<uint16_t>(frf::TBandType::ReportSummary));
        // Nothing names the band a text belongs to; its y decides. 22 and 40 lie in the data band
        // (20..60), 82 in the summary (80..100), and 150 in neither.
        add(frf::kMemo, "memLong", 22, 16, 1 | 2, "[Long]");
        add(frf::kMemo, "memShort", 22, 10, 1 | 2, "x");
        add(frf::kMemo, "memFixed", 40, 10, 2, "y");
        add(frf::kMemo, "memSummary", 82, 10, 2, "z");
        add(frf::kMemo, "memLoose", 150, 10, 2, "w");
        TReport report;
        ASSERT_TRUE(LoadWithLongText(w, report));
        ASSERT_TRUE(report.PrepareReport());
        std::map<QString, TReportObject> o;
        for (const TPreparedItem& item : report.PreparedPages()[0].items) o[item.object.name] = item.object;
        // Later lookups may insert into the map, but std::map never moves its elements, so this
        // reference stays valid.
        const TReportObject& tall = o[QStringLiteral("memLong")];
        // The data band lands at the top (its 20 px move up), the summary below it at 40 px.
        const double needed = TextHeight(tall);
        // The growth formula below holds only for a text that overflows the 40 px band, so a
        // shorter one stops the test.
        ASSERT_GT(needed, Mm(40));
        // The text starts 2 px into the band, so the band needs 2 px plus the text's height and
        // already has 40. For a text of 20 mm that is 0.56 + 20 - 11.11 = 9.44 mm.
        const double growth = bandStretches ? Mm(2) + needed - Mm(40) : 0;
        EXPECT_NEAR(tall.y, Mm(2), 1e-6);
        EXPECT_NEAR(tall.height, bandStretches ? needed : Mm(16), 1e-6);
        // Starting 2 px down like memLong and reaching the same bottom, the short text ends up
        // just as tall, although its single letter needs far less.
        EXPECT_NEAR(o[QStringLiteral("memShort")].height, bandStretches ? Mm(40) + growth - Mm(2) : Mm(10), 1e-6);
        EXPECT_NEAR(o[QStringLiteral("memFixed")].y, Mm(20), 1e-6);
        EXPECT_NEAR(o[QStringLiteral("memFixed")].height, Mm(10), 1e-6);
        // The summary closes up to the data band, losing the 20 px gap it was drawn with: 2 px
        // into a band at 40 px, plus the growth.
        EXPECT_NEAR(o[QStringLiteral("memSummary")].y, Mm(42) + growth, 1e-6);
        EXPECT_NEAR(o[QStringLiteral("memLoose")].y, Mm(150), 1e-6);
    }
}

// A highlight applies when its condition holds for the text's value.
TEST_F(OlderFormatReport, AHighlightAppliesWhenItsConditionHolds) {
    frf::testing::TFrfWriter w(25);
    frf::testing::TWMemo m;
    m.name = "memRest";
    m.lines = {"[RestMoney]"};
    m.highlight = "Value < 0";
    m.highlightStyle = 2;
    m.highlightColor = 0x0000FF;  // red
    m.highlightFill = 0x00FFFF;   // yellow
    w.objects.push_back(m);
    const std::string path = (dir_.path() / "PayMoney.frf").string();
    testing::WriteFile(path, w.Build());
    for (const char* rest : {"-3.5", "12"}) {
        SCOPED_TRACE(rest);
        // A new report for each value, so the second cannot inherit the highlighted look of the
        // first.
        TReport report;
        ASSERT_TRUE(report.LoadFromFile(path));
        report.OnGetValue = [rest](const std::string& name, std::optional<std::string>& value) {
            if (name == "RestMoney") value = rest;
        };
        ASSERT_TRUE(report.PrepareReport());
        const TReportObject& o = report.PreparedPages()[0].items[0].object;
        const bool owing = rest[0] == '-';
        EXPECT_EQ(o.text, QString::fromLatin1(rest));
        EXPECT_EQ(o.bold, owing);
        EXPECT_EQ(o.fontColor, owing ? 0xFF0000u : 0u);
        // No fill is -1, because 0 would be black; that is why fillColor is compared as a signed
        // number and fontColor as an unsigned one.
        EXPECT_EQ(o.fillColor, owing ? 0xFFFF00 : -1);
    }
    // A condition that does not hold is an ordinary result and must leave no line in the log.
    EXPECT_EQ(LogText(), "");
}

// Cuts the file after its first byte, early on and in the middle, so that reading breaks off at
// different depths.
TEST_F(OlderFormatReport, DamagedFilesAreRefusedAndLeaveABlankTemplate) {
    const std::string whole = testing::OlderFormatReceipt().Build();
    const std::string path = (dir_.path() / "PayMoney.frf").string();
    for (size_t cut : {size_t{1}, size_t{40}, whole.size() / 2}) {
        testing::WriteFile(path, whole.substr(0, cut));
        TReport report;
        try {
            report.LoadFromFile(path);
            // Reached whenever LoadFromFile returns at all: for a damaged file even a result of
            // false counts as a failure, since an exception is expected.
            ADD_FAILURE() << "cut at " << cut << " loaded";
        } catch (const TReportError& e) {
            EXPECT_NE(std::string(e.what()).find("无法读取"), std::string::npos) << e.what();
        }
        // Nothing read before the break may remain in the report, neither objects nor the mark of
        // a conversion.
        EXPECT_EQ(report.Template, TReportTemplate::Blank());
        EXPECT_FALSE(report.ConvertedFromOlderFormat);
    }
}

TEST(OlderFormat, Code128OfAKnownText) {
    // Start B, "A" (33), "B" (34), check symbol (104 + 33 + 2 * 34) % 103 = 102, stop.
    const std::string expected = std::string("11010010000") + "10100011000" + "10001011000" + "11110101110" +
                                 "1100011101011";
    EXPECT_EQ(Code128Modules(QStringLiteral("AB")), expected);
}

// The bars drawn for a barcode text, read back along a scan line, are the symbol of its text.
TEST(OlderFormat, ABarcodeTextIsDrawnAsItsSymbol) {
    TReportObject code;
    code.text = QStringLiteral("13800138000");
    code.barcode = QStringLiteral("code128");
    code.barcodeShowText = true;
    // 79 mm at 20 px per mm are 1580 px, which fits into the 1600 px of the image; the height of
    // 20 mm fills its 400 px.
    code.width = 79;
    code.height = 20;
    QImage image(1600, 400, QImage::Format_RGB32);  // 20 px per mm
    image.fill(Qt::white);
    {
        // The painter ends with this block, so drawing is finished before the pixels are read.
        QPainter painter(&image);
        painter.scale(20, 20);
        RenderObject(painter, code);
    }
    const std::string expected = Code128Modules(code.text);
    // Assumes that the symbol takes up the full width of the object without blank margins; a
    // renderer that adds margins would shift every sample.
    const double module = 79.0 * 20 / static_cast<double>(expected.size());
    std::string read;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Samples the middle of each module, half a module from either edge, where rounding cannot
        // reach. Row 100 is 5 mm down, clear of the text shown with the bars.
        const int x = static_cast<int>((static_cast<double>(i) + 0.5) * module);
        read += qGray(image.pixel(x, 100)) < 128 ? '1' : '0';
    }
    EXPECT_EQ(read, expected);
}

// Every real file converts; its report pages keep their size, orientation and printing objects.
TEST(OlderFormat, EveryRealFileConverts) {
    const std::filesystem::path dir = frf::testing::SamplesDir();
    if (dir.empty()) GTEST_SKIP() << "no shared/frf-samples beside the checkout";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // The extension includes its dot, so four characters fit names such as "x.frf".
        if (entry.path().extension().string().size() != 4 || entry.path().filename() == "README.md") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string bytes = frf::testing::ReadBytes(entry.path());
        // The file is also read directly, and the counts taken from that are what the converted
        // template has to match.
        const frf::TReport r = frf::Read(bytes);
        size_t reportPages = 0, printing = 0;
        for (const frf::TPage& p : r.pages) {
            if (p.dialog) continue;
            ++reportPages;
            // Adds 1 for each object that prints; bands and subreports are left out because the
            // conversion makes no objects of them.
            for (const frf::TView& v : p.objects) printing += v.type != frf::kBand && v.type != frf::kSubReport;
        }
        // A file with nothing but dialog pages has nothing to print and must be refused, not
        // turned into an empty template.
        if (reportPages == 0) {
            EXPECT_THROW(ConvertOlderFormat(Bytes(bytes), {}), TReportError);
            continue;
        }
        const TReportTemplate t = ConvertOlderFormat(Bytes(bytes), {});
        // The loop below indexes t.pages in step with the report pages, so the counts must agree
        // first.
        ASSERT_EQ(t.pages.size(), reportPages);
        size_t converted = 0;
        // Counts report pages only; the position in r.pages would be off after the first dialog
        // page.
        size_t k = 0;
        for (const frf::TPage& p : r.pages) {
            if (p.dialog) continue;
            const TReportPage& page = t.pages[k++];
            EXPECT_EQ(page.landscape, p.landscape);
            EXPECT_NEAR(page.PaperWidth(), p.width / 10.0, 0.01);
            EXPECT_NEAR(page.PaperHeight(), p.height / 10.0, 0.01);
            converted += page.objects.size();
        }
        EXPECT_EQ(converted, printing);
        const TReportTemplate again = ParseTemplate(SerializeTemplate(t));
        EXPECT_EQ(again, t);
        // A failed comparison of whole templates does not say where they differ, so the first
        // differing object is named and the test ends there, leaving the remaining files
        // unchecked.
        if (!(again == t))
            for (size_t pi = 0; pi < t.pages.size(); ++pi)
                for (size_t oi = 0; oi < t.pages[pi].objects.size(); ++oi)
                    if (!(again.pages[pi].objects[oi] == t.pages[pi].objects[oi])) {
                        ADD_FAILURE() << t.pages[pi].objects[oi].name.toStdString();
                        return;
                    }
    }
}

}  // namespace
}  // namespace varnelle

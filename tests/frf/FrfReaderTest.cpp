/*
 * Checks the report reader from two sides: files built in memory by TFrfWriter, whose every field
 * is known, and real sample files when a samples directory is found. Receipt() describes one
 * report that the round-trip, truncation and damage tests share, so a change to its objects
 * affects all three. The reader must return all texts in UTF-8 and report any input it cannot read
 * as TFrfError. The layout depends on the format version, so most written files are tried in
 * several versions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "frf/FrfReader.h"
#include "frf/FrfSamples.h"
#include "frf/FrfWriter.h"
#include "support/CodePage.h"

namespace varnelle::frf {
namespace {

using testing::TFrfWriter;
using testing::TWMemo;

// Kept as raw GBK bytes because the writer is given the text as a file stores it, while the
// reader's result is compared in UTF-8.
const char kGbkTitle[] = "\xca\xd5\xbf\xee\xc6\xbe\xd6\xa4";  // 收款凭证

// Holds the local code page for one scope. The destructor resets it even when an ASSERT leaves the
// test early, so later tests do not inherit it.
class LocalPage {
public:
    explicit LocalPage(const std::string& name) { SetLocalCodePageForTesting(name); }
    ~LocalPage() { SetLocalCodePageForTesting({}); }
};

// Returns the first object with that name in page order, or null. The pointer leads into the
// report, so it is valid only while the report lives unchanged.
const TView* Find(const TReport& r, const std::string& name) {
    for (const TPage& p : r.pages)
        for (const TView& v : p.objects)
            if (v.name == name) return &v;
    return nullptr;
}

// A receipt of every kind of record the reader knows, and one it does not.
TFrfWriter Receipt(int version) {
    TFrfWriter w(version);
    w.printToDefault = false;
    w.printer = "Counter Printer";
    w.pages[0].landscape = true;
    w.pages[0].width = 1200;
    w.pages[0].height = 800;
    TWMemo band;
    band.type = kBand;
    band.name = "Title";
    // For a band the frame type field carries the kind of band; BandType() reads it back from
    // there.
    band.frameType = static_cast<uint16_t>(TBandType::ReportTitle);
    band.y = 10;
    band.dx = 400;
    band.dy = 60;
    // Only formats above 23 bring this name back; at 23 the reader leaves it empty.
    band.childBand = "More";
    w.objects.push_back(band);
    TWMemo title;
    title.name = "Caption";
    title.lines = {kGbkTitle, "[Money]"};
    // The charset tells the reader to take this memo's bytes as GBK, whatever the local code page
    // is.
    title.charset = 134;
    title.font = "\xcb\xce\xcc\xe5";  // 宋体
    title.fontSize = 14;
    title.fontStyle = 2 | 4;
    title.fontColor = 0x0000FF;
    title.alignment = kAlignCenter | kAlignMiddle | kAlignVertical;
    title.frameType = kFrameTop | kFrameBottom;
    // Stored in thousandths: 1500 is read back as a width of 1.5.
    title.frameWidth = 1500;
    title.fillColor = 0x00FFFF;
    title.flags = kFlagStretched | kFlagWordWrap;
    title.format = 0x01020200;
    title.x = 20;
    title.y = 18;
    title.dx = 300;
    title.dy = 36;
    w.objects.push_back(title);
    TWMemo line;
    line.type = kLine;
    line.name = "Rule";
    line.y = 72;
    line.dx = 400;
    line.dy = 0;
    w.objects.push_back(line);
    TWMemo picture;
    picture.type = kPicture;
    picture.name = "Logo";
    picture.flags = kFlagPictCenter | kFlagPictRatio;
    picture.pictureKind = 1;
    // The explicit length keeps the zero bytes, which would otherwise end the literal. 6 header
    // bytes and 24 filler bytes give the 30 bytes (0x1e) that the bitmap header states.
    picture.picture = std::string("BM\x1e\0\0\0", 6) + std::string(24, '\x01');
    w.objects.push_back(picture);
    TWMemo shape;
    shape.type = kAddIn;
    shape.className = "TfrShapeView";
    shape.name = "Ring";
    // The add-in's own data follows the common fields. For a shape it is a single byte, and 2 is
    // read as an ellipse.
    shape.extra = std::string(1, '\x02');
    w.objects.push_back(shape);
    TWMemo code;
    code.type = kAddIn;
    code.className = "TfrBarCodeView";
    code.name = "Code";
    code.lines = {"[Dh]"};
    // Barcode data as raw bytes: the 5 at the end of this group comes back as the barcode type,
    // and the two doubles appended below as ratio and angle.
    code.extra = std::string("\x01\x01\x00\x05", 4);
    code.extra += std::string("\x02\0\0\0", 4);
    const double ratio = 2.5, angle = 90;
    code.extra.append(reinterpret_cast<const char*>(&ratio), 8);
    code.extra.append(reinterpret_cast<const char*>(&angle), 8);
    w.objects.push_back(code);
    // The reader does not know this class. Above format 23 it skips the object and lists the class
    // in skippedAddIns; at 23 it would refuse the whole file, so the chart is left out.
    if (version > 23) {
        TWMemo chart;
        chart.type = kAddIn;
        chart.className = "TfrChartView";
        chart.name = "Chart";
        chart.extra = std::string(40, '\x07');
        w.objects.push_back(chart);
    }
    // The value is in GBK and must come back as UTF-8. The entry whose name starts with a blank
    // must not appear among the variables that are read.
    w.variables = {{"Shop", "'\xc9\xcc\xb5\xea'"}, {" Category", ""}};
    return w;
}

TEST(FrfReader, ReadsEveryRecordOfAWrittenReceipt) {
    // With UTF-8 as the local page, the GBK texts cannot come out right just because the machine
    // happens to use GBK.
    LocalPage local("UTF-8");
    for (int version : {23, 24, 25}) {
        SCOPED_TRACE(version);
        const TReport r = Read(Receipt(version).Build());
        EXPECT_EQ(r.version, version);
        EXPECT_FALSE(r.printToDefault);
        EXPECT_EQ(r.printer, "Counter Printer");
        ASSERT_EQ(r.pages.size(), 1u);
        EXPECT_TRUE(r.pages[0].landscape);
        EXPECT_EQ(r.pages[0].width, 1200);
        EXPECT_EQ(r.pages[0].height, 800);
        // Band, memo, line, picture, shape and barcode. The chart is not counted in any version,
        // because a skipped add-in leaves no object behind.
        ASSERT_EQ(r.pages[0].objects.size(), 6u);

        const TView* band = Find(r, "Title");
        ASSERT_NE(band, nullptr);
        EXPECT_EQ(band->type, kBand);
        EXPECT_EQ(band->BandType(), TBandType::ReportTitle);
        EXPECT_EQ(band->childBand, version > 23 ? "More" : "");
        EXPECT_EQ(band->dy, 60);

        const TView* m = Find(r, "Caption");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->memo, (std::vector<std::string>{"收款凭证", "[Money]"}));
        EXPECT_EQ(m->fontName, "宋体");
        EXPECT_EQ(m->fontSize, 14);
        EXPECT_EQ(m->fontStyle, 6);
        EXPECT_EQ(m->fontColor, 0x0000FFu);
        EXPECT_EQ(m->alignment, kAlignCenter | kAlignMiddle | kAlignVertical);
        EXPECT_EQ(m->frameType, kFrameTop | kFrameBottom);
        EXPECT_DOUBLE_EQ(m->frameWidth, 1.5);
        EXPECT_EQ(m->fillColor, 0x00FFFFu);
        EXPECT_EQ(m->flags, kFlagStretched | kFlagWordWrap);
        EXPECT_EQ(m->format, 0x01020200u);
        EXPECT_EQ(m->charset, 134);
        EXPECT_EQ(std::vector<int>({m->x, m->y, m->dx, m->dy}), std::vector<int>({20, 18, 300, 36}));

        const TView* pic = Find(r, "Logo");
        ASSERT_NE(pic, nullptr);
        EXPECT_EQ(pic->pictureKind, TPictureKind::Bitmap);
        EXPECT_EQ(pic->picture.size(), 30u);
        EXPECT_EQ(pic->picture.substr(0, 2), "BM");

        const TView* shape = Find(r, "Ring");
        ASSERT_NE(shape, nullptr);
        EXPECT_EQ(shape->shape, TShapeKind::Ellipse);

        const TView* code = Find(r, "Code");
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(code->barcode.type, 5);
        EXPECT_TRUE(code->barcode.checksum);
        EXPECT_DOUBLE_EQ(code->barcode.ratio, 2.5);
        EXPECT_DOUBLE_EQ(code->barcode.angle, 90);
        EXPECT_EQ(code->memo, std::vector<std::string>{"[Dh]"});

        EXPECT_EQ(Find(r, "Rule")->type, kLine);
        EXPECT_EQ(Find(r, "Chart"), nullptr);
        EXPECT_EQ(r.skippedAddIns, version > 23 ? std::vector<std::string>{"TfrChartView"} : std::vector<std::string>{});
        EXPECT_EQ(r.variables, (std::vector<std::pair<std::string, std::string>>{{"Shop", "'商店'"}}));
    }
}

// Before format 23: texts end with 0, objects have no names (the reader gives them), memos keep
// no charset, and format 21 wraps every memo.
TEST(FrfReader, ReadsTheOldestStringLayout) {
    LocalPage local("UTF-8");
    for (int version : {21, 22}) {
        SCOPED_TRACE(version);
        TFrfWriter w(version);
        TWMemo m;
        // The empty line in the middle must survive: in a layout where a zero byte ends each text,
        // it could be mistaken for the end of the list.
        m.lines = {"first", "", "[Money]"};
        m.flags = 0;
        // Set to a value other than the default, so that reading back 1 below shows that the
        // charset does not come from the file.
        m.charset = 204;
        m.font = "Arial";
        m.x = 7;
        w.objects.push_back(m);
        TWMemo band;
        band.type = kBand;
        band.frameType = static_cast<uint16_t>(TBandType::MasterData);
        w.objects.push_back(band);
        w.variables = {{"Shop", "'x'"}};
        const TReport r = Read(w.Build());
        ASSERT_EQ(r.pages.size(), 1u);
        ASSERT_EQ(r.pages[0].objects.size(), 2u);
        const TView& memo = r.pages[0].objects[0];
        EXPECT_EQ(memo.name, "Memo1");
        EXPECT_EQ(memo.memo, (std::vector<std::string>{"first", "", "[Money]"}));
        EXPECT_EQ(memo.fontName, "Arial");
        EXPECT_EQ(memo.charset, 1);
        EXPECT_EQ(memo.x, 7);
        EXPECT_EQ((memo.flags & kFlagWordWrap) != 0, version == 21);
        // The number follows the object's place among all objects, not among its kind: the only
        // band comes second and is named "Band2".
        EXPECT_EQ(r.pages[0].objects[1].name, "Band2");
        EXPECT_EQ(r.pages[0].objects[1].BandType(), TBandType::MasterData);
        EXPECT_EQ(r.variables, (std::vector<std::pair<std::string, std::string>>{{"Shop", "'x'"}}));
    }
}

// Cut anywhere, a file either loads (when the cut falls between records after the first page)
// or is refused; it never reads past its end.
TEST(FrfReader, TruncatedFilesLoadOnlyAtRecordBoundaries) {
    // One version for each layout: zero-terminated texts (22), the newer texts without record
    // lengths (23), and records that carry their length (25).
    for (int version : {22, 23, 25}) {
        SCOPED_TRACE(version);
        const TFrfWriter w = Receipt(version);
        const std::string file = w.Build();
        const std::vector<size_t> starts = w.recordStarts;
        for (size_t cut = 0; cut < file.size(); ++cut) {
            // The first start is excluded, because a file cut there has no page yet. A cut at the
            // last start only loses the dictionary, and such a file still loads.
            const bool boundary = cut > starts.front() && std::find(starts.begin(), starts.end(), cut) != starts.end();
            const std::string part = file.substr(0, cut);
            bool loaded = false;
            // Only TFrfError counts as a refusal. Any other exception leaves the loop and fails
            // the test.
            try {
                Read(part);
                loaded = true;
            } catch (const TFrfError&) {
            }
            EXPECT_EQ(loaded, boundary) << "cut at " << cut;
        }
    }
}

TEST(FrfReader, RefusesDamagedAndHostileRecords) {
    // A case spoils the file in one of two ways: damage changes the writer's fields before
    // Build(), patch edits the finished bytes. The unused one is null and is skipped.
    struct Case {
        const char* what;
        std::function<void(TFrfWriter&)> damage;
        std::function<void(std::string&, size_t dictionary)> patch;
    };
    // lengthDelta falsifies only the stored length and leaves the record's content alone. The
    // patches rely on fixed places: byte 0 is the version, bytes 5 and 6 belong to a text length,
    // and the dictionary count starts 8 bytes before the end. There, FF FF FF 7F is 2147483647 in
    // little-endian order.
    const std::vector<Case> cases = {
        {"record length beyond the file", [](TFrfWriter& w) { w.objects[1].lengthDelta = 100000; }, nullptr},
        {"record length inside the record", [](TFrfWriter& w) { w.objects[1].lengthDelta = -20; }, nullptr},
        {"record length before its start", [](TFrfWriter& w) { w.objects[1].lengthDelta = -100000; }, nullptr},
        {"object on a missing page", [](TFrfWriter& w) { w.objects[2].page = 7; }, nullptr},
        {"picture longer than its record", [](TFrfWriter& w) { w.objects[3].picture.resize(3); w.objects[3].lengthDelta = -20; }, nullptr},
        {"unknown record type", nullptr, [](std::string& f, size_t d) { f.insert(d, 1, '\x20'); }},
        {"huge dictionary count", nullptr,
         [](std::string& f, size_t) { f.replace(f.size() - 8, 4, std::string("\xff\xff\xff\x7f", 4)); }},
        {"string longer than the file", nullptr, [](std::string& f, size_t) { f[5] = '\xff'; f[6] = '\xff'; }},
        {"version 26", nullptr, [](std::string& f, size_t) { f[0] = 26; }},
        {"version 20", nullptr, [](std::string& f, size_t) { f[0] = 20; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a fresh receipt, so damage does not add up. Version 25 is used
        // because its records have the lengths that several cases falsify.
        TFrfWriter w = Receipt(25);
        if (c.damage) c.damage(w);
        std::string file = w.Build();
        // The last record start is where the dictionary begins; a byte inserted there is read as
        // the type of a new record.
        if (c.patch) c.patch(file, w.recordStarts.back());
        EXPECT_THROW(Read(file), TFrfError);
    }
    // Without record lengths an unknown add-in cannot be passed.
    TFrfWriter old = Receipt(23);
    // The same class that format 25 skips without an error, which shows that the missing length
    // makes the difference, not the class.
    TWMemo unknown;
    unknown.type = kAddIn;
    unknown.className = "TfrChartView";
    old.objects.push_back(unknown);
    EXPECT_THROW(Read(old.Build()), TFrfError);
    EXPECT_THROW(Read(""), TFrfError);
}

TEST(FrfReader, DecodesTextsInTheirCharset) {
    struct Case {
        const char* local;
        std::string bytes;
        int charset;
        std::string utf8;
    };
    // With charset 1 the bytes have to decide. D2 B3 CD B7 would also be valid UTF-8 (D2 B3 is
    // U+04B3), yet it forms two GBK pairs and is read as GBK. E4 B8 AD leaves AD without a second
    // byte, so it cannot be GBK and is taken as UTF-8.
    const std::vector<Case> cases = {
        {"UTF-8", "\xca\xd5\xbf\xee", 134, "收款"},
        {"UTF-8", "\xcf\xf0\xe8\xe2\xe5\xf2", 204, "Привет"},
        {"UTF-8", "caf\xe9", 0, "café"},
        {"UTF-8", "Bar\xe8", 238, "Barč"},
        {"UTF-8", "\xca\xd5\xbf\xee", 1, "收款"},           // default charset, not UTF-8: GBK
        {"UTF-8", "\xd2\xb3\xcd\xb7", 1, "页头"},           // well-formed UTF-8 by chance, still GBK
        {"UTF-8", "\xe4\xb8\xad", 1, "中"},                 // UTF-8 that cannot be GBK
        {"GBK", "\xd2\xb3\xcd\xb7", 1, "页头"},             // the local code page
        {"UTF-8", "plain", 134, "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        // Made anew in each round, because the cases differ in their local page.
        LocalPage local(c.local);
        EXPECT_EQ(DecodeText(c.bytes, c.charset), c.utf8);
    }
}

// Values read by hand from the bytes of a few real files.
TEST(FrfReader, RealFilesMatchTheirBytes) {
    const std::filesystem::path dir = testing::SamplesDir();
    // The samples are optional: without them the test is reported as skipped, not as passed.
    if (dir.empty()) GTEST_SKIP() << "no shared/frf-samples beside the checkout";
    LocalPage local("UTF-8");
    struct Case {
        const char* file;
        size_t objects;
        int paper, width, height;
        bool landscape;
        const char* name;
        int type, x, y, dx, dy;
        // Compared with the frame type field, which means the kind of band for a band and the
        // frame bits for a memo.
        int bandOrFrame;
        const char* text;
        const char* font;
        int fontSize, charset;
        uint32_t alignment;
        uint16_t fontStyle;
    };
    const Case cases[] = {
        {"cad_JingTanShiYanChengGoTongJiBiao.frf", 3, 8, 4199, 2969, true, "页头1", kBand, 0, 20, 1515, 35,
         static_cast<int>(TBandType::PageHeader), "", "", 10, 1, 0, 0},
        {"cad_KanTanDanYiLanBiao.frf", 19, 9, 2100, 2969, false, "Memo1", kMemo, 284, 68, 188, 22, 0,
         "勘探点基本情况一览表", "宋体", 12, 134, kAlignCenter | kAlignMiddle, 0},
        {"cad_KanTanDanYiLanBiao.frf", 19, 9, 2100, 2969, false, "Memo2", kMemo, 64, 128, 52, 86, 15, "勘探", "宋体",
         10, 134, kAlignCenter | kAlignMiddle, 0},
        {"endusold_2.FRF", 17, 9, 2100, 2970, false, "Memo3", kMemo, 84, 200, 72, 16, 0, "Company", "Arial", 10, 1,
         0, 2},
        {"endusold_2.FRF", 17, 9, 2100, 2970, false, "Band3", kBand, 0, 200, 752, 28,
         static_cast<int>(TBandType::PageHeader), "", "", 10, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.name);
        const TReport r = Read(testing::ReadBytes(dir / c.file));
        EXPECT_EQ(r.ObjectCount(), c.objects);
        EXPECT_EQ(r.pages[0].paperSize, c.paper);
        EXPECT_EQ(r.pages[0].width, c.width);
        EXPECT_EQ(r.pages[0].height, c.height);
        EXPECT_EQ(r.pages[0].landscape, c.landscape);
        const TView* v = Find(r, c.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, c.type);
        EXPECT_EQ(std::vector<int>({v->x, v->y, v->dx, v->dy}), std::vector<int>({c.x, c.y, c.dx, c.dy}));
        EXPECT_EQ(v->frameType, c.bandOrFrame);
        // Only the first line is compared; an object without text counts as an empty one.
        EXPECT_EQ(v->memo.empty() ? std::string() : v->memo[0], c.text);
        // The font columns in the band rows are only fillers, so they are compared for memos
        // alone.
        if (c.type == kMemo) {
            EXPECT_EQ(v->fontName, c.font);
            EXPECT_EQ(v->fontSize, c.fontSize);
            EXPECT_EQ(v->charset, c.charset);
            EXPECT_EQ(v->alignment, c.alignment);
            EXPECT_EQ(v->fontStyle, c.fontStyle);
        }
    }
}

// Every real file loads; its pages have the size their paper code names, in their orientation.
TEST(FrfReader, EveryRealFileLoads) {
    const std::filesystem::path dir = testing::SamplesDir();
    if (dir.empty()) GTEST_SKIP() << "no shared/frf-samples beside the checkout";
    LocalPage local("UTF-8");
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
        // The extension was put in lower case first, since the samples contain both ".frf" and
        // ".FRF".
        if (ext != ".frf") continue;
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string bytes = testing::ReadBytes(entry.path());
        // Declared outside the macro, because the checks below still need the report after
        // ASSERT_NO_THROW has closed its own block.
        TReport r;
        ASSERT_NO_THROW(r = Read(bytes));
        // The first byte of a file is its format version; the cast keeps it from being read as a
        // negative number.
        EXPECT_EQ(r.version, static_cast<unsigned char>(bytes[0]));
        for (const TPage& p : r.pages) {
            EXPECT_EQ(p.landscape, p.width > p.height);
            // Sorting the sides lets one check serve both orientations.
            const int shortSide = std::min(p.width, p.height), longSide = std::max(p.width, p.height);
            // Sizes are in tenths of a millimetre, so A4 is 2100 by 2970. One unit of tolerance is
            // needed because some files store 2969.
            if (p.paperSize == 9) {
                EXPECT_TRUE(std::abs(shortSide - 2100) <= 1 && std::abs(longSide - 2970) <= 1);
            }
            // A3, with the same tolerance: 4199 by 2969 passes.
            if (p.paperSize == 8) {
                EXPECT_TRUE(std::abs(shortSide - 2970) <= 1 && std::abs(longSide - 4200) <= 1);
            }
            for (const TView& v : p.objects) {
                EXPECT_FALSE(v.name.empty());
                EXPECT_TRUE(IsWellFormedUtf8(v.name));
                for (const std::string& line : v.memo) EXPECT_TRUE(IsWellFormedUtf8(line));
                if (v.type == kBand) {
                    EXPECT_NE(v.BandType(), TBandType::None);
                }
                // Memos on dialog pages are exempt: they may come without a font name.
                if (v.type == kMemo && !p.dialog) {
                    EXPECT_FALSE(v.fontName.empty());
                }
            }
        }
    }
    // A samples directory without a single report would pass every check above without testing
    // anything.
    EXPECT_GE(files, 1u);
}

}  // namespace
}  // namespace varnelle::frf

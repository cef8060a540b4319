#pragma once
// Reader of the older band-report engine's binary template files (".frf", format versions 21
// to 25). Plain data, no Qt: the bytes become a structure of pages and object records with
// every text already in UTF-8. Nothing in a file makes the reader read outside its bytes; a file
// it cannot take throws TFrfError with a message that says where.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnelle::frf {

class TFrfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Object record types as stored.
enum TRecordType : int {
    kMemo = 0,
    kPicture = 1,
    kBand = 2,
    kSubReport = 3,
    kLine = 4,
    kCross = 5,
    kAddIn = 10,
};

// Band types in stored order.
enum class TBandType : int {
    ReportTitle, ReportSummary, PageHeader, PageFooter, MasterHeader, MasterData, MasterFooter,
    DetailHeader, DetailData, DetailFooter, SubDetailHeader, SubDetailData, SubDetailFooter,
    Overlay, ColumnHeader, ColumnFooter, GroupHeader, GroupFooter, CrossHeader, CrossData,
    CrossFooter, Child, None
};

// Object flags.
inline constexpr uint16_t kFlagStretched = 0x01;
inline constexpr uint16_t kFlagWordWrap = 0x02;
inline constexpr uint16_t kFlagWordBreak = 0x04;
inline constexpr uint16_t kFlagAutoSize = 0x08;
inline constexpr uint16_t kFlagTextOnly = 0x10;
inline constexpr uint16_t kFlagHideZeros = 0x40;
inline constexpr uint16_t kFlagPictCenter = 0x02;
inline constexpr uint16_t kFlagPictRatio = 0x04;
// Frame sides.
inline constexpr uint16_t kFrameRight = 1, kFrameBottom = 2, kFrameLeft = 4, kFrameTop = 8;
// Memo alignment bits.
inline constexpr uint32_t kAlignRight = 1, kAlignCenter = 2, kAlignVertical = 4, kAlignMiddle = 8,
                          kAlignDown = 16;

// Stored picture kinds.
enum class TPictureKind : uint8_t { None = 0, Bitmap = 1, Metafile = 2, Icon = 3, Jpeg = 4 };

enum class TShapeKind : uint8_t { Rectangle, RoundRectangle, Ellipse, Triangle, Diagonal1, Diagonal2 };

struct TBarcode {
    bool checksum = false, showText = true, cadr = false;
    uint8_t type = 0;  // the add-in's symbology number
    int32_t modul = 2;
    double ratio = 2, angle = 0;
};

struct THighlight {
    uint16_t fontStyle = 0;
    uint32_t fontColor = 0, fillColor = 0x1FFFFFFF;
};

// One object record. Lengths are the engine's pixels (18 to 5 mm); colours are 0x00BBGGRR,
// 0x1FFFFFFF meaning none.
struct TView {
    int type = kMemo;
    std::string className;  // add-ins only
    int page = 0;
    std::string name;
    uint8_t hVersion = 0, lVersion = 0;
    int32_t x = 0, y = 0, dx = 0, dy = 0;
    uint16_t flags = 0, frameType = 0;  // for a band, frameType is its band type
    double frameWidth = 1;
    uint32_t frameColor = 0;
    uint16_t frameStyle = 0;
    uint32_t fillColor = 0x1FFFFFFF;
    uint32_t format = 0;
    std::string formatStr;
    std::vector<std::string> memo;
    std::vector<std::string> script;
    bool visible = true;
    std::string tag;
    uint8_t bandAlign = 0;

    // Memo views
    std::string fontName;
    int32_t fontSize = 10;
    uint16_t fontStyle = 0;  // 1 italic, 2 bold, 4 underline, 8 strike-out
    uint32_t fontColor = 0;
    uint32_t alignment = 0;
    uint16_t charset = 1;
    THighlight highlight;
    std::string highlightStr;
    int32_t lineSpacing = 2, charSpacing = 0;

    // Band views
    std::string childBand, master;
    int32_t columns = 1, columnWidth = 0, columnGap = 0, newColumnAfter = 0;
    TBandType BandType() const {
        return frameType <= static_cast<uint16_t>(TBandType::None) ? static_cast<TBandType>(frameType)
                                                                    : TBandType::None;
    }

    // Picture views
    TPictureKind pictureKind = TPictureKind::None;
    uint8_t blobType = 0;
    std::string picture;  // the picture's own file bytes

    // Shape add-in
    TShapeKind shape = TShapeKind::Rectangle;
    // Barcode add-in
    TBarcode barcode;
};

struct TPage {
    int32_t paperSize = 9;            // the printer driver's paper number (9 = A4, 256 = custom)
    int32_t width = 2100, height = 2970;  // tenths of a millimetre, as set (portrait or landscape)
    int32_t marginLeft = 0, marginTop = 0, marginRight = 0, marginBottom = 0;  // pixels
    bool landscape = false;
    int32_t bin = -1;
    bool printToPrevPage = false, useMargins = true;
    int32_t columns = 1, columnGap = 0;
    bool dialog = false;
    std::string name;
    std::vector<TView> objects;
};

struct TReport {
    int version = 25;
    bool printToDefault = true, doublePass = false;
    std::string printer;  // empty: the default printer
    std::vector<TPage> pages;
    // The dictionary's variables in stored order: name and expression text (categories left out).
    std::vector<std::pair<std::string, std::string>> variables;
    // Class names of the add-ins skipped by their record length, once each.
    std::vector<std::string> skippedAddIns;
    size_t ObjectCount() const;
};

// True when the bytes start like a file of this format (the version byte 21 to 25).
bool IsFrf(std::string_view bytes);

// Reads a whole file. Throws TFrfError for anything it cannot read.
TReport Read(std::string_view bytes);

// A stored text in a font charset to UTF-8. Charset 1 (the writer's default) is the local code
// page; where that is UTF-8, the text is taken as GBK unless it is UTF-8 and cannot be GBK.
std::string DecodeText(std::string_view bytes, int charset);

inline constexpr double kPixelsPerMm = 18.0 / 5.0;

}  // namespace varnelle::frf

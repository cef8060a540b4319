#pragma once
// The report template model and its file format (see docs/template-format.md). No widgets here:
// the model, its file and the prepared pages are plain data.
#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnelle {

// Every failure of the report engine: the message is UTF-8 and says what went wrong.
class TReportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TObjectKind { Text, Line, Rect, Picture };
enum class TShape { Rectangle, RoundRectangle, Ellipse, Triangle };
enum class THAlign { Left, Center, Right };
enum class TVAlign { Top, Center, Bottom };

// One positioned object. Lengths are millimetres from the top-left corner of the page's
// printable area (inside the margins); a line runs from (x, y) to (x + width, y + height).
struct TReportObject {
    TObjectKind kind = TObjectKind::Text;
    QString name;
    double x = 0, y = 0, width = 20, height = 5;
    bool visible = true;
    bool locked = false;  // the designer neither moves nor resizes it
    double lineWidth = 0.2;  // frame, line and rectangle pen, mm

    // Text
    QString text;  // may hold [Name] placeholders
    QString fontFamily = QStringLiteral("WenQuanYi Micro Hei");
    double fontSize = 9;  // points
    bool bold = false;
    bool italic = false;
    THAlign hAlign = THAlign::Left;
    TVAlign vAlign = TVAlign::Top;
    bool wordWrap = true;
    bool frame = false;  // all four sides
    bool underline = false;
    bool strikeOut = false;
    quint32 fontColor = 0x000000;  // 0xRRGGBB
    int rotation = 0;              // degrees counter-clockwise: 0 or 90
    // A text that does not fit grows its box downwards and moves what lies below it.
    bool stretch = false;
    // How a bracket's value is shown: "" as it is, "number:<pattern>", "date:<pattern>",
    // "time:<pattern>" or "bool:<false>;<true>" (see docs/template-format.md).
    QString displayFormat;

    // Frame and fill of texts and rectangles
    TShape shape = TShape::Rectangle;  // of a rectangle
    int frameSides = 0;  // when frame is off: 1 left, 2 top, 4 right, 8 bottom
    quint32 frameColor = 0x000000;
    int frameStyle = 0;       // 0 solid, 1 dashes, 2 dots, 3 dash-dot, 4 dash-dot-dot, 5 double
    qint64 fillColor = -1;    // 0xRRGGBB; -1 none

    // Picture: the image file's bytes, any format Qt reads (PNG or JPEG as the designer stores it)
    QByteArray png;
    bool pictureStretch = true;  // scaled into the box (else its own size)
    bool keepAspect = true;
    bool center = true;

    // A text drawn as a barcode of its (filled-in) text: "code128"; empty for text.
    QString barcode;
    bool barcodeShowText = true;

    // When this condition (an expression; "Value" is the text's last bracket) holds, the text
    // prints in the highlight's style (1 italic, 2 bold, 4 underline, 8 strike-out), colour and fill.
    QString highlightCondition;
    int highlightStyle = 0;
    quint32 highlightColor = 0x000000;
    qint64 highlightFill = -1;

    // The band of the page it belongs to (templates converted from the older engine); empty for none.
    QString band;

    // Fields of the file this program does not know, kept for the next save.
    QJsonObject unknown;

    bool operator==(const TReportObject&) const = default;
};

// A band of a page converted from the older engine, where it lands on a receipt. A stretching
// band grows to hold its stretching texts and moves the bands below it down.
struct TReportBand {
    QString name;
    double y = 0, height = 0;  // mm, as the objects are
    bool stretch = false;
    bool fixed = false;  // the page footer and the overlay: they keep their places
    bool operator==(const TReportBand&) const = default;
};

struct TReportPage {
    double width = 80, height = 120;  // paper, mm, as it stands in portrait
    bool landscape = false;
    double marginLeft = 2, marginTop = 2, marginRight = 2, marginBottom = 2;
    std::vector<TReportObject> objects;
    std::vector<TReportBand> bands;
    QJsonObject unknown;

    // The printable area as drawn: width and height swapped for landscape, less the margins.
    double PaperWidth() const { return landscape ? height : width; }
    double PaperHeight() const { return landscape ? width : height; }
    bool operator==(const TReportPage&) const = default;
};

struct TReportTemplate {
    std::vector<TReportPage> pages;
    std::map<QString, QString> variables;  // the template's own variables
    QString printerName;
    bool useDefaultPrinter = true;
    // Brackets hold expressions of the older engine (nested brackets, quotes, functions), as in
    // templates converted from its files; otherwise a bracket holds one name.
    bool expressions = false;
    QJsonObject unknown;

    bool operator==(const TReportTemplate&) const = default;
    // One blank 80 mm page.
    static TReportTemplate Blank();
};

// The file: a first line "VarnelleReport <version>", then the template as JSON.
// Fields added later (colours, sides, fill, shapes, barcodes, rotation, formats, expressions)
// are optional with defaults: older files load unchanged, and an older client ignores them.
inline constexpr int kTemplateFormatVersion = 1;
// The largest file ReadTemplateFile reads.
inline constexpr qsizetype kMaxTemplateFileSize = 64 * 1024 * 1024;
QByteArray SerializeTemplate(const TReportTemplate& tpl);
// Throws TReportError for anything that is not a template of a version we read.
TReportTemplate ParseTemplate(const QByteArray& bytes);

// Whole-file IO with the path as bytes (the executable's directory is a byte path).
// ReadTemplateFile: false when the file does not exist; throws when it cannot be opened or read.
bool ReadTemplateFile(const std::string& path, QByteArray& bytes);
// Writes beside the file and renames, so a failed save never leaves half a template.
void WriteTemplateFile(const std::string& path, const QByteArray& bytes);

}  // namespace varnelle

#pragma once
// The report template model and its file format (see docs/template-format.md). No widgets here:
// the model, its file and the prepared pages are plain data.
#include <QByteArray>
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
    bool frame = false;

    // Picture: the image file's bytes, any format Qt reads (PNG or JPEG as the designer stores it)
    QByteArray png;

    bool operator==(const TReportObject&) const = default;
};

struct TReportPage {
    double width = 80, height = 120;  // paper, mm, as it stands in portrait
    bool landscape = false;
    double marginLeft = 2, marginTop = 2, marginRight = 2, marginBottom = 2;
    std::vector<TReportObject> objects;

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

    bool operator==(const TReportTemplate&) const = default;
    // One blank 80 mm page.
    static TReportTemplate Blank();
};

// The file: a first line "VarnelleReport <version>", then the template as JSON.
inline constexpr int kTemplateFormatVersion = 1;
QByteArray SerializeTemplate(const TReportTemplate& tpl);
// Throws TReportError for anything that is not a template of a version we read.
TReportTemplate ParseTemplate(const QByteArray& bytes);

// Whole-file IO with the path as bytes (the executable's directory is a byte path).
// ReadTemplateFile: false when the file does not exist; throws when it cannot be opened or read.
bool ReadTemplateFile(const std::string& path, QByteArray& bytes);
// Writes beside the file and renames, so a failed save never leaves half a template.
void WriteTemplateFile(const std::string& path, const QByteArray& bytes);

}  // namespace varnelle

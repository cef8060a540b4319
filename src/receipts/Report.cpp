/*
 * Fills a template with values and draws it in millimetres on a painter. LoadFromFile sets the
 * template; PrepareReport copies its visible objects into prepared_ with their texts filled and
 * stretched, and PrintPreparedReport sends those pages to the printer through RenderPage and
 * RenderObject. Names in the texts are resolved by LookUp, which asks the owner's handler first.
 * Preparation has to succeed before printing, since loading a file or cancelling a preparation
 * leaves prepared_ empty.
 */
#include "receipts/Report.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProgressDialog>

#include <algorithm>
#include <cmath>
#include <memory>

#include "receipts/OlderFormat.h"
#include "receipts/PrinterSetup.h"
#include "receipts/ReportExpression.h"
#include "support/Clock.h"
#include "support/CodePage.h"
#include "support/Log.h"

namespace varnelle {

namespace {

// Text is laid out in hundredths of a millimetre, so that font metrics are taken at a large
// size and the layout is the same on the screen, in a preview and on the printer.
constexpr double kTextUnitsPerMm = 100;

Qt::Alignment AlignmentOf(const TReportObject& o) {
    Qt::Alignment a;
    switch (o.hAlign) {
        case THAlign::Left: a |= Qt::AlignLeft; break;
        case THAlign::Center: a |= Qt::AlignHCenter; break;
        case THAlign::Right: a |= Qt::AlignRight; break;
    }
    switch (o.vAlign) {
        case TVAlign::Top: a |= Qt::AlignTop; break;
        case TVAlign::Center: a |= Qt::AlignVCenter; break;
        case TVAlign::Bottom: a |= Qt::AlignBottom; break;
    }
    return a;
}

// Qt draws bold for a family without a bold face (the default one has none) on a printer, but
// on an image or a window it fills the regular outlines: there the text has to be made bold.
bool NeedsDrawnBold(const QPainter& painter, const QFont& font) {
    if (!font.bold() || !painter.device()) return false;
    if (painter.device()->devType() == QInternal::Printer) return false;
    // QFontInfo gives the family really used after font substitution, which may differ from the
    // one asked for; its faces are the ones that matter.
    const QString family = QFontInfo(font).family();
    for (const QString& style : QFontDatabase::styles(family))
        if (QFontDatabase::weight(family, style) >= QFont::DemiBold) return false;
    return true;
}

QPen PenOf(const TReportObject& o) {
    QPen pen(Qt::black);
    pen.setWidthF(o.lineWidth);
    // A cosmetic pen would keep its width in device pixels. This one scales with the painter, so
    // lineWidth stays in millimetres on every device.
    pen.setCosmetic(false);
    return pen;
}

// A modal progress window that appears only once the work has taken longer than the delay,
// so a quick receipt never flashes one. While it is up, the window thread keeps dispatching.
class TProgress {
public:
    TProgress(QWidget* parent, int delayMs, QString label, int maximum)
        : parent_(parent), delayMs_(delayMs), label_(std::move(label)), maximum_(maximum) {
        clock_.start();
    }
    // True when the operator has cancelled.
    bool Step(int value) {
        if (!dialog_) {
            // Until the delay has passed no events are dispatched at all. Without a QApplication
            // no widget can be created, so the work then runs on with no window and no way to
            // cancel.
            if (clock_.elapsed() < delayMs_ || !qobject_cast<QApplication*>(QCoreApplication::instance()))
                return false;
            dialog_ = std::make_unique<QProgressDialog>(label_, QStringLiteral("取消"), 0, maximum_, parent_);
            dialog_->setWindowTitle(QStringLiteral("请稍候"));
            dialog_->setWindowModality(Qt::ApplicationModal);
            dialog_->setMinimumDuration(0);
            // By default the dialog resets and hides itself on reaching its maximum. With both
            // switched off it stays up until this object is destroyed.
            dialog_->setAutoClose(false);
            dialog_->setAutoReset(false);
            dialog_->show();
        }
        dialog_->setValue(value);
        // Runs whatever events are waiting, timers and queued calls included, so code that calls
        // Step must cope with other handlers running in the middle of its loop.
        QCoreApplication::processEvents();
        return dialog_->wasCanceled();
    }

private:
    QWidget* parent_;
    int delayMs_;
    QString label_;
    int maximum_;
    QElapsedTimer clock_;
    std::unique_ptr<QProgressDialog> dialog_;
};

// "1", "1,3-4": page numbers from 1, those beyond the report left out.
std::vector<size_t> ParsePageList(const QString& list, size_t pageCount) {
    // The result holds indexes from 0 in the order of the list, with repeats kept: "1,3-4" for a
    // report of three pages gives 0 and 2. An empty list gives an empty result, not an error.
    std::vector<size_t> pages;
    for (const QString& part : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList range = part.trimmed().split(QLatin1Char('-'));
        bool ok1 = false, ok2 = false;
        const int from = range.value(0).trimmed().toInt(&ok1);
        const int to = range.size() == 2 ? range.value(1).trimmed().toInt(&ok2) : from;
        // Refuses "2-", "1-2-3", "0" and a backward range such as "4-2". A page number that is
        // merely too high is no error here.
        if (!ok1 || (range.size() == 2 && !ok2) || range.size() > 2 || from < 1 || to < from)
            throw TReportError(QStringLiteral("页码范围 \"%1\" 无效").arg(list).toStdString());
        // The bound on pageCount also ends the loop early for a range with a huge upper end.
        for (int p = from; p <= to && static_cast<size_t>(p) <= pageCount; ++p)
            pages.push_back(static_cast<size_t>(p - 1));
    }
    return pages;
}

}  // namespace

namespace {

// Keeps the low 24 bits as red, green and blue and forces the colour opaque, whatever the top byte
// holds.
QColor ColorOf(quint32 rgb) { return QColor::fromRgb(static_cast<QRgb>(0xFF000000u | (rgb & 0xFFFFFF))); }

QPen FramePen(const TReportObject& o) {
    QPen pen = PenOf(o);
    pen.setColor(ColorOf(o.frameColor));
    static const Qt::PenStyle styles[] = {Qt::SolidLine,   Qt::DashLine,       Qt::DotLine,
                                          Qt::DashDotLine, Qt::DashDotDotLine, Qt::SolidLine};
    // Style 5, the double line, uses a solid pen here; DrawFrame adds its second line. Values
    // outside 0 to 5 are clamped to the nearest end.
    pen.setStyle(styles[std::clamp(o.frameStyle, 0, 5)]);
    return pen;
}

QFont FontOf(const TReportObject& o) {
    QFont font(o.fontFamily);
    // Points become millimetres, then text units: 10 pt is 3.53 mm, so 353 pixels. The minimum of
    // 1 is there because Qt refuses a pixel size of zero or less.
    font.setPixelSize(qMax(1, qRound(o.fontSize * 25.4 / 72 * kTextUnitsPerMm)));
    font.setBold(o.bold);
    font.setItalic(o.italic);
    font.setUnderline(o.underline);
    font.setStrikeOut(o.strikeOut);
    // Hinting would fit the glyphs to a device's pixel grid and could change their widths from one
    // device to another.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

int TextFlags(const TReportObject& o) {
    int flags = static_cast<int>(AlignmentOf(o));
    if (o.wordWrap) flags |= Qt::TextWordWrap;
    return flags;
}

// The sides of a frame: all four, or those named.
void DrawFrame(QPainter& painter, const TReportObject& o, const QRectF& r) {
    // The bits are 1 left, 2 top, 4 right and 8 bottom, so 15 is all four. The frame flag
    // overrides the separate sides.
    const int sides = o.frame ? 15 : o.frameSides;
    if (sides == 0 || o.lineWidth <= 0) return;
    painter.setPen(FramePen(o));
    painter.setBrush(Qt::NoBrush);
    // A full single frame goes out as one rectangle, so its corners join and a dash pattern runs
    // on around it. A double frame is drawn side by side.
    if (sides == 15 && o.frameStyle != 5) {
        painter.drawRect(r);
        return;
    }
    auto side = [&](QPointF a, QPointF b) {
        painter.drawLine(a, b);
        if (o.frameStyle == 5) {  // double: a second line inside
            const QPointF in = (r.center() - (a + b) / 2);
            const double len = std::hypot(in.x(), in.y());
            if (len > 0) painter.drawLine(a + in / len * o.lineWidth * 2, b + in / len * o.lineWidth * 2);
        }
    };
    if (sides & 1) side(r.topLeft(), r.bottomLeft());
    if (sides & 2) side(r.topLeft(), r.topRight());
    if (sides & 4) side(r.topRight(), r.bottomRight());
    if (sides & 8) side(r.bottomLeft(), r.bottomRight());
}

void DrawText(QPainter& painter, const TReportObject& o, const QRectF& r) {
    painter.save();
    const QFont font = FontOf(o);
    painter.setFont(font);
    painter.setPen(ColorOf(o.fontColor));
    QRectF textRect;
    // Only 90 turns the text; any other value is drawn level.
    if (o.rotation == 90) {
        // Turned a quarter counter-clockwise: the box's height is the line's length.
        painter.translate(r.bottomLeft());
        painter.rotate(-90);
        painter.scale(1 / kTextUnitsPerMm, 1 / kTextUnitsPerMm);
        // After the turn, x runs up the page and y to the right, so width and height change
        // places: a box 10 wide and 40 high gives a text rectangle of 4000 by 1000 units.
        textRect = QRectF(0, 0, r.height() * kTextUnitsPerMm, r.width() * kTextUnitsPerMm);
    } else {
        painter.scale(1 / kTextUnitsPerMm, 1 / kTextUnitsPerMm);
        // The painter was scaled down by the factor the rectangle is scaled up by, so the text
        // lands on the same millimetres while the font is measured at its large size.
        textRect = QRectF(r.topLeft() * kTextUnitsPerMm, r.size() * kTextUnitsPerMm);
    }
    painter.drawText(textRect, TextFlags(o), o.text);
    // The shift is a twenty-fourth of the font size: for 353 pixels about 15 units, or 0.15 mm.
    if (NeedsDrawnBold(painter, font))  // struck again a little to the right
        painter.drawText(textRect.translated(font.pixelSize() / 24.0, 0), TextFlags(o), o.text);
    painter.restore();
}

// Code 128 bar patterns: widths of bar, space, bar... in modules, symbols 0 to 105, then stop.
constexpr const char* kCode128[] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213", "221312",
    "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132", "221231", "213212",
    "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211", "212123", "212321", "232121",
    "111323", "131123", "131321", "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331",
    "132131", "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131", "311123",
    "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111", "111224", "111422", "121124",
    "121421", "141122", "141221", "112214", "112412", "122114", "122411", "142112", "142211", "241211", "221114",
    "413111", "241112", "134111", "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112",
    "421211", "212141", "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

}  // namespace

// Builds the code as a string of '1' for bar and '0' for space, one character per module. Each of
// the start, data and check symbols takes 11 modules and the stop takes 13, so n characters give
// 11n + 35 and the result is not empty even for an empty text.
std::string Code128Modules(const QString& text) {
    std::vector<int> symbols{104};  // start, code set B
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        // Set B numbers the characters from the space on, so 'A' (65) is symbol 33. A character
        // outside 32 to 127 is encoded as '?'.
        symbols.push_back(c >= 32 && c < 128 ? c - 32 : '?' - 32);
    }
    int sum = symbols[0];
    // The start symbol is counted once and each data symbol times its position from 1. For "A" the
    // sum is 104 + 33 = 137, and 137 modulo 103 gives check symbol 34.
    for (size_t i = 1; i < symbols.size(); ++i) sum += static_cast<int>(i) * symbols[i];
    symbols.push_back(sum % 103);
    symbols.push_back(106);
    std::string modules;
    for (int s : symbols) {
        bool bar = true;
        // Every symbol begins with a bar: "212222" becomes 11011001100. The six widths end on a
        // space, which separates the symbol from the next; the stop's seventh width closes the
        // code with a bar.
        for (const char* w = kCode128[s]; *w; ++w, bar = !bar) modules.append(static_cast<size_t>(*w - '0'), bar ? '1' : '0');
    }
    return modules;
}

namespace {

void DrawBarcode(QPainter& painter, const TReportObject& o, const QRectF& box) {
    painter.save();
    QRectF r = box;
    if (o.rotation == 90) {
        painter.translate(box.bottomLeft());
        painter.rotate(-90);
        r = QRectF(0, 0, box.height(), box.width());
    }
    QRectF bars = r;
    if (o.barcodeShowText) {
        // The label takes 1.2 times the font size, but at most half the box, so that bars remain:
        // 10 pt needs 4.23 mm, which leaves 10.77 mm of a box 15 high.
        const double textHeight = std::min(r.height() / 2, o.fontSize * 25.4 / 72 * 1.2);
        bars.setBottom(r.bottom() - textHeight);
        TReportObject label = o;
        label.hAlign = THAlign::Center;
        label.vAlign = TVAlign::Bottom;
        // The painter is already turned for a rotated barcode; if the label kept its rotation,
        // DrawText would turn it a second time.
        label.rotation = 0;
        label.wordWrap = false;
        DrawText(painter, label, QRectF(r.left(), bars.bottom(), r.width(), textHeight));
    }
    const std::string modules = Code128Modules(o.text);
    // The bars are stretched to fill the width: the 46 modules of "A" in a box 46 mm wide are 1 mm
    // each. A longer text in the same box gets narrower bars.
    const double module = bars.width() / static_cast<double>(modules.size());
    for (size_t i = 0; i < modules.size(); ++i)
        if (modules[i] == '1') painter.fillRect(QRectF(bars.left() + module * static_cast<double>(i), bars.top(), module, bars.height()), ColorOf(o.fontColor));
    painter.restore();
}

}  // namespace

double TextHeight(const TReportObject& o) {
    // For rotated text the height of the box is the length of a line, as in DrawText. Sizes may be
    // negative, hence the absolute value.
    const double width = std::abs(o.rotation == 90 ? o.height : o.width) * kTextUnitsPerMm;
    const QFontMetricsF metrics(FontOf(o));
    // Uses the font and wrapping that DrawText uses, in a rectangle tall enough not to limit the
    // text. If the two came to differ, stretched boxes would no longer fit their text.
    const QRectF needed = metrics.boundingRect(QRectF(0, 0, std::max(width, 1.0), 1e7), TextFlags(o) & ~Qt::AlignBottom & ~Qt::AlignVCenter, o.text);
    return needed.height() / kTextUnitsPerMm;
}

void RenderObject(QPainter& painter, const TReportObject& o) {
    // An object may have a negative width or height; boxes are normalized, while a line below uses
    // the raw values because their signs give its direction.
    const QRectF rect = QRectF(o.x, o.y, o.width, o.height).normalized();
    switch (o.kind) {
        case TObjectKind::Text: {
            // A negative fillColor means no fill. Fill, frame and text are drawn in this order so
            // that the text stays on top.
            if (o.fillColor >= 0) painter.fillRect(rect, ColorOf(static_cast<quint32>(o.fillColor)));
            DrawFrame(painter, o, rect);
            if (!o.barcode.isEmpty()) {
                DrawBarcode(painter, o, rect);
                break;
            }
            DrawText(painter, o, rect);
            break;
        }
        case TObjectKind::Line:
            if (o.lineWidth <= 0) break;
            painter.setPen(FramePen(o));
            painter.drawLine(QPointF(o.x, o.y), QPointF(o.x + o.width, o.y + o.height));
            break;
        case TObjectKind::Rect: {
            // A zero line width removes the outline but not the fill. An explicit NoPen is needed
            // because Qt still draws a visible line with a pen of width 0.
            painter.setPen(o.lineWidth > 0 ? FramePen(o) : QPen(Qt::NoPen));
            painter.setBrush(o.fillColor >= 0 ? QBrush(ColorOf(static_cast<quint32>(o.fillColor))) : QBrush(Qt::NoBrush));
            switch (o.shape) {
                case TShape::Rectangle: painter.drawRect(rect); break;
                case TShape::RoundRectangle: {
                    // A quarter of the shorter side: a box of 40 by 8 gets corners with a radius
                    // of 2 mm.
                    const double radius = std::min(rect.width(), rect.height()) / 4;
                    painter.drawRoundedRect(rect, radius, radius);
                    break;
                }
                case TShape::Ellipse: painter.drawEllipse(rect); break;
                case TShape::Triangle: {
                    const QPointF points[] = {rect.bottomLeft(), rect.bottomRight(), QPointF(rect.center().x(), rect.top())};
                    painter.drawPolygon(points, 3);
                    break;
                }
            }
            painter.setBrush(Qt::NoBrush);
            break;
        }
        case TObjectKind::Picture: {
            QImage image;
            // An absent picture, or data Qt cannot decode, leaves the place blank without stopping
            // the page.
            if (o.png.isEmpty() || !image.loadFromData(o.png)) break;
            QSizeF size = image.size().toSizeF() * (25.4 / 96);  // its own size at screen resolution
            if (o.pictureStretch) size = o.keepAspect ? size.scaled(rect.size(), Qt::KeepAspectRatio) : rect.size();
            QRectF target(rect.topLeft(), size);
            if (o.center) target.moveCenter(rect.center());
            painter.save();
            // A picture at its own size can be larger than its box; whatever sticks out is cut
            // off.
            painter.setClipRect(rect, Qt::IntersectClip);
            painter.drawImage(target, image);
            painter.restore();
            break;
        }
    }
}

void RenderPage(QPainter& painter, const TPreparedPage& page) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The caller has scaled the painter to millimetres. Objects are placed from the margins, not
    // from the edge of the paper, and later items cover earlier ones.
    painter.translate(page.layout.marginLeft, page.layout.marginTop);
    for (const TPreparedItem& item : page.items) RenderObject(painter, item.object);
    painter.restore();
}

TReport::TReport() = default;

bool TReport::LoadFromFile(const std::string& path) {
    QByteArray bytes;
    // On false nothing has been changed: the earlier template, file name and prepared pages are
    // all still there.
    if (!ReadTemplateFile(path, bytes)) return false;
    FileName = QString::fromStdString(LocalToUtf8(path));
    prepared_.clear();
    ConvertedFromOlderFormat = false;
    try {
        if (IsOlderFormatTemplate(bytes)) {
            Template = ConvertOlderFormat(bytes, FileName);
            ConvertedFromOlderFormat = true;
        } else {
            Template = ParseTemplate(bytes);
        }
    } catch (const TReportError& e) {
        // FileName already names the new file, so the earlier template must not stay behind under
        // it. A blank one takes its place before the error goes on with the file's name added.
        Template = TReportTemplate::Blank();
        ConvertedFromOlderFormat = false;
        throw TReportError(QStringLiteral("模板文件 %1 无法读取：%2")
                               .arg(FileName, QString::fromStdString(e.what()))
                               .toStdString());
    }
    SelectPrinter();
    return true;
}

void TReport::SaveToFile(const std::string& path) {
    WriteTemplateFile(path, SerializeTemplate(Template));
    FileName = QString::fromStdString(LocalToUtf8(path));
}

std::optional<QString> TReport::LookUp(const QString& name, int depth) {
    // Sources are asked in order: the owner's handler, the template's variables, the built-in
    // names. The first that knows the name wins, even with an empty value; nullopt means that none
    // does.
    std::optional<std::string> value;
    if (OnGetValue) OnGetValue(name.toStdString(), value);
    if (value) return QString::fromStdString(*value);
    if (auto it = Template.variables.find(name); it != Template.variables.end()) {
        // In expression templates a variable may itself be an expression.
        if (Template.expressions && depth < 8 && it->second.contains(QLatin1Char('['))) {
            bool failed = false;
            const QString v = ExpandBrackets(it->second, [&](const QString& inner) {
                const std::optional<QString> r = EvaluateExpression(
                    inner, [&](const QString& n) { return LookUp(n, depth + 1); });
                // One bracket that fails makes the whole variable fail, so the caller logs it
                // instead of printing part of a value.
                failed = failed || !r;
                return r.value_or(QString());
            });
            if (failed) return std::nullopt;
            return v;
        }
        return it->second;
    }
    const std::string stamp = FormatDateTime(Now());
    // Relies on the stamp having ten characters of date, one separator, then the time.
    if (name == u"Date") return QString::fromStdString(stamp.substr(0, 10));
    if (name == u"Time") return QString::fromStdString(stamp.substr(11));
    if (!Template.expressions) return std::nullopt;
    // The older engine's built-in names.
    const QString upper = name.toUpper();
    if (upper == u"DATE") return QString::fromStdString(stamp.substr(0, 10));
    if (upper == u"TIME") return QString::fromStdString(stamp.substr(11));
    // A receipt is a single record, so the line and column counters are 1; only PAGE# follows the
    // page being prepared.
    if (upper == u"PAGE#" || upper == u"LINE#" || upper == u"LINETHROUGH#" || upper == u"COLUMN#" || upper == u"CURRENT#")
        return QString::number(upper == u"PAGE#" ? currentPage_ : 1);
    if (upper == u"TOTALPAGES") return QString::number(std::max<size_t>(totalPages_, 1));
    return std::nullopt;
}

// An unknown name prints as nothing, without a log line.
QString TReport::ResolveVariable(const QString& name) { return LookUp(name, 0).value_or(QString()); }

QString TReport::FillPlaceholders(const QString& text) {
    if (Template.expressions) return FillExpressions(text, {}, {});
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('['), i);
        if (open < 0) break;
        const qsizetype close = text.indexOf(QLatin1Char(']'), open + 1);
        const qsizetype nested = text.indexOf(QLatin1Char('['), open + 1);
        // A bracket that is not closed ends the search, and the rest of the text is copied as it
        // stands.
        if (close < 0) break;
        if (nested >= 0 && nested < close) {  // "[[Name]": the first bracket is plain text
            out += text.mid(i, nested - i);
            i = nested;
            continue;
        }
        out += text.mid(i, open - i);
        // The search goes on in the template's text, not in the output, so brackets inside a
        // supplied value are printed and not resolved again.
        out += ResolveVariable(text.mid(open + 1, close - open - 1));
        i = close + 1;
    }
    out += text.mid(i);
    return out;
}

QString TReport::FillExpressions(const QString& text, const QString& displayFormat, const QString& objectName,
                                 QString* lastValue) {
    return ExpandBrackets(text, [&](const QString& contents) {
        const auto [expression, inlineFormat] = SplitInlineFormat(contents);
        const std::optional<QString> value =
            EvaluateExpression(expression, [this](const QString& n) { return LookUp(n, 0); });
        if (!value) {
            // Once per print and object: the text prints without it.
            const QString key = objectName + QLatin1Char('\n') + expression;
            if (unevaluated_.insert(key).second)
                WriteLog(QStringLiteral("模板对象 %1 中的表达式 [%2] 无法求值，打印为空").arg(objectName, expression).toStdString());
            return QString();
        }
        // Takes the value before formatting, so that a highlight condition compares the plain
        // value. With several brackets the last one evaluated remains; with none the caller's
        // string is left as it was.
        if (lastValue) *lastValue = *value;
        // A format written inside the bracket wins over the object's own.
        return ApplyDisplayFormat(*value, inlineFormat.isEmpty() ? displayFormat : inlineFormat);
    });
}

// The highlight of a text whose condition holds; a condition that cannot be evaluated is logged
// like a bracket and does not hold.
void TReport::ApplyHighlight(TReportObject& o, const QString& value) {
    if (o.highlightCondition.isEmpty()) return;
    const std::optional<QString> holds = EvaluateExpression(o.highlightCondition, [&](const QString& n) {
        // Inside a condition, Value in any case stands for the text's last bracket value and hides
        // a variable of that name.
        if (n.compare(QLatin1String("Value"), Qt::CaseInsensitive) == 0) return std::optional<QString>(value);
        return LookUp(n, 0);
    });
    if (!holds) {
        if (unevaluated_.insert(o.name + QLatin1Char('\n') + o.highlightCondition).second)
            WriteLog(QStringLiteral("模板对象 %1 中的表达式 [%2] 无法求值，打印为空").arg(o.name, o.highlightCondition).toStdString());
        return;
    }
    bool number = false;
    const double n = holds->toDouble(&number);
    // A number holds unless it is zero, any other result unless it is empty: "0" does not hold,
    // "abc" does.
    if (number ? n == 0 : holds->isEmpty()) return;
    // The highlight replaces all four styles instead of adding to them: style 6 gives bold and
    // underline and switches italic and strike-out off, even if the object had them.
    o.italic = o.highlightStyle & 1;
    o.bold = o.highlightStyle & 2;
    o.underline = o.highlightStyle & 4;
    o.strikeOut = o.highlightStyle & 8;
    o.fontColor = o.highlightColor;
    o.fillColor = o.highlightFill;
}

bool TReport::PrepareReport() {
    // The new pages are built in a local list and stored at the end, so a cancelled preparation
    // leaves nothing that could be printed. Clearing unevaluated_ lets each preparation log its
    // failing expressions anew.
    prepared_.clear();
    unevaluated_.clear();
    SelectPrinter();
    int total = 0;
    for (const TReportPage& p : Template.pages) total += static_cast<int>(p.objects.size());
    TProgress progress(ProgressParent, ProgressDelayMs, QStringLiteral("正在准备报表…"), total);
    std::vector<TPreparedPage> pages;
    int done = 0;
    // Set before any text is filled, because an expression on the first page may already ask for
    // the total.
    totalPages_ = Template.pages.size();
    for (size_t pi = 0; pi < Template.pages.size(); ++pi) {
        currentPage_ = static_cast<int>(pi) + 1;
        TPreparedPage page;
        page.layout = Template.pages[pi];
        // The page keeps its size, margins and bands for StretchTexts and the printer; the objects
        // travel separately as items.
        page.layout.objects.clear();
        for (size_t k = 0; k < Template.pages[pi].objects.size(); ++k) {
            // A reference into the template, so a visible flag the handler clears stays cleared
            // until the template is replaced. Hiding an object whose turn has passed has no effect
            // on this preparation.
            TReportObject& object = Template.pages[pi].objects[k];
            // The owner may hide any object here, the one at hand included.
            if (OnBeforePrint) OnBeforePrint(*this, object);
            if (object.visible) {
                // A copy, so that filling the text leaves the brackets in the template for the
                // next receipt.
                TPreparedItem item{object};
                if (object.kind == TObjectKind::Text) {
                    QString last;
                    item.object.text = Template.expressions
                                           ? FillExpressions(object.text, object.displayFormat, object.name, &last)
                                           : FillPlaceholders(object.text);
                    if (Template.expressions) ApplyHighlight(item.object, last);
                    if (!Template.expressions && !object.displayFormat.isEmpty())
                        item.object.text = ApplyDisplayFormat(item.object.text, object.displayFormat);
                }
                page.items.push_back(std::move(item));
            }
            if (progress.Step(++done)) return false;
        }
        // Has to wait until all texts of the page are filled, since the heights depend on the
        // final words.
        StretchTexts(page);
        pages.push_back(std::move(page));
    }
    prepared_ = std::move(pages);
    return true;
}

namespace {

bool Stretches(const TReportObject& o) {
    // Barcodes and turned texts keep their boxes, as their height is not a matter of wrapped
    // lines.
    return o.kind == TObjectKind::Text && o.stretch && o.barcode.isEmpty() && o.rotation == 0 && o.visible;
}

}  // namespace

// A page without bands: a stretching text taller than its box grows it, and what starts below the
// box's old bottom moves down by as much (top to bottom, so growth adds up). A page with bands (one
// converted from the older engine) grows its stretching bands as that engine does: such a band
// becomes tall enough for its stretching texts, which then all reach down to its new bottom, and
// the bands below it move down; objects on no band, the page footer and the overlay keep their places.
void TReport::StretchTexts(TPreparedPage& page) {
    if (page.layout.bands.empty()) {
        std::vector<size_t> order(page.items.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Indexes are sorted instead of the items, whose order decides what covers what. Objects
        // at the same height keep their template order.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return page.items[a].object.y < page.items[b].object.y; });
        for (size_t i : order) {
            TReportObject& o = page.items[i].object;
            if (!Stretches(o)) continue;
            const double grow = TextHeight(o) - std::abs(o.height);
            if (grow <= 0.01) continue;
            // With a box at 10, 5 high, and a text needing 8, everything starting at 15 or lower
            // moves down by 3. An object beside it at 12 stays. The 0.01 absorbs rounding where
            // one box begins exactly at the bottom of another.
            const double bottom = o.y + std::abs(o.height);
            o.height = std::abs(o.height) + grow;
            for (TPreparedItem& other : page.items)
                if (&other.object != &o && other.object.y >= bottom - 0.01) other.object.y += grow;
        }
        return;
    }
    std::vector<TReportBand> bands = page.layout.bands;
    std::stable_sort(bands.begin(), bands.end(), [](const TReportBand& a, const TReportBand& b) { return a.y < b.y; });
    double shift = 0;
    for (const TReportBand& band : bands) {
        if (band.fixed) continue;
        // shift is the growth of all bands above. For a band at 20, 6 high, with a text at 21 that
        // needs 9, the height becomes 1 + 9 = 10 and the bands below move by 4.
        const double top = band.y + shift;
        double height = band.height;
        for (TPreparedItem& item : page.items) {
            if (item.object.band != band.name) continue;
            item.object.y += shift;
            if (band.stretch && Stretches(item.object))
                height = std::max(height, item.object.y - top + TextHeight(item.object));
        }
        // A band that does not stretch has still had its objects moved by the growth above it.
        if (!band.stretch) continue;
        // Needs a second pass, because the final height is known only once every text of the band
        // has been measured.
        for (TPreparedItem& item : page.items)
            if (item.object.band == band.name && Stretches(item.object) && item.object.height > 0)
                item.object.height = std::max(item.object.height, top + height - item.object.y);
        shift += height - band.height;
    }
}

bool TReport::PrintPreparedReport(const QString& pageList, int copies, bool collate) {
    if (prepared_.empty()) throw TReportError("报表没有可打印的页面");
    const std::vector<size_t> pages = ParsePageList(pageList, prepared_.size());
    // Reached when every page asked for lies beyond the end of the report, or when the list is
    // empty.
    if (pages.empty())
        throw TReportError(QStringLiteral("报表中没有第 %1 页").arg(pageList).toStdString());
    // A second try, because a default printer may have been set up since the template was
    // prepared.
    if (printer_.isEmpty()) SelectPrinter();
    if (printer_.isEmpty()) {
        throw TReportError(QPrinterInfo::availablePrinterNames().isEmpty()
                               ? "没有安装打印机"
                               : "没有选定打印机，系统也未设置默认打印机");
    }
    const QPrinterInfo info = QPrinterInfo::printerInfo(printer_);
    if (info.isNull()) throw TReportError(QStringLiteral("打印机 %1 未安装").arg(printer_).toStdString());

    QPrinter printer(info, QPrinter::HighResolution);
    printer.setDocName(FileName.isEmpty() ? QStringLiteral("report") : FileName.section(QLatin1Char('/'), -1));
    printer.setCopyCount(1);
    printer.setCollateCopies(collate);
    // The first page's paper has to be set before the painter begins on the printer, as beginning
    // opens that page.
    SetUpPrinterPage(printer, info, prepared_[pages.front()].layout);

    // With collate on, copies are made by printing the pages again.
    const int rounds = collate ? qMax(1, copies) : 1;
    if (!collate) printer.setCopyCount(qMax(1, copies));
    TProgress progress(ProgressParent, ProgressDelayMs, QStringLiteral("正在打印…"),
                       rounds * static_cast<int>(pages.size()));
    // The printer begins only once the first page is due, so a Cancel before it sends nothing;
    // once it has begun, not every print system can take a job back (CUPS through Qt cannot).
    QPainter painter;
    int done = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t index : pages) {
            if (progress.Step(done)) {
                if (painter.isActive()) {
                    printer.abort();
                    painter.end();
                }
                return false;
            }
            if (done == 0) {
                if (!painter.begin(&printer))
                    throw TReportError(QStringLiteral("无法在打印机 %1 上开始打印").arg(printer_).toStdString());
            } else {
                // Page settings take effect with the next page, so they must come before newPage.
                SetUpPrinterPage(printer, info, prepared_[index].layout);
                printer.newPage();
            }
            painter.save();
            // Makes one painter unit a millimetre: at 600 dpi the factor is about 23.6. The save
            // and restore around it keep the scale from multiplying from page to page.
            painter.scale(painter.device()->logicalDpiX() / 25.4, painter.device()->logicalDpiY() / 25.4);
            RenderPage(painter, prepared_[index]);
            painter.restore();
            ++done;
        }
    }
    // Ending the painter completes the job, so a failure may show only now; the printer's state is
    // read after that.
    if (!painter.end() || printer.printerState() == QPrinter::Error)
        throw TReportError(QStringLiteral("打印机 %1 打印失败").arg(printer_).toStdString());
    return true;
}

TReportObject* TReport::FindObject(const QString& name) {
    // The first match in page order wins. The pointer leads into Template and is valid only until
    // its pages or objects are replaced.
    for (TReportPage& page : Template.pages)
        for (TReportObject& object : page.objects)
            if (object.name.compare(name, Qt::CaseInsensitive) == 0) return &object;
    return nullptr;
}

void TReport::SelectPrinter() {
    const QStringList installed = QPrinterInfo::availablePrinterNames();
    // The template's own printer comes first if it is installed. Otherwise the earlier selection
    // stays while it is installed, and the default is the last resort; with no default the name is
    // empty, which PrintPreparedReport reports as an error.
    if (!Template.useDefaultPrinter && installed.contains(Template.printerName)) {
        printer_ = Template.printerName;
    } else if (printer_.isEmpty() || !installed.contains(printer_)) {
        // At first, and when the one selected has gone, the system's default.
        printer_ = QPrinterInfo::defaultPrinterName();
    }
}

}  // namespace varnelle

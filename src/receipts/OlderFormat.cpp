/*
 * Turns the bytes of an older report file into a template: frf::Read parses them, then a
 * TConverter rebuilds each page that is not a dialog. A page's objects are first assigned to the
 * bands they were drawn on, then the bands of one record are laid out from the top margin down,
 * and bands left over stay where they were drawn but hidden. Positions remain in file pixels while
 * bands move and become millimetres from the margins as objects are written. ConvertPage resets
 * the converter's page state, and Emit and ConvertObject rely on it. Unreadable data and files
 * without a report page end in TReportError.
 */
#include "receipts/OlderFormat.h"

#include <QBuffer>
#include <QImage>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "frf/FrfReader.h"
#include "receipts/ReportTemplate.h"
#include "support/Log.h"

namespace varnelle {

namespace {

using frf::TBandType;
using frf::TView;

// Its top byte is not zero, so Rgb has to test for it before the system colours, which are
// recognised by that byte.
constexpr uint32_t kNoColor = 0x1FFFFFFF;

double Mm(double pixels) { return pixels / frf::kPixelsPerMm; }

// A stored colour (0x00BBGGRR, or a system colour) as 0xRRGGBB; -1 for none.
qint64 Rgb(uint32_t c, bool fill) {
    if (c == kNoColor) return -1;
    if (c & 0xFF000000u) {
        // System colours: the window's white and the buttons' grey are the ones reports use.
        const uint32_t index = c & 0xFF;
        // A system colour used for text or lines becomes black whatever its index; the index
        // matters just for fills.
        if (!fill) return 0x000000;
        if (index == 5) return 0xFFFFFF;
        if (index == 15) return 0xC0C0C0;
        return -1;
    }
    // Swaps the red and blue bytes: 0x00336699 has red 0x99, green 0x66 and blue 0x33, and comes
    // out as 0x996633.
    return static_cast<qint64>(((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF));
}

QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The memo's display format in our notation (see docs/template-format.md).
QString DisplayFormatOf(const TView& v) {
    // The format word packs the kind in bits 24 to 27, the variant in bits 16 to 23 and the
    // decimals in bits 8 to 15. For example 0x01030200 is kind 1, variant 3, two decimals, which
    // gives number:#,##0.00.
    const uint32_t kind = (v.format >> 24) & 0x0F;
    const uint32_t variant = (v.format >> 16) & 0xFF;
    const int decimals = static_cast<int>(std::min<uint32_t>((v.format >> 8) & 0xFF, 15));
    const QString custom = Utf8(v.formatStr);
    // With no decimals the point is left out too, so the pattern does not end in a bare dot.
    auto fraction = [&](QChar digit) { return decimals > 0 ? QStringLiteral(".") + QString(decimals, digit) : QString(); };
    switch (kind) {
        case 1:
            switch (variant) {
                case 0: return QStringLiteral("number:##0") + fraction(QLatin1Char('#'));
                case 1: return QStringLiteral("number:0") + fraction(QLatin1Char('0'));
                case 2: return QStringLiteral("number:#,##0") + fraction(QLatin1Char('#'));
                case 3: return QStringLiteral("number:#,##0") + fraction(QLatin1Char('0'));
                // A variant beyond the fixed ones takes its pattern from the file's own format
                // string; the date, time and bool kinds do the same from variant 4 up.
                default: return QStringLiteral("number:") + custom;
            }
        case 2: {
            static const char* const fixed[] = {"dd.mm.yy", "dd.mm.yyyy", "d mmm yyyy", "yyyy-mm-dd"};
            return QStringLiteral("date:") + (variant < 4 ? QLatin1String(fixed[variant]) : custom);
        }
        case 3: {
            static const char* const fixed[] = {"hh:nn:ss", "h:nn:ss", "hh:nn", "h:nn"};
            return QStringLiteral("time:") + (variant < 4 ? QLatin1String(fixed[variant]) : custom);
        }
        case 4: {
            static const char* const fixed[] = {"0;1", "No;Yes", "_;x", "False;True"};
            return QStringLiteral("bool:") + (variant < 4 ? QLatin1String(fixed[variant]) : custom);
        }
        default: return {};
    }
}

// The pen width in millimetres. A width that is not finite counts as one pixel, because clamp
// would let a NaN through; the result lies between 0.05 and 10.
double PenWidth(const TView& v) {
    const double w = std::isfinite(v.frameWidth) ? v.frameWidth : 1;
    return std::clamp(Mm(w), 0.05, 10.0);
}

// Sets name, box and visibility. The shift dy is in pixels and is added before the conversion,
// while left and top are margins in millimetres taken off after it, so the object ends up relative
// to the printable area. Negative widths and heights are kept.
void Place(TReportObject& o, const TView& v, double dy, double left, double top) {
    o.name = Utf8(v.name);
    o.x = std::clamp(Mm(v.x) - left, -1000.0, 1000.0);
    o.y = std::clamp(Mm(v.y + dy) - top, -1000.0, 1000.0);
    o.width = std::clamp(Mm(v.dx), -1000.0, 1000.0);
    o.height = std::clamp(Mm(v.dy), -1000.0, 1000.0);
    o.visible = v.visible;
}

void FrameOf(TReportObject& o, const TView& v) {
    o.lineWidth = PenWidth(v);
    // Rgb gives -1 for no colour; raising it to 0 makes the frame black instead of letting the
    // cast wrap to a huge unsigned value.
    o.frameColor = static_cast<quint32>(std::max<qint64>(0, Rgb(v.frameColor, false)));
    o.frameStyle = v.frameStyle <= 5 ? v.frameStyle : 0;
    o.fillColor = Rgb(v.fillColor, true);
    const uint16_t sides = v.frameType & 0x0F;
    // Four sides together are stored as a whole frame with frameSides at 0. Anything less goes
    // into frameSides as left 1, top 2, right 4, bottom 8, so left and bottom alone give 9.
    o.frame = sides == 0x0F;
    o.frameSides = 0;
    if (!o.frame) {
        if (sides & frf::kFrameLeft) o.frameSides |= 1;
        if (sides & frf::kFrameTop) o.frameSides |= 2;
        if (sides & frf::kFrameRight) o.frameSides |= 4;
        if (sides & frf::kFrameBottom) o.frameSides |= 8;
    }
}

// Converts one file. The members below the file name belong to the page being converted and are
// set anew for each page.
class TConverter {
public:
    explicit TConverter(QString fileName) : fileName_(std::move(fileName)) {}

    TReportTemplate Convert(const frf::TReport& r) {
        TReportTemplate t;
        t.expressions = true;
        t.printerName = Utf8(r.printer);
        // A file that names no printer falls back to the default one, even if its flag does not
        // ask for that.
        t.useDefaultPrinter = r.printToDefault || r.printer.empty();
        for (const auto& [name, value] : r.variables) t.variables[Utf8(name)] = VariableText(Utf8(value));
        for (const std::string& cls : r.skippedAddIns)
            WriteLog(QStringLiteral("模板文件 %1 中的对象类型 %2 不受支持，已跳过").arg(fileName_, Utf8(cls)).toStdString());
        for (const frf::TPage& p : r.pages)
            if (!p.dialog) t.pages.push_back(ConvertPage(p));
        if (t.pages.empty()) throw TReportError("文件中没有报表页面");
        return t;
    }

private:
    // A dictionary value is an expression: a quoted text becomes the text, anything else a bracket.
    static QString VariableText(const QString& value) {
        // A value counts as plain text just when its outer quotes enclose no lone quote. 'It''s'
        // becomes It's, while 'a' + 'b' has lone quotes inside and becomes the expression ['a' +
        // 'b']. A blank value stays empty.
        const QString v = value.trimmed();
        if (v.size() >= 2 && v.startsWith(QLatin1Char('\'')) && v.endsWith(QLatin1Char('\'')) &&
            !v.mid(1, v.size() - 2).contains(QRegularExpression(QStringLiteral("(?<!')'(?!')"))))
            return v.mid(1, v.size() - 2).replace(QStringLiteral("''"), QStringLiteral("'"));
        return v.isEmpty() ? QString() : QStringLiteral("[") + v + QLatin1Char(']');
    }

    TReportPage ConvertPage(const frf::TPage& p) {
        TReportPage page;
        page.landscape = p.landscape;
        // Page sizes are stored in tenths of a millimetre: 2100 becomes 210. The limits also keep
        // a zero or absurd size from reaching the layout.
        const double w = std::clamp(p.width / 10.0, 10.0, 1999.0), h = std::clamp(p.height / 10.0, 10.0, 1999.0);
        // A landscape page is stored with its shorter side as the width and the landscape flag
        // set: 297 by 210 becomes 210 by 297.
        page.width = p.landscape ? std::min(w, h) : w;
        page.height = p.landscape ? std::max(w, h) : h;
        // Taken from h and not from page.height, which holds the longer side on a landscape page.
        // The page footer is placed from this value.
        const double paperHeightPx = h * frf::kPixelsPerMm;
        auto margin = [&](int32_t px) { return p.useMargins ? std::clamp(Mm(px), 0.0, 500.0) : 0.0; };
        page.marginLeft = margin(p.marginLeft);
        page.marginTop = margin(p.marginTop);
        page.marginRight = margin(p.marginRight);
        page.marginBottom = margin(p.marginBottom);
        left_ = page.marginLeft;
        top_ = page.marginTop;

        std::vector<const TView*> bands;
        for (const TView& v : p.objects)
            if (v.type == frf::kBand) bands.push_back(&v);
        // Stable, so bands drawn at the same height keep their order in the file. Both the search
        // below and the flow of the bands depend on this order.
        std::stable_sort(bands.begin(), bands.end(), [](const TView* a, const TView* b) { return a->y < b->y; });
        // Finds the band an object belongs to by its top edge alone. The lower end is excluded:
        // with bands at 0 to 40 and 40 to 60, an object at 40 belongs to the second. Where bands
        // overlap, the last match in drawing order wins; null means no band.
        auto bandOf = [&](const TView& v) -> const TView* {
            const TView* found = nullptr;
            for (const TView* b : bands)
                if (v.y >= b->y && v.y < static_cast<int64_t>(b->y) + b->dy) found = b;
            return found;
        };
        members_.clear();
        for (const TView& v : p.objects) {
            if (v.type == frf::kBand) continue;
            members_[bandOf(v)].push_back(&v);
        }
        // Both pointers aim into the local page, so they are valid just while this page is being
        // converted.
        out_ = &page.objects;
        bands_ = &page.bands;
        printed_.clear();

        // Objects on no band and the overlay stay where they were drawn.
        for (const TView* b : bands)
            if (b->BandType() == TBandType::Overlay) Emit(*b, b->y);
        for (const TView* v : members_[nullptr]) ConvertObject(*v, 0);

        // The bands of one record, from the top margin down.
        int64_t y = p.useMargins ? p.marginTop : 0;
        // Lays out the bands of one type in drawing order, each starting where the previous one
        // ended. With needFlags given, a band needs at least one of those bits; 0 accepts all. The
        // sequence of calls below is the order on paper, whatever order the bands were drawn in.
        auto flow = [&](TBandType type, uint16_t needFlags = 0) {
            for (const TView* b : bands)
                if (b->BandType() == type && (needFlags == 0 || (b->flags & needFlags))) y = Emit(*b, y, &bands);
        };
        flow(TBandType::ReportTitle);
        flow(TBandType::PageHeader, 0x10);
        flow(TBandType::ColumnHeader);
        flow(TBandType::GroupHeader);
        flow(TBandType::MasterHeader);
        flow(TBandType::MasterData);
        flow(TBandType::DetailHeader);
        flow(TBandType::DetailData);
        flow(TBandType::SubDetailHeader);
        flow(TBandType::SubDetailData);
        flow(TBandType::SubDetailFooter);
        flow(TBandType::DetailFooter);
        flow(TBandType::MasterFooter);
        flow(TBandType::GroupFooter);
        flow(TBandType::ColumnFooter);
        flow(TBandType::ReportSummary);
        // The page footer at the foot of the page (on a one-page report it is both first and last).
        for (const TView* b : bands)
            if (b->BandType() == TBandType::PageFooter && (b->flags & 0x30)) {
                // The footer's lower edge goes on the bottom margin, so its top is that position
                // less its own height. The flow's y plays no part here.
                const int64_t bottom = static_cast<int64_t>(paperHeightPx) - (p.useMargins ? p.marginBottom : 0);
                Emit(*b, bottom - b->dy, &bands);
            }
        // What a receipt does not print (bands of other pages, of cross-tabs, unused children) is
        // kept hidden where it was drawn, so that nothing of the file is lost.
        for (const TView* b : bands) {
            // Bands that Emit turned away for being invisible are not in the set either, so their
            // objects are kept here as well.
            if (printed_.count(b)) continue;
            const size_t from = page.objects.size();
            for (const TView* v : members_[b]) ConvertObject(*v, 0);
            for (size_t k = from; k < page.objects.size(); ++k) page.objects[k].visible = false;
        }
        return page;
    }

    // Puts a band's objects at y and returns the y below it (and below its child bands).
    int64_t Emit(const TView& band, int64_t y, const std::vector<const TView*>* bands = nullptr) {
        // The order of the two tests matters: an invisible band must not enter printed_, or its
        // objects would be lost instead of kept hidden. The insert lets each band be laid out
        // once, which also ends a chain of child bands that name each other in a circle. A refused
        // band takes no space and its child is not followed.
        if (!band.visible || !printed_.insert(&band).second) return y;
        // In pixels: a band drawn at 300 and laid at 120 gives -180, so its object drawn at 310
        // lands at 130.
        const double shift = static_cast<double>(y - band.y);
        TReportBand laid;
        laid.name = Utf8(band.name);
        laid.y = std::clamp(Mm(static_cast<double>(y)) - top_, -1000.0, 1000.0);
        laid.height = std::clamp(Mm(band.dy), 0.0, 1000.0);
        laid.stretch = band.flags & frf::kFlagStretched;
        // These bands get their place from the foot of the page or from the drawing, not from the
        // bands above them.
        laid.fixed = band.BandType() == TBandType::PageFooter || band.BandType() == TBandType::Overlay;
        bands_->push_back(laid);
        // Remembers where this band's objects begin, so that the loop after the conversion tags
        // just those with the band's name.
        const size_t from = out_->size();
        for (const TView* v : members_[&band]) ConvertObject(*v, shift);
        for (size_t k = from; k < out_->size(); ++k) (*out_)[k].band = laid.name;
        // A negative height counts as zero, so the next band cannot climb over this one.
        y += std::max(0, band.dy);
        // The first child band with the given name follows directly, and may have a child of its
        // own. A band 50 high at 100 with a child 20 high returns 170. Without the list of bands,
        // as for the overlay, no child is followed.
        if (bands && !band.childBand.empty())
            for (const TView* child : *bands)
                if (child->BandType() == TBandType::Child && child->name == band.childBand) return Emit(*child, y, bands);
        return y;
    }

    // Appends at most one object to the current page; shift is the distance in pixels its band has
    // moved, 0 for objects left where they were drawn.
    void ConvertObject(const TView& v, double shift) {
        TReportObject o;
        Place(o, v, shift, left_, top_);
        switch (v.type) {
            case frf::kMemo: {
                o.kind = TObjectKind::Text;
                QStringList lines;
                for (const std::string& l : v.memo) lines << Utf8(l);
                o.text = lines.join(QLatin1Char('\n'));
                if (!v.fontName.empty()) o.fontFamily = Utf8(v.fontName);
                o.fontSize = std::clamp(v.fontSize, 1, 400);
                // The style bits are italic 1, bold 2, underline 4 and strike-out 8, so 3 is bold
                // italic.
                o.italic = v.fontStyle & 1;
                o.bold = v.fontStyle & 2;
                o.underline = v.fontStyle & 4;
                o.strikeOut = v.fontStyle & 8;
                o.fontColor = static_cast<quint32>(std::max<qint64>(0, Rgb(v.fontColor, false)));
                const bool right = v.alignment & frf::kAlignRight, centre = v.alignment & frf::kAlignCenter;
                // Right or centre applies just when it stands alone; both bits together, like
                // neither, give left.
                o.hAlign = right && !centre ? THAlign::Right : centre && !right ? THAlign::Center : THAlign::Left;
                o.vAlign = (v.alignment & frf::kAlignMiddle)  ? TVAlign::Center
                           : (v.alignment & frf::kAlignDown) ? TVAlign::Bottom
                                                              : TVAlign::Top;
                o.rotation = (v.alignment & frf::kAlignVertical) ? 90 : 0;
                o.wordWrap = v.flags & frf::kFlagWordWrap;
                o.stretch = v.flags & frf::kFlagStretched;
                o.displayFormat = DisplayFormatOf(v);
                o.highlightCondition = Utf8(v.highlightStr).trimmed();
                // The highlight's style and colours are read just when there is a condition;
                // otherwise the new object's own values stand.
                if (!o.highlightCondition.isEmpty()) {
                    o.highlightStyle = v.highlight.fontStyle & 0x0F;
                    o.highlightColor = static_cast<quint32>(std::max<qint64>(0, Rgb(v.highlight.fontColor, false)));
                    o.highlightFill = Rgb(v.highlight.fillColor, true);
                }
                FrameOf(o, v);
                break;
            }
            case frf::kLine:
                o.kind = TObjectKind::Line;
                o.lineWidth = PenWidth(v);
                o.frameColor = static_cast<quint32>(std::max<qint64>(0, Rgb(v.frameColor, false)));
                o.frameStyle = v.frameStyle <= 5 ? v.frameStyle : 0;
                // The engine draws a line along its box's longer side.
                if (std::abs(o.width) >= std::abs(o.height))
                    o.height = 0;
                else
                    o.width = 0;
                break;
            case frf::kPicture: ConvertPicture(o, v); break;
            case frf::kAddIn:
                if (v.className == "TfrBarCodeView") {
                    o.kind = TObjectKind::Text;
                    // Just the first memo line is the code's content; further lines are dropped.
                    o.text = v.memo.empty() ? QString() : Utf8(v.memo.front());
                    o.barcode = QStringLiteral("code128");  // whatever the file's symbology
                    o.barcodeShowText = v.barcode.showText;
                    // An angle within one degree of 90 becomes 90 and all others 0, so a code
                    // turned by 270 is laid flat.
                    o.rotation = std::abs(v.barcode.angle - 90) < 1 ? 90 : 0;
                    o.wordWrap = false;
                    o.hAlign = THAlign::Center;
                } else {  // the shape add-in
                    switch (v.shape) {
                        case frf::TShapeKind::Diagonal1:
                        case frf::TShapeKind::Diagonal2:
                            o.kind = TObjectKind::Line;
                            o.lineWidth = PenWidth(v);
                            o.frameColor = static_cast<quint32>(std::max<qint64>(0, Rgb(v.frameColor, false)));
                            // The start moves to the bottom edge and the height turns negative: y
                            // 10 with height 20 becomes y 30 with height -20. The other diagonal
                            // keeps its box and runs from the top left down.
                            if (v.shape == frf::TShapeKind::Diagonal1) {  // from the bottom left up
                                o.y += o.height;
                                o.height = -o.height;
                            }
                            break;
                        default:
                            o.kind = TObjectKind::Rect;
                            FrameOf(o, v);
                            // Has to come after FrameOf, which sets both side fields from the
                            // file; its pen, colours and fill are kept.
                            o.frame = false;  // a shape's outline is drawn whole
                            o.frameSides = 0;
                            o.shape = v.shape == frf::TShapeKind::Ellipse          ? TShape::Ellipse
                                      : v.shape == frf::TShapeKind::RoundRectangle ? TShape::RoundRectangle
                                      : v.shape == frf::TShapeKind::Triangle       ? TShape::Triangle
                                                                                   : TShape::Rectangle;
                            break;
                    }
                }
                break;
            // Returns before the append below, so such an object leaves no trace in the template.
            default: return;  // sub-reports are not printed on a receipt
        }
        out_->push_back(std::move(o));
    }

    void ConvertPicture(TReportObject& o, const TView& v) {
        o.kind = TObjectKind::Picture;
        o.pictureStretch = v.flags & frf::kFlagStretched;
        o.keepAspect = v.flags & frf::kFlagPictRatio;
        o.center = v.flags & frf::kFlagPictCenter;
        // The object stays in the template as an empty picture box; the same happens when the
        // image cannot be decoded.
        if (v.picture.empty()) return;
        const QByteArray data(v.picture.data(), static_cast<qsizetype>(v.picture.size()));
        const char* format = v.pictureKind == frf::TPictureKind::Bitmap ? "BMP"
                             : v.pictureKind == frf::TPictureKind::Jpeg ? "JPG"
                             : v.pictureKind == frf::TPictureKind::Icon ? "ICO"
                                                                        : nullptr;
        QImage image;
        // The null test comes first because Qt, given no format, would try to recognise the data
        // by itself.
        if (!format || !image.loadFromData(data, format)) {
            WriteLog(QStringLiteral("模板文件 %1 中的图片 %2 无法显示（%3），已留空")
                         .arg(fileName_, o.name,
                              v.pictureKind == frf::TPictureKind::Metafile ? QStringLiteral("图元文件") : QStringLiteral("格式不明"))
                         .toStdString());
            return;
        }
        // The buffer writes straight into the object's png field, so whatever the file held, the
        // template stores PNG.
        QBuffer buffer(&o.png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }

    QString fileName_;
    // The left and top margins of the current page in millimetres, 0 when the page does not use
    // its margins.
    double left_ = 0, top_ = 0;
    // The objects of each band in file order; the null key holds those on no band.
    std::map<const TView*, std::vector<const TView*>> members_;
    // Bands already laid out on this page; Emit fills it, and ConvertPage reads it to find the
    // ones left over.
    std::set<const TView*> printed_;
    std::vector<TReportObject>* out_ = nullptr;
    std::vector<TReportBand>* bands_ = nullptr;
};

}  // namespace

bool IsOlderFormatTemplate(const QByteArray& bytes) { return frf::IsFrf(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))); }

// The reader's own error is turned into TReportError, so callers have one type to catch for a
// damaged file and for one without report pages. The file name serves the log messages.
TReportTemplate ConvertOlderFormat(const QByteArray& bytes, const QString& fileName) {
    frf::TReport report;
    try {
        report = frf::Read(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    } catch (const frf::TFrfError& e) {
        throw TReportError(QStringLiteral("旧格式报表文件已损坏（%1）").arg(QString::fromUtf8(e.what())).toStdString());
    }
    return TConverter(fileName).Convert(report);
}

}  // namespace varnelle

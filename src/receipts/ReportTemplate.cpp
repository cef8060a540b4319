/*
 * Turns report templates into bytes and back, and moves those bytes to and from disk. The byte
 * form is a text line with a magic word and a format version, followed by indented JSON.
 * ParseTemplate checks the header, then walks root, pages, bands and objects through Reader, which
 * supplies defaults for absent fields and throws TReportError naming the path of a bad one.
 * SerializeTemplate writes the same tree, starting at root, page and object level from the keys it
 * did not recognise on reading, so they survive a load and save. ReadTemplateFile and
 * WriteTemplateFile handle raw bytes alone, so a caller pairs them with the parser and serializer.
 */
#include "receipts/ReportTemplate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "support/CodePage.h"

namespace varnelle {

namespace {

constexpr char kMagic[] = "VarnelleReport";
constexpr qsizetype kMaxFileSize = kMaxTemplateFileSize;

// Does not return, which is why callers can use it as the last statement of a function with a
// result, as Choice does. The text goes into the exception as UTF-8.
[[noreturn]] void Damaged(const QString& what) {
    throw TReportError(QStringLiteral("模板文件已损坏：%1").arg(what).toStdString());
}

// Reads fields of one JSON object, naming the field in every complaint.
class Reader {
public:
    // The object is held by value, so a Reader may be built straight from a temporary such as
    // root.Object("printer"). The where text is the path of that object, empty for the root.
    Reader(const QJsonObject& o, QString where) : o_(o), where_(std::move(where)) {}

    // Both bounds are inclusive, and a value outside them is refused, not clamped. The default is
    // returned without a range check, so the caller must pass one that already suits.
    double Number(const char* key, double def, double lo, double hi) const {
        const QJsonValue v = o_.value(QLatin1String(key));
        // Undefined means the key is absent. An explicit JSON null is a different value: it falls
        // through to the type check and is reported as damage. The other readers here work the
        // same way.
        if (v.isUndefined()) return def;
        if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() < lo || v.toDouble() > hi)
            Damaged(Field(key) + QStringLiteral(" 不是有效的数值"));
        return v.toDouble();
    }
    bool Bool(const char* key, bool def) const {
        const QJsonValue v = o_.value(QLatin1String(key));
        if (v.isUndefined()) return def;
        if (!v.isBool()) Damaged(Field(key) + QStringLiteral(" 应为 true 或 false"));
        return v.toBool();
    }
    QString String(const char* key, const QString& def) const {
        const QJsonValue v = o_.value(QLatin1String(key));
        if (v.isUndefined()) return def;
        if (!v.isString()) Damaged(Field(key) + QStringLiteral(" 应为文本"));
        return v.toString();
    }
    // An absent object comes back empty, so a nested Reader built on it yields its defaults and
    // callers need no test for optional groups such as "font" or "margins".
    QJsonObject Object(const char* key) const {
        const QJsonValue v = o_.value(QLatin1String(key));
        if (v.isUndefined()) return {};
        if (!v.isObject()) Damaged(Field(key) + QStringLiteral(" 应为对象"));
        return v.toObject();
    }
    QJsonArray Array(const char* key) const {
        const QJsonValue v = o_.value(QLatin1String(key));
        if (v.isUndefined()) return {};
        if (!v.isArray()) Damaged(Field(key) + QStringLiteral(" 应为数组"));
        return v.toArray();
    }
    // Maps a text to an enum value through a table of pairs, whose length is deduced from the
    // array. NameOf uses the same tables in the other direction, so a new enum value needs just
    // one table entry to be both read and written. Matching is case-sensitive.
    template <typename E, size_t N>
    E Choice(const char* key, E def, const std::pair<const char*, E> (&names)[N]) const {
        const QJsonValue v = o_.value(QLatin1String(key));
        if (v.isUndefined()) return def;
        for (const auto& [n, e] : names)
            if (v.isString() && v.toString() == QLatin1String(n)) return e;
        Damaged(Field(key) + QStringLiteral(" 的取值无效"));
    }
    // Builds the path shown in complaints. With where_ "pages[0].objects[3].font" and key "size"
    // the result is "pages[0].objects[3].font.size"; at the root it is the key alone.
    QString Field(const char* key) const {
        return where_.isEmpty() ? QLatin1String(key) : where_ + QLatin1Char('.') + QLatin1String(key);
    }

private:
    QJsonObject o_;
    QString where_;
};

constexpr std::pair<const char*, TObjectKind> kKinds[] = {
    {"text", TObjectKind::Text}, {"line", TObjectKind::Line},
    {"rect", TObjectKind::Rect}, {"picture", TObjectKind::Picture}};
constexpr std::pair<const char*, TShape> kShapes[] = {
    {"rect", TShape::Rectangle}, {"roundrect", TShape::RoundRectangle}, {"ellipse", TShape::Ellipse},
    {"triangle", TShape::Triangle}};
// The position in this string is the bit number, for reading and writing alike, so reordering the
// letters would change the meaning of stored masks. For example "tb" gives 2 | 8 = 10.
constexpr char kSides[] = "ltrb";  // frameSides bits 1, 2, 4, 8
constexpr const char* kBarcodeTypes[] = {"code128"};

// The keys of an object this program reads; any other key is kept as it stands.
QJsonObject UnknownKeys(const QJsonObject& j, std::initializer_list<const char*> known) {
    // A key that the reader handles must be in the known list. The writer starts from this
    // remainder and omits many fields at their default: were "rotation" not listed, a text turned
    // from 90 back to 0 would be saved with the old 90 still in place.
    QJsonObject rest;
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool isKnown = false;
        for (const char* k : known) isKnown = isKnown || it.key() == QLatin1String(k);
        if (!isKnown) rest.insert(it.key(), it.value());
    }
    return rest;
}

// The mask drops bits above the 24 colour bits, and zero padding keeps six digits, so that
// ParseColor accepts the result: 255 becomes "#0000ff".
QString ColorName(quint32 rgb) { return QStringLiteral("#%1").arg(rgb & 0xFFFFFF, 6, 16, QLatin1Char('0')); }

// "#rrggbb" to 0xRRGGBB; false when it is not one.
bool ParseColor(const QString& text, quint32& rgb) {
    if (text.size() != 7 || text[0] != QLatin1Char('#')) return false;
    bool ok = false;
    // On a failed conversion rgb is overwritten with 0, so callers must look at the result before
    // using it.
    rgb = text.mid(1).toUInt(&ok, 16);
    return ok;
}
constexpr std::pair<const char*, THAlign> kHAligns[] = {
    {"left", THAlign::Left}, {"center", THAlign::Center}, {"right", THAlign::Right}};
constexpr std::pair<const char*, TVAlign> kVAligns[] = {
    {"top", TVAlign::Top}, {"center", TVAlign::Center}, {"bottom", TVAlign::Bottom}};
constexpr std::pair<const char*, bool> kOrientations[] = {{"portrait", false}, {"landscape", true}};

template <typename E, size_t N>
QString NameOf(E e, const std::pair<const char*, E> (&names)[N]) {
    for (const auto& [n, v] : names)
        if (v == e) return QLatin1String(n);
    // A value absent from the table gives an empty text, which Choice would refuse when the
    // template is loaded again.
    return {};
}

constexpr double kMaxLength = 2000;  // mm: larger than any paper we print on

QJsonObject WriteObject(const TReportObject& o) {
    // Unknown keys go in first, so the fields set below win if names coincide. Optional fields are
    // written only when they differ from the default that ReadObject assumes; the two functions
    // must agree on those defaults, or an omitted field would change its value on reload.
    QJsonObject j = o.unknown;
    j[u"type"] = NameOf(o.kind, kKinds);
    j[u"name"] = o.name;
    j[u"x"] = o.x;
    j[u"y"] = o.y;
    j[u"width"] = o.width;
    j[u"height"] = o.height;
    j[u"visible"] = o.visible;
    if (o.locked) j[u"locked"] = true;
    if (o.kind != TObjectKind::Picture) j[u"lineWidth"] = o.lineWidth;
    if (o.kind == TObjectKind::Text) {
        j[u"text"] = o.text;
        j[u"font"] = QJsonObject{{QStringLiteral("family"), o.fontFamily}, {QStringLiteral("size"), o.fontSize},
                                 {QStringLiteral("bold"), o.bold}, {QStringLiteral("italic"), o.italic}};
        j[u"align"] = NameOf(o.hAlign, kHAligns);
        j[u"valign"] = NameOf(o.vAlign, kVAligns);
        j[u"wordWrap"] = o.wordWrap;
        j[u"frame"] = o.frame;
        // toObject returns a copy, so the optional font keys are added to that copy and the whole
        // object is then stored back. Without the final assignment they would be lost.
        QJsonObject font = j[u"font"].toObject();
        if (o.underline) font[u"underline"] = true;
        if (o.strikeOut) font[u"strikeOut"] = true;
        if (o.fontColor != 0) font[u"color"] = ColorName(o.fontColor);
        j[u"font"] = font;
        if (o.rotation != 0) j[u"rotation"] = o.rotation;
        if (o.stretch) j[u"stretch"] = true;
        if (!o.displayFormat.isEmpty()) j[u"format"] = o.displayFormat;
        // showText is stored only beside a barcode type; without one, a reload gives it the
        // default true.
        if (!o.barcode.isEmpty()) {
            j[u"barcode"] = o.barcode;
            j[u"showText"] = o.barcodeShowText;
        }
        // The condition decides whether the highlight is stored at all: with an empty one, its
        // style and colours are not written.
        if (!o.highlightCondition.isEmpty()) {
            QJsonObject h{{QStringLiteral("condition"), o.highlightCondition}, {QStringLiteral("style"), o.highlightStyle},
                          {QStringLiteral("color"), ColorName(o.highlightColor)}};
            // A negative fill means that none is set. It has to be tested before the cast to
            // unsigned, since 0 is a real colour, black.
            if (o.highlightFill >= 0) h[u"fill"] = ColorName(static_cast<quint32>(o.highlightFill));
            j[u"highlight"] = h;
        }
    }
    if (o.kind == TObjectKind::Rect && o.shape != TShape::Rectangle) j[u"shape"] = NameOf(o.shape, kShapes);
    if (!o.band.isEmpty()) j[u"band"] = o.band;
    if (o.kind == TObjectKind::Text || o.kind == TObjectKind::Rect) {
        // Single sides are written only while frame is off. The letters come out in bit order, so
        // a file that said "bt" is saved as "tb".
        if (o.kind == TObjectKind::Text && !o.frame && o.frameSides != 0) {
            QString sides;
            for (int bit = 0; bit < 4; ++bit)
                if (o.frameSides & (1 << bit)) sides += QLatin1Char(kSides[bit]);
            j[u"frameSides"] = sides;
        }
        if (o.frameColor != 0) j[u"frameColor"] = ColorName(o.frameColor);
        if (o.frameStyle != 0) j[u"frameStyle"] = o.frameStyle;
        if (o.fillColor >= 0) j[u"fill"] = ColorName(static_cast<quint32>(o.fillColor));
    }
    if (o.kind == TObjectKind::Line) {
        if (o.frameColor != 0) j[u"frameColor"] = ColorName(o.frameColor);
        if (o.frameStyle != 0) j[u"frameStyle"] = o.frameStyle;
    }
    // Pictures share the key "stretch" with texts but have the opposite default: here it is
    // written when false, for a text when true.
    if (o.kind == TObjectKind::Picture) {
        j[u"png"] = QString::fromLatin1(o.png.toBase64());
        if (!o.pictureStretch) j[u"stretch"] = false;
        if (!o.keepAspect) j[u"keepAspect"] = false;
        if (!o.center) j[u"center"] = false;
    }
    return j;
}

quint32 ReadColor(const Reader& r, const char* key, quint32 def) {
    const QString text = r.String(key, {});
    // An absent key and an empty text both yield the default; other text must be a proper colour.
    if (text.isEmpty()) return def;
    quint32 rgb = 0;
    if (!ParseColor(text, rgb)) Damaged(r.Field(key) + QStringLiteral(" 应为 #rrggbb 颜色"));
    return rgb;
}

TReportObject ReadObject(const QJsonObject& j, const QString& where) {
    const Reader r(j, where);
    TReportObject o;
    // Choice would quietly treat an object without a type as a text, so the next line refuses a
    // missing key separately.
    o.kind = r.Choice("type", TObjectKind::Text, kKinds);
    if (!j.contains(u"type")) Damaged(r.Field("type") + QStringLiteral(" 缺失"));
    o.name = r.String("name", {});
    o.x = r.Number("x", 0, -kMaxLength, kMaxLength);
    o.y = r.Number("y", 0, -kMaxLength, kMaxLength);
    // Defaults for the size come from the freshly built object, so they are set where
    // TReportObject is declared. Negative sizes are accepted, down to -2000 mm.
    o.width = r.Number("width", o.width, -kMaxLength, kMaxLength);
    o.height = r.Number("height", o.height, -kMaxLength, kMaxLength);
    o.visible = r.Bool("visible", true);
    o.locked = r.Bool("locked", false);
    o.lineWidth = r.Number("lineWidth", o.lineWidth, 0, 50);
    if (o.kind == TObjectKind::Text) {
        o.text = r.String("text", {});
        const Reader font(r.Object("font"), r.Field("font"));
        o.fontFamily = font.String("family", o.fontFamily);
        o.fontSize = font.Number("size", o.fontSize, 1, 400);
        o.bold = font.Bool("bold", false);
        o.italic = font.Bool("italic", false);
        o.hAlign = r.Choice("align", THAlign::Left, kHAligns);
        o.vAlign = r.Choice("valign", TVAlign::Top, kVAligns);
        o.wordWrap = r.Bool("wordWrap", true);
        o.frame = r.Bool("frame", false);
        o.underline = font.Bool("underline", false);
        o.strikeOut = font.Bool("strikeOut", false);
        o.fontColor = ReadColor(font, "color", 0);
        o.rotation = static_cast<int>(r.Number("rotation", 0, 0, 270));
        // The range check above lets through values such as 45 or 180, so the two permitted angles
        // are tested here.
        if (o.rotation != 0 && o.rotation != 90) Damaged(r.Field("rotation") + QStringLiteral(" 应为 0 或 90"));
        o.stretch = r.Bool("stretch", false);
        o.displayFormat = r.String("format", {});
        const QString sides = r.String("frameSides", {});
        // Each letter sets its bit by OR, so order and repetition do not matter: "ll" gives 1, the
        // same as "l". A letter outside the four is refused.
        for (const QChar ch : sides) {
            int bit = -1;
            for (int k = 0; k < 4; ++k)
                if (ch == QLatin1Char(kSides[k])) bit = k;
            if (bit < 0) Damaged(r.Field("frameSides") + QStringLiteral(" 只能由 l、t、r、b 组成"));
            o.frameSides |= 1 << bit;
        }
    }
    if (o.kind != TObjectKind::Picture) {
        o.frameColor = ReadColor(r, "frameColor", 0);
        o.frameStyle = static_cast<int>(r.Number("frameStyle", 0, 0, 5));
    }
    if (o.kind == TObjectKind::Text || o.kind == TObjectKind::Rect) {
        // The key is tested first because its absence must leave fillColor at its initial value,
        // while a stored "#000000" must become 0.
        if (j.contains(u"fill")) o.fillColor = ReadColor(r, "fill", 0);
    }
    if (o.kind == TObjectKind::Rect) o.shape = r.Choice("shape", TShape::Rectangle, kShapes);
    o.band = r.String("band", {});
    if (o.kind == TObjectKind::Picture) {
        const QByteArray b64 = r.String("png", {}).toLatin1();
        // Strict decoding makes a bad character an error instead of being skipped, so a corrupted
        // picture is reported on loading. A missing or empty "png" passes and gives empty data.
        auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) Damaged(r.Field("png") + QStringLiteral(" 不是有效的 base64"));
        o.png = *decoded;
        o.pictureStretch = r.Bool("stretch", true);
        o.keepAspect = r.Bool("keepAspect", true);
        o.center = r.Bool("center", true);
    }
    if (o.kind == TObjectKind::Text) {
        o.barcode = r.String("barcode", {});
        // An empty barcode counts as known and means a plain text; otherwise the name must match
        // an entry of kBarcodeTypes exactly.
        bool known = o.barcode.isEmpty();
        for (const char* t : kBarcodeTypes) known = known || o.barcode == QLatin1String(t);
        if (!known) Damaged(r.Field("barcode") + QStringLiteral(" 的取值无效"));
        o.barcodeShowText = r.Bool("showText", true);
        // Without a "highlight" object this reader works on an empty one, so the condition is
        // empty and the style and colour are 0.
        const Reader h(r.Object("highlight"), r.Field("highlight"));
        o.highlightCondition = h.String("condition", {});
        o.highlightStyle = static_cast<int>(h.Number("style", 0, 0, 15));
        o.highlightColor = ReadColor(h, "color", 0);
        if (r.Object("highlight").contains(u"fill")) o.highlightFill = ReadColor(h, "fill", 0);
    }
    // The list covers the keys of all kinds together. A key that belongs to another kind, such as
    // "png" on a text, is therefore not carried over to the next save.
    o.unknown = UnknownKeys(j, {"type", "name", "x", "y", "width", "height", "visible", "locked", "lineWidth", "text", "font",
                                "align", "valign", "wordWrap", "frame", "rotation", "stretch", "format", "frameSides",
                                "frameColor", "frameStyle", "fill", "shape", "png", "keepAspect", "center", "barcode",
                                "showText", "band", "highlight"});
    return o;
}

}  // namespace

TReportTemplate TReportTemplate::Blank() {
    TReportTemplate t;
    // One page with default settings is needed, because ParseTemplate refuses a template without
    // pages.
    t.pages.emplace_back();
    return t;
}

// Builds the root from the unknown keys upwards, then puts the header line in front. ParseTemplate
// is its counterpart, and a field added to one needs adding to the other.
QByteArray SerializeTemplate(const TReportTemplate& tpl) {
    QJsonObject root = tpl.unknown;
    root[u"printer"] = QJsonObject{{QStringLiteral("name"), tpl.printerName}, {QStringLiteral("useDefault"), tpl.useDefaultPrinter}};
    QJsonObject vars;
    for (const auto& [name, value] : tpl.variables) vars[name] = value;
    root[u"variables"] = vars;
    if (tpl.expressions) root[u"expressions"] = true;
    QJsonArray pages;
    for (const TReportPage& p : tpl.pages) {
        QJsonArray objects;
        for (const TReportObject& o : p.objects) objects.append(WriteObject(o));
        // As with objects, the page starts from its unknown keys and the known ones are set over
        // them.
        QJsonObject page = p.unknown;
        page[u"width"] = p.width;
        page[u"height"] = p.height;
        page[u"orientation"] = NameOf(p.landscape, kOrientations);
        page[u"margins"] = QJsonObject{{QStringLiteral("left"), p.marginLeft}, {QStringLiteral("top"), p.marginTop},
                                       {QStringLiteral("right"), p.marginRight}, {QStringLiteral("bottom"), p.marginBottom}};
        page[u"objects"] = objects;
        // Bands are written only if the page has some; a missing array reads back as an empty
        // list.
        if (!p.bands.empty()) {
            QJsonArray bands;
            for (const TReportBand& b : p.bands) {
                QJsonObject band{{QStringLiteral("name"), b.name}, {QStringLiteral("y"), b.y}, {QStringLiteral("height"), b.height}};
                if (b.stretch) band[u"stretch"] = true;
                if (b.fixed) band[u"fixed"] = true;
                bands.append(band);
            }
            page[u"bands"] = bands;
        }
        pages.append(page);
    }
    root[u"pages"] = pages;
    // The header carries the current format version, whatever version the template was loaded
    // from, so saving an older template raises its number.
    QByteArray out = QByteArray(kMagic) + ' ' + QByteArray::number(kTemplateFormatVersion) + '\n';
    out += QJsonDocument(root).toJson(QJsonDocument::Indented);
    return out;
}

TReportTemplate ParseTemplate(const QByteArray& bytes) {
    const qsizetype eol = bytes.indexOf('\n');
    QByteArray first = bytes.left(eol < 0 ? qsizetype(64) : eol);
    // Accepts a header line ended by CR LF; the leftover CR would otherwise become part of the
    // version number.
    if (first.endsWith('\r')) first.chop(1);
    const QByteArray prefix = QByteArray(kMagic) + ' ';
    // The header is checked before the JSON is touched, so a file of another kind gets a message
    // saying so rather than a JSON syntax error.
    if (eol < 0 || !first.startsWith(prefix))
        throw TReportError("不是本程序的模板文件（应以 \"VarnelleReport <版本>\" 开头），"
                           "可能是其他报表软件的文件或已损坏");
    bool ok = false;
    const int version = first.mid(prefix.size()).toInt(&ok);
    if (!ok || version < 1) Damaged(QStringLiteral("版本号无效"));
    // A newer version has its own message, since such a file is not damaged, just beyond what this
    // program can read. Versions from 1 up to the current one go through the same code below.
    if (version > kTemplateFormatVersion)
        throw TReportError(QStringLiteral("模板文件的格式版本 %1 比本程序支持的版本 %2 新")
                               .arg(version)
                               .arg(kTemplateFormatVersion)
                               .toStdString());

    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes.mid(eol + 1), &err);
    // The parser counts from the start of the JSON, so the header is added to give a position in
    // the whole file. With the header "VarnelleReport 1" the line break is at index 16, and a JSON
    // offset of 5 is reported as 22.
    if (err.error != QJsonParseError::NoError)
        Damaged(QStringLiteral("第 %1 个字节处 %2").arg(err.offset + eol + 1).arg(err.errorString()));
    if (!doc.isObject()) Damaged(QStringLiteral("内容不是 JSON 对象"));

    const Reader root(doc.object(), {});
    TReportTemplate t;
    t.unknown = UnknownKeys(doc.object(), {"printer", "variables", "pages", "expressions"});
    t.expressions = root.Bool("expressions", false);
    const Reader printer(root.Object("printer"), QStringLiteral("printer"));
    t.printerName = printer.String("name", {});
    t.useDefaultPrinter = printer.Bool("useDefault", true);
    const QJsonObject vars = root.Object("variables");
    for (auto it = vars.begin(); it != vars.end(); ++it) {
        // Variables have free names, so they cannot go through Reader's fixed keys, and the type
        // check is made by hand. Numbers are refused: a value of 5 must be stored as "5".
        if (!it.value().isString()) Damaged(QStringLiteral("variables.%1 应为文本").arg(it.key()));
        t.variables[it.key()] = it.value().toString();
    }
    const QJsonArray pages = root.Array("pages");
    // Catches both an absent "pages" key and an empty array, so a parsed template has at least one
    // page.
    if (pages.isEmpty()) Damaged(QStringLiteral("没有页面"));
    for (qsizetype i = 0; i < pages.size(); ++i) {
        const QString where = QStringLiteral("pages[%1]").arg(i);
        if (!pages[i].isObject()) Damaged(where + QStringLiteral(" 应为对象"));
        const Reader pr(pages[i].toObject(), where);
        TReportPage p;
        p.width = pr.Number("width", p.width, 1, kMaxLength);
        p.height = pr.Number("height", p.height, 1, kMaxLength);
        p.landscape = pr.Choice("orientation", false, kOrientations);
        // Margins are each limited to 0 to 2000 mm; they are not compared with the page size.
        const Reader m(pr.Object("margins"), pr.Field("margins"));
        p.marginLeft = m.Number("left", p.marginLeft, 0, kMaxLength);
        p.marginTop = m.Number("top", p.marginTop, 0, kMaxLength);
        p.marginRight = m.Number("right", p.marginRight, 0, kMaxLength);
        p.marginBottom = m.Number("bottom", p.marginBottom, 0, kMaxLength);
        p.unknown = UnknownKeys(pages[i].toObject(), {"width", "height", "orientation", "margins", "objects", "bands"});
        const QJsonArray bands = pr.Array("bands");
        for (qsizetype k = 0; k < bands.size(); ++k) {
            // The index is put into the path here, giving for instance "pages[0].bands[2]", so
            // that a complaint from the nested Reader points at the exact band.
            const QString bw = pr.Field("bands") + QStringLiteral("[%1]").arg(k);
            if (!bands[k].isObject()) Damaged(bw + QStringLiteral(" 应为对象"));
            const Reader br(bands[k].toObject(), bw);
            TReportBand b;
            b.name = br.String("name", {});
            b.y = br.Number("y", 0, -kMaxLength, kMaxLength);
            b.height = br.Number("height", 0, 0, kMaxLength);
            b.stretch = br.Bool("stretch", false);
            b.fixed = br.Bool("fixed", false);
            p.bands.push_back(b);
        }
        const QJsonArray objects = pr.Array("objects");
        for (qsizetype k = 0; k < objects.size(); ++k) {
            const QString ow = pr.Field("objects") + QStringLiteral("[%1]").arg(k);
            if (!objects[k].isObject()) Damaged(ow + QStringLiteral(" 应为对象"));
            p.objects.push_back(ReadObject(objects[k].toObject(), ow));
        }
        t.pages.push_back(std::move(p));
    }
    return t;
}

bool ReadTemplateFile(const std::string& path, QByteArray& bytes) {
    std::error_code ec;
    // Returns false instead of throwing when there is no such file, and leaves bytes untouched.
    // The error_code overload also yields false if the check itself fails. Failures after this
    // point are exceptions.
    if (!std::filesystem::exists(std::filesystem::path(path), ec)) return false;
    // The converted path is only for messages; the file is opened with the path as given.
    const QString shown = QString::fromStdString(LocalToUtf8(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        throw TReportError(QStringLiteral("无法打开模板文件 %1：%2")
                               .arg(shown, QString::fromLocal8Bit(std::strerror(errno)))
                               .toStdString());
    }
    bytes.clear();
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        bytes.append(buf, static_cast<qsizetype>(n));
        // Checked after each chunk of at most 64 KiB, so an oversized file is abandoned early
        // without loading it whole. A file of exactly the limit is accepted.
        if (bytes.size() > kMaxFileSize) {
            std::fclose(f);
            throw TReportError(QStringLiteral("模板文件 %1 过大").arg(shown).toStdString());
        }
    }
    // fread returns 0 both at the end of the file and on an error, so only ferror tells a complete
    // read from a broken one. It must be asked before the stream is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw TReportError(QStringLiteral("读取模板文件 %1 失败").arg(shown).toStdString());
    return true;
}

void WriteTemplateFile(const std::string& path, const QByteArray& bytes) {
    const QString shown = QString::fromStdString(LocalToUtf8(path));
    // The data goes to a neighbouring file first and takes the real name only once it is complete,
    // so a failed write leaves the previous template as it was. Being in the same directory lets
    // the rename replace the target without copying.
    const std::string temp = path + ".saving";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) {
        throw TReportError(QStringLiteral("无法写入模板文件 %1：%2")
                               .arg(shown, QString::fromLocal8Bit(std::strerror(errno)))
                               .toStdString());
    }
    const bool written = std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), f) ==
                         static_cast<size_t>(bytes.size());
    // fclose flushes what is still buffered, so a full disk may show up only here. Its result
    // counts as much as that of fwrite, and the file is closed even if the write failed.
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    if (!written || !closed) {
        std::filesystem::remove(temp, ec);
        throw TReportError(QStringLiteral("写入模板文件 %1 失败").arg(shown).toStdString());
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        // The temporary file is removed so that a failed save leaves no stray copy. This
        // overwrites ec, which is no longer needed because the branch is already taken.
        std::filesystem::remove(temp, ec);
        throw TReportError(QStringLiteral("保存模板文件 %1 失败").arg(shown).toStdString());
    }
}

}  // namespace varnelle

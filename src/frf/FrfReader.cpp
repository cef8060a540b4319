/*
 * Turns the bytes of a template file into a TReport in one forward pass. TFileReader takes the
 * version and header, then goes from tag to tag and hands each page, dictionary or object to its
 * own method; TCursor checks the bounds and TStreamReader picks the string layout for the version.
 * Fields carry no marks of their own, so they must be read in exactly the stored order, and the
 * version decides which ones exist. A page must come before the objects that name it by index.
 * Text is read raw and goes through DecodeText once, memo lines after their charset is known.
 */
#include "frf/FrfReader.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "support/CodePage.h"

namespace varnelle::frf {

namespace {

// The position is an offset in the whole file, also when it comes from a cursor limited to one
// record, because cursors keep absolute positions.
[[noreturn]] void Fail(size_t at, const std::string& what) {
    throw TFrfError("at byte " + std::to_string(at) + ": " + what);
}

// Reads little-endian values from [pos, end) of the file; every read is checked against end.
class TCursor {
public:
    // The caller must give pos <= end <= bytes.size(): Bytes subtracts pos_ from end_ without a
    // sign, and a start beyond the end would make the rest look huge.
    TCursor(std::string_view bytes, size_t pos, size_t end) : b_(bytes), pos_(pos), end_(end) {}

    size_t Pos() const { return pos_; }
    size_t End() const { return end_; }
    bool AtEnd() const { return pos_ >= end_; }
    // Moves either way; the end itself is allowed and leaves the cursor at its end. ReadDictionary
    // uses it to step back over a mark.
    void Seek(size_t pos) {
        if (pos > end_) Fail(pos_, "position beyond the end of the record");
        pos_ = pos;
    }
    std::string_view Bytes(size_t n) {
        // Compared with what is left, not as pos_ + n, which could wrap round for a very large n.
        // The view given back points into the file's bytes, so whatever is kept must be copied.
        if (n > end_ - pos_) Fail(pos_, "record ends early (" + std::to_string(n) + " bytes wanted)");
        std::string_view v = b_.substr(pos_, n);
        pos_ += n;
        return v;
    }
    uint8_t U8() { return static_cast<uint8_t>(Bytes(1)[0]); }
    uint16_t U16() {
        const auto v = Bytes(2);
        // Each char goes through uint8_t first: where char is signed, a byte from 0x80 up would
        // otherwise spread its sign over the high bits. The bytes 34 12 give 0x1234.
        return static_cast<uint16_t>(static_cast<uint8_t>(v[0]) | static_cast<uint8_t>(v[1]) << 8);
    }
    uint32_t U32() {
        const auto v = Bytes(4);
        uint32_t r = 0;
        // Goes from the last byte to the first, so the result does not depend on the machine's
        // byte order: 01 02 00 00 gives 0x0201, or 513.
        for (int i = 3; i >= 0; --i) r = r << 8 | static_cast<uint8_t>(v[static_cast<size_t>(i)]);
        return r;
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    double F64() {
        const auto v = Bytes(8);
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<uint8_t>(v[static_cast<size_t>(i)]);
        double d = 0;
        // Copies the bit pattern as it is; a cast would convert the integer's value instead.
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

private:
    std::string_view b_;
    size_t pos_, end_;
};

// Strings and memos: from version 23 a 16-bit length, the bytes and one more byte; before
// that the bytes up to a 0. A memo is its lines, separated by 13 and ended by 0.
class TStreamReader {
public:
    // The cursor is shared by reference, so strings read here and numbers read from the cursor
    // directly move the same position. The version is a parameter because ReadDictionary needs the
    // newer layout in older files too.
    TStreamReader(TCursor& c, int version) : c_(c), version_(version) {}

    std::string String() {
        if (version_ >= 23) {
            const uint16_t n = c_.U16();
            std::string s(c_.Bytes(n));
            // The extra byte is passed over whatever its value; left unread, it would shift every
            // field after it by one.
            c_.U8();
            return s;
        }
        std::string s;
        for (uint8_t b = c_.U8(); b != 0; b = c_.U8()) s += static_cast<char>(b);
        return s;
    }

    std::vector<std::string> Memo() {
        std::vector<std::string> lines;
        if (version_ >= 23) {
            // The count only tells an empty memo from a filled one. How many lines there are
            // follows from the separators: the loop goes on until the byte after a line is 0. An
            // empty memo still has one closing byte to pass.
            const uint16_t count = c_.U16();
            if (count == 0) {
                c_.U8();
                return lines;
            }
            uint8_t sep = 0;
            do {
                const uint16_t n = c_.U16();
                lines.emplace_back(c_.Bytes(n));
                sep = c_.U8();
            } while (sep != 0);
            return lines;
        }
        std::string s;
        for (;;) {
            const uint8_t b = c_.U8();
            if (b == 13 || b == 0) {
                // A 0 straight away means no lines at all, while "A", 13, 0 gives two: "A" and an
                // empty one.
                if (!(b == 0 && s.empty() && lines.empty())) lines.push_back(s);
                s.clear();
                if (b == 0) break;
            } else {
                s += static_cast<char>(b);
            }
        }
        return lines;
    }

private:
    TCursor& c_;
    int version_;
};

// Charset 1 has no entry because DecodeText settles it beforehand. An empty result makes
// DecodeText fall back to CP1252.
std::string CodePageOf(int charset) {
    switch (charset) {
        case 0: return "CP1252";
        case 2: return "CP1252";  // symbol fonts: shown as Western
        case 77: return "MACINTOSH";
        case 128: return "CP932";
        case 129: return "CP949";
        case 130: return "CP1361";
        case 134: return "GBK";
        case 136: return "CP950";
        case 161: return "CP1253";
        case 162: return "CP1254";
        case 163: return "CP1258";
        case 177: return "CP1255";
        case 178: return "CP1256";
        case 186: return "CP1257";
        case 204: return "CP1251";
        case 222: return "CP874";
        case 238: return "CP1250";
        case 255: return "CP437";
        default: return {};
    }
}

// Code pages are made once and kept; a conversion takes the page's own lock.
const CodePage* PageNamed(const std::string& name) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<CodePage>> pages;
    // Held over both the search and the insertion, so two threads cannot make the same page twice.
    // Entries are never removed and the page sits behind its own pointer, so the result stays
    // valid after the lock is released.
    std::lock_guard<std::mutex> guard(lock);
    auto it = pages.find(name);
    if (it == pages.end()) it = pages.emplace(name, MakeCodePage(name)).first;
    return it->second.get();
}

// Double-byte GBK: a lead byte 0x81 to 0xFE, then a trail byte 0x40 to 0xFE other than 0x7F.
bool IsWellFormedGbk(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) continue;
        if (c == 0x80 || c == 0xFF || i + 1 >= s.size()) return false;
        // Takes the trail byte here, so the loop does not test it again as a lead byte.
        const auto t = static_cast<unsigned char>(s[++i]);
        if (t < 0x40 || t == 0x7F || t == 0xFF) return false;
    }
    return true;
}

bool IsAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

class TFileReader {
public:
    // Keeps only a view, so the bytes must outlive the reader. One reader serves one file: Read
    // moves the report out at its end.
    explicit TFileReader(std::string_view bytes) : bytes_(bytes) {}

    TReport Read() {
        TCursor c(bytes_, 0, bytes_.size());
        report_.version = c.U8();
        // Checked before anything else is read, because all later layouts depend on it.
        if (report_.version < 21 || report_.version > 25)
            Fail(0, "format version " + std::to_string(report_.version) + " is not one of 21 to 25");
        TStreamReader s(c, report_.version);
        report_.printToDefault = c.U16() != 0;
        report_.doublePass = c.U16() != 0;
        std::string printer = s.String();
        report_.printer = printer == "\x01" ? std::string() : DecodeText(printer, 1);
        while (!c.AtEnd()) {
            // Taken before the tag, so that an error names the first byte of the record.
            const size_t at = c.Pos();
            const uint8_t tag = c.U8();
            if (tag == 0xFF) {
                report_.pages.push_back(ReadPage(c));
            } else if (tag == 0xFE) {
                ReadDictionary(c);
            } else if (tag == 0xFD || tag == 0xFC) {
                break;  // datasets and report information follow: nothing a receipt uses
            } else if (tag > kAddIn) {
                // Tags 11 to 251 stop here. Tags 5 to 9 go on to ReadObject, which does not know
                // them and skips them where the format stores a record end.
                Fail(at, "unknown record type " + std::to_string(tag));
            } else {
                ReadObject(c, tag, at);
            }
        }
        if (report_.pages.empty()) Fail(c.Pos(), "the file has no page");
        return std::move(report_);
    }

private:
    TPage ReadPage(TCursor& c) {
        const int v = report_.version;
        TStreamReader s(c, v);
        TPage p;
        const int32_t first = c.I32();
        // -1 is a mark, not a size: the real paper size follows it. The same mark decides further
        // down whether a script memo closes the record.
        p.paperSize = first == -1 ? c.I32() : first;
        p.width = c.I32();
        p.height = c.I32();
        p.marginLeft = c.I32();
        p.marginTop = c.I32();
        p.marginRight = c.I32();
        p.marginBottom = c.I32();
        p.landscape = c.U8() != 0;
        if (v < 23) c.Bytes(6);
        if (v > 23) p.bin = c.I32();
        p.printToPrevPage = c.U16() != 0;
        p.useMargins = c.U16() != 0;
        p.columns = c.I32();
        p.columnGap = c.I32();
        if (v > 23) {
            p.dialog = c.U8() == 1;
            p.name = DecodeText(s.String(), 1);
            c.U8();      // border style of a dialog
            s.String();  // caption of a dialog
            c.Bytes(4 + 16 + 1);  // colour, bounds and position of a dialog
            if (first == -1) s.Memo();  // the page's script
        }
        // The page is not in the list yet, hence the + 1: the first page without a name becomes
        // "Page1". Versions up to 23 store no page name and always come here.
        if (p.name.empty()) p.name = "Page" + std::to_string(report_.pages.size() + 1);
        return p;
    }

    void ReadDictionary(TCursor& c) {
        TStreamReader s(c, report_.version);
        const uint16_t mark = c.U16();
        // Without one of these marks, the two bytes just read are the low half of a 32-bit count.
        // A count of 5, stored as 05 00 00 00, shows up here as 5, and the code below steps back
        // to read it whole.
        if (mark == 0xFFFF || mark == 0xFFFE) {
            TStreamReader lengthPrefixed(c, 25);  // these lists have the newer strings in every version
            for (int list = 0; list < 3; ++list) {
                const int32_t n = c.I32();
                if (n < 0) Fail(c.Pos(), "negative dictionary size");
                // A count larger than the data is caught by the cursor, since each string takes at
                // least three bytes. All three lists are read to the end to move the cursor on,
                // though only the first is kept.
                for (int32_t i = 0; i < n; ++i) {
                    std::string name = lengthPrefixed.String();
                    std::string value = lengthPrefixed.String();
                    // The first list is the variables; names that begin with a blank are categories.
                    if (list == 0 && !name.empty() && name[0] != ' ')
                        report_.variables.emplace_back(DecodeText(name, 1), DecodeText(value, 1));
                }
            }
            return;
        }
        // The oldest dictionary: typed entries, then the variable names as a memo.
        c.Seek(c.Pos() - 2);
        const int32_t n = c.I32();
        if (n < 0) Fail(c.Pos(), "negative dictionary size");
        for (int32_t i = 0; i < n; ++i) {
            c.U8();
            c.I32();
            // Three strings with an 8-bit length each, passed over unread. With all three empty,
            // an entry takes 1 + 4 + 3 = 8 bytes.
            for (int k = 0; k < 3; ++k) c.Bytes(c.U8());
        }
        for (const std::string& name : s.Memo())
            if (!name.empty() && name[0] != ' ') report_.variables.emplace_back(DecodeText(name, 1), std::string());
    }

    void ReadObject(TCursor& c, uint8_t type, size_t at) {
        const int v = report_.version;
        TStreamReader s(c, v);
        TView view;
        view.type = type;
        if (type == kAddIn) view.className = s.String();
        const uint8_t page = c.U8();
        // Page numbers count from 0 and can only mean pages already read.
        if (page >= report_.pages.size()) Fail(at, "object on page " + std::to_string(page) + " that does not exist");
        view.page = page;
        size_t end = bytes_.size();
        if (v > 23) {
            const uint32_t next = c.U32();
            // The stored value is the offset in the file where the next record starts, not a count
            // of bytes. It must lie past the current position, or reading could stand still or go
            // backwards.
            if (next <= c.Pos() || next > bytes_.size())
                Fail(at, "object record length " + std::to_string(next) + " outside the file");
            end = next;
        }
        // A cursor of its own keeps a damaged object from reading into the next record. Up to
        // version 23 no end is stored, so there the limit is the end of the file.
        TCursor rc(bytes_, c.Pos(), end);
        bool known = true;
        const std::string cls = Upper(view.className);
        switch (type) {
            case kMemo: ReadMemoView(rc, view); break;
            case kPicture: ReadPictureView(rc, view); break;
            case kBand: ReadBandView(rc, view); break;
            case kSubReport:
                ReadView(rc, view);
                rc.I32();
                break;
            case kLine: ReadView(rc, view); break;
            case kAddIn:
                if (cls == "TFRFRAMEDMEMOVIEW") {
                    // From here on it counts as a memo, so DecodeCommon uses its charset and does
                    // not decode its lines a second time.
                    view.type = kMemo;
                    ReadMemoView(rc, view);
                    rc.Bytes(8);
                } else if (cls == "TFRSHAPEVIEW") {
                    ReadView(rc, view);
                    const uint8_t shape = rc.U8();
                    view.shape = shape <= 5 ? static_cast<TShapeKind>(shape) : TShapeKind::Rectangle;
                } else if (cls == "TFRBARCODEVIEW") {
                    ReadView(rc, view);
                    view.barcode.checksum = rc.U8() != 0;
                    view.barcode.showText = rc.U8() != 0;
                    view.barcode.cadr = rc.U8() != 0;
                    view.barcode.type = rc.U8();
                    view.barcode.modul = rc.I32();
                    view.barcode.ratio = rc.F64();
                    view.barcode.angle = rc.F64();
                    // Halving the ratio while doubling the module keeps their product: module 1
                    // with ratio 3 becomes module 2 with ratio 1.5, and both give 3.
                    if (view.barcode.modul == 1) {
                        view.barcode.ratio /= 2;
                        view.barcode.modul = 2;
                    }
                } else {
                    known = false;
                }
                break;
            default: known = false; break;
        }
        if (!known) {
            // Without a record length there is no way past an object we cannot read.
            if (v <= 23)
                Fail(at, "object of class " + (view.className.empty() ? std::to_string(type) : view.className) +
                             " cannot be skipped in this format version");
            const std::string what = view.className.empty() ? "type " + std::to_string(type) : view.className;
            // An add-in used several times is noted once. The object itself gets no place on its
            // page.
            bool seen = false;
            for (const std::string& k : report_.skippedAddIns) seen = seen || k == what;
            if (!seen) report_.skippedAddIns.push_back(what);
            c.Seek(end);
            return;
        }
        DecodeCommon(view);
        if (view.name.empty()) view.name = GeneratedName(view);
        // With a stored end, fields left unread at the tail of a record do no harm. Without one,
        // the next record starts where the reading stopped, so each branch above must consume its
        // object to the last byte.
        c.Seek(v > 23 ? end : rc.Pos());
        report_.pages[page].objects.push_back(std::move(view));
    }

    // The part common to all object types, at the front of each record; the other view readers
    // call it before their own fields. Texts stay raw here.
    void ReadView(TCursor& c, TView& o) {
        const int v = report_.version;
        TStreamReader s(c, v);
        if (v >= 23) o.name = s.String();
        if (v > 23) {
            o.hVersion = c.U8();
            o.lVersion = c.U8();
        }
        o.x = c.I32();
        o.y = c.I32();
        o.dx = c.I32();
        o.dy = c.I32();
        o.flags = c.U16();
        o.frameType = c.U16();
        const int32_t w = c.I32();
        // A stored 2 stays 2 pixels and 1500 becomes 1.5; dividing by 1000.0 keeps the fraction.
        o.frameWidth = w <= 10 ? w : w / 1000.0;  // whole pixels in older files, thousandths after
        o.frameColor = c.U32();
        o.frameStyle = c.U16();
        o.fillColor = c.U32();
        o.format = c.U32();
        o.formatStr = s.String();
        o.memo = s.Memo();
        if (v >= 23) {
            o.script = s.Memo();
            o.visible = c.U16() != 0;
        }
        if (v >= 24) {
            c.U16();  // designer restrictions
            o.tag = s.String();
            c.Bytes(8);  // gaps
        }
        // The two version bytes stay 0 up to format 23, so this byte is read in newer files only.
        if (o.hVersion > 1) o.bandAlign = c.U8();
    }

    void ReadMemoView(TCursor& c, TView& o) {
        const int v = report_.version;
        TStreamReader s(c, v);
        ReadView(c, o);
        // The font name comes before its charset, so it waits undecoded until the charset has been
        // read.
        const std::string font = s.String();
        o.fontSize = c.I32();
        o.fontStyle = c.U16();
        o.fontColor = c.U32();
        o.alignment = c.U32();
        o.charset = c.U16();
        // The stored value is still read above to keep the position, then replaced by the default
        // charset.
        if (v < 23) o.charset = 1;
        o.highlight.fontStyle = c.U16();
        o.highlight.fontColor = c.U32();
        o.highlight.fillColor = c.U32();
        o.highlightStr = s.String();
        if (v >= 24) {
            o.lineSpacing = c.I32();
            o.charSpacing = c.I32();
        }
        if (v == 21) o.flags |= kFlagWordWrap;
        o.fontName = DecodeText(font, o.charset);
        for (std::string& line : o.memo) line = DecodeText(line, o.charset);
    }

    void ReadBandView(TCursor& c, TView& o) {
        TStreamReader s(c, report_.version);
        ReadView(c, o);
        if (report_.version > 23) {
            o.childBand = DecodeText(s.String(), 1);
            o.columns = c.I32();
            o.columnWidth = c.I32();
            o.columnGap = c.I32();
            o.newColumnAfter = c.I32();
            // The two bytes act as one number: 2 and 0 give 20 and have no such field, 2 and 1
            // give 21 and do.
            if (o.hVersion * 10 + o.lVersion > 20) o.master = DecodeText(s.String(), 1);
        }
    }

    void ReadPictureView(TCursor& c, TView& o) {
        ReadView(c, o);
        const uint8_t kind = c.U8();
        if (o.hVersion * 10 + o.lVersion > 10) o.blobType = c.U8();
        const uint32_t end = c.U32();
        // The end is an offset in the file too. One equal to the current position is allowed and
        // gives an empty picture.
        if (end < c.Pos() || end > c.End()) Fail(c.Pos(), "picture length outside its record");
        o.pictureKind = kind <= 4 ? static_cast<TPictureKind>(kind) : TPictureKind::None;
        // Read even for an unknown kind, whose bytes are dropped afterwards, so that the cursor
        // still passes them.
        o.picture = std::string(c.Bytes(end - c.Pos()));
        if (o.pictureKind == TPictureKind::None) o.picture.clear();
    }

    // Memo views decode their lines in their font's charset; the rest is in the default one.
    void DecodeCommon(TView& o) {
        const int charset = o.type == kMemo ? o.charset : 1;
        if (o.type != kMemo)
            for (std::string& line : o.memo) line = DecodeText(line, 1);
        o.name = DecodeText(o.name, 1);
        o.tag = DecodeText(o.tag, 1);
        o.formatStr = DecodeText(o.formatStr, charset);
        o.highlightStr = DecodeText(o.highlightStr, charset);
        for (std::string& line : o.script) line = DecodeText(line, charset);
    }

    std::string GeneratedName(const TView& o) {
        static const char* const kBase[] = {"Memo", "Picture", "Band", "SubReport", "Line", "Cross"};
        // Add-ins lose the first three letters of their class name: "TfrShapeView" gives
        // "ShapeView". The number runs on over all types and pages, so a nameless memo and then a
        // nameless line become "Memo1" and "Line2".
        std::string base = o.type < 6 ? kBase[o.type] : o.className.size() > 3 ? o.className.substr(3) : "Object";
        return base + std::to_string(++generated_);
    }

    // Changes a to z only, so class names compare the same under any locale.
    static std::string Upper(std::string s) {
        for (char& ch : s)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        return s;
    }

    std::string_view bytes_;
    TReport report_;
    int generated_ = 0;
};

}  // namespace

size_t TReport::ObjectCount() const {
    size_t n = 0;
    for (const TPage& p : pages) n += p.objects.size();
    return n;
}

// Looks at the first byte alone, so Read can still throw for bytes accepted here.
bool IsFrf(std::string_view bytes) {
    return !bytes.empty() && static_cast<uint8_t>(bytes[0]) >= 21 && static_cast<uint8_t>(bytes[0]) <= 25;
}

// The report holds copies of all it needs, so the bytes may go once this returns.
TReport Read(std::string_view bytes) { return TFileReader(bytes).Read(); }

std::string DecodeText(std::string_view bytes, int charset) {
    // Plain ASCII is returned as it is, whatever the charset, before any code page is looked up.
    if (IsAscii(bytes)) return std::string(bytes);
    if (charset == 1) {
        const CodePage& local = LocalCodePage();
        if (local.Name() != "UTF-8") return local.ToUtf8(bytes);
        // The files were written on machines whose code page was never UTF-8, and short GBK
        // texts are often well-formed UTF-8 by chance ("页头" is): GBK wins when it fits.
        if (IsWellFormedUtf8(bytes) && !IsWellFormedGbk(bytes)) return std::string(bytes);
        // Also reached by text that fits neither encoding, which is then converted as GBK.
        charset = 134;  // the terminals' code page
    }
    const std::string name = CodePageOf(charset);
    const CodePage* page = name.empty() ? nullptr : PageNamed(name);
    // An unknown charset, or a page that could not be made, is read as CP1252; the local code page
    // is the last resort.
    if (!page) page = PageNamed("CP1252");
    if (!page) return LocalCodePage().ToUtf8(bytes);
    return page->ToUtf8(bytes);
}

}  // namespace varnelle::frf

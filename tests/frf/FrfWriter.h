/*
 * Builds a complete template file in memory as a string, so a test can set plain fields and get
 * bytes for a reader. The caller fills the pages, objects and variables, then calls Build, which
 * writes a header, the page records, the object records and the dictionary in that order. View
 * writes the part common to all objects, and Build adds what depends on the type. The version
 * number decides at each step which fields exist and how strings are stored, so a field may be
 * dropped for an older format.
 */
#pragma once
// A small writer of the older engine's template files, formats 22 to 25, for tests: it lays the
// bytes down field by field as the engine's designer saves them.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace varnelle::frf::testing {

struct TWMemo {
    int type = 0;            // 0 memo, 1 picture, 2 band, 4 line, 10 add-in
    // Stored in the file for type 10 alone, but Build also compares it to decide whether the
    // memo's font and highlight block follows.
    std::string className;   // add-ins
    // Written as a single byte, so it must lie in 0 to 255; nothing checks that the page exists.
    int page = 0;
    std::string name;
    int x = 0, y = 0, dx = 100, dy = 20;
    uint16_t flags = 2, frameType = 0;
    int32_t frameWidth = 1;
    uint32_t frameColor = 0, fillColor = 0x1FFFFFFF;
    uint32_t format = 0;
    std::string formatStr;
    std::vector<std::string> lines;
    bool visible = true;
    std::string font = "Arial";
    int32_t fontSize = 10;
    uint16_t fontStyle = 0, charset = 1;
    uint32_t fontColor = 0, alignment = 0;
    std::string highlight;  // the highlight's condition
    uint16_t highlightStyle = 0;
    uint32_t highlightColor = 0, highlightFill = 0x1FFFFFFF;
    std::string childBand;
    uint8_t pictureKind = 0;
    std::string picture;
    std::string extra;        // bytes after the view (shape kind, barcode record, unknown add-in)
    // No effect in formats 22 and 23, whose object records store no end position.
    int32_t lengthDelta = 0;  // added to the stored record length (damaged files)
};

struct TWPage {
    int32_t paperSize = 256, width = 800, height = 1200;  // tenths of mm
    int32_t margins[4] = {0, 0, 0, 0};
    bool landscape = false;
    uint8_t pageType = 0;
};

class TFrfWriter {
public:
    explicit TFrfWriter(int version = 25) : version_(version) {}

    int version_;
    bool printToDefault = true;
    std::string printer = "\x01";
    // Starts with one default page, so a test that wants none must clear the list.
    std::vector<TWPage> pages{TWPage{}};
    std::vector<TWMemo> objects;
    std::vector<std::pair<std::string, std::string>> variables;
    // Offsets of every record's first byte (pages, objects, dictionary), filled by Build.
    mutable std::vector<size_t> recordStarts;

    std::string Build() const {
        // Build is const yet refills this list, so a second call does not add to the first one's
        // offsets. One page and two objects give four entries, the last for the dictionary.
        recordStarts.clear();
        std::string out;
        U8(out, static_cast<uint8_t>(version_));
        U16(out, printToDefault ? 1 : 0);
        U16(out, 0);
        Str(out, printer);
        for (const TWPage& p : pages) {
            recordStarts.push_back(out.size());
            U8(out, 0xFF);
            I32(out, -1);
            I32(out, p.paperSize);
            I32(out, p.width);
            I32(out, p.height);
            for (int32_t m : p.margins) I32(out, m);
            U8(out, p.landscape ? 1 : 0);
            // Format 23 gets neither these six bytes nor the -1 below.
            if (version_ < 23) out.append(6, '\0');
            if (version_ > 23) I32(out, -1);
            U16(out, 0);
            U16(out, 1);
            I32(out, 1);
            I32(out, 0);
            if (version_ > 23) {
                U8(out, p.pageType);
                Str(out, "Page");
                U8(out, 0);
                Str(out, "Form");
                out.append(4 + 16 + 1, '\0');
                Memo(out, {});
            }
        }
        for (const TWMemo& o : objects) {
            recordStarts.push_back(out.size());
            U8(out, static_cast<uint8_t>(o.type));
            if (o.type == 10) Str(out, o.className);
            U8(out, static_cast<uint8_t>(o.page));
            // The end of the record is unknown until its last byte is written, so the place is
            // kept and four zero bytes hold it.
            const size_t lengthAt = out.size();
            if (version_ > 23) I32(out, 0);
            View(out, o);
            // This test comes first, so an add-in of this class gets the same block as a plain
            // memo.
            if (o.type == 0 || o.className == "TfrFramedMemoView") {
                Str(out, o.font);
                I32(out, o.fontSize);
                U16(out, o.fontStyle);
                U32(out, o.fontColor);
                U32(out, o.alignment);
                U16(out, o.charset);
                U16(out, o.highlightStyle);
                U32(out, o.highlightColor);
                U32(out, o.highlightFill);
                Str(out, o.highlight);
                if (version_ >= 24) {
                    I32(out, 2);
                    I32(out, 0);
                }
            } else if (o.type == 2 && version_ > 23) {
                Str(out, o.childBand);
                I32(out, 1);
                I32(out, 200);
                I32(out, 20);
                I32(out, 0);
                Str(out, "");
            } else if (o.type == 1) {
                U8(out, o.pictureKind);
                if (version_ > 23) U8(out, 0);  // blob type
                // An absolute file position, the first byte after the picture. The size is taken
                // before the field is appended, hence the 4: a field at 100 with a 10-byte picture
                // stores 114.
                I32(out, static_cast<int32_t>(out.size() + 4 + o.picture.size()));
                out += o.picture;
            }
            // Must come before the end position is filled in, so that these bytes count as part of
            // the record.
            out += o.extra;
            if (version_ > 23) {
                // The stored number is where the record ends, counted from the start of the file,
                // not its size. A record ending at 300 with a delta of -5 stores 295.
                const auto end = static_cast<int32_t>(out.size()) + o.lengthDelta;
                std::memcpy(&out[lengthAt], &end, 4);
            }
        }
        recordStarts.push_back(out.size());
        U8(out, 0xFE);
        U16(out, 0xFFFE);
        I32(out, static_cast<int32_t>(variables.size()));
        // Names and values carry a length prefix even in format 22, unlike the other strings
        // there.
        for (const auto& [n, v] : variables) {
            LongStr(out, n);
            LongStr(out, v);
        }
        I32(out, 0);
        I32(out, 0);
        return out;
    }

private:
    void View(std::string& out, const TWMemo& o) const {
        // Format 22 has no place for the name, nor for the visible flag further down.
        if (version_ >= 23) Str(out, o.name);
        if (version_ > 23) {
            U8(out, 2);
            U8(out, o.type == 2 ? 1 : 0);
        }
        I32(out, o.x);
        I32(out, o.y);
        I32(out, o.dx);
        I32(out, o.dy);
        U16(out, o.flags);
        U16(out, o.frameType);
        I32(out, o.frameWidth);
        U32(out, o.frameColor);
        U16(out, 0);
        U32(out, o.fillColor);
        U32(out, o.format);
        Str(out, o.formatStr);
        Memo(out, o.lines);
        if (version_ >= 23) {
            Memo(out, {});
            U16(out, o.visible ? 1 : 0);
        }
        if (version_ >= 24) {
            U16(out, 0);
            Str(out, "");
            I32(out, 0);
            I32(out, 0);
        }
        if (version_ > 23) U8(out, 0);  // band alignment
    }
    static void U8(std::string& o, uint8_t v) { o += static_cast<char>(v); }
    static void U16(std::string& o, uint16_t v) {
        // Low byte first: 0x1234 becomes 34 12. U32 and I32 build on this, so -1 becomes four FF
        // bytes.
        U8(o, static_cast<uint8_t>(v));
        U8(o, static_cast<uint8_t>(v >> 8));
    }
    static void U32(std::string& o, uint32_t v) {
        U16(o, static_cast<uint16_t>(v));
        U16(o, static_cast<uint16_t>(v >> 16));
    }
    static void I32(std::string& o, int32_t v) { U32(o, static_cast<uint32_t>(v)); }
    // Strings and memos: from version 23 length-prefixed, before that ended by 0 (lines by 13).
    static void LongStr(std::string& o, const std::string& s) {
        // The prefix counts neither itself nor the closing 0, so "ab" becomes 02 00 61 62 00. Text
        // must stay within 65535 bytes to fit it.
        U16(o, static_cast<uint16_t>(s.size()));
        o += s;
        U8(o, 0);
    }
    void Str(std::string& o, const std::string& s) const {
        if (version_ >= 23) return LongStr(o, s);
        o += s;
        U8(o, 0);
    }
    void Memo(std::string& o, const std::vector<std::string>& lines) const {
        if (version_ < 23) {
            for (size_t i = 0; i < lines.size(); ++i) {
                o += lines[i];
                U8(o, i + 1 < lines.size() ? 13 : 0);
            }
            // The loop wrote nothing, so the closing 0 is added here. In format 22 no lines and
            // one empty line therefore give the same byte.
            if (lines.empty()) U8(o, 0);
            return;
        }
        U16(o, static_cast<uint16_t>(lines.size()));
        // An empty memo still takes three bytes, a zero count and a 0.
        if (lines.empty()) {
            U8(o, 0);
            return;
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            // Each line has its own length, which leaves out the 13 or 0 after it. The lines "ab"
            // and "c" become 02 00, 02 00 61 62 0D, 01 00 63 00.
            U16(o, static_cast<uint16_t>(lines[i].size()));
            o += lines[i];
            U8(o, i + 1 < lines.size() ? 13 : 0);
        }
    }
};

}  // namespace varnelle::frf::testing

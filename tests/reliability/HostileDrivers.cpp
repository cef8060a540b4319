// Card-reader drivers that misbehave, for the fault tests. Built as one library per reader and
// copied beside the probe under the real drivers' names. VARNELLE_TEST_DRIVER chooses:
//   garbage      every text is hostile: ill-formed UTF-8, 300 KB long, quotes and backslashes,
//                line breaks, U+2028/U+2029, markup, control characters
//   hang:<ms>    reader A's open call takes <ms> once per instance; everything else is instant
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cards/driver/varnelle_reader_a.h"
#include "cards/driver/varnelle_reader_b.h"

struct varnelle_reader_a {
    bool hung = false;
};
struct varnelle_reader_b {
    int unused = 0;
};

namespace {

std::string Mode() {
    const char* m = std::getenv("VARNELLE_TEST_DRIVER");
    return m == nullptr ? std::string() : std::string(m);
}

// None of the texts holds a NUL.
char* Copy(const std::string& text) { return ::strdup(text.c_str()); }

std::string Garbage(int index) {
    switch (index % 8) {
        case 0: return "\xff\xfe\xc0\xaf ill-formed \xed\xa0\x80 surrogate \xf4\x90\x80\x80 beyond";
        case 1: {
            std::string s;
            while (s.size() < 300 * 1024) s += "long \"quoted\" text | ";
            return s;
        }
        case 2: return "say \"hi\" \\ back\\slash \\u0041 '";
        case 3: return "line1\r\nline2\nline3\r";
        case 4: return "\xe2\x80\xa8 separators \xe2\x80\xa9";
        case 5: return "</script><script>alert(1)</script>";
        case 6: return "\x01\x02\x1f\x7f controls \t";
        default: return "0|\"q\"|\n中文\xff";
    }
}

int32_t Text(int index, char** text) {
    *text = Copy(Mode() == "garbage" ? Garbage(index) : "0|" + std::to_string(index));
    return VARNELLE_DRIVER_OK;
}

}  // namespace

extern "C" {

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_abi_version(void) { return VARNELLE_READER_A_ABI_VERSION; }
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_create(varnelle_reader_a** reader, char**) {
    *reader = new varnelle_reader_a;
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT void varnelle_reader_a_destroy(varnelle_reader_a* reader) { delete reader; }
VARNELLE_DRIVER_EXPORT void varnelle_reader_a_free_text(char* text) { std::free(text); }
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_open_reader(varnelle_reader_a* reader, int32_t, int16_t* result,
                                                             char**) {
    const std::string mode = Mode();
    if (mode.rfind("hang:", 0) == 0 && !reader->hung) {
        reader->hung = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(mode.c_str() + 5)));
    }
    *result = 0;
    return VARNELLE_DRIVER_OK;
}
#define VARNELLE_HOSTILE_READ(fn, index) \
    VARNELLE_DRIVER_EXPORT int32_t fn(varnelle_reader_a*, char** text, char**) { return Text(index, text); }
VARNELLE_HOSTILE_READ(varnelle_reader_a_read_file_text1, 0)
VARNELLE_HOSTILE_READ(varnelle_reader_a_read_file_text2, 1)
VARNELLE_HOSTILE_READ(varnelle_reader_a_read_file_text3, 2)
VARNELLE_HOSTILE_READ(varnelle_reader_a_read_file_text4, 3)
VARNELLE_HOSTILE_READ(varnelle_reader_a_read_file_text5, 4)
VARNELLE_HOSTILE_READ(varnelle_reader_a_read_file_text6, 5)
VARNELLE_HOSTILE_READ(varnelle_reader_a_read_file_text7, 6)
VARNELLE_HOSTILE_READ(varnelle_reader_a_read_param_text1, 7)
VARNELLE_HOSTILE_READ(varnelle_reader_a_read_param_text2, 3)
VARNELLE_HOSTILE_READ(varnelle_reader_a_read_param_text3, 0)
#undef VARNELLE_HOSTILE_READ
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_write_card(varnelle_reader_a*, const char* const[14], int32_t,
                                                            int16_t* result, char**) {
    *result = 0;
    return VARNELLE_DRIVER_OK;
}

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_abi_version(void) { return VARNELLE_READER_B_ABI_VERSION; }
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_create(varnelle_reader_b** reader, char**) {
    *reader = new varnelle_reader_b;
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT void varnelle_reader_b_destroy(varnelle_reader_b* reader) { delete reader; }
VARNELLE_DRIVER_EXPORT void varnelle_reader_b_free_text(char* text) { std::free(text); }
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_init_reader(varnelle_reader_b*, const char*, char** status, char**) {
    *status = Copy(Mode() == "garbage" ? Garbage(3) + "0|" : "0|");
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_close_reader(varnelle_reader_b*, char** status, char**) {
    *status = Copy(Garbage(0));
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_read_files_text(varnelle_reader_b*, char** text, char**) {
    return Text(1, text);
}
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_read_parameter_text(varnelle_reader_b*, char** text, char**) {
    *text = Copy(Mode() == "garbage" ? "0|\"a\r\nb\xff|" + Garbage(5) : "0|1|2");
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_write_card_info(varnelle_reader_b*, const char*, char** status,
                                                                 char**) {
    *status = Copy("0");
    return VARNELLE_DRIVER_OK;
}

}  // extern "C"

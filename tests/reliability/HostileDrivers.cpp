// Card-reader drivers that misbehave, for the fault tests. Built as one library per reader and
// copied beside the probe under the real drivers' names. VARNELLE_TEST_DRIVER chooses:
//   garbage      every text is hostile: ill-formed UTF-8, 300 KB long, quotes and backslashes,
//                line breaks, U+2028/U+2029, markup, control characters
//   hang:<ms>    reader A's open call takes <ms> once per instance; everything else is instant
//   version:2    both readers report interface version 2
//   <fault>:<fn> the driver function varnelle_reader_<fn> (a_create, b_init_reader, ...) faults:
//                segv, abort, exit (status 3), stall (never returns) or fail (fails, no message).
//                With VARNELLE_TEST_DRIVER_ONCE=<file> only while that file does not exist (the
//                fault creates it); with VARNELLE_TEST_DRIVER_CALLS=<file> every call of <fn>
//                appends a line to that file.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The fault the mode names for function fn, if any; true for "fail" (the caller fails the call).
bool Fault(const char* fn) {
    const std::string mode = Mode();
    const std::size_t colon = mode.find(':');
    if (colon == std::string::npos || mode.compare(colon + 1, std::string::npos, fn) != 0) return false;
    if (const char* calls = std::getenv("VARNELLE_TEST_DRIVER_CALLS"))
        std::ofstream(calls, std::ios::app) << fn << "\n";
    if (const char* once = std::getenv("VARNELLE_TEST_DRIVER_ONCE")) {
        if (std::ifstream(once).good()) return false;
        std::ofstream(once) << fn;
    }
    const std::string fault = mode.substr(0, colon);
    if (fault == "segv") std::raise(SIGSEGV);
    if (fault == "abort") std::abort();
    if (fault == "exit") std::exit(3);
    if (fault == "stall") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return fault == "fail";
}

#define VARNELLE_FAULT(fn) \
    if (Fault(fn)) return VARNELLE_DRIVER_FAILED

// None of the texts holds a NUL.
char* Copy(const std::string& text) { return ::strdup(text.c_str()); }

std::string Garbage(int index) {
    switch (index % 8) {
        case 0:
            return "\xff\xfe\xc0\xaf ill-formed \xed\xa0\x80 surrogate \xf4\x90\x80\x80 beyond";
        case 1: {
            std::string s;
            while (s.size() < 300 * 1024) s += "long \"quoted\" text | ";
            return s;
        }
        case 2:
            return "say \"hi\" \\ back\\slash \\u0041 '";
        case 3:
            return "line1\r\nline2\nline3\r";
        case 4:
            return "\xe2\x80\xa8 separators \xe2\x80\xa9";
        case 5:
            return "</script><script>alert(1)</script>";
        case 6:
            return "\x01\x02\x1f\x7f controls \t";
        default:
            return "0|\"q\"|\n中文\xff";
    }
}

int32_t Text(int index, char** text) {
    *text = Copy(Mode() == "garbage" ? Garbage(index) : "0|" + std::to_string(index));
    return VARNELLE_DRIVER_OK;
}

}  // namespace

extern "C" {

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_abi_version(void) {
    return Mode() == "version:2" ? 2 : VARNELLE_READER_A_ABI_VERSION;
}
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_create(varnelle_reader_a** reader, char**) {
    VARNELLE_FAULT("a_create");
    *reader = new varnelle_reader_a;
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT void varnelle_reader_a_destroy(varnelle_reader_a* reader) { delete reader; }
VARNELLE_DRIVER_EXPORT void varnelle_reader_a_free_text(char* text) { std::free(text); }
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_open_reader(varnelle_reader_a* reader, int32_t,
                                                             int16_t* result, char**) {
    VARNELLE_FAULT("a_open_reader");
    const std::string mode = Mode();
    if (mode.rfind("hang:", 0) == 0 && !reader->hung) {
        reader->hung = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(mode.c_str() + 5)));
    }
    *result = 0;
    return VARNELLE_DRIVER_OK;
}
#define VARNELLE_HOSTILE_READ(fn, index)                                                           \
    VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_##fn(varnelle_reader_a*, char** text, char**) { \
        VARNELLE_FAULT(#fn);                                                                       \
        return Text(index, text);                                                                  \
    }
VARNELLE_HOSTILE_READ(a_read_file_text1, 0)
VARNELLE_HOSTILE_READ(a_read_file_text2, 1)
VARNELLE_HOSTILE_READ(a_read_file_text3, 2)
VARNELLE_HOSTILE_READ(a_read_file_text4, 3)
VARNELLE_HOSTILE_READ(a_read_file_text5, 4)
VARNELLE_HOSTILE_READ(a_read_file_text6, 5)
VARNELLE_HOSTILE_READ(a_read_file_text7, 6)
VARNELLE_HOSTILE_READ(a_read_param_text1, 7)
VARNELLE_HOSTILE_READ(a_read_param_text2, 3)
VARNELLE_HOSTILE_READ(a_read_param_text3, 0)
#undef VARNELLE_HOSTILE_READ
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_write_card(varnelle_reader_a*, const char* const[14],
                                                            int32_t, int16_t* result, char**) {
    VARNELLE_FAULT("a_write_card");
    *result = 0;
    return VARNELLE_DRIVER_OK;
}

VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_abi_version(void) {
    return Mode() == "version:2" ? 2 : VARNELLE_READER_B_ABI_VERSION;
}
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_create(varnelle_reader_b** reader, char**) {
    VARNELLE_FAULT("b_create");
    *reader = new varnelle_reader_b;
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT void varnelle_reader_b_destroy(varnelle_reader_b* reader) { delete reader; }
VARNELLE_DRIVER_EXPORT void varnelle_reader_b_free_text(char* text) { std::free(text); }
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_init_reader(varnelle_reader_b*, const char*, char** status,
                                                             char**) {
    VARNELLE_FAULT("b_init_reader");
    *status = Copy(Mode() == "garbage" ? Garbage(3) + "0|" : "0|");
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_close_reader(varnelle_reader_b*, char** status, char**) {
    VARNELLE_FAULT("b_close_reader");
    *status = Copy(Garbage(0));
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_read_files_text(varnelle_reader_b*, char** text, char**) {
    VARNELLE_FAULT("b_read_files_text");
    return Text(1, text);
}
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_read_parameter_text(varnelle_reader_b*, char** text,
                                                                     char**) {
    VARNELLE_FAULT("b_read_parameter_text");
    *text = Copy(Mode() == "garbage" ? "0|\"a\r\nb\xff|" + Garbage(5) : "0|1|2");
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_write_card_info(varnelle_reader_b*, const char*,
                                                                 char** status, char**) {
    VARNELLE_FAULT("b_write_card_info");
    *status = Copy("0");
    return VARNELLE_DRIVER_OK;
}

}  // extern "C"

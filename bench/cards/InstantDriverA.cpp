// A reader A driver that answers at once with fixed texts: what the round-trip benchmark adds to a
// request is the adapter, its worker thread and the driver binding, not a card.
#include <cstdlib>
#include <cstring>

#include "cards/driver/varnelle_reader_a.h"

// Answers the reader calls from constants, so no call waits on hardware. The create call hands out
// an object that carries no state, the open and write calls set their result to 0, and the text
// calls return a fresh heap copy of a literal. A text stays allocated until
// varnelle_reader_a_free_text releases it, and the object until the destroy call.
struct varnelle_reader_a {
    int unused;
};

namespace {
// Allocates with malloc because the text is released with std::free. The extra byte carries the
// terminator, so a text of 16 characters takes 17 bytes.
char* Copy(const char* text) {
    const size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    std::memcpy(copy, text, n);
    return copy;
}
}  // namespace

extern "C" {
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_abi_version(void) { return VARNELLE_READER_A_ABI_VERSION; }
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_create(varnelle_reader_a** reader, char**) {
    *reader = new varnelle_reader_a{0};
    return VARNELLE_DRIVER_OK;
}
VARNELLE_DRIVER_EXPORT void varnelle_reader_a_destroy(varnelle_reader_a* reader) { delete reader; }
VARNELLE_DRIVER_EXPORT void varnelle_reader_a_free_text(char* text) { std::free(text); }
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_open_reader(varnelle_reader_a*, int32_t, int16_t* result, char**) {
    *result = 0;
    return VARNELLE_DRIVER_OK;
}
// Defines one exported text function per use. The last char** parameter has no name and is never
// written, since these calls cannot report an error.
#define VARNELLE_INSTANT(fn, value)                                             \
    VARNELLE_DRIVER_EXPORT int32_t fn(varnelle_reader_a*, char** text, char**) { \
        *text = Copy(value);                                                    \
        return VARNELLE_DRIVER_OK;                                              \
    }
// The round-trip benchmark searches the card reply for this exact text, so the two must change
// together.
VARNELLE_INSTANT(varnelle_reader_a_read_file_text1, "6217000010001234")
VARNELLE_INSTANT(varnelle_reader_a_read_file_text2, "\xE5\xBC\xA0\xE4\xB8\x89")
VARNELLE_INSTANT(varnelle_reader_a_read_file_text3, "110101199001011234")
VARNELLE_INSTANT(varnelle_reader_a_read_file_text4, "13800000000")
VARNELLE_INSTANT(varnelle_reader_a_read_file_text5, "2024-01-01")
VARNELLE_INSTANT(varnelle_reader_a_read_file_text6, "2034-12-31")
VARNELLE_INSTANT(varnelle_reader_a_read_file_text7, "1")
VARNELLE_INSTANT(varnelle_reader_a_read_param_text1, "1000123456")
VARNELLE_INSTANT(varnelle_reader_a_read_param_text2, "0")
VARNELLE_INSTANT(varnelle_reader_a_read_param_text3, "100.00")
#undef VARNELLE_INSTANT
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_write_card(varnelle_reader_a*, const char* const*, int32_t,
                                                            int16_t* result, char**) {
    *result = 0;
    return VARNELLE_DRIVER_OK;
}
}

/* A complete reader B driver: a card held in memory, for a vendor to start from.

   Build (one command, from the client's source folder):
     cc -shared -fPIC -fvisibility=hidden -Wl,-rpath,'$ORIGIN' -I src/cards/driver \
        -o libvarnelle-reader-b.so examples/driver/sample_reader_b.c

   -fvisibility=hidden exports only the functions the header marks; -rpath '$ORIGIN' lets a driver
   find libraries of its own that lie beside it. The client's tests build this file with the same
   command and read and write its card. */
#include <stdlib.h>
#include <string.h>

#include "varnelle_reader_b.h"

struct varnelle_reader_b {
    int initialised;
    char files[256];
};

static char* copy_text(const char* text) {
    size_t size = strlen(text) + 1;
    char* copy = malloc(size);
    if (copy != NULL) memcpy(copy, text, size);
    return copy;
}

/* Every result goes through here: a text the client frees with varnelle_reader_b_free_text. */
static int32_t give(char** out, const char* text, char** error) {
    *out = copy_text(text);
    if (*out != NULL) return VARNELLE_DRIVER_OK;
    *error = copy_text("out of memory"); /* may be NULL too: the client then names the call */
    return VARNELLE_DRIVER_FAILED;
}

int32_t varnelle_reader_b_abi_version(void) { return VARNELLE_READER_B_ABI_VERSION; }

int32_t varnelle_reader_b_create(varnelle_reader_b** reader, char** error) {
    *reader = calloc(1, sizeof **reader);
    if (*reader == NULL) {
        *error = copy_text("out of memory");
        return VARNELLE_DRIVER_FAILED;
    }
    strcpy((*reader)->files, "0|6217000010001234|SAMPLE");
    return VARNELLE_DRIVER_OK;
}

void varnelle_reader_b_destroy(varnelle_reader_b* reader) { free(reader); }

void varnelle_reader_b_free_text(char* text) { free(text); }

int32_t varnelle_reader_b_init_reader(varnelle_reader_b* reader, const char* arg, char** status, char** error) {
    if (strcmp(arg, "QZT") != 0) return give(status, "1|unknown mode", error);
    reader->initialised = 1;
    return give(status, "0|ready", error);
}

int32_t varnelle_reader_b_close_reader(varnelle_reader_b* reader, char** status, char** error) {
    reader->initialised = 0;
    return give(status, "0|closed", error);
}

int32_t varnelle_reader_b_read_files_text(varnelle_reader_b* reader, char** text, char** error) {
    if (!reader->initialised) return give(text, "-1|not initialised", error);
    return give(text, reader->files, error);
}

int32_t varnelle_reader_b_read_parameter_text(varnelle_reader_b* reader, char** text, char** error) {
    if (!reader->initialised) return give(text, "-1|not initialised", error);
    return give(text, "0|1000123456|100.00", error);
}

int32_t varnelle_reader_b_write_card_info(varnelle_reader_b* reader, const char* info, char** status,
                                          char** error) {
    if (strlen(info) >= sizeof reader->files) return give(status, "2|too long", error);
    strcpy(reader->files, info);
    return give(status, "0", error);
}

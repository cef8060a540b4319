/* Varnelle reader B driver interface, version 1.

   A reader B driver is a shared library named libvarnelle-reader-b.so that exports every function
   declared here with C linkage. The client looks for it beside its executable first, then on the
   system library path. See docs/card-drivers.md for the full contract.

   Conventions are those of varnelle_reader_a.h: UTF-8 texts allocated by the driver and released
   with varnelle_reader_b_free_text, VARNELLE_DRIVER_OK / VARNELLE_DRIVER_FAILED with an optional
   error message, one thread at a time per instance. */
#ifndef VARNELLE_READER_B_H
#define VARNELLE_READER_B_H

#include <stdint.h>

#include "varnelle_driver_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VARNELLE_READER_B_ABI_VERSION 1

typedef struct varnelle_reader_b varnelle_reader_b;

/* The interface version the driver implements; the client refuses any other. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_abi_version(void);

/* Connects to the reader's server. The client calls it before the first operation; when it fails
   the client tries again before the next one. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_create(varnelle_reader_b** reader, char** error);
/* Releases the connection. Never fails and calls no operation. */
VARNELLE_DRIVER_EXPORT void varnelle_reader_b_destroy(varnelle_reader_b* reader);
/* Frees a text returned by any function of this driver; NULL is allowed. */
VARNELLE_DRIVER_EXPORT void varnelle_reader_b_free_text(char* text);

/* Initialises the reader; the client passes "QZT". *status counts as success when it contains
   "0|" anywhere. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_init_reader(varnelle_reader_b* reader, const char* arg,
                                                             char** status, char** error);
/* Closes the reader. The client never looks at *status. Called before every read's init, after every
   completed write, and when the page asks to close the reader. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_close_reader(varnelle_reader_b* reader, char** status,
                                                              char** error);
/* The card's files text; a text containing "-1|" anywhere means the read failed. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_read_files_text(varnelle_reader_b* reader, char** text,
                                                                 char** error);
/* The card's parameter text; "-1|" anywhere means the read failed. When it begins with "0|", the
   field after that marker (up to the next "|") is handed to the web page on its own. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_read_parameter_text(varnelle_reader_b* reader, char** text,
                                                                     char** error);
/* Writes the card with the page's "cardinfo" text. *status is success only when it is exactly "0". */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_b_write_card_info(varnelle_reader_b* reader, const char* info,
                                                                 char** status, char** error);

#ifdef __cplusplus
}
#endif

#endif

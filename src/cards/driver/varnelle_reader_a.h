/* Varnelle reader A driver interface, version 1.

   A reader A driver is a shared library named libvarnelle-reader-a.so that exports every function
   declared here with C linkage. The client looks for it beside its executable first, then on the
   system library path. See docs/card-drivers.md for the full contract.

   Conventions:
   - Every text is UTF-8 and NUL-terminated. Texts the driver returns (results and error messages)
     are allocated by the driver and released by the client with varnelle_reader_a_free_text.
   - Every operation returns VARNELLE_DRIVER_OK or VARNELLE_DRIVER_FAILED. On failure the driver
     sets *error to its message (or leaves it NULL) and the outputs are not read.
   - The client calls one instance from one thread at a time, and always from the same thread. */
#ifndef VARNELLE_READER_A_H
#define VARNELLE_READER_A_H

#include <stdint.h>

#include "varnelle_driver_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VARNELLE_READER_A_ABI_VERSION 1

typedef struct varnelle_reader_a varnelle_reader_a;

/* The interface version the driver implements: VARNELLE_READER_A_ABI_VERSION as it was built. The
   client refuses a driver whose version differs from its own. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_abi_version(void);

/* Creates an instance of the reader's control. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_create(varnelle_reader_a** reader, char** error);
/* Frees an instance (closes the control without saving). Never fails. */
VARNELLE_DRIVER_EXPORT void varnelle_reader_a_destroy(varnelle_reader_a* reader);
/* Frees a text returned by any function of this driver; NULL is allowed. */
VARNELLE_DRIVER_EXPORT void varnelle_reader_a_free_text(char* text);

/* Opens the reader. The client passes arg 0. *result: 0 opened; -1 asks the client to free this
   instance, create a new one and try once more; any other value is a failure code. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_open_reader(varnelle_reader_a* reader, int32_t arg,
                                                             int16_t* result, char** error);

/* The card's seven file texts and three parameter texts, read in this order after a successful
   open. *text receives the text. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_read_file_text1(varnelle_reader_a* reader, char** text, char** error);
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_read_file_text2(varnelle_reader_a* reader, char** text, char** error);
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_read_file_text3(varnelle_reader_a* reader, char** text, char** error);
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_read_file_text4(varnelle_reader_a* reader, char** text, char** error);
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_read_file_text5(varnelle_reader_a* reader, char** text, char** error);
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_read_file_text6(varnelle_reader_a* reader, char** text, char** error);
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_read_file_text7(varnelle_reader_a* reader, char** text, char** error);
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_read_param_text1(varnelle_reader_a* reader, char** text, char** error);
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_read_param_text2(varnelle_reader_a* reader, char** text, char** error);
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_read_param_text3(varnelle_reader_a* reader, char** text, char** error);

/* Writes the card. fields holds fourteen texts, in this order: ef1, ef2, ef31, ef32, ef41, ef42,
   ef5, certPwd, limitPwd, extPwd, key1, key2, key3, key4 (an absent one is ""); the client passes
   last 0. *result is passed to the web page as the reply's code. */
VARNELLE_DRIVER_EXPORT int32_t varnelle_reader_a_write_card(varnelle_reader_a* reader,
                                                            const char* const fields[14], int32_t last,
                                                            int16_t* result, char** error);

#ifdef __cplusplus
}
#endif

#endif

/* Definitions shared by the Varnelle card-reader driver interfaces. */
#ifndef VARNELLE_DRIVER_COMMON_H
#define VARNELLE_DRIVER_COMMON_H

#if defined(_WIN32)
#define VARNELLE_DRIVER_EXPORT __declspec(dllexport)
#else
#define VARNELLE_DRIVER_EXPORT __attribute__((visibility("default")))
#endif

/* Status returned by every operation. On VARNELLE_DRIVER_FAILED the driver may set *error to a
   UTF-8 message allocated by itself; the client frees it with the reader's free_text function. */
#define VARNELLE_DRIVER_OK 0
#define VARNELLE_DRIVER_FAILED 1

#endif

/* libboardparam: the board's hardware parameters; here only the vendor code,
 * a text of at most BOARDPARAM_VENDOR_MAX - 1 characters. On the host it is
 * kept in one file: $BOARDPARAM_FILE, else BOARDPARAM_DEFAULT_FILE. */
#ifndef BOARDPARAM_H
#define BOARDPARAM_H

#ifdef __cplusplus
extern "C" {
#endif

#define BOARDPARAM_API __attribute__((visibility("default")))

#define BOARDPARAM_VENDOR_MAX 1024
#define BOARDPARAM_FILE_ENV "BOARDPARAM_FILE"
#define BOARDPARAM_DEFAULT_FILE "/var/lib/boardparam/vendor"

/* Fills buf (BOARDPARAM_VENDOR_MAX bytes) with the stored vendor code, empty
 * when none is stored. 0, or -1 (buf empty) when it cannot be read. */
BOARDPARAM_API int boardparam_get_vendor(char *buf);
/* Stores vendor (cut to BOARDPARAM_VENDOR_MAX - 1 characters) so that a
 * reader sees the old or the new code, never a mix. 0, or -1. */
BOARDPARAM_API int boardparam_set_vendor(const char *vendor);

#ifdef __cplusplus
}
#endif

#endif

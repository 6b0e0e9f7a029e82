/* Real numbers of the event document: printf's %.<digits>g, written so that
 * they read back as reals (".0" after a bare integer, the exponent without
 * '+' and leading zeros). */
#ifndef META_REAL_H
#define META_REAL_H

#include <stddef.h>

#define META_REAL_TEXT 48

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the finite `value` into out (META_REAL_TEXT bytes, zero-terminated)
 * and returns its length. */
size_t meta_format_real(double value, int digits, char *out);

#ifdef __cplusplus
}
#endif

#endif

/* The typed matrix header iv_mat_t of libmotrack and its type-code helpers.
 * A type code packs the depth (bits 0-2) and the channel count minus one
 * (bits 3-7); higher bits are kept and compared but carry no meaning. */
#ifndef _LIBIV_H
#define _LIBIV_H

#include "libiv.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    IV_DEPTH_U08 = 0,
    IV_DEPTH_S08 = 1,
    IV_DEPTH_U16 = 2,
    IV_DEPTH_S16 = 3,
    IV_DEPTH_S32 = 4,
    IV_DEPTH_F32 = 5,
    IV_DEPTH_S64 = 6,
    IV_DEPTH_F64 = 7
};

/* Type code of a depth with a channel count of 1 to 32. */
#define IV_MAKETYPE(depth, channels) ((depth) + 8 * ((channels) - 1))
#define IV_MAT_DEPTH(type) ((type) & 7)
#define IV_MAT_CHANNELS(type) ((((type) >> 3) & 31) + 1)
/* Bytes of one scalar of a depth: 1, 1, 2, 2, 4, 4, 8, 8. */
#define IV_DEPTH_WIDTH(depth) (1 << ((depth) >> 1))

typedef struct _iv_mat_t {
    s32_t type;
    s32_t rows;
    s32_t cols;
    s32_t step; /* bytes per row: cols * channels * width */
    union {
        u08_t *p;
        s16_t *s;
        s32_t *i;
        u64_t *l;
        f32_t *f;
        f64_t *d;
    } data;
} iv_mat_t;

#ifdef __cplusplus
}
#endif

#endif

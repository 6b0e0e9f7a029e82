/* Element typedefs of libmotrack's matrix library.
 * Fixed-width scalar types used by iv_mat_t matrices and their operations. */
#ifndef LIBIV_H
#define LIBIV_H

#include <stdint.h>

typedef int8_t s08_t;
typedef uint8_t u08_t;
typedef int16_t s16_t;
typedef uint16_t u16_t;
typedef int32_t s32_t;
typedef int64_t s64_t;
typedef uint64_t u64_t;
typedef float f32_t;
typedef double f64_t;

#endif

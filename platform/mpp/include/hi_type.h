/* Basic scalar types and constants of the chip media interface.
 * Every other chip header builds on these names. */
#ifndef HI_TYPE_H
#define HI_TYPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t HI_U8;
typedef uint16_t HI_U16;
typedef uint32_t HI_U32;
typedef uint64_t HI_U64;
typedef int8_t HI_S8;
typedef int16_t HI_S16;
typedef int32_t HI_S32;
typedef int64_t HI_S64;
typedef char HI_CHAR;
typedef float HI_FLOAT;
typedef double HI_DOUBLE;
typedef uintptr_t HI_UINTPTR_T;
typedef uint64_t HI_SIZE_T;
#define HI_VOID void

typedef enum {
    HI_FALSE = 0,
    HI_TRUE = 1,
} HI_BOOL;

#define HI_NULL 0L
#define HI_SUCCESS 0
#define HI_FAILURE (-1)

#ifdef __cplusplus
}
#endif

#endif /* HI_TYPE_H */

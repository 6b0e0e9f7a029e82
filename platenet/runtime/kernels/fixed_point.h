/* Fixed-point helpers shared by the kernels: float truncation to int32
 * with saturation, 16-bit saturation, wrapping 32-bit arithmetic. */
#ifndef PLATENET_FIXED_POINT_H
#define PLATENET_FIXED_POINT_H

#include <stdint.h>

static inline int32_t trunc_i32(float r)
{
    if (r != r)
        return 0;
    if (r >= 2147483648.0f)
        return INT32_MAX;
    if (r <= -2147483648.0f)
        return INT32_MIN;
    return (int32_t)r;
}

static inline int16_t sat16(int32_t v)
{
    return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

/* Low 16 bits, two's-complement wrap. */
static inline int16_t wrap16(int32_t v)
{
    return (int16_t)(uint16_t)(uint32_t)v;
}

/* Wrapping 32-bit sum and product. */
static inline int32_t add_wrap(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a + (uint32_t)b);
}

static inline int32_t mul_wrap(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a * (uint32_t)b);
}

/* Arithmetic shift right (rounds towards minus infinity). */
static inline int32_t asr(int32_t v, int bits)
{
    return v >> bits;
}

#endif

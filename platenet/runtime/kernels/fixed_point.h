/* Fixed-point helpers shared by the kernels and the plate engine: float
 * truncation to int32 with saturation (NaN gives 0), 16-bit saturation,
 * wrapping 32-bit arithmetic. */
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

static inline int32_t trunc_i32d(double r)
{
    if (r != r)
        return 0;
    if (r >= 2147483648.0)
        return INT32_MAX;
    if (r <= -2147483649.0)
        return INT32_MIN;
    return (int32_t)r;
}

/* v clamped to the int32 range. */
static inline int32_t clamp_i32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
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

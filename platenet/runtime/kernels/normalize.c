/* Bias addition and inference batch normalisation, in float and fix16,
 * each optionally fused with the layer's activation. */
#include <math.h>

#include "kernels/fixed_point.h"
#include "platenet/cfg.h"
#include "platenet/kernels.h"
#include "kernels/simd.h"

/* Adds per-plane biases and applies inference batch normalisation in place, on n planes that start
   stride elements apart and have size elements processed each. Both batch normalisation entry
   points go through batchnorm_any, which picks the float or fix16 loop; that loop exists in a
   generic build and, on x86, an AVX2 build chosen at run time. RELU after a bias and LEAKY after
   normalisation are folded into the loop, while other activations except LINEAR run afterwards
   through activate_array_cpu. A format other than these two leaves the data untouched. */
void add_bias_cpu(void *out, const void *bias, int n, int size, int stride, int ffmt)
{
    if (n <= 0 || size <= 0)
        return;
    if (ffmt == FFMT_FLT32) {
        float *o = out;
        const float *b = bias;
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < size; ++i)
                o[(size_t)k * stride + i] += b[k];
    } else if (ffmt == FFMT_FIX16) {
        int16_t *o = out;
        const int16_t *b = bias;
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < size; ++i) {
                int16_t *v = &o[(size_t)k * stride + i];
                *v = sat16((int32_t)*v + b[k]);
            }
    }
}

void add_bias_a_cpu(void *out, const void *bias, int n, int size, int stride, int a, int ffmt)
{
    /* Tested before anything else because add_bias_cpu merely skips an unknown format, and the
       activation call below would still be reached. */
    if (ffmt != FFMT_FLT32 && ffmt != FFMT_FIX16)
        return;
    if (a == RELU) {
        if (n <= 0 || size <= 0)
            return;
        if (ffmt == FFMT_FLT32) {
            float *o = out;
            const float *b = bias;
            for (int k = 0; k < n; ++k)
                for (int i = 0; i < size; ++i) {
                    float v = o[(size_t)k * stride + i] + b[k];
                    /* A NaN sum fails the comparison and is stored as 0, like any negative sum. */
                    o[(size_t)k * stride + i] = v > 0.0f ? v : 0.0f;
                }
        } else {
            int16_t *o = out;
            const int16_t *b = bias;
            for (int k = 0; k < n; ++k)
                for (int i = 0; i < size; ++i) {
                    int32_t v = (int32_t)o[(size_t)k * stride + i] + b[k];
                    /* One clamp does both saturation and RELU: the lower bound is 0 instead of
                       -32768. The sum is held in 32 bits, so 32000 + 1000 = 33000 is stored as
                       32767, and -5 + 3 as 0. */
                    o[(size_t)k * stride + i] = (int16_t)(v < 0 ? 0 : (v > 32767 ? 32767 : v));
                }
        }
        return;
    }
    add_bias_cpu(out, bias, n, size, stride, ffmt);
    /* The activation covers n * stride elements in a single run, so when stride exceeds size the
       gaps between planes are activated too. The product is an int and has to fit one. */
    if (a != LINEAR && n > 0 && stride > 0)
        activate_array_cpu(out, n * stride, a, ffmt);
}

/* Multiplier of plane k in the fixed-point normalisation (8 fraction bits). */
static int32_t fixed_bn_multiplier(int16_t scale, int16_t variance)
{
    /* 0.00390625 is 1/256 and turns the raw variance into its real value. The 0.001 added under
       the root keeps a zero variance from dividing by zero. */
    float root = sqrtf(fmaf((float)variance, 0.00390625f, 0.001f));
    /* The two factors of 256 cancel, leaving scale / root with the 8 fraction bits of scale. With
       scale 512 and variance 256 the root is about 1.0005 and the value passed to trunc_i32 about
       511.74. */
    return trunc_i32((float)scale / (root * 256.0f) * 256.0f);
}

static inline int32_t fixed_bn_value(int16_t v, int16_t mean, int16_t bias, int32_t k)
{
    /* The product k * (v - mean) carries 16 fraction bits, so the bias is raised by 8 bits to
       match before the sum, and the shift brings the result back to 8. For v 384, mean 128, bias
       64 and k 512: 16384 + 131072 = 147456, shifted to 576, which is 2.25. The result is not yet
       limited to 16 bits; the caller does that. */
    int32_t sum = add_wrap(mul_wrap(bias, 256), mul_wrap(k, (int32_t)v - mean));
    return asr(sum, 8);
}

/* Computes (x - mean) * scale / sqrt(variance + 1e-5) + bias for each plane. Forced inlining makes
   each wrapper below compile its own copy of the loop under its own target attribute. */
PN_INLINE void batchnorm_f32_body(float *x, const float *mean, const float *variance,
                                  const float *scale, const float *bias, int n, int size,
                                  int stride, int fused_leaky)
{
    for (int k = 0; k < n; ++k) {
        /* Terms held in locals (the plane may not alias them) and the leaky
         * slope as a factor (y * 1 is y): the loop vectorises without a
         * branch per element. */
        float m = scale[k] / sqrtf(variance[k] + 1e-5f);
        float mk = mean[k], bk = bias[k];
        float *restrict p = x + (size_t)k * stride;
        if (fused_leaky) {
            for (int i = 0; i < size; ++i) {
                /* The explicit fmaf rounds once in every build. A plain multiply and add could be
                   contracted in one build and not in the other, and their results would then
                   differ. */
                float y = fmaf(m, p[i] - mk, bk);
                p[i] = y * (y > 0.0f ? 1.0f : 0.1f);
            }
        } else {
            for (int i = 0; i < size; ++i)
                p[i] = fmaf(m, p[i] - mk, bk);
        }
    }
}

PN_INLINE void batchnorm_i16_body(int16_t *x, const int16_t *mean, const int16_t *variance,
                                  const int16_t *scale, const int16_t *bias, int n, int size,
                                  int stride, int fused_leaky)
{
    for (int k = 0; k < n; ++k) {
        /* Depends only on the plane's scale and variance, so the root and division are done once
           per plane and the element loop stays in integers. */
        int32_t mul = fixed_bn_multiplier(scale[k], variance[k]);
        int16_t mk = mean[k], bk = bias[k];
        int16_t *restrict p = x + (size_t)k * stride;
        for (int i = 0; i < size; ++i) {
            int32_t y = fixed_bn_value(p[i], mk, bk, mul);
            /* 25/256 is the fix16 form of the 0.1 slope: y = -512 gives -12800, shifted to -50. It
               works on the 32-bit value before sat16, so y = -40000 becomes about -3906 instead of
               first being cut to -32768. */
            int32_t low = asr(mul_wrap(y, 25), 8);
            p[i] = sat16(fused_leaky && y <= 0 ? low : y);
        }
    }
}

/* The same loops built for AVX2/FMA, where fmaf is one instruction instead
 * of a library call and the planes vectorise; results are identical. */
#define BATCHNORM_FORMS(name, type)                                                             \
    static void name##_generic(type *x, const type *mean, const type *variance,                \
                               const type *scale, const type *bias, int n, int size,           \
                               int stride, int fused_leaky)                                    \
    {                                                                                          \
        name##_body(x, mean, variance, scale, bias, n, size, stride, fused_leaky);             \
    }                                                                                          \
    PN_VECTOR_FORM(name, type)                                                                 \
    static void name(type *x, const type *mean, const type *variance, const type *scale,      \
                     const type *bias, int n, int size, int stride, int fused_leaky)           \
    {                                                                                          \
        PN_VECTOR_CALL(name, x, mean, variance, scale, bias, n, size, stride, fused_leaky);    \
        name##_generic(x, mean, variance, scale, bias, n, size, stride, fused_leaky);          \
    }

#if PN_HAVE_X86_CLONES
#define PN_VECTOR_FORM(name, type)                                                              \
    PN_TARGET_AVX2 static void name##_avx2(type *x, const type *mean, const type *variance,     \
                                           const type *scale, const type *bias, int n,          \
                                           int size, int stride, int fused_leaky)               \
    {                                                                                           \
        name##_body(x, mean, variance, scale, bias, n, size, stride, fused_leaky);              \
    }
/* The return leaves the function in which the macro is expanded, so exactly one build processes
   the data; running both would normalise twice. Any nonzero level selects AVX2 here. */
#define PN_VECTOR_CALL(name, ...)                                                               \
    if (platenet_simd_enabled()) {                                                              \
        name##_avx2(__VA_ARGS__);                                                               \
        return;                                                                                 \
    }
#else
/* Both expand to nothing here, so the dispatcher goes straight to the generic build. */
#define PN_VECTOR_FORM(name, type)
#define PN_VECTOR_CALL(name, ...)
#endif

BATCHNORM_FORMS(batchnorm_f32, float)
BATCHNORM_FORMS(batchnorm_i16, int16_t)

static void batchnorm_any(void *x, const void *mean, const void *variance, const void *scale,
                          const void *bias, int n, int size, int stride, int ffmt,
                          int fused_leaky)
{
    if (n <= 0 || size <= 0)
        return;
    if (ffmt == FFMT_FLT32)
        batchnorm_f32(x, mean, variance, scale, bias, n, size, stride, fused_leaky);
    else if (ffmt == FFMT_FIX16)
        batchnorm_i16(x, mean, variance, scale, bias, n, size, stride, fused_leaky);
}

void batchnorm_cpu(void *x, const void *mean, const void *variance, const void *scale,
                   const void *bias, int n, int size, int stride, int ffmt)
{
    batchnorm_any(x, mean, variance, scale, bias, n, size, stride, ffmt, 0);
}

void batchnorm_a_cpu(void *x, const void *mean, const void *variance, const void *scale,
                     const void *bias, int n, int size, int stride, int a, int ffmt)
{
    if (ffmt != FFMT_FLT32 && ffmt != FFMT_FIX16)
        return;
    /* LEAKY must not also be passed to activate_array_cpu, or the slope would be applied twice. */
    if (a == LEAKY) {
        batchnorm_any(x, mean, variance, scale, bias, n, size, stride, ffmt, 1);
        return;
    }
    batchnorm_any(x, mean, variance, scale, bias, n, size, stride, ffmt, 0);
    if (a != LINEAR && n > 0 && stride > 0)
        activate_array_cpu(x, n * stride, a, ffmt);
}

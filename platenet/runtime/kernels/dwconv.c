/* Depthwise convolution (one input channel per group) in float and fix16.
 * Windows are clipped at the plane borders; no state is kept between calls. */
#include <math.h>
#include <stdint.h>

#include "kernels/fixed_point.h"
#include "platenet/cfg.h"
#include "platenet/kernels.h"

/* Window sum of one output; ACC is the accumulator type, MAC one step. */
#define DWCONV_LOOPS(T, ACC, MAC, STORE)                                                     \
    do {                                                                                     \
        if (c <= 0 || k <= 0 || s <= 0 || out_w <= 0 || out_h <= 0)                          \
            return;                                                                          \
        for (int ch = 0; ch < c; ++ch) {                                                     \
            const T *plane = in + (size_t)ch * in_stride;                                    \
            const T *wt = weights + (size_t)ch * k * k;                                      \
            T *o = out + (size_t)ch * out_stride;                                            \
            for (int oy = 0; oy < out_h; ++oy)                                               \
                for (int ox = 0; ox < out_w; ++ox) {                                         \
                    ACC sum = 0;                                                             \
                    for (int ky = 0; ky < k; ++ky) {                                         \
                        int iy = oy * s - p + ky;                                            \
                        if (iy < 0 || iy >= h)                                               \
                            continue;                                                        \
                        for (int kx = 0; kx < k; ++kx) {                                     \
                            int ix = ox * s - p + kx;                                        \
                            if (ix < 0 || ix >= w)                                           \
                                continue;                                                    \
                            sum = MAC(sum, plane[(size_t)iy * w + ix], wt[ky * k + kx]);     \
                        }                                                                    \
                    }                                                                        \
                    o[(size_t)oy * out_w + ox] = STORE(sum, ch);                             \
                }                                                                            \
        }                                                                                    \
    } while (0)

/* The fused form rounds once per step, so the order of the window loops is part of the float
   result. */
#define F32_MAC(sum, x, wv) fmaf((x), (wv), (sum))
/* A product of two 16-bit values is at most 2^30 in magnitude and fits int32; the sum is unsigned
   so that overflow wraps instead of being undefined. */
#define I16_MAC(sum, x, wv) ((sum) + (uint32_t)((int32_t)(x) * (int32_t)(wv)))

/* A bias also brings a ReLU: sum -3 with bias 1 gives 0, whereas without a bias -3 is stored as it
   is. The activation argument of the kernels plays no part in this. */
static inline float f32_store(float sum, const float *bias, int ch)
{
    if (!bias)
        return sum;
    sum += bias[ch];
    return sum > 0.0f ? sum : 0.0f;
}

static inline int16_t i16_store(uint32_t sum, const int16_t *bias, int ch)
{
    int32_t v = (int32_t)sum;
    if (bias) {
        /* The sum carries 11 more fractional bits than the output, so the bias is scaled by 2^11
           first. Sum 5000 with bias 3 gives 11144, which shifts down to 5. */
        v = add_wrap(v, mul_wrap(bias[ch], 2048));
        if (v < 0)
            v = 0;
    }
    /* The shift rounds downwards, so without a bias 5000 gives 2 and -5000 gives -3; saturation
       comes last, on the shifted value. */
    return sat16(asr(v, 11));
}

/* Each channel is convolved with its own k * k weights. Strides count elements between planes,
   while rows are packed at w and out_w. Window positions off the plane are skipped, which equals
   zero padding: with k = 3, s = 2 and p = 1, output column 0 covers input columns -1 to 1 and uses
   only the last two weight columns. */
void dwconv_f32_cpu(const float *in, int w, int h, int c, int in_stride, const float *weights,
                    int k, int s, int p, float *out, int out_w, int out_h, int out_stride,
                    const float *bias, int activation)
{
    (void)activation;
/* Gives the loop macro its two-argument store step while taking bias from this function's
   parameters. */
#define F32_STORE(sum, ch) f32_store((sum), bias, (ch))
    /* The macro reads the parameters by name and returns from this function on an empty shape,
       leaving out unwritten, so code placed after it might not run. */
    DWCONV_LOOPS(float, float, F32_MAC, F32_STORE);
#undef F32_STORE
}

/* Walks the windows as the float kernel does, but sums modulo 2^32, so here the order of the
   additions cannot change the result. */
void dwconv_i16_cpu(const int16_t *in, int w, int h, int c, int in_stride,
                    const int16_t *weights, int k, int s, int p, int16_t *out, int out_w,
                    int out_h, int out_stride, const int16_t *bias, int activation)
{
    (void)activation;
#define I16_STORE(sum, ch) i16_store((sum), bias, (ch))
    DWCONV_LOOPS(int16_t, uint32_t, I16_MAC, I16_STORE);
#undef I16_STORE
}

/* Selects the kernel by number format; in, weights, out and bias must all hold that format's
   element type, as the void pointers are converted unchecked. Another format writes nothing, and
   ctx is unused. */
void dwconv_cpu(void *ctx, int ffmt, const void *in, int w, int h, int c, int in_stride,
                const void *weights, int k, int s, int p, void *out, int out_w, int out_h,
                int out_stride, const void *bias, int activation)
{
    (void)ctx;
    if (ffmt == FFMT_FLT32)
        dwconv_f32_cpu(in, w, h, c, in_stride, weights, k, s, p, out, out_w, out_h,
                       out_stride, bias, activation);
    else if (ffmt == FFMT_FIX16)
        dwconv_i16_cpu(in, w, h, c, in_stride, weights, k, s, p, out, out_w, out_h,
                       out_stride, bias, activation);
}

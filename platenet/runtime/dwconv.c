/* Depthwise convolution (one input channel per group) in float and fix16.
 * Windows are clipped at the plane borders; no state is kept between calls. */
#include <math.h>
#include <stdint.h>

#include "fixed_point.h"
#include "platenet/cfg.h"
#include "platenet/kernels.h"

void dwconv_f32_cpu(const float *in, int w, int h, int c, int in_stride, const float *weights,
                    int k, int s, int p, float *out, int out_w, int out_h, int out_stride,
                    const float *bias, int activation)
{
    (void)activation;
    if (c <= 0 || k <= 0 || s <= 0 || out_w <= 0 || out_h <= 0)
        return;
    for (int ch = 0; ch < c; ++ch) {
        const float *plane = in + (size_t)ch * in_stride;
        const float *wt = weights + (size_t)ch * k * k;
        float *o = out + (size_t)ch * out_stride;
        for (int oy = 0; oy < out_h; ++oy)
            for (int ox = 0; ox < out_w; ++ox) {
                float sum = 0.0f;
                for (int ky = 0; ky < k; ++ky) {
                    int iy = oy * s - p + ky;
                    if (iy < 0 || iy >= h)
                        continue;
                    for (int kx = 0; kx < k; ++kx) {
                        int ix = ox * s - p + kx;
                        if (ix < 0 || ix >= w)
                            continue;
                        sum = fmaf(plane[(size_t)iy * w + ix], wt[ky * k + kx], sum);
                    }
                }
                if (bias) {
                    sum += bias[ch];
                    sum = sum > 0.0f ? sum : 0.0f;
                }
                o[(size_t)oy * out_w + ox] = sum;
            }
    }
}

void dwconv_i16_cpu(const int16_t *in, int w, int h, int c, int in_stride,
                    const int16_t *weights, int k, int s, int p, int16_t *out, int out_w,
                    int out_h, int out_stride, const int16_t *bias, int activation)
{
    (void)activation;
    if (c <= 0 || k <= 0 || s <= 0 || out_w <= 0 || out_h <= 0)
        return;
    for (int ch = 0; ch < c; ++ch) {
        const int16_t *plane = in + (size_t)ch * in_stride;
        const int16_t *wt = weights + (size_t)ch * k * k;
        int16_t *o = out + (size_t)ch * out_stride;
        for (int oy = 0; oy < out_h; ++oy)
            for (int ox = 0; ox < out_w; ++ox) {
                uint32_t sum = 0;
                for (int ky = 0; ky < k; ++ky) {
                    int iy = oy * s - p + ky;
                    if (iy < 0 || iy >= h)
                        continue;
                    for (int kx = 0; kx < k; ++kx) {
                        int ix = ox * s - p + kx;
                        if (ix < 0 || ix >= w)
                            continue;
                        sum += (uint32_t)((int32_t)plane[(size_t)iy * w + ix] *
                                          (int32_t)wt[ky * k + kx]);
                    }
                }
                int32_t v = (int32_t)sum;
                if (bias) {
                    v = add_wrap(v, mul_wrap(bias[ch], 2048));
                    if (v < 0)
                        v = 0;
                }
                o[(size_t)oy * out_w + ox] = sat16(asr(v, 11));
            }
    }
}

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

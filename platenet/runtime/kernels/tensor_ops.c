/* Element moves and conversions: residual addition, up-sampling, reorg,
 * flattening, copies, fills and float/fixed-point conversions. */
#include <math.h>
#include <string.h>

#include "kernels/fixed_point.h"
#include "platenet/cfg.h"
#include "platenet/kernels.h"

/* Combines, resizes, rearranges and converts tensors on the CPU. The functions keep no state
   between calls and do not depend on one another. The tensor routines address an element by plane,
   row and column, with rows packed and, where a plane stride is passed, planes that far apart.
   Those that only move elements care about element size alone, while those doing arithmetic handle
   fix16 by computing in float and saturating the result. */
void shortcut_cpu(int w1, int h1, int c1, int add_stride, const void *add, int w2, int h2,
                  int c2, float alpha, float beta, int out_stride, void *out, int ffmt)
{
    if (w1 <= 0 || h1 <= 0 || c1 <= 0 || w2 <= 0 || h2 <= 0 || c2 <= 0)
        return;
    if (ffmt != FFMT_FLT32 && ffmt != FFMT_FIX16)
        return;
    /* The integer ratio of the widths also serves for the heights. Widths 26 and 13 give step 2,
       so every second element of add is read; 13 and 26 give sample 2, so every second element of
       out is updated. With 20 and 13 both are 1 and only the common corner is combined. */
    int step = w1 / w2 > 1 ? w1 / w2 : 1;
    int sample = w2 / w1 > 1 ? w2 / w1 : 1;
    int minc = c1 < c2 ? c1 : c2;
    int minh = h1 < h2 ? h1 : h2;
    int minw = w1 < w2 ? w1 : w2;
    /* Elements of out that the loops do not reach keep their value; not even alpha is applied to
       them. */
    for (int k = 0; k < minc; ++k)
        for (int j = 0; j < minh; ++j)
            for (int i = 0; i < minw; ++i) {
                size_t oi = (size_t)k * out_stride + (size_t)(j * sample) * w2 + i * sample;
                size_t ai = (size_t)k * add_stride + (size_t)(j * step) * w1 + i * step;
                if (ffmt == FFMT_FLT32) {
                    float *o = out;
                    const float *a = add;
                    o[oi] = fmaf(alpha, o[oi], beta * a[ai]);
                } else {
                    /* The float form on raw values: the 2^8 scale commutes. */
                    int16_t *o = out;
                    const int16_t *a = add;
                    o[oi] = sat16(trunc_i32(fmaf(alpha, (float)o[oi], beta * (float)a[ai])));
                }
            }
}

void upsample_cpu(void *in, int w, int h, int c, int in_stride, int out_stride, int stride,
                  int forward, float scale, void *out, int ffmt)
{
    if (w <= 0 || h <= 0 || c <= 0 || stride <= 0)
        return;
    if (ffmt != FFMT_FLT32 && ffmt != FFMT_FIX16)
        return;
    int ow = w * stride, oh = h * stride;
    for (int k = 0; k < c; ++k)
        for (int j = 0; j < oh; ++j)
            for (int i = 0; i < ow; ++i) {
                /* Integer division maps each stride by stride output block to one input element:
                   with stride 2, output row 3, column 5 uses input row 1, column 2. */
                size_t ii = (size_t)k * in_stride + (size_t)(j / stride) * w + i / stride;
                size_t oi = (size_t)k * out_stride + (size_t)j * ow + i;
                if (ffmt == FFMT_FLT32) {
                    float *pi = in, *po = out;
                    /* The reverse direction adds into in, and stride * stride outputs land on the
                       same element, so in must hold valid starting values. */
                    if (forward)
                        po[oi] = pi[ii] * scale;
                    else
                        pi[ii] = fmaf(scale, po[oi], pi[ii]);
                } else {
                    int16_t *pi = in, *po = out;
                    /* In reverse, fix16 converts and saturates after every single addition, not
                       once per block. */
                    if (forward)
                        po[oi] = sat16(trunc_i32((float)pi[ii] * scale));
                    else
                        pi[ii] = sat16(trunc_i32(fmaf(scale, (float)po[oi], (float)pi[ii])));
                }
            }
}

void reorg_cpu(const void *in, int w, int h, int c, int in_stride, int stride, void *out,
               int ffmt)
{
    if (w <= 0 || h <= 0 || c <= 0 || stride <= 0)
        return;
    /* Elements are copied as bytes, so only their size matters; 0 marks a format that is not
       handled. */
    size_t esize = ffmt == FFMT_FLT32 ? 4 : ((ffmt == FFMT_FIX16 || ffmt == FFMT_FLT16) ? 2 : 0);
    int out_c = c / (stride * stride);
    if (!esize || out_c < 1)
        return;
    size_t plane = (size_t)w * h;
    const char *src = in;
    char *dst = out;
    for (int k = 0; k < c; ++k) {
        int c2 = k % out_c;
        int off = k / out_c;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                /* Index into the input as if its planes were packed. For w 2, h 2, c 4, stride 2
                   and k 3, off is 3, and j 0, i 1 give 1 * 4 + 2 + 1 = 7. */
                size_t s = (size_t)c2 * stride * stride * plane +
                           (size_t)(j * stride + off / stride) * (stride * w) +
                           (size_t)i * stride + off % stride;
                /* Splits that index into plane and offset, because real input planes are in_stride
                   apart while output planes are packed: 7 with planes of 4 is plane 1, element 3. */
                size_t si = (s / plane) * in_stride + s % plane;
                size_t di = (size_t)k * plane + (size_t)j * w + i;
                memcpy(dst + di * esize, src + si * esize, esize);
            }
    }
}

void flatten_cpu(const void *in, int size, int c, int in_stride, void *out, int ffmt)
{
    if (size <= 0 || c <= 0)
        return;
    if (ffmt == FFMT_FLT32) {
        const float *s = in;
        float *d = out;
        /* Turns planes into interleaved order: the first elements of all c planes come first, then
           the second ones. */
        for (int i = 0; i < c; ++i)
            for (int j = 0; j < size; ++j)
                d[(size_t)j * c + i] = s[(size_t)i * in_stride + j];
    } else if (ffmt == FFMT_FIX16 || ffmt == FFMT_FLT16) {
        const int16_t *s = in;
        int16_t *d = out;
        for (int i = 0; i < c; ++i)
            for (int j = 0; j < size; ++j)
                d[(size_t)j * c + i] = s[(size_t)i * in_stride + j];
    }
}

void copy_cpu(const void *src, void *dst, int n)
{
    /* n counts 4-byte elements, not bytes, and memcpy requires that the two regions do not
       overlap. */
    if (n > 0)
        memcpy(dst, src, (size_t)n * 4);
}

void fill_cpu(float *x, int n, float value)
{
    for (int i = 0; i < n; ++i)
        x[i] = value;
}

void float2fixed_cpu(int16_t *dst, const float *src, int n, int bits)
{
    /* The mask keeps the shift count below 32, as C requires. With bits 8 the scale is 256 and 1.5
       becomes 384. */
    float scale = (float)(int32_t)(1u << (bits & 31));
    for (int i = 0; i < n; ++i)
        dst[i] = sat16(trunc_i32(src[i] * scale));
}

void fixed2float_cpu(float *dst, const int16_t *src, int n, int bits)
{
    /* The reciprocal of a power of two is exact, so multiplying loses nothing against dividing:
       384 with bits 8 gives exactly 1.5. */
    float inv = 1.0f / (float)(int32_t)(1u << (bits & 31));
    for (int i = 0; i < n; ++i)
        dst[i] = (float)src[i] * inv;
}

void float2half_cpu(void *dst, const float *src, int n)
{
    (void)dst;
    (void)src;
    (void)n;
}

void half2float_cpu(float *dst, const void *src, int n)
{
    (void)dst;
    (void)src;
    (void)n;
}

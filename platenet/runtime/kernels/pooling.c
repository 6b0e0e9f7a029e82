/* Global average pooling and max pooling over channel-planar tensors. */
#include <float.h>
#include <stdint.h>

#include "platenet/cfg.h"
#include "platenet/kernels.h"

/* Reduces planar tensors spatially: average pooling turns each plane into one mean, and max
   pooling slides a size by size window over each plane. Max pooling is a single macro body
   expanded for float and fix16. It hands the part of a row whose 2x2 windows lie fully inside the
   input to a row helper, and computes other outputs in a general loop that clips the window to the
   input. Input rows are packed w elements apart, while planes start at a stride given by the
   caller. */
void avgpool_cpu(const void *in, int w, int h, int c, int in_stride, void *out, int batch,
                 int ffmt)
{
    int n = w * h;
    /* With w and h positive, n is at least 1, so neither 1.0f / n nor sum / n divides by zero.
       batch is only compared with zero; one set of c planes is averaged whatever its other value. */
    if (batch == 0 || w <= 0 || h <= 0 || c <= 0)
        return;
    if (ffmt == FFMT_FLT32) {
        const float *src = in;
        float *dst = out;
        /* Taken once and multiplied in per plane, which can differ in the last bit from dividing
           each sum by n. */
        float inv = 1.0f / (float)n;
        for (int k = 0; k < c; ++k) {
            const float *p = src + (size_t)k * in_stride;
            float sum = 0.0f;
            int i = 0;
            if (n >= 4) {
                /* Four independent partial sums let the additions overlap instead of each waiting
                   for the one before. The grouping also fixes the rounding, so changing it changes
                   the low bits of the mean. */
                float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
                for (; i + 4 <= n; i += 4) {
                    s0 += p[i];
                    s1 += p[i + 1];
                    s2 += p[i + 2];
                    s3 += p[i + 3];
                }
                /* The tail loop continues from this total. For n = 7 the four sums take elements 0
                   to 3, and elements 4 to 6 are then added one by one. */
                sum = (s0 + s1) + (s2 + s3);
            }
            for (; i < n; ++i)
                sum += p[i];
            dst[k] = sum * inv;
        }
    } else if (ffmt == FFMT_FIX16) {
        const int16_t *src = in;
        int16_t *dst = out;
        for (int k = 0; k < c; ++k) {
            const int16_t *p = src + (size_t)k * in_stride;
            /* Up to 65536 elements this cannot overflow: 65536 * -32768 is exactly the lowest
               int32_t value. */
            int32_t sum = 0;
            for (int i = 0; i < n; ++i)
                sum += p[i];
            /* The division truncates toward zero, so a sum of -7 over 4 elements gives -1. A mean
               of int16_t values fits int16_t, so the cast loses nothing. */
            dst[k] = (int16_t)(sum / n);
        }
    }
}

/* The largest of a, b, c, d tested in that order from LOWEST, a value
 * replacing the best only when greater (NaNs never win, the first of equal
 * zeros stays). */
#define MAX_OF_FOUR(T, LOWEST, a, b, c, d)                                                   \
    ({                                                                                       \
        T best_ = (LOWEST), a_ = (a), b_ = (b), c_ = (c), d_ = (d);                          \
        best_ = a_ > best_ ? a_ : best_;                                                     \
        best_ = b_ > best_ ? b_ : best_;                                                     \
        best_ = c_ > best_ ? c_ : best_;                                                     \
        best_ = d_ > best_ ? d_ : best_;                                                     \
        best_;                                                                               \
    })

/* One output row of a 2x2 window from input rows p0 and p1 over outputs
 * x0 .. x1 - 1 whose windows lie inside the plane: the four tests in the
 * order of the general loop, written as selects so that the row vectorises. */
#define MAXPOOL_ROW_2X2(name, T, LOWEST)                                                     \
    static void name(const T *p0, const T *p1, T *o, int x0, int x1, int stride, int pad)    \
    {                                                                                        \
        if (stride == 2) {                                                                   \
            const T *q0 = p0 - pad, *q1 = p1 - pad;                                          \
            for (int x = x0; x < x1; ++x)                                                    \
                o[x] = MAX_OF_FOUR(T, LOWEST, q0[2 * x], q0[2 * x + 1], q1[2 * x],          \
                                   q1[2 * x + 1]);                                           \
            return;                                                                          \
        }                                                                                    \
        for (int x = x0; x < x1; ++x) {                                                      \
            int64_t ix = (int64_t)x * stride - pad;                                          \
            o[x] = MAX_OF_FOUR(T, LOWEST, p0[ix], p0[ix + 1], p1[ix], p1[ix + 1]);           \
        }                                                                                    \
    }

/* Builds the row helpers the max pooling body calls. Their LOWEST has to match the one given to
   the body, or outputs would depend on which path computed them. In float it is -FLT_MAX, so a
   window holding only NaNs or negative infinities yields -FLT_MAX. The helpers do no clipping: the
   caller guarantees that both rows and both columns exist. For stride 2 the padding is folded into
   the row pointers, leaving the plain index 2 * x. */
MAXPOOL_ROW_2X2(maxpool_row_2x2_f32, float, -FLT_MAX)
MAXPOOL_ROW_2X2(maxpool_row_2x2_i16, int16_t, INT16_MIN)

#define MAXPOOL_BODY(T, LOWEST, ROW_2X2)                                                     \
    do {                                                                                     \
        const T *src = in;                                                                   \
        T *dst = out;                                                                        \
        /* Outputs whose 2x2 windows lie inside the plane horizontally. */                   \
        int64_t inner0 = ((int64_t)pad + stride - 1) / stride;                               \
        int64_t inner1 = ((int64_t)w - 2 + pad) / stride + 1;                                \
        if (w < 2)                                                                           \
            inner1 = inner0;                                                                 \
        if (inner0 < 0)                                                                      \
            inner0 = 0;                                                                      \
        if (inner0 > out_w)                                                                  \
            inner0 = out_w;                                                                  \
        if (inner1 > out_w)                                                                  \
            inner1 = out_w;                                                                  \
        if (inner1 < inner0)                                                                 \
            inner1 = inner0;                                                                 \
        for (int k = 0; k < c; ++k) {                                                        \
            const T *plane = src + (size_t)k * in_plane;                                     \
            T *oplane = dst + (size_t)k * out_plane;                                         \
            for (int y = 0; y < out_h; ++y) {                                                \
                int64_t y0 = (int64_t)y * stride - pad;                                      \
                int row_inside = size == 2 && y0 >= 0 && y0 + 1 < h;                         \
                if (row_inside && inner1 > inner0)                                           \
                    ROW_2X2(plane + y0 * w, plane + (y0 + 1) * w, oplane + (size_t)y * out_w, \
                            (int)inner0, (int)inner1, stride, pad);                          \
                for (int x = 0; x < out_w; ++x) {                                            \
                    if (row_inside && x == inner0 && inner1 > inner0) {                      \
                        x = (int)inner1 - 1;                                                 \
                        continue;                                                            \
                    }                                                                        \
                    T best = LOWEST;                                                         \
                    /* The window clipped to the input: padding never wins. */               \
                    int64_t x0 = (int64_t)x * stride - pad;                                  \
                    int64_t ya = y0 < 0 ? 0 : y0, yb = y0 + size < h ? y0 + size : h;        \
                    int64_t xa = x0 < 0 ? 0 : x0, xb = x0 + size < w ? x0 + size : w;        \
                    for (int64_t iy = ya; iy < yb; ++iy) {                                   \
                        for (int64_t ix = xa; ix < xb; ++ix) {                               \
                            T v = plane[iy * w + ix];                                        \
                            if (v > best)                                                    \
                                best = v;                                                    \
                        }                                                                    \
                    }                                                                        \
                    oplane[y * out_w + x] = best;                                            \
                }                                                                            \
            }                                                                                \
        }                                                                                    \
    } while (0)

void maxpool_cpu(const void *in, int w, int h, int c, int in_plane, void *out, int out_w,
                 int out_h, int out_plane, int size, int stride, int pad, int enable, int ffmt)
{
    /* A zero enable leaves the output untouched. Past this test stride must be positive, because
       the body divides by it for every window size, even when the 2x2 helper is not used. */
    if (!enable || c <= 0 || out_w <= 0 || out_h <= 0)
        return;
    /* The body refers to this function's parameters by name, so renaming one breaks the macro. For
       w 4, size 2, stride 2, pad 1 and out_w 3, inner0 = (1 + 2 - 1) / 2 = 1 and inner1 = (4 - 2 +
       1) / 2 + 1 = 2. The helper thus computes output 1 from columns 1 and 2, while outputs 0 and
       2 are clipped to columns 0 and 3. After the helper has run, the x loop jumps to inner1 - 1
       and its increment moves on to inner1. A window wholly outside the input yields LOWEST. */
    if (ffmt == FFMT_FLT32)
        MAXPOOL_BODY(float, -FLT_MAX, maxpool_row_2x2_f32);
    else if (ffmt == FFMT_FIX16)
        MAXPOOL_BODY(int16_t, INT16_MIN, maxpool_row_2x2_i16);
}

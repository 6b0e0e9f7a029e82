/* Global average pooling and max pooling over channel-planar tensors. */
#include <float.h>
#include <stdint.h>

#include "platenet/cfg.h"
#include "platenet/kernels.h"

void avgpool_cpu(const void *in, int w, int h, int c, int in_stride, void *out, int batch,
                 int ffmt)
{
    int n = w * h;
    if (batch == 0 || w <= 0 || h <= 0 || c <= 0)
        return;
    if (ffmt == FFMT_FLT32) {
        const float *src = in;
        float *dst = out;
        float inv = 1.0f / (float)n;
        for (int k = 0; k < c; ++k) {
            const float *p = src + (size_t)k * in_stride;
            float sum = 0.0f;
            int i = 0;
            if (n >= 4) {
                float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
                for (; i + 4 <= n; i += 4) {
                    s0 += p[i];
                    s1 += p[i + 1];
                    s2 += p[i + 2];
                    s3 += p[i + 3];
                }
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
            int32_t sum = 0;
            for (int i = 0; i < n; ++i)
                sum += p[i];
            dst[k] = (int16_t)(sum / n);
        }
    }
}

#define MAXPOOL_BODY(T, LOWEST)                                                              \
    do {                                                                                     \
        const T *src = in;                                                                   \
        T *dst = out;                                                                        \
        for (int k = 0; k < c; ++k) {                                                        \
            const T *plane = src + (size_t)k * in_plane;                                     \
            T *oplane = dst + (size_t)k * out_plane;                                         \
            for (int y = 0; y < out_h; ++y) {                                                \
                for (int x = 0; x < out_w; ++x) {                                            \
                    T best = LOWEST;                                                         \
                    /* The window clipped to the input: padding never wins. */               \
                    int64_t y0 = (int64_t)y * stride - pad, x0 = (int64_t)x * stride - pad;  \
                    if (size == 2 && y0 >= 0 && y0 + 1 < h && x0 >= 0 && x0 + 1 < w) {       \
                        /* A 2x2 window inside the plane: the same four tests, in order. */  \
                        const T *p0 = plane + y0 * w + x0, *p1 = p0 + w;                     \
                        if (p0[0] > best)                                                    \
                            best = p0[0];                                                    \
                        if (p0[1] > best)                                                    \
                            best = p0[1];                                                    \
                        if (p1[0] > best)                                                    \
                            best = p1[0];                                                    \
                        if (p1[1] > best)                                                    \
                            best = p1[1];                                                    \
                        oplane[y * out_w + x] = best;                                        \
                        continue;                                                            \
                    }                                                                        \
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
    if (!enable || c <= 0 || out_w <= 0 || out_h <= 0)
        return;
    if (ffmt == FFMT_FLT32)
        MAXPOOL_BODY(float, -FLT_MAX);
    else if (ffmt == FFMT_FIX16)
        MAXPOOL_BODY(int16_t, INT16_MIN);
}

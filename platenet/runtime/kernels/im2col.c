/* Unfolding of image patches into a column matrix (one row per channel and
 * kernel position, one column per output position), whole or for a range of
 * output rows, and its row-wise twin. */
#include <stdint.h>
#include <string.h>

#include "platenet/cfg.h"
#include "kernels/im2col_rows.h"
#include "platenet/kernels.h"

/* Copies the k x k patches of an image into a matrix, writing zeros wherever a patch reaches over
   the border. Both macros hold the loops for one element type and take their variables by name
   from the function that expands them. im2col_cpu calls im2col_rows_cpu for the full range of
   output rows, and im2col_rows_cpu checks the sizes before it runs the loops. im2row_cpu gathers
   the same values patch by patch instead, which is the transposed arrangement. */
#define IM2COL_BODY(T)                                                                       \
    do {                                                                                     \
        const T *src = in;                                                                   \
        T *dst = col;                                                                        \
        for (int c = 0; c < channels; ++c) {                                                 \
            const T *plane = src + (size_t)c * in_stride;                                    \
            for (int ky = 0; ky < k; ++ky)                                                   \
                for (int kx = 0; kx < k; ++kx) {                                             \
                    T *row = dst + ((size_t)(c * k + ky) * k + kx) * col_stride;             \
                    for (int oy = oy0; oy < oy1; ++oy) {                                     \
                        int iy = oy * s - p + ky;                                            \
                        T *o = row + (size_t)(oy - oy0) * out_w;                             \
                        if (iy < 0 || iy >= h) {                                             \
                            memset(o, 0, (size_t)out_w * sizeof(T));                         \
                            continue;                                                        \
                        }                                                                    \
                        const T *irow = plane + (size_t)iy * w;                              \
                        if (s == 1) {                                                        \
                            /* Contiguous run of the row between the borders. */             \
                            int ox0 = p - kx > 0 ? p - kx : 0;                               \
                            int ox1 = w + p - kx < out_w ? w + p - kx : out_w;               \
                            if (ox1 < ox0)                                                   \
                                ox1 = ox0;                                                   \
                            for (int ox = 0; ox < ox0 && ox < out_w; ++ox)                   \
                                o[ox] = 0;                                                   \
                            if (ox1 > ox0)                                                   \
                                memcpy(o + ox0, irow + ox0 - p + kx,                         \
                                       (size_t)(ox1 - ox0) * sizeof(T));                     \
                            for (int ox = ox1; ox < out_w; ++ox)                             \
                                o[ox] = 0;                                                   \
                        } else {                                                             \
                            for (int ox = 0; ox < out_w; ++ox) {                             \
                                int ix = ox * s - p + kx;                                    \
                                o[ox] = (ix < 0 || ix >= w) ? (T)0 : irow[ix];               \
                            }                                                                \
                        }                                                                    \
                    }                                                                        \
                }                                                                            \
        }                                                                                    \
    } while (0)

void im2col_rows_cpu(const void *in, int channels, int h, int w, int in_stride, int k, int s,
                     int p, int oy0, int oy1, void *col, int col_stride, int ffmt)
{
    if (channels <= 0 || k <= 0 || s <= 0)
        return;
    /* For h = 5, p = 1, k = 3 and s = 2 this gives (5 + 2 - 3) / 2 + 1 = 3 output rows. */
    int out_h = (h + 2 * p - k) / s + 1;
    int out_w = (w + 2 * p - k) / s + 1;
    /* The sign has to be tested separately, because C division rounds toward zero: a difference of
       -1 with s = 2 gives 0 + 1 = 1, which would pass for a valid size. */
    if (h + 2 * p - k < 0 || out_h < 1)
        return;
    if (w + 2 * p - k < 0 || out_w < 1)
        return;
    /* An empty or out-of-range request writes nothing. For a valid one, output row oy0 goes to the
       start of col, so a caller working in ranges passes the place where its own range begins. */
    if (oy0 < 0 || oy1 > out_h || oy0 >= oy1)
        return;
    /* At stride 1 the part inside the image is one memcpy. With w = 5, p = 1 and k = 3, kx = 0
       writes one zero and then pixels 0 to 3, while kx = 2 copies pixels 1 to 4 and ends with one
       zero. Matrix row (c * k + ky) * k + kx holds the result, so c = 1, ky = 2, kx = 1 is row 16. */
    if (ffmt == FFMT_FLT32)
        IM2COL_BODY(float);
    else if (ffmt == FFMT_FIX16 || ffmt == FFMT_FLT16)
        IM2COL_BODY(int16_t);
}

void im2col_cpu(const void *in, int channels, int h, int w, int in_stride, int k, int s, int p,
                void *col, int col_stride, int ffmt)
{
    /* Checked here as well because the row count in the call below divides by s and would come out
       wrong for a negative difference. The width and channel checks are left to im2col_rows_cpu. */
    if (k <= 0 || s <= 0 || h + 2 * p - k < 0)
        return;
    im2col_rows_cpu(in, channels, h, w, in_stride, k, s, p, 0, (h + 2 * p - k) / s + 1, col,
                    col_stride, ffmt);
}

/* dst just runs forward, so the loop order is the layout: each patch takes channels * k * k values
   in a row with no gap, and the patch at (oy, ox) starts at (oy * out_w + ox) times that size.
   Swapping loops would change the output format. */
#define IM2ROW_BODY(T)                                                                       \
    do {                                                                                     \
        const T *src = in;                                                                   \
        T *dst = rows;                                                                       \
        for (int oy = 0; oy < out_h; ++oy)                                                   \
            for (int ox = 0; ox < out_w; ++ox)                                               \
                for (int c = 0; c < channels; ++c)                                           \
                    for (int ky = 0; ky < k; ++ky)                                           \
                        for (int kx = 0; kx < k; ++kx) {                                     \
                            int iy = oy * s - p + ky, ix = ox * s - p + kx;                  \
                            *dst++ = (iy < 0 || iy >= h || ix < 0 || ix >= w)                \
                                         ? (T)0                                              \
                                         : src[(size_t)c * in_stride + (size_t)iy * w + ix]; \
                        }                                                                    \
    } while (0)

void im2row_cpu(const void *in, int channels, int h, int w, int in_stride, int k, int s, int p,
                void *rows, int unused, int ffmt)
{
    (void)unused;
    if (channels <= 0 || k <= 0 || s <= 0)
        return;
    /* Comes before the divisions for the same reason as in im2col_rows_cpu: a small negative
       difference would otherwise round to one output position. */
    if ((h + 2 * p - k) < 0 || (w + 2 * p - k) < 0)
        return;
    int out_h = (h + 2 * p - k) / s + 1;
    int out_w = (w + 2 * p - k) / s + 1;
    if (ffmt == FFMT_FLT32)
        IM2ROW_BODY(float);
    else if (ffmt == FFMT_FIX16 || ffmt == FFMT_FLT16)
        IM2ROW_BODY(int16_t);
}

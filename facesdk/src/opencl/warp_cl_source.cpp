// OpenCL C text of the face SDK's warp kernels, compiled at run time by
// build_program_cl: fixed-point bilinear affine and perspective remaps with a
// replicated border (OpenCV's arithmetic), and float bilinear warps.
#include "opencl/opencl_warp.h"

// Runs one work-item per output pixel: each maps its global id through a matrix to a source
// position, blends four clamped neighbours and writes that pixel in each plane or channel. Ids
// beyond the output size return at once, so a global range rounded up to a work-group multiple
// does no harm. The remap kernels need the Q15 weight table, and the affine ones also the Q10
// column steps, from the host. Changes to their rounding or fma order must be repeated in the CPU
// routines. ITYPE and MTYPE can be defined at build time to change the float warps' element types.
extern const char warp_cl[] = R"CLC(
#ifndef ITYPE
#define ITYPE uchar
#endif
#ifndef MTYPE
#define MTYPE float
#endif

#define AB_BITS 10
#define AB_SCALE 1024
#define INTER_BITS 5
#define INTER_TAB_SIZE 32
#define INTER_TAB_SIZE2 1024
#define round_delta 16
#define INTER_REMAP_COEF_BITS 15
#define INTER_REMAP_COEF_SCALE 32768

#define REPLICATE 0
#define REFLECT 1
#define REFLECT_101 2
#define WRAP 3
#define CONSTANT 4
#define TRANSPARENT 5
#define ISOLATED 6
#undef BMODE
#define BMODE REPLICATE

/* x < a -> a; x >= b -> b - 1; else x */
inline int clip(int x, int a, int b) {
    return x < a ? a : (x >= b ? b - 1 : x);
}

/* Border index of the mode in use (replicated: clamped into [0, n - 1]). */
inline int border_index(int i, int n) {
    return clip(i, 0, n);
}

inline uchar sat_uchar(int v) {
    return convert_uchar_sat(v);
}

inline short sat_short(int v) {
    return convert_short_sat(v);
}

/* Rounds half away from zero into the int range. */
inline int round_sat(float v) {
    return convert_int_sat(round(v));
}

/* One bilinear sample of a plane: (sx, sy) is the top-left neighbour, the
 * four weights are Q15. */
inline uchar bilinear_8u(__global const uchar *plane, int step, int rows, int cols, int sx, int sy,
                         __global const short *w) {
    int x0 = sx, x1 = sx + 1, y0 = sy, y1 = sy + 1;
    if (!(sx >= 0 && sx < cols - 1 && sy >= 0 && sy < rows - 1)) {
        x0 = clip(x0, 0, cols);
        x1 = clip(x1, 0, cols);
        y0 = clip(y0, 0, rows);
        y1 = clip(y1, 0, rows);
    }
    int s00 = plane[y0 * step + x0], s01 = plane[y0 * step + x1];
    int s10 = plane[y1 * step + x0], s11 = plane[y1 * step + x1];
    int v = s00 * w[0] + s01 * w[1] + s10 * w[2] + s11 * w[3] + (1 << (INTER_REMAP_COEF_BITS - 1));
    return sat_uchar(v >> INTER_REMAP_COEF_BITS);
}

/* Affine warp of N patches of one multi-plane source; M holds N output ->
 * source matrices, delta the per-column steps of each patch. */
__kernel void remapBilinear_8U_NC_cl(__global const uchar *src, int batchSize, int src_channels,
                                     int src_rows, int src_cols, int src_step, __global uchar *dst,
                                     int dst_rows, int dst_cols, int dst_step,
                                     __global const int *delta, __global const float *M,
                                     __global const short *wtab) {
    int ox = get_global_id(0), oy = get_global_id(1), on = get_global_id(2);
    if (ox >= dst_cols || oy >= dst_rows || on >= batchSize)
        return;
    __global const float *m = M + 6 * on;
    int A0 = round_sat(fma(m[1], (float)oy, m[2]) * AB_SCALE) + round_delta;
    int B0 = round_sat(fma(m[4], (float)oy, m[5]) * AB_SCALE) + round_delta;
    int A = (A0 + delta[on * 2 * dst_cols + ox]) >> (AB_BITS - INTER_BITS);
    int B = (B0 + delta[on * 2 * dst_cols + dst_cols + ox]) >> (AB_BITS - INTER_BITS);
    int sx = (short)(A >> INTER_BITS), sy = (short)(B >> INTER_BITS);
    __global const short *w = wtab + 4 * ((B & (INTER_TAB_SIZE - 1)) * INTER_TAB_SIZE +
                                          (A & (INTER_TAB_SIZE - 1)));
    for (int c = 0; c < src_channels; ++c) {
        __global const uchar *plane = src + c * src_rows * src_step;
        dst[on * src_channels * dst_step * dst_rows + c * dst_step * dst_rows + oy * dst_step + ox] =
            bilinear_8u(plane, src_step, src_rows, src_cols, sx, sy, w);
    }
}

/* Affine warp of one plane with the single matrix M[0..5]; rows are
 * src_channels * cols bytes apart; only in-range samples are written. */
__kernel void remapBilinear_8U_cl(__global const uchar *src, int batchSize, int src_channels,
                                  int src_rows, int src_cols, __global uchar *dst, int dst_rows,
                                  int dst_cols, __global const int *delta, __global const float *M,
                                  __global const short *wtab) {
    int ox = get_global_id(0), oy = get_global_id(1);
    if (ox >= dst_cols || oy >= dst_rows || batchSize <= 0)
        return;
    int A0 = round_sat(fma(M[1], (float)oy, M[2]) * AB_SCALE) + round_delta;
    int B0 = round_sat(fma(M[4], (float)oy, M[5]) * AB_SCALE) + round_delta;
    int A = (A0 + delta[ox]) >> (AB_BITS - INTER_BITS);
    int B = (B0 + delta[dst_cols + ox]) >> (AB_BITS - INTER_BITS);
    int sx = (short)(A >> INTER_BITS), sy = (short)(B >> INTER_BITS);
    if (sx < 0 || sx >= src_cols || sy < 0 || sy >= src_rows)
        return;
    __global const short *w = wtab + 4 * ((B & (INTER_TAB_SIZE - 1)) * INTER_TAB_SIZE +
                                          (A & (INTER_TAB_SIZE - 1)));
    dst[oy * src_channels * dst_cols + ox] =
        bilinear_8u(src, src_channels * src_cols, src_rows, src_cols, sx, sy, w);
}

/* Source position (Q5) of output (x, y) under the output -> source
 * perspective matrix m. */
inline void perspective_q5(__global const float *m, float x, float y, int *X, int *Y) {
    float X0 = fma(m[0], x, fma(m[1], y, m[2]));
    float Y0 = fma(m[3], x, fma(m[4], y, m[5]));
    float W0 = fma(m[6], x, fma(m[7], y, m[8]));
    float W = W0 != 0.0f ? (float)INTER_TAB_SIZE / W0 : 0.0f;
    *X = round_sat(X0 * W);
    *Y = round_sat(Y0 * W);
}

inline void perspective_patch(__global const uchar *src, int src_channels, int src_rows,
                              int src_cols, int src_step, __global uchar *dst, int dst_rows,
                              int dst_step, __global const float *m, __global const short *wtab,
                              int ox, int oy, int tx, int ty, int on) {
    int X, Y;
    perspective_q5(m, (float)tx, (float)ty, &X, &Y);
    int sx = sat_short(X >> INTER_BITS), sy = sat_short(Y >> INTER_BITS);
    __global const short *w = wtab + 4 * ((Y & (INTER_TAB_SIZE - 1)) * INTER_TAB_SIZE +
                                          (X & (INTER_TAB_SIZE - 1)));
    for (int c = 0; c < src_channels; ++c) {
        __global const uchar *plane =
            src + on * src_channels * src_rows * src_step + c * src_rows * src_step;
        dst[on * src_channels * dst_rows * dst_step + c * dst_rows * dst_step + oy * dst_step + ox] =
            bilinear_8u(plane, src_step, src_rows, src_cols, sx, sy, w);
    }
}

/* Perspective warp of N patches, patch n of src into patch n of dst, one
 * output -> source matrix per patch. */
__kernel void remapBilinear_perspective_8U_NC_cl(__global const uchar *src, int batchSize,
                                                 int src_channels, int src_rows, int src_cols,
                                                 int src_step, __global uchar *dst, int dst_rows,
                                                 int dst_cols, int dst_step, __global const float *M,
                                                 __global const short *wtab) {
    int ox = get_global_id(0), oy = get_global_id(1), on = get_global_id(2);
    if (ox >= dst_cols || oy >= dst_rows || on >= batchSize)
        return;
    perspective_patch(src, src_channels, src_rows, src_cols, src_step, dst, dst_rows, dst_step,
                      M + 9 * on, wtab, ox, oy, ox, oy, on);
}

/* The same per tile of a grid x grid split of each output patch; the tile
 * matrices of a patch are stored column by column. */
__kernel void remapBilinear_perspective_8U_NC_grid_cl(__global const uchar *src, int batchSize,
                                                      int src_channels, int src_rows, int src_cols,
                                                      int src_step, __global uchar *dst,
                                                      int dst_rows, int dst_cols, int dst_step,
                                                      __global const float *M,
                                                      __global const short *wtab, int grid) {
    int ox = get_global_id(0), oy = get_global_id(1), on = get_global_id(2);
    if (ox >= dst_cols || oy >= dst_rows || on >= batchSize || grid <= 0)
        return;
    int tw = dst_cols / grid, th = dst_rows / grid;
    if (tw <= 0 || th <= 0)
        return;
    int col = min(ox / tw, grid - 1), row = min(oy / th, grid - 1);
    __global const float *m = M + on * 9 * grid * grid + 9 * grid * col + 9 * row;
    perspective_patch(src, src_channels, src_rows, src_cols, src_step, dst, dst_rows, dst_step, m,
                      wtab, ox, oy, ox - col * tw, oy - row * th, on);
}

/* Float bilinear warp of N items of C planes with one matrix (output ->
 * source); neighbours outside the source go through the border mode. */
__kernel void warp_affine_fwd(__global const ITYPE *src, __global const MTYPE *mat,
                              __global float *dst, int N, int C, int IH, int IW, int OH, int OW) {
    int ow = get_global_id(0), oh = get_global_id(1), n = get_global_id(2);
    if (ow >= OW || oh >= OH || n >= N)
        return;
    float iw = (float)mat[0] * ow + (float)mat[1] * oh + (float)mat[2];
    float ih = (float)mat[3] * ow + (float)mat[4] * oh + (float)mat[5];
    int x0 = (int)floor(iw), y0 = (int)floor(ih);
    float fx = iw - x0, fy = ih - y0;
    int xa = border_index(x0, IW), xb = border_index(x0 + 1, IW);
    int ya = border_index(y0, IH), yb = border_index(y0 + 1, IH);
    for (int c = 0; c < C; ++c) {
        __global const ITYPE *plane = src + (n * C + c) * IH * IW;
        float v = (1.0f - fy) * ((1.0f - fx) * (float)plane[ya * IW + xa] + fx * (float)plane[ya * IW + xb]) +
                  fy * ((1.0f - fx) * (float)plane[yb * IW + xa] + fx * (float)plane[yb * IW + xb]);
        dst[(n * C + c) * OH * OW + oh * OW + ow] = v;
    }
}

/* The same with interleaved samples (C per pixel), element offsets on the
 * three pointers and one matrix per item. */
__kernel void warp_affine_fwd_nhwc(__global const ITYPE *src, int src_offset, __global const MTYPE *mat,
                                   int mat_offset, __global float *dst, int dst_offset, int N, int C,
                                   int IH, int IW, int OH, int OW) {
    int ow = get_global_id(0), oh = get_global_id(1), n = get_global_id(2);
    if (ow >= OW || oh >= OH || n >= N)
        return;
    src += src_offset;
    dst += dst_offset;
    __global const MTYPE *m = mat + mat_offset + 6 * n;
    float iw = (float)m[0] * ow + (float)m[1] * oh + (float)m[2];
    float ih = (float)m[3] * ow + (float)m[4] * oh + (float)m[5];
    int x0 = (int)floor(iw), y0 = (int)floor(ih);
    float fx = iw - x0, fy = ih - y0;
    int xa = border_index(x0, IW), xb = border_index(x0 + 1, IW);
    int ya = border_index(y0, IH), yb = border_index(y0 + 1, IH);
    __global const ITYPE *item = src + n * IH * IW * C;
    for (int c = 0; c < C; ++c) {
        float v = (1.0f - fy) * ((1.0f - fx) * (float)item[(ya * IW + xa) * C + c] +
                                 fx * (float)item[(ya * IW + xb) * C + c]) +
                  fy * ((1.0f - fx) * (float)item[(yb * IW + xa) * C + c] +
                        fx * (float)item[(yb * IW + xb) * C + c]);
        dst[n * OH * OW * C + (oh * OW + ow) * C + c] = v;
    }
}

__kernel void add_fortest(__global const int *src, __global int *dst, int IW, int IH) {
    int ow = get_global_id(0), oh = get_global_id(1);
    if (ow >= IW || oh >= IH)
        return;
    dst[IW * oh + ow] = src[IW * oh + ow] + 1;
}
)CLC";

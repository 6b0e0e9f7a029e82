// Tables of the OpenCL warps (Q15 bilinear weights, per-column affine steps,
// tile matrices) and CPU routines that compute exactly what the remap kernels
// compute, for checking a device against the host.
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "opencl/opencl_warp.h"

namespace {

// Warps 8-bit images on the CPU in fixed point. An affine or perspective matrix maps each output
// pixel to a source position in 1/32 pixel units; the upper bits pick the top-left neighbour, and
// the low five bits of x and y pick four Q15 weights for the blend. The weight table must be built
// before a remap runs, and the affine remaps also need the column steps, computed for the same
// matrices and output width. The remaps share no state beyond these caller-held tables. The last
// function turns integer tile matrices into the float ones that the grid remap reads, in the order
// it indexes them.
constexpr int kInterBits = 5;
constexpr int kTabSize = 32;
// Affine positions are summed with 10 fractional bits and then shifted down to 5, so that the
// rounding of the separate row and column parts stays below the final precision.
constexpr int kAbScale = 1024;
// Half of the 32 units dropped by the shift from 10 to 5 fractional bits, which makes that shift
// round to nearest instead of down.
constexpr int kRoundDelta = 16;
constexpr int kCoefBits = 15;

// OpenCL's convert_int_sat(round(v)): half away from zero, saturated, NaN 0.
int round_sat(double v) {
    // NaN would fail both range tests below and reach the cast, where converting it to int is
    // undefined.
    if (std::isnan(v))
        return 0;
    v = std::round(v);
    // The range tests come before the cast because converting an out-of-range double to int is
    // undefined in C++.
    if (v >= 2147483647.0)
        return INT_MAX;
    if (v <= -2147483648.0)
        return INT_MIN;
    return static_cast<int>(v);
}

// The upper bound b is exclusive: clip(7, 0, 5) gives 4. With an empty range (b of 0) a
// non-negative x gives -1, so callers need at least one row and column.
int clip(int x, int a, int b) {
    return x < a ? a : (x >= b ? b - 1 : x);
}

// Clamps where a plain cast would wrap: 40000 becomes 32767, so a far-off position stays on its
// own side of the image.
short sat_short(int v) {
    return static_cast<short>(v < SHRT_MIN ? SHRT_MIN : (v > SHRT_MAX ? SHRT_MAX : v));
}

// Finds the four weights for the fractions of a Q5 position, with the y fraction as row and the x
// fraction as column. X = 112 and Y = 40 have fractions 16 and 8, giving offset 4 * (8 * 32 + 16)
// = 1088. Negative positions work too: -1 masks to 31, which matches the arithmetic shift that
// puts its whole part at -1.
const short *weights(const short *wtab, int X, int Y) {
    return wtab + 4 * ((Y & (kTabSize - 1)) * kTabSize + (X & (kTabSize - 1)));
}

unsigned char bilinear(const unsigned char *plane, int step, int rows, int cols, int sx, int sy,
                       const short *w) {
    int x0 = sx, x1 = sx + 1, y0 = sy, y1 = sy + 1;
    // Inside this range all four neighbours exist. Elsewhere each coordinate is clamped by itself,
    // which repeats the edge pixel; at sx = cols - 1 both x0 and x1 end up on the last column.
    if (!(sx >= 0 && sx < cols - 1 && sy >= 0 && sy < rows - 1)) {
        x0 = clip(x0, 0, cols);
        x1 = clip(x1, 0, cols);
        y0 = clip(y0, 0, rows);
        y1 = clip(y1, 0, rows);
    }
    const int s00 = plane[y0 * step + x0], s01 = plane[y0 * step + x1];
    const int s10 = plane[y1 * step + x0], s11 = plane[y1 * step + x1];
    // Adding half of 1 << 15 rounds to nearest. With four weights of 8192 and pixels 10, 20, 30
    // and 42, the sum is 835584, plus 16384 is 851968, and the shift gives 26 for a mean of 25.5.
    const int v = (s00 * w[0] + s01 * w[1] + s10 * w[2] + s11 * w[3] + (1 << (kCoefBits - 1))) >> kCoefBits;
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Affine source position (Q5 x and y) of output (ox, oy) with the row part
// from m and the column steps of one patch.
void affine_q5(const float *m, const int32_t *delta_x, const int32_t *delta_y, int ox, int oy, int *A,
               int *B) {
    // The row part is rounded to Q10 by itself and the column step, already rounded, is added
    // later; merging the two roundings could change the last bit against the kernel. For a row
    // part of 3.5 and a zero step, 3584 + 16 = 3600 and the shift by 5 gives 112, which is pixel 3
    // with fraction 16 of 32.
    const int A0 = round_sat(std::fmaf(m[1], static_cast<float>(oy), m[2]) * kAbScale) + kRoundDelta;
    const int B0 = round_sat(std::fmaf(m[4], static_cast<float>(oy), m[5]) * kAbScale) + kRoundDelta;
    *A = (A0 + delta_x[ox]) >> kInterBits;
    *B = (B0 + delta_y[ox]) >> kInterBits;
}

// Applies a 3x3 matrix to (x, y, 1), divides by the third component and returns the position in
// Q5. T selects the arithmetic as well as the precision.
template <typename T>
void perspective_q5(const T *m, T x, T y, int *X, int *Y) {
    T X0, Y0, W0;
    // The float case needs the same nesting of fused operations as the kernel: each fma rounds
    // once, so separate multiplies and adds could differ in the last bit and move a sample to
    // another table entry.
    if constexpr (sizeof(T) == sizeof(float)) {
        X0 = std::fmaf(m[0], x, std::fmaf(m[1], y, m[2]));
        Y0 = std::fmaf(m[3], x, std::fmaf(m[4], y, m[5]));
        W0 = std::fmaf(m[6], x, std::fmaf(m[7], y, m[8]));
    } else {
        // The double case uses plain products and sums, evaluated left to right.
        X0 = m[0] * x + m[1] * y + m[2];
        Y0 = m[3] * x + m[4] * y + m[5];
        W0 = m[6] * x + m[7] * y + m[8];
    }
    // The Q5 scale is folded into the reciprocal: X0 = 7 and W0 = 2 give W = 16 and X = 112, which
    // is 3.5 pixels. A zero W0 gives W = 0, so finite inputs land on source position (0, 0)
    // instead of dividing by zero.
    const T W = W0 != 0 ? static_cast<T>(kTabSize) / W0 : T(0);
    // The product is formed in T, as the kernel forms it in float.
    const T px = X0 * W, py = Y0 * W;
    *X = round_sat(static_cast<double>(px));
    *Y = round_sat(static_cast<double>(py));
}

// Perspective remap of one patch (all planes) with output -> source matrix
// m; (tx, ty) are the coordinates the matrix sees.
void perspective_pixel(const unsigned char *src, int src_channels, int src_rows, int src_cols,
                       int src_step, unsigned char *dst, int dst_rows, int dst_step, const float *m,
                       const short *wtab, int ox, int oy, int tx, int ty, int on, bool in_range_only) {
    int X, Y;
    perspective_q5<float>(m, static_cast<float>(tx), static_cast<float>(ty), &X, &Y);
    // The whole part is saturated to 16 bits for the pixel address, while the fractions used for
    // the weights still come from the unsaturated X and Y.
    const int sx = sat_short(X >> kInterBits), sy = sat_short(Y >> kInterBits);
    // With in_range_only set, a position outside the source leaves the dst bytes as they were.
    // Without it, bilinear clamps the neighbours and a replicated border pixel is written.
    if (in_range_only && (sx < 0 || sx >= src_cols || sy < 0 || sy >= src_rows))
        return;
    const short *w = weights(wtab, X, Y);
    for (int c = 0; c < src_channels; ++c) {
        // Planes are numbered on * src_channels + c in both images, so patch 1, channel 2 of a
        // 3-channel batch is plane 5. The source therefore has to hold one image per patch.
        const unsigned char *plane = src + (on * src_channels + c) * src_rows * src_step;
        dst[(on * src_channels + c) * dst_rows * dst_step + oy * dst_step + ox] =
            bilinear(plane, src_step, src_rows, src_cols, sx, sy, w);
    }
}

// Warps one plane whose rows are cols * src_channels bytes apart. Just the first src_cols bytes of
// a source row are read and the first dst_cols bytes of an output row written, whatever
// src_channels is.
template <typename T>
void spective_plane(const unsigned char *src, int src_channels, int src_rows, int src_cols,
                    unsigned char *dst, int dst_rows, int dst_cols, const T *M, const short *wtab) {
    const int src_row = src_cols * src_channels, dst_row = dst_cols * src_channels;
    for (int oy = 0; oy < dst_rows; ++oy)
        for (int ox = 0; ox < dst_cols; ++ox) {
            int X, Y;
            perspective_q5<T>(M, static_cast<T>(ox), static_cast<T>(oy), &X, &Y);
            const int sx = sat_short(X >> kInterBits), sy = sat_short(Y >> kInterBits);
            // Skipped pixels keep what dst held before, so the caller decides the background by
            // filling dst beforehand.
            if (sx < 0 || sx >= src_cols || sy < 0 || sy >= src_rows)
                continue;
            dst[oy * dst_row + ox] = bilinear(src, src_row, src_rows, src_cols, sx, sy, weights(wtab, X, Y));
        }
}

}  // namespace

// Builds the 32 x 32 table of four Q15 weights, ordered top-left, top-right, bottom-left,
// bottom-right. The block comes from malloc and passes to the caller through *table; on a failed
// allocation *table is null and the result is -1.
int interTab_creatAndInitialize(short **table) {
    short *tab = static_cast<short *>(std::malloc(kTabSize * kTabSize * 4 * sizeof(short)));
    if (tab == nullptr) {
        *table = nullptr;
        return -1;
    }
    auto q15 = [](float v) {
        // 1.0 would be 32768, one more than a short holds. Just the first weight of entry (0, 0)
        // reaches it, and 32767 still returns an unblended pixel unchanged: 255 * 32767 + 16384,
        // shifted by 15, is 255.
        const long r = std::lround(v * 32768.0f);
        return static_cast<short>(r > 32767 ? 32767 : r);
    };
    for (int i = 0; i < kTabSize; ++i) {
        const float t = static_cast<float>(i) / kTabSize;
        for (int j = 0; j < kTabSize; ++j) {
            const float u = static_cast<float>(j) / kTabSize;
            short *e = tab + 4 * (i * kTabSize + j);
            // The fractions are multiples of 1/32, so the products are exact in Q15. For i = 8 and
            // j = 16 the weights are 12288, 12288, 4096 and 4096, which add up to 32768.
            e[0] = q15((1.0f - t) * (1.0f - u));
            e[1] = q15((1.0f - t) * u);
            e[2] = q15(t * (1.0f - u));
            e[3] = q15(t * u);
        }
    }
    *table = tab;
    return 0;
}

// Fills, for each matrix, OW x steps followed by OW y steps in Q10, so patch n starts at n * 2 *
// OW. The caller provides room for N * 2 * OW values.
int AdeltaAndBdelta_n_initialize(const float *mats, int N, int OW, int32_t *deltas) {
    for (int n = 0; n < N; ++n) {
        const float *m = mats + 6 * n;
        for (int x = 0; x < OW; ++x) {
            // Each step is computed from x directly, not by adding up the previous one, so
            // rounding errors do not build up along a row. With m[0] = 1.5, column 3 gives 4.5 *
            // 1024 = 4608.
            deltas[n * 2 * OW + x] = round_sat(static_cast<float>(x) * m[0] * kAbScale);
            deltas[n * 2 * OW + OW + x] = round_sat(static_cast<float>(x) * m[3] * kAbScale);
        }
    }
    return 0;
}

// Single-matrix form that allocates the steps with malloc and hands the block to the caller
// through *out. A failed allocation shows as a null *out, so the pointer is what to check.
int AdeltaAndBdelta_initialize(const float *m, int OW, int32_t **out) {
    // The 2 * OW steps take up the first 8 * OW of these bytes.
    int32_t *d = static_cast<int32_t *>(std::malloc(static_cast<size_t>(OW) * 16));
    if (d != nullptr)
        AdeltaAndBdelta_n_initialize(m, 1, OW, d);
    *out = d;
    return 0;
}

// Cuts batchSize affine patches out of one shared source. Patch n uses the six matrix values at M
// + 6 * n and the steps at delta + n * 2 * dst_cols, so delta must have been built with an OW
// equal to dst_cols.
void remapBilinear_8U_NC_cl(const unsigned char *src, int batchSize, int src_channels, int src_rows,
                            int src_cols, int src_step, unsigned char *dst, int dst_rows, int dst_cols,
                            int dst_step, const int32_t *delta, const float *M, const short *wtab) {
    for (int on = 0; on < batchSize; ++on)
        for (int oy = 0; oy < dst_rows; ++oy)
            for (int ox = 0; ox < dst_cols; ++ox) {
                int A, B;
                affine_q5(M + 6 * on, delta + on * 2 * dst_cols, delta + on * 2 * dst_cols + dst_cols, ox,
                          oy, &A, &B);
                // The cast keeps the low 16 bits, as the kernel's (short) does, so a whole part of
                // 40000 becomes -25536. The perspective path saturates instead.
                const int sx = static_cast<short>(A >> kInterBits), sy = static_cast<short>(B >> kInterBits);
                // Reports positions where a neighbour has to be clamped, which includes the last
                // source column and row. The pixel is still computed and written.
                if (!(sx >= 0 && sx < src_cols - 1 && sy >= 0 && sy < src_rows - 1))
                    std::printf("s(%d,%d),d(%d,%d)\n", sx, sy, ox, oy);
                const short *w = weights(wtab, A, B);
                // The source plane depends on c alone while the output plane also depends on the
                // patch, since all patches read the same image.
                for (int c = 0; c < src_channels; ++c)
                    dst[(on * src_channels + c) * dst_step * dst_rows + oy * dst_step + ox] =
                        bilinear(src + c * src_rows * src_step, src_step, src_rows, src_cols, sx, sy, w);
            }
}

// Uses the first matrix and its steps whatever batchSize is; the count is just tested for being
// positive. Rows are src_channels * cols bytes apart and one plane is written.
void remapBilinear_8U_cl(const unsigned char *src, int batchSize, int src_channels, int src_rows,
                         int src_cols, unsigned char *dst, int dst_rows, int dst_cols,
                         const int32_t *delta, const float *M, const short *wtab) {
    if (batchSize <= 0)
        return;
    for (int oy = 0; oy < dst_rows; ++oy)
        for (int ox = 0; ox < dst_cols; ++ox) {
            int A, B;
            affine_q5(M, delta, delta + dst_cols, ox, oy, &A, &B);
            const int sx = static_cast<short>(A >> kInterBits), sy = static_cast<short>(B >> kInterBits);
            // A position in the last column or row still passes and is blended with clamped
            // neighbours; beyond that the output byte is left alone.
            if (sx < 0 || sx >= src_cols || sy < 0 || sy >= src_rows)
                continue;
            dst[oy * src_channels * dst_cols + ox] =
                bilinear(src, src_channels * src_cols, src_rows, src_cols, sx, sy, weights(wtab, A, B));
        }
}

// Takes a double matrix and computes positions without fused operations, so its results can differ
// slightly from those of the float variant.
void remapBilinear_spective_8U_cl(const unsigned char *src, int src_channels, int src_rows, int src_cols,
                                  unsigned char *dst, int dst_rows, int dst_cols, const double *M,
                                  const short *wtab) {
    spective_plane<double>(src, src_channels, src_rows, src_cols, dst, dst_rows, dst_cols, M, wtab);
}

// Float counterpart, with positions formed by fused multiply-adds.
void remapBilinear_spective_8U_f32_cl(const unsigned char *src, int src_channels, int src_rows,
                                      int src_cols, unsigned char *dst, int dst_rows, int dst_cols,
                                      const float *M, const short *wtab) {
    spective_plane<float>(src, src_channels, src_rows, src_cols, dst, dst_rows, dst_cols, M, wtab);
}

// Warps patch n of the source into patch n of dst with the nine values at M + 9 * n. Output
// coordinates go to the matrix unchanged, and out-of-range positions are skipped.
void remapBilinear_spective_8U_NC_f32_cl(const unsigned char *src, int batchSize, int src_channels,
                                         int src_rows, int src_cols, int src_step, unsigned char *dst,
                                         int dst_rows, int dst_cols, int dst_step, const float *M,
                                         const short *wtab) {
    for (int on = 0; on < batchSize; ++on)
        for (int oy = 0; oy < dst_rows; ++oy)
            for (int ox = 0; ox < dst_cols; ++ox)
                perspective_pixel(src, src_channels, src_rows, src_cols, src_step, dst, dst_rows, dst_step,
                                  M + 9 * on, wtab, ox, oy, ox, oy, on, true);
}

void remapBilinear_perspective_8U_NC_grid_f32_cl(const unsigned char *src, int batchSize,
                                                 int src_channels, int src_rows, int src_cols,
                                                 int src_step, unsigned char *dst, int dst_rows,
                                                 int dst_cols, int dst_step, const float *M,
                                                 const short *wtab, int grid) {
    // The grid test has to come first, as the other two divide by grid. A zero tile size would in
    // turn make the ox / tw and oy / th divisions below fail.
    if (grid <= 0 || dst_cols / grid <= 0 || dst_rows / grid <= 0)
        return;
    const int tw = dst_cols / grid, th = dst_rows / grid;
    for (int on = 0; on < batchSize; ++on)
        for (int oy = 0; oy < dst_rows; ++oy)
            for (int ox = 0; ox < dst_cols; ++ox) {
                // Columns and rows left over by the integer division go to the last tile. With
                // dst_cols = 10 and grid = 3, tw is 3 and ox = 9 would give tile 3, which is
                // limited to 2.
                const int col = std::min(ox / tw, grid - 1), row = std::min(oy / th, grid - 1);
                // Tile matrices are stored column by column: for grid = 3, col 1 and row 2 start
                // at value 27 + 18 = 45, which is matrix 5 of the patch.
                const float *m = M + on * 9 * grid * grid + 9 * grid * col + 9 * row;
                // The matrix sees coordinates relative to its tile. In the leftover part these run
                // past the tile size: ox = 9 in tile 2 of width 3 becomes 3. Positions outside the
                // source are written with the replicated border.
                perspective_pixel(src, src_channels, src_rows, src_cols, src_step, dst, dst_rows, dst_step,
                                  m, wtab, ox, oy, ox - col * tw, oy - row * th, on, false);
            }
}

namespace dqf {

// Converts grid * grid integer matrices, nine values each, into float tile matrices. The outer
// index j moves along x and the inner k along y, which gives the column-by-column order that the
// grid remap indexes. A grid of 0 writes nothing and does not reach the divisions by grid.
void perspective_tile_mats(const int32_t *q, int grid, int OW, int OH, float *out) {
    for (int j = 0; j < grid; ++j)
        for (int k = 0; k < grid; ++k, q += 9, out += 9) {
            float d[9];
            // The inputs have 12 fractional bits, so 6144 becomes 1.5.
            for (int i = 0; i < 9; ++i)
                d[i] = static_cast<float>(q[i]) * (1.0f / 4096.0f);
            PersMatrix H = PersMatrix::get_mat33(PersMatrix(d), static_cast<unsigned long>(OW));
            // Adds the tile's origin to the x and y offset elements, using the same integer tile
            // size as the remap: OW = 10 and grid = 3 put column 2 at 6.
            H.m[2] += static_cast<float>(j * (OW / grid));
            H.m[5] += static_cast<float>(k * (OH / grid));
            for (int i = 0; i < 9; ++i)
                out[i] = H.m[i];
        }
}

}  // namespace dqf

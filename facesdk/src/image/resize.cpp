// Fixed-point bilinear byte resize: table building, row cache and the
// vertical blend in scalar and SSE4.1 forms (identical results).
#include "image/resize.h"

#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "support/fatal.h"

namespace daxcv {
namespace {

// Resizes single-channel byte planes in two passes driven by tables. The horizontal pass turns a
// source row into 32-bit sums scaled by 2048; the vertical pass blends two such rows with a second
// factor of 2048 and shifts 22 bits to return to bytes. Tables must be built for the same source
// and destination sizes before the resize runs. Destination rows are taken in rising order, which
// lets neighbouring rows reuse the cached sums.
constexpr const char *kSource = "src/common/resize";

// The weights add up to 2048, so the sum is at most 255 × 2048 × 2048 = 1,069,547,520 and fits in
// int32_t. The shift truncates. Example: up = 204800 (pixel 100), low = 409600 (pixel 200) and a =
// 512 give 524,288,000 >> 22 = 125.
inline uint8_t blend(int32_t up, int32_t low, int32_t a) {
    return static_cast<uint8_t>((up * (kResizeOne - a) + low * a) >> 22);
}

// Starts at `from` to finish what the vector loop leaves: of 37 columns that loop writes 32 and
// this one the last 5.
void blend_row_scalar(const int32_t *upper, const int32_t *lower, int32_t a, uint8_t *out,
                      size_t from, size_t cols) {
    for (size_t j = from; j < cols; ++j)
        out[j] = blend(upper[j], lower[j], a);
}

// 16 pixels a step: 32-bit multiply-accumulate, shift out the 22 weight bits
// (the two narrowing steps of 16 and 6 bits in one), saturating packs.
__attribute__((target("sse4.1"))) size_t blend_row_sse(const int32_t *upper,
                                                        const int32_t *lower, int32_t a,
                                                        uint8_t *out, size_t cols) {
    const __m128i wa = _mm_set1_epi32(a);
    const __m128i wb = _mm_set1_epi32(kResizeOne - a);
    size_t j = 0;
    for (; j + 16 <= cols; j += 16) {
        __m128i r[4];
        for (int q = 0; q < 4; ++q) {
            __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(upper + j + 4 * q));
            __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lower + j + 4 * q));
            // Keeping the low 32 bits of each product loses nothing, because the sum has the same
            // bound as in blend.
            __m128i v = _mm_add_epi32(_mm_mullo_epi32(u, wb), _mm_mullo_epi32(l, wa));
            r[q] = _mm_srli_epi32(_mm_srli_epi32(v, 16), 6);
        }
        // Values are already 0 … 255, so the saturating packs never clip and the bytes match the
        // scalar cast. Packing r[0] to r[3] in this order keeps the pixels in column order.
        __m128i lo = _mm_packus_epi32(r[0], r[1]);
        __m128i hi = _mm_packus_epi32(r[2], r[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j), _mm_packus_epi16(lo, hi));
    }
    // The first column not written, a multiple of 16, from which the scalar loop goes on.
    return j;
}

// Must be asked before any function with the sse4.1 target is called, as its instructions would
// fault on a CPU that lacks them. The answer is computed once and kept.
bool cpu_has_sse41() {
    static const bool has = __builtin_cpu_supports("sse4.1");
    return has;
}

// Vector is a request, not a guarantee: without SSE4.1 it falls back to the scalar loops.
bool use_vector(ResizeKernel kernel) { return kernel != ResizeKernel::Scalar && cpu_has_sse41(); }

// Horizontal step: cache[j] = P(x) × (2048 − w) + P(x + 1) × w.
void interpolate_row_scalar(const uint8_t *__restrict row, const ResizeTables &tabs,
                            int32_t *__restrict cache, size_t cols) {
    const int32_t *__restrict xi = tabs.col_index.data();
    const int32_t *__restrict xw = tabs.col_weight.data();
    for (size_t j = 0; j < cols; ++j) {
        // p[1] is read even when its weight is 0, so a column index must never exceed source
        // columns − 2; build_axis_table keeps to that.
        const uint8_t *p = row + xi[j];
        const int32_t w = xw[j];
        cache[j] = p[0] * (kResizeOne - w) + p[1] * w;
    }
}

// The same, four columns a step: the two neighbours as 16-bit lanes times the
// weight pair (2048 − w, w) summed by one multiply-add; exact in 32 bits.
__attribute__((target("sse4.1"))) void interpolate_row_sse(const uint8_t *__restrict row,
                                                           const ResizeTables &tabs,
                                                           int32_t *__restrict cache,
                                                           size_t cols) {
    const int32_t *__restrict xi = tabs.col_index.data();
    const int32_t *__restrict xw = tabs.col_weight.data();
    const __m128i one = _mm_set1_epi32(kResizeOne);
    size_t j = 0;
    for (; j + 4 <= cols; j += 4) {
        const uint8_t *p0 = row + xi[j], *p1 = row + xi[j + 1];
        const uint8_t *p2 = row + xi[j + 2], *p3 = row + xi[j + 3];
        // The source columns can lie any distance apart, so each pair is gathered by its own
        // index. Left pixels take the low half of each 32-bit lane, matching the 2048 − w half of
        // the weights.
        __m128i px = _mm_setr_epi16(p0[0], p0[1], p1[0], p1[1], p2[0], p2[1], p3[0], p3[1]);
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(xw + j));
        // lanes (2048 − w, w) per column
        __m128i wl = _mm_or_si128(_mm_sub_epi32(one, w), _mm_slli_epi32(w, 16));
        // Example: pixels 10 and 20 with w = 512 give 10 × 1536 + 20 × 512 = 25600, which is 12.5
        // × 2048. The fraction survives until the vertical blend.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cache + j), _mm_madd_epi16(px, wl));
    }
    // Finishes the last one to three columns; of 10 columns these are 8 and 9.
    for (; j < cols; ++j) {
        const uint8_t *p = row + xi[j];
        cache[j] = p[0] * (kResizeOne - xw[j]) + p[1] * xw[j];
    }
}

void interpolate_row(const uint8_t *row, const ResizeTables &tabs, int32_t *cache, size_t cols,
                     bool vector) {
    if (vector)
        interpolate_row_sse(row, tabs, cache, cols);
    else
        interpolate_row_scalar(row, tabs, cache, cols);
}

}  // namespace

// Maps pixel centres: s = (i + 0.5) × src / dst − 0.5. For 4 lines to 8, i = 1 gives s = 0.25, so
// index 0 and weight 512. src_len must be at least 2, which build_tabs_linear_8u checks.
void build_axis_table(size_t src_len, size_t dst_len, IntTable &index, IntTable &weight) {
    index.assign(dst_len, 0);
    weight.assign(dst_len, 0);
    const float inv = 1.0f / (static_cast<float>(dst_len) / static_cast<float>(src_len));
    for (size_t i = 0; i < dst_len; ++i) {
        const float s = std::fma(inv, static_cast<float>(i) + 0.5f, -0.5f);
        const float fy = std::floor(s);
        const long y = static_cast<long>(fy);
        // Before the first source centre the first line is repeated: for 4 to 8, i = 0 gives s =
        // −0.25.
        if (y < 0) {
            index[i] = 0;
            weight[i] = 0;
        } else if (static_cast<size_t>(y) + 1 < src_len) {
            index[i] = static_cast<int32_t>(y);
            // The fraction is below 1 and is truncated, so this branch gives at most 2047.
            weight[i] = static_cast<int32_t>((s - fy) * 2048.0f);
        } else {
            // At or past the last centre the full weight goes to the last line, while the index
            // stays one lower so that index + 1 remains inside the source. For 4 to 8, i = 7 gives
            // s = 3.25, stored as index 2 and weight 2048.
            index[i] = static_cast<int32_t>(src_len - 2);
            weight[i] = kResizeOne;
        }
    }
}

void build_tabs_linear_8u(size_t src_rows, size_t src_cols, size_t dst_rows, size_t dst_cols,
                          IntTable &row_index, IntTable &col_index, IntTable &row_weight,
                          IntTable &col_weight) {
    // The passes read source lines in pairs, so one row or one column is not enough.
    if (src_rows < 2)
        dqf::fatal(kSource, 64, "build_tabs_linear_8u");
    if (src_cols < 2)
        dqf::fatal(kSource, 65, "build_tabs_linear_8u");
    if (dst_rows < 2)
        dqf::fatal(kSource, 66, "build_tabs_linear_8u");
    if (dst_cols < 2)
        dqf::fatal(kSource, 67, "build_tabs_linear_8u");
    build_axis_table(src_rows, dst_rows, row_index, row_weight);
    build_axis_table(src_cols, dst_cols, col_index, col_weight);
}

void build_tabs_linear_8u(const BytePlane &src, const BytePlane &dst, ResizeTables &tabs) {
    build_tabs_linear_8u(src.rows, src.cols, dst.rows, dst.cols, tabs.row_index, tabs.col_index,
                         tabs.row_weight, tabs.col_weight);
}

void calc_cache_8uc1_2(const BytePlane &src, const ResizeTables &tabs, size_t i, int32_t *upper,
                       int32_t *lower, size_t dst_cols, ResizeKernel kernel) {
    const size_t y = static_cast<size_t>(tabs.row_index[i]);
    const bool vector = use_vector(kernel);
    interpolate_row(src.data + y * src.step, tabs, upper, dst_cols, vector);
    interpolate_row(src.data + (y + 1) * src.step, tabs, lower, dst_cols, vector);
}

// The pointers come by reference because the swap must reach the caller. It is valid only if lower
// already holds source row y: with rows 3 and 4 cached and 4 and 5 needed, row 4 moves up and only
// row 5 is computed.
void calc_cache_8uc1_1(const BytePlane &src, const ResizeTables &tabs, size_t i, int32_t *&upper,
                       int32_t *&lower, size_t dst_cols, ResizeKernel kernel) {
    std::swap(upper, lower);
    const size_t y = static_cast<size_t>(tabs.row_index[i]);
    interpolate_row(src.data + (y + 1) * src.step, tabs, lower, dst_cols, use_vector(kernel));
}

// Source and destination must not overlap, since later source rows are read after earlier
// destination rows are written.
void resize_linear_8u(const BytePlane &src, BytePlane &dst, const ResizeTables &tabs,
                      ResizeKernel kernel) {
    const size_t cols = dst.cols;
    if (dst.rows == 0 || cols == 0)
        return;
    if (tabs.row_index.size() < dst.rows || tabs.col_index.size() < cols)
        dqf::fatal(kSource, __LINE__, "resize_linear_8u_neon");
    const bool vector = use_vector(kernel);
    // One block holds both cached rows; later swaps exchange the pointers, not the contents.
    IntTable buffers(2 * cols);  // zeroed by the allocator
    int32_t *upper = buffers.data();
    int32_t *lower = buffers.data() + cols;
    for (size_t i = 0; i < dst.rows; ++i) {
        // Enlarging 4 rows to 8 gives indices 0 0 0 1 1 2 2 2: both rows are computed at i = 0 and
        // one each at i = 3 and i = 5, so 4 horizontal passes serve 8 rows.
        if (i == 0) {
            calc_cache_8uc1_2(src, tabs, i, upper, lower, cols, kernel);
        } else if (tabs.row_index[i] == tabs.row_index[i - 1]) {
            // same source pair: cache stays
        } else if (tabs.row_index[i] == tabs.row_index[i - 1] + 1) {
            calc_cache_8uc1_1(src, tabs, i, upper, lower, cols, kernel);
        } else {
            // The index jumped, as in 8 rows to 2, where it goes from 1 to 5 and neither cached
            // row can be reused.
            calc_cache_8uc1_2(src, tabs, i, upper, lower, cols, kernel);
        }
        const int32_t a = tabs.row_weight[i];
        uint8_t *out = dst.data + i * dst.step;
        size_t done = vector ? blend_row_sse(upper, lower, a, out, cols) : 0;
        blend_row_scalar(upper, lower, a, out, done, cols);
    }
}

namespace {
// Columns are taken as bytes, so the matrix must have one channel. The plane holds a bare pointer
// and does not keep the buffer alive. The const_cast is needed for sources, which the resize only
// reads.
BytePlane plane_of(const Mat<unsigned char> &m) {
    return {const_cast<uint8_t *>(m.raw_ptr()), m.rows(), m.cols(), m.step()};
}
}  // namespace

void build_tabs_linear_8u(const Mat<unsigned char> &src, const Mat<unsigned char> &dst,
                          IntTable &row_index, IntTable &col_index, IntTable &row_weight,
                          IntTable &col_weight) {
    build_tabs_linear_8u(src.rows(), src.cols(), dst.rows(), dst.cols(), row_index, col_index,
                         row_weight, col_weight);
}

void resize_linear_8u_neon(const Mat<unsigned char> &src, Mat<unsigned char> &dst,
                           const IntTable &row_index, const IntTable &col_index,
                           const IntTable &row_weight, const IntTable &col_weight) {
    // Copies all four tables on each call; the kernel is left at Auto.
    const ResizeTables tabs{row_index, col_index, row_weight, col_weight};
    BytePlane d = plane_of(dst);
    resize_linear_8u(plane_of(src), d, tabs);
}

// Rebuilds the tables each time; for many planes of the same sizes, one set of tables can be
// passed to resize_linear_8u instead.
void resize_plane(const BytePlane &src, BytePlane &dst) {
    ResizeTables tabs;
    build_tabs_linear_8u(src, dst, tabs);
    resize_linear_8u(src, dst, tabs);
}

}  // namespace daxcv

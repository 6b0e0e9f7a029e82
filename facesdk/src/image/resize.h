// Bilinear resize of 8-bit single-channel images in integer arithmetic with
// 11-bit weights: tables map destination rows and columns to source ones, two
// horizontally interpolated source rows are cached and blended vertically,
// 16 pixels per vector step. Scalar and vector forms give identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/aligned_allocator.h"
#include "image/mat.h"

namespace daxcv {

using IntTable = std::vector<int, ah::aligned_allocator<int, 16, true>>;

constexpr int kResizeWeightBits = 11;
constexpr int32_t kResizeOne = 1 << kResizeWeightBits;  // 2048

// A byte plane over caller memory: rows × cols bytes, `step` bytes per row.
struct BytePlane {
    uint8_t *data;
    size_t rows;
    size_t cols;
    size_t step;
};

struct ResizeTables {
    IntTable row_index, col_index, row_weight, col_weight;
};

// Fills one axis: index[i] is the first source line of destination line i,
// weight[i] (0 … 2048) the weight of the line after it.
void build_axis_table(size_t src_len, size_t dst_len, IntTable &index, IntTable &weight);

// Both axes; every size must be at least 2 (else the process stops).
void build_tabs_linear_8u(size_t src_rows, size_t src_cols, size_t dst_rows, size_t dst_cols,
                          IntTable &row_index, IntTable &col_index, IntTable &row_weight,
                          IntTable &col_weight);
void build_tabs_linear_8u(const BytePlane &src, const BytePlane &dst, ResizeTables &tabs);

enum class ResizeKernel { Auto, Scalar, Vector };

// Row-cache steps: upper/lower hold one entry per destination column.
void calc_cache_8uc1_2(const BytePlane &src, const ResizeTables &tabs, size_t i, int32_t *upper,
                       int32_t *lower, size_t dst_cols, ResizeKernel kernel = ResizeKernel::Auto);
void calc_cache_8uc1_1(const BytePlane &src, const ResizeTables &tabs, size_t i, int32_t *&upper,
                       int32_t *&lower, size_t dst_cols, ResizeKernel kernel = ResizeKernel::Auto);

// Writes every pixel of dst. `kernel` picks scalar or vector loops for both
// passes (Auto and Vector: the vector form where the CPU has it).
void resize_linear_8u(const BytePlane &src, BytePlane &dst, const ResizeTables &tabs,
                      ResizeKernel kernel = ResizeKernel::Auto);

// Tables and resize in one call.
void resize_plane(const BytePlane &src, BytePlane &dst);

// The same on single-channel byte matrices.
void build_tabs_linear_8u(const Mat<unsigned char> &src, const Mat<unsigned char> &dst,
                          IntTable &row_index, IntTable &col_index, IntTable &row_weight,
                          IntTable &col_weight);
void resize_linear_8u_neon(const Mat<unsigned char> &src, Mat<unsigned char> &dst,
                           const IntTable &row_index, const IntTable &col_index,
                           const IntTable &row_weight, const IntTable &col_weight);

}  // namespace daxcv

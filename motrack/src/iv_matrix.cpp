// Matrix making, fills, element-wise operations and printing of libmotrack.
// Every operation takes depth and channel count from the type code and
// refuses operands that do not fit by writing nothing.
#include "iv_matrix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iv_depth.hpp"

using namespace iv;

namespace {

// Bytes of rows x cols elements, or -1 when negative or not below 2^31.
int64_t data_bytes(int rows, int cols, int type) {
    if (rows < 0 || cols < 0)
        return -1;
    int64_t bytes = int64_t(channels_of(type)) * width_of(type) * rows * cols;
    return bytes > INT32_MAX ? -1 : bytes;
}

template <typename T>
void fill_diagonal(iv_mat_t *mat, const T *vals, T one) {
    T *d = elems<T>(mat);
    const int ch = channels_of(mat->type);
    const int n = mat->rows < mat->cols ? mat->rows : mat->cols;
    for (int r = 0; r < mat->rows; ++r) {
        for (int c = 0; c < mat->cols; ++c) {
            T v = T(0);
            if (r == c && r < n)
                v = vals ? vals[r] : one;
            d[(int64_t(r) * mat->cols + c) * ch] = v;
        }
    }
}

// dst = op(src1, src2) scalar by scalar over one flat run; works in place.
template <typename Op>
void combine(const iv_mat_t *src1, const iv_mat_t *src2, iv_mat_t *dst, Op op) {
    if (!same_layout(src1, src2) || !same_layout(src1, dst))
        return;
    const int64_t n = scalar_count(src1);
    with_depth(src1->type, [&](auto tag) {
        using T = decltype(tag);
        const T *a = elems<T>(src1), *b = elems<T>(src2);
        T *d = elems<T>(dst);
        for (int64_t k = 0; k < n; ++k)
            d[k] = op(a[k], b[k]);
    });
}

bool overlaps(const iv_mat_t *a, const iv_mat_t *b) {
    const uint8_t *pa = a->data.p, *pb = b->data.p;
    const int64_t na = scalar_count(a) * width_of(a->type);
    const int64_t nb = scalar_count(b) * width_of(b->type);
    return pa < pb + nb && pb < pa + na;
}

} // namespace

extern "C" {

iv_mat_t *iv_mat_initheader(iv_mat_t *mat, int rows, int cols, int type, void *data) {
    if (!mat || data_bytes(rows, cols, type) < 0)
        return nullptr;
    mat->type = type;
    mat->rows = rows;
    mat->cols = cols;
    mat->step = channels_of(type) * width_of(type) * cols;
    mat->data.p = static_cast<u08_t *>(data);
    return mat;
}

iv_mat_t *iv_mat_create(int rows, int cols, int type) {
    static_assert(sizeof(iv_mat_t) % 8 == 0, "data behind the header must stay 8-byte aligned");
    const int64_t bytes = data_bytes(rows, cols, type);
    if (bytes < 0)
        return nullptr;
    auto *mat = static_cast<iv_mat_t *>(std::malloc(sizeof(iv_mat_t) + size_t(bytes)));
    if (!mat)
        return nullptr;
    return iv_mat_initheader(mat, rows, cols, type, mat + 1);
}

void iv_mat_release(iv_mat_t *mat) {
    if (mat && mat->data.p == reinterpret_cast<u08_t *>(mat + 1))
        std::free(mat);
}

void iv_mat_print(const char *name, const iv_mat_t *mat) {
    if (name)
        std::printf("%s=\n", name);
    const int width = width_of(mat->type);
    const int per_row = mat->cols * channels_of(mat->type);
    for (int r = 0; r < mat->rows; ++r) {
        const u08_t *row = mat->data.p + int64_t(r) * mat->step;
        for (int k = 0; k < per_row; ++k) {
            const u08_t *s = row + int64_t(k) * width;
            switch (IV_MAT_DEPTH(mat->type)) {
            case IV_DEPTH_U08: std::printf(" %3d", *s); break;
            case IV_DEPTH_S08: std::printf(" %c", *reinterpret_cast<const char *>(s)); break;
            case IV_DEPTH_U16: std::printf(" %6u", unsigned(*reinterpret_cast<const u16_t *>(s))); break;
            case IV_DEPTH_S16: std::printf(" %6d", *reinterpret_cast<const s16_t *>(s)); break;
            case IV_DEPTH_S32: std::printf(" %11d", *reinterpret_cast<const s32_t *>(s)); break;
            case IV_DEPTH_F32: std::printf(" %10f", double(*reinterpret_cast<const f32_t *>(s))); break;
            case IV_DEPTH_S64:
                std::printf(" %11lld", static_cast<long long>(*reinterpret_cast<const s64_t *>(s)));
                break;
            default: std::printf(" %10f", *reinterpret_cast<const f64_t *>(s)); break;
            }
        }
        std::printf("\n");
    }
}

void iv_mat_setzero(iv_mat_t *mat) {
    if (mat->rows > 0 && mat->step > 0)
        std::memset(mat->data.p, 0, size_t(mat->rows) * size_t(mat->step));
}

void iv_mat_setone(iv_mat_t *mat) {
    const int64_t n = scalar_count(mat);
    with_depth(mat->type, [&](auto tag) {
        using T = decltype(tag);
        T *d = elems<T>(mat);
        for (int64_t k = 0; k < n; ++k)
            d[k] = T(1);
    });
}

void iv_mat_setidentity(iv_mat_t *mat) {
    if (mat->rows < 1 || mat->cols < 1)
        return;
    with_depth(mat->type, [&](auto tag) {
        using T = decltype(tag);
        fill_diagonal<T>(mat, nullptr, T(1));
    });
}

void iv_mat_setdiagonal(const void *pvals, iv_mat_t *mat) {
    if (mat->rows < 1 || mat->cols < 1)
        return;
    with_depth(mat->type, [&](auto tag) {
        using T = decltype(tag);
        fill_diagonal<T>(mat, static_cast<const T *>(pvals), T(1));
    });
}

void iv_mat_neg(const iv_mat_t *src, iv_mat_t *dst) {
    const int depth = IV_MAT_DEPTH(src->type);
    if (!same_layout(src, dst) || depth == IV_DEPTH_U08 || depth == IV_DEPTH_U16)
        return;
    const int64_t n = scalar_count(src);
    with_depth(src->type, [&](auto tag) {
        using T = decltype(tag);
        const T *s = elems<T>(src);
        T *d = elems<T>(dst);
        for (int64_t k = 0; k < n; ++k)
            d[k] = Arith<T>::neg(s[k]);
    });
}

void iv_mat_scale(const void *pval, const iv_mat_t *src, iv_mat_t *dst) {
    if (!same_layout(src, dst))
        return;
    const int64_t n = scalar_count(src);
    if (n <= 0)
        return;
    with_depth(src->type, [&](auto tag) {
        using T = decltype(tag);
        const T v = *static_cast<const T *>(pval);
        const T *s = elems<T>(src);
        T *d = elems<T>(dst);
        for (int64_t k = 0; k < n; ++k)
            d[k] = Arith<T>::mul(s[k], v);
    });
}

void iv_mat_transpose(const iv_mat_t *src, iv_mat_t *dst) {
    if (src->type != dst->type || dst->rows != src->cols || dst->cols != src->rows)
        return;
    if (src->rows < 1 || src->cols < 1 || overlaps(src, dst))
        return;
    const size_t elem = size_t(channels_of(src->type)) * width_of(src->type);
    for (int i = 0; i < src->rows; ++i)
        for (int j = 0; j < src->cols; ++j)
            std::memcpy(dst->data.p + (int64_t(j) * dst->cols + i) * elem,
                        src->data.p + (int64_t(i) * src->cols + j) * elem, elem);
}

void iv_mat_add(const iv_mat_t *src1, const iv_mat_t *src2, iv_mat_t *dst) {
    combine(src1, src2, dst, [](auto a, auto b) { return Arith<decltype(a)>::add(a, b); });
}

void iv_mat_sub(const iv_mat_t *src1, const iv_mat_t *src2, iv_mat_t *dst) {
    combine(src1, src2, dst, [](auto a, auto b) { return Arith<decltype(a)>::sub(a, b); });
}

} // extern "C"

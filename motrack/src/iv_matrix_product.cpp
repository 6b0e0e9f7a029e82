// Matrix products of libmotrack: D = A*B, A^T*B, A*B^T, A*B(+^T) + C and
// A (or I) - B*C over one-channel matrices of any depth, in the depth's own
// wrap-around or IEEE arithmetic. Refused operands leave D untouched.
#include <cstring>
#include <type_traits>

#include "iv_depth.hpp"
#include "iv_matrix.h"

using namespace iv;

namespace {

bool one_channel(int type) { return ((type >> 3) & 31) == 0; }

bool has_shape(const iv_mat_t *m, int rows, int cols) {
    return m->rows == rows && m->cols == cols;
}

bool valid_shape(const iv_mat_t *m) { return m->rows >= 0 && m->cols >= 0; }

// Type rule of mul and muladd: src1's code has one channel and every other
// operand carries it; the factors have no negative dimension.
bool factors_fit(const iv_mat_t *src1, const iv_mat_t *src2, const iv_mat_t *src3,
                 const iv_mat_t *dst) {
    const int type = src1->type;
    return one_channel(type) && src2->type == type && src3->type == type && dst->type == type &&
           valid_shape(src1) && valid_shape(src2);
}

// Row-update form: for each destination row i and each k, adds (or
// subtracts) a(i, k) times row k of B, where a(i, k) = A[i*si + k*sk]. With
// first_term the row is first set to a(i, 0) * B[0] (zeros for inner 0);
// otherwise D already holds the addend or minuend.
template <typename T>
void row_update(const T *__restrict A, int64_t si, int64_t sk, const T *__restrict B,
                T *__restrict D, int rows, int cols,
                int inner, bool first_term, bool subtract) {
    using Ar = Arith<T>;
    for (int i = 0; i < rows; ++i) {
        T *d = D + int64_t(i) * cols;
        int k = 0;
        if (first_term) {
            if (inner == 0) {
                for (int j = 0; j < cols; ++j)
                    d[j] = T(0);
                continue;
            }
            const T a = A[i * si];
            for (int j = 0; j < cols; ++j)
                d[j] = Ar::mul(a, B[j]);
            k = 1;
        }
        for (; k < inner; ++k) {
            const T a = A[i * si + k * sk];
            const T *b = B + int64_t(k) * cols;
            if (subtract)
                for (int j = 0; j < cols; ++j)
                    d[j] = Ar::sub(d[j], Ar::mul(a, b[j]));
            else
                for (int j = 0; j < cols; ++j)
                    d[j] = Ar::add(d[j], Ar::mul(a, b[j]));
        }
    }
}

// Sum of a[k] * b[k] added to init. Float sums run in independent lanes so
// that they vectorise (reassociation is allowed for the float depths);
// integer sums wrap and are exact in any order.
template <typename T>
T dot(const T *__restrict a, const T *__restrict b, int n, T init) {
    using Ar = Arith<T>;
    int k = 0;
    if constexpr (std::is_floating_point<T>::value) {
        constexpr int kLanes = 32 / sizeof(T);
        if (n >= kLanes) {
            T lanes[kLanes] = {};
            for (; k + kLanes <= n; k += kLanes)
                for (int l = 0; l < kLanes; ++l)
                    lanes[l] += a[k + l] * b[k + l];
            for (int l = 0; l < kLanes; ++l)
                init += lanes[l];
        }
    }
    for (; k < n; ++k)
        init = Ar::add(init, Ar::mul(a[k], b[k]));
    return init;
}

// Dot form: D[i][j] = (C[i][j] or 0) + sum_k A[i][k] * B[j][k].
template <typename T>
void dot_form(const T *A, const T *B, const T *C, T *D, int rows, int cols, int inner) {
    for (int i = 0; i < rows; ++i) {
        const T *a = A + int64_t(i) * inner;
        for (int j = 0; j < cols; ++j) {
            const int64_t at = int64_t(i) * cols + j;
            D[at] = dot(a, B + int64_t(j) * inner, inner, C ? C[at] : T(0));
        }
    }
}

// Block copy of src's elements into dst (same shape and type).
void copy_elements(const iv_mat_t *src, iv_mat_t *dst) {
    if (src->data.p != dst->data.p)
        std::memmove(dst->data.p, src->data.p,
                     size_t(scalar_count(dst)) * size_t(width_of(dst->type)));
}

// D = op(A, B) (+ C when src3 is given). Without C bit 0 selects A^T * B and
// wins over bit 1; with C only bit 1 (A * B^T + C) counts.
void product(const iv_mat_t *src1, const iv_mat_t *src2, const iv_mat_t *src3, iv_mat_t *dst,
             int flags) {
    const int type = src1->type;
    if (!factors_fit(src1, src2, src3 ? src3 : dst, dst))
        return;
    const int r1 = src1->rows, c1 = src1->cols, r2 = src2->rows, c2 = src2->cols;
    const bool first_transposed = !src3 && (flags & 1);
    const bool second_transposed = !first_transposed && (flags & 2);
    // Shape of the result, and whether the factors fit each other.
    const int rows = first_transposed ? c1 : r1;
    const int cols = second_transposed ? r2 : c2;
    const bool inner_fits = first_transposed ? r1 == r2 : second_transposed ? c1 == c2 : c1 == r2;
    if (!inner_fits || !has_shape(dst, rows, cols) || (src3 && !has_shape(src3, rows, cols)))
        return;
    with_depth(type, [&](auto tag) {
        using T = decltype(tag);
        const T *a = elems<T>(src1), *b = elems<T>(src2);
        T *d = elems<T>(dst);
        if (second_transposed) {
            dot_form<T>(a, b, src3 ? elems<T>(src3) : nullptr, d, rows, cols, c1);
        } else if (first_transposed) {
            row_update<T>(a, 1, c1, b, d, rows, cols, r1, true, false);
        } else if (src3) {
            copy_elements(src3, dst);
            row_update<T>(a, c1, 1, b, d, rows, cols, c1, false, false);
        } else {
            row_update<T>(a, c1, 1, b, d, rows, cols, c1, true, false);
        }
    });
}

} // namespace

extern "C" {

void iv_mat_mul(const iv_mat_t *src1, const iv_mat_t *src2, iv_mat_t *dst, int flags) {
    product(src1, src2, nullptr, dst, flags);
}

void iv_mat_muladd(const iv_mat_t *src1, const iv_mat_t *src2, const iv_mat_t *src3,
                   iv_mat_t *dst, int flags) {
    product(src1, src2, src3, dst, flags);
}

void iv_mat_submul(const iv_mat_t *src1, const iv_mat_t *src2, const iv_mat_t *src3,
                   iv_mat_t *dst, int flag) {
    const int type = src2->type;
    const bool identity = (flag & 16) != 0;
    if (!one_channel(type) || src3->type != type || dst->type != type)
        return;
    if (src1 ? src1->type != type : !identity)
        return;
    if (!valid_shape(src2) || !valid_shape(src3))
        return;
    const int r2 = src2->rows, c2 = src2->cols, r3 = src3->rows, c3 = src3->cols;
    if (c2 != r3 || !has_shape(dst, r2, c3))
        return;
    if (!identity && !has_shape(src1, r2, c3))
        return;
    if (identity)
        iv_mat_setidentity(dst);
    else
        copy_elements(src1, dst);
    with_depth(type, [&](auto tag) {
        using T = decltype(tag);
        row_update<T>(elems<T>(src2), c2, 1, elems<T>(src3), elems<T>(dst), r2, c3, c2, false,
                      true);
    });
}

} // extern "C"

// Gauss-Jordan inverse of a square single-precision matrix of order up to
// 40. Eliminates in double precision and stores in single precision; the
// augmented work area is per thread, so concurrent inversions are safe.
#include "iv_matrix.h"

namespace {

constexpr int kMaxOrder = 40;

struct WorkArea {
    float w[kMaxOrder][2 * kMaxOrder]; // augmented matrix [src | I]
    float row[2 * kMaxOrder];          // row exchange buffer
};

thread_local WorkArea work;

// Exchanges rows a and b of the work area from column `from` on.
void swap_rows(WorkArea &wa, int a, int b, int from, int end) {
    for (int k = from; k < end; ++k)
        wa.row[k] = wa.w[a][k];
    for (int k = from; k < end; ++k)
        wa.w[a][k] = wa.w[b][k];
    for (int k = from; k < end; ++k)
        wa.w[b][k] = wa.row[k];
}

void _matinv_nxn(WorkArea &wa, int n) {
    const int m = 2 * n;
    for (int i = 0; i < n; ++i) {
        if (wa.w[i][i] == 0.0f && i < n - 1) {
            // First row below with a non-zero entry; the last row untested.
            int p = i + 1;
            while (p < n - 1 && wa.w[p][i] == 0.0f)
                ++p;
            swap_rows(wa, i, p, i, m);
        }
        for (int j = 0; j < n; ++j) {
            if (j == i)
                continue;
            const double ratio = double(wa.w[j][i]) / double(wa.w[i][i]);
            for (int k = 0; k < m; ++k)
                wa.w[j][k] = float(double(wa.w[j][k]) - ratio * double(wa.w[i][k]));
        }
    }
    for (int i = 0; i < n; ++i) {
        const double a = 1.0 / double(wa.w[i][i]);
        for (int k = 0; k < m; ++k)
            wa.w[i][k] = float(double(wa.w[i][k]) * a);
    }
}

} // namespace

extern "C" int iv_mat_inv(const iv_mat_t *src, iv_mat_t *dst) {
    if (src->type != dst->type || src->rows != dst->rows || src->cols != dst->cols)
        return -1;
    if (src->type != IV_MAKETYPE(IV_DEPTH_F32, 1) || src->rows != src->cols)
        return -1;
    const int n = src->rows;
    if (n > kMaxOrder)
        return -1;
    if (n < 1)
        return 0;
    WorkArea &wa = work;
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < n; ++k) {
            wa.w[i][k] = src->data.f[i * n + k];
            wa.w[i][n + k] = (i == k) ? 1.0f : 0.0f;
        }
    }
    _matinv_nxn(wa, n);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            dst->data.f[i * n + k] = wa.w[i][n + k];
    return 0;
}

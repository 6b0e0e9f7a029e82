/* Fixed 3x3 matrix and 3-vector routines over plain float arrays (row
 * order). Products and sums run in double precision and are rounded once
 * per output element, except the determinant and the outer product. */
#include "iv_matrix.h"

void _matmult_3x3(const float *A, const float *B, float *C) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            C[3 * i + j] = (float)((double)A[3 * i] * B[j] + (double)A[3 * i + 1] * B[3 + j] +
                                   (double)A[3 * i + 2] * B[6 + j]);
}

void _matmult_3x3t(const float *A, const float *B, float *C) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            C[3 * i + j] = (float)((double)A[3 * i] * B[3 * j] +
                                   (double)A[3 * i + 1] * B[3 * j + 1] +
                                   (double)A[3 * i + 2] * B[3 * j + 2]);
}

void _matmult_3x3vec(const float *A, const float *x, float *y) {
    for (int i = 0; i < 3; ++i)
        y[i] = (float)((double)A[3 * i] * x[0] + (double)A[3 * i + 1] * x[1] +
                       (double)A[3 * i + 2] * x[2]);
}

void _matmult_3x3tvec(const float *A, const float *x, float *y) {
    for (int i = 0; i < 3; ++i)
        y[i] = (float)((double)A[i] * x[0] + (double)A[3 + i] * x[1] + (double)A[6 + i] * x[2]);
}

void _matneg_3x3(float *A) {
    for (int k = 0; k < 9; ++k)
        A[k] = -A[k];
}

float _matdet_3x3(const float *A) {
    return A[0] * (A[4] * A[8] - A[5] * A[7]) + A[1] * (A[5] * A[6] - A[3] * A[8]) +
           A[2] * (A[3] * A[7] - A[4] * A[6]);
}

void _vecoutp_3(const float *x, const float *y, float *O) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            O[3 * i + j] = x[i] * y[j];
}

void _veccrossp_3(const float *x, const float *y, float *z) {
    z[0] = (float)((double)x[1] * y[2] - (double)x[2] * y[1]);
    z[1] = (float)((double)x[2] * y[0] - (double)x[0] * y[2]);
    z[2] = (float)((double)x[0] * y[1] - (double)x[1] * y[0]);
}

float _vecdotp_3(const float *x, const float *y) {
    return (float)((double)x[0] * y[0] + (double)x[1] * y[1] + (double)x[2] * y[2]);
}

/* Matrix library of libmotrack: making and filling iv_mat_t matrices,
 * element-wise operations, products, the single-precision inverse and fixed
 * 3x3 routines over plain float arrays.
 *
 * Operations other than the makers and the inverse return nothing: operands
 * whose type or shape do not fit are refused by writing nothing. Integer
 * depths wrap modulo their width; float depths follow IEEE 754. */
#ifndef IV_MATRIX_H
#define IV_MATRIX_H

#include "_libiv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills a header over caller-owned data (may be NULL) and returns mat; NULL
 * when mat is NULL, rows or cols are negative or the size does not fit in
 * 31 bits. The data stays the caller's; the header is never released alone. */
iv_mat_t *iv_mat_initheader(iv_mat_t *mat, int rows, int cols, int type, void *data);

/* Allocates one block holding the header and its (uncleared) data. The
 * caller owns it and frees it with iv_mat_release. NULL on allocation
 * failure or on a size that iv_mat_initheader refuses. */
iv_mat_t *iv_mat_create(int rows, int cols, int type);

/* Frees a matrix made by iv_mat_create; NULL and any header whose data does
 * not lie right behind it are left alone. */
void iv_mat_release(iv_mat_t *mat);

/* Writes the matrix as text to standard output, under "name=" when name is
 * not NULL. */
void iv_mat_print(const char *name, const iv_mat_t *mat);

void iv_mat_setzero(iv_mat_t *mat);
void iv_mat_setone(iv_mat_t *mat);
/* Ones (first channel) on the diagonal, zeros elsewhere; non-square allowed. */
void iv_mat_setidentity(iv_mat_t *mat);
/* pvals holds min(rows, cols) scalars of the matrix's depth. */
void iv_mat_setdiagonal(const void *pvals, iv_mat_t *mat);

/* dst = -src; refused for the unsigned depths U08 and U16. */
void iv_mat_neg(const iv_mat_t *src, iv_mat_t *dst);
/* dst = src * (*pval), pval pointing to one scalar of the matrix's depth. */
void iv_mat_scale(const void *pval, const iv_mat_t *src, iv_mat_t *dst);
/* dst = src transposed; dst must not share data with src (refused). */
void iv_mat_transpose(const iv_mat_t *src, iv_mat_t *dst);
void iv_mat_add(const iv_mat_t *src1, const iv_mat_t *src2, iv_mat_t *dst);
void iv_mat_sub(const iv_mat_t *src1, const iv_mat_t *src2, iv_mat_t *dst);

/* Product flags. */
#define IV_MAT_T1 1          /* iv_mat_mul: first factor transposed (wins over T2) */
#define IV_MAT_T2 2          /* iv_mat_mul, iv_mat_muladd: second factor transposed */
#define IV_MAT_IDENTITY 16   /* iv_mat_submul: minuend is the identity */

/* Products over one-channel matrices of one type code. dst must not share
 * elements with a factor; muladd may write into src3, submul into src1. */
/* dst = src1 * src2 (flags: T1 -> src1^T * src2, else T2 -> src1 * src2^T). */
void iv_mat_mul(const iv_mat_t *src1, const iv_mat_t *src2, iv_mat_t *dst, int flags);
/* dst = src1 * src2 + src3 (flags: T2 -> src1 * src2^T + src3). */
void iv_mat_muladd(const iv_mat_t *src1, const iv_mat_t *src2, const iv_mat_t *src3,
                   iv_mat_t *dst, int flags);
/* dst = src1 - src2 * src3, or I - src2 * src3 with IV_MAT_IDENTITY (src1
 * may then be NULL). Without the flag a NULL src1 is refused. */
void iv_mat_submul(const iv_mat_t *src1, const iv_mat_t *src2, const iv_mat_t *src3,
                   iv_mat_t *dst, int flag);

/* Gauss-Jordan inverse of a square type-5 matrix of order up to 40; dst may
 * be src. Returns 0 (also for a singular source, which gives non-finite
 * elements) or -1 when refused (dst untouched). Thread-safe: the work area
 * belongs to the calling thread. */
int iv_mat_inv(const iv_mat_t *src, iv_mat_t *dst);

/* 3x3 matrices are 9 floats in row order; outputs must not overlap inputs. */
void _matmult_3x3(const float *A, const float *B, float *C);     /* C = A*B */
void _matmult_3x3t(const float *A, const float *B, float *C);    /* C = A*B^T */
void _matmult_3x3vec(const float *A, const float *x, float *y);  /* y = A*x */
void _matmult_3x3tvec(const float *A, const float *x, float *y); /* y = A^T*x */
void _matneg_3x3(float *A);                                      /* A = -A */
float _matdet_3x3(const float *A);
void _vecoutp_3(const float *x, const float *y, float *O);       /* O = x*y^T */
void _veccrossp_3(const float *x, const float *y, float *z);     /* z = x cross y */
float _vecdotp_3(const float *x, const float *y);

#ifdef __cplusplus
}
#endif

#endif

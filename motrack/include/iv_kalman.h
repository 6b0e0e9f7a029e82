/* Linear Kalman filter of libmotrack over single-precision iv_mat_t
 * matrices with ns states and nm measurements. All working matrices live in
 * one zeroed allocation behind the record. */
#ifndef IV_KALMAN_H
#define IV_KALMAN_H

#include "_libiv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct iv_kalman_t {
    int ns;
    int nm;
    iv_mat_t *x_pre;  /* ns x 1 predicted state */
    iv_mat_t *x_post; /* ns x 1 corrected state */
    iv_mat_t *P_pre;  /* ns x ns predicted error covariance */
    iv_mat_t *P_post; /* ns x ns corrected error covariance */
    iv_mat_t *K;      /* ns x nm gain */
    iv_mat_t *temp1;  /* ns x ns */
    iv_mat_t *temp2;  /* ns x nm */
    iv_mat_t *temp3;  /* nm x nm innovation covariance */
    iv_mat_t *temp4;  /* nm x nm its inverse */
    iv_mat_t *temp5;  /* nm x 1 innovation */
    iv_mat_t *A;      /* ns x ns state transition */
    iv_mat_t *H;      /* nm x ns measurement matrix */
    iv_mat_t *Q;      /* ns x ns process noise covariance */
    iv_mat_t *R;      /* nm x nm measurement noise covariance */
    void *mbuf;       /* first matrix header, right behind the record */
} iv_kalman_t;

/* Makes a filter; x_post and P_post start at zero. With flag non-zero A, H,
 * Q and R (type-5 matrices of the sizes above) are only referenced: they
 * stay the caller's and must outlive the filter. With flag zero the filter
 * holds zeroed A, H, Q, R of its own for the caller to fill. Returns NULL
 * on allocation failure, on ns < 1, on nm < 1 or nm > 40 (the inverse's
 * limit), or when flag is set and a model matrix is NULL. The caller owns
 * the filter and frees it with iv_kalman_release. */
iv_kalman_t *iv_kalman_create(int ns, int nm, int flag, iv_mat_t *A, iv_mat_t *H, iv_mat_t *Q,
                              iv_mat_t *R);
/* Frees the filter (NULL is ignored); caller-supplied model matrices stay. */
void iv_kalman_release(iv_kalman_t *kalman);
/* x_pre = A x_post; P_pre = A P_post A^T + Q. */
void iv_kalman_predict(iv_kalman_t *kalman);
/* Updates x_post and P_post from the nm x 1 type-5 measurement (caller's). */
void iv_kalman_correct(iv_kalman_t *kalman, iv_mat_t *measurement);

#ifdef __cplusplus
}
#endif

#endif

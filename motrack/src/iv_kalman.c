/* Linear Kalman filter: one zeroed allocation per filter holding the record
 * and every working matrix, each header followed by its elements; predict
 * and correct allocate nothing. */
#include "iv_kalman.h"

#include <stdlib.h>

#include "iv_matrix.h"

enum {
    KALMAN_OWN_MATRICES = 10,
    KALMAN_MODEL_MATRICES = 4,
    KALMAN_MAX_NM = 40,    /* largest order iv_mat_inv accepts */
    KALMAN_MAX_NS = 23170, /* largest ns whose ns x ns floats stay below 2^31 bytes */
};

/* Bytes of one matrix slot: header plus elements, padded so that the next
 * header stays 8-byte aligned. */
static size_t slot_bytes(int rows, int cols) {
    size_t data = (size_t)rows * (size_t)cols * sizeof(float);
    return sizeof(iv_mat_t) + ((data + 7) & ~(size_t)7);
}

/* Lays the next matrix over *cursor and advances it past the slot. */
static iv_mat_t *place(unsigned char **cursor, int rows, int cols) {
    iv_mat_t *mat = (iv_mat_t *)*cursor;
    iv_mat_initheader(mat, rows, cols, IV_MAKETYPE(IV_DEPTH_F32, 1), mat + 1);
    *cursor += slot_bytes(rows, cols);
    return mat;
}

iv_kalman_t *iv_kalman_create(int ns, int nm, int flag, iv_mat_t *A, iv_mat_t *H, iv_mat_t *Q,
                              iv_mat_t *R) {
    if (ns < 1 || ns > KALMAN_MAX_NS || nm < 1 || nm > KALMAN_MAX_NM)
        return NULL;
    if (flag && (!A || !H || !Q || !R))
        return NULL;
    const int rows[] = {ns, ns, ns, ns, ns, ns, ns, nm, nm, nm, ns, nm, ns, nm};
    const int cols[] = {1, 1, ns, ns, nm, ns, nm, nm, nm, 1, ns, ns, ns, nm};
    const int count = KALMAN_OWN_MATRICES + (flag ? 0 : KALMAN_MODEL_MATRICES);
    size_t bytes = sizeof(iv_kalman_t);
    for (int k = 0; k < count; ++k)
        bytes += slot_bytes(rows[k], cols[k]);
    iv_kalman_t *kf = calloc(1, bytes);
    if (!kf)
        return NULL;
    kf->ns = ns;
    kf->nm = nm;
    kf->mbuf = kf + 1;
    unsigned char *cursor = kf->mbuf;
    iv_mat_t **slots[] = {&kf->x_pre, &kf->x_post, &kf->P_pre, &kf->P_post, &kf->K,
                          &kf->temp1, &kf->temp2,  &kf->temp3, &kf->temp4,  &kf->temp5,
                          &kf->A,     &kf->H,      &kf->Q,     &kf->R};
    for (int k = 0; k < count; ++k)
        *slots[k] = place(&cursor, rows[k], cols[k]);
    if (flag) {
        kf->A = A;
        kf->H = H;
        kf->Q = Q;
        kf->R = R;
    }
    return kf;
}

void iv_kalman_release(iv_kalman_t *kalman) {
    free(kalman);
}

void iv_kalman_predict(iv_kalman_t *kf) {
    iv_mat_mul(kf->A, kf->x_post, kf->x_pre, 0);
    iv_mat_mul(kf->A, kf->P_post, kf->temp1, IV_MAT_T2);
    iv_mat_muladd(kf->temp1, kf->A, kf->Q, kf->P_pre, IV_MAT_T2);
}

void iv_kalman_correct(iv_kalman_t *kf, iv_mat_t *measurement) {
    iv_mat_mul(kf->P_pre, kf->H, kf->temp2, IV_MAT_T2);
    iv_mat_muladd(kf->H, kf->temp2, kf->R, kf->temp3, 0);
    iv_mat_inv(kf->temp3, kf->temp4);
    iv_mat_mul(kf->temp2, kf->temp4, kf->K, IV_MAT_T2);
    iv_mat_submul(measurement, kf->H, kf->x_pre, kf->temp5, 0);
    iv_mat_muladd(kf->K, kf->temp5, kf->x_pre, kf->x_post, 0);
    iv_mat_submul(NULL, kf->K, kf->H, kf->temp1, IV_MAT_IDENTITY);
    iv_mat_mul(kf->temp1, kf->P_pre, kf->P_post, IV_MAT_T2);
}

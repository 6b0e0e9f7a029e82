/* Feature scoring and the feature cipher of libfacesdk's C interface.
 * Scores lie in 0..100; none of these calls keeps the caller's arrays, and
 * nothing returned needs freeing. */
#ifndef FACESDK_FEATURE_H
#define FACESDK_FEATURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Score of two 8-bit features of n bytes (signed, then unsigned bytes).
 * flag is accepted for compatibility and has no effect. */
void feature_compare(const int8_t *a, const int8_t *b, size_t n, int flag, float *score);
void feature_compare_uint8(const uint8_t *a, const uint8_t *b, size_t n, int flag, float *score);
/* Score of two float features of n elements. */
void feature_compare_float(const float *a, const float *b, size_t n, int flag, float *score);

/* scores[i * N + j] = score of left[i] against right[j] (row-major M x N).
 * The caller's scores array holds M * N floats; with M or N 0 nothing is
 * written. n is the feature length in bytes (elements for the float form). */
void feature_compare_MxN(const int8_t *const *left, size_t M, const int8_t *const *right, size_t N,
                         size_t n, int flag, float *scores);
void feature_compare_MxN_uint8(const uint8_t *const *left, size_t M, const uint8_t *const *right,
                               size_t N, size_t n, int flag, float *scores);
void feature_compare_MxN_float(const float *const *left, size_t M, const float *const *right,
                               size_t N, size_t n, int flag, float *scores);

/* Enciphers (or deciphers: one key stream serves both ways) n bytes from in
 * to out; out may equal in. The key stream depends only on n. */
void feature_encrypt(const void *in, void *out, size_t n);
void feature_decrypt(const void *in, void *out, size_t n);
void feature_encrypt_uint8(const void *in, void *out, size_t n);
void feature_decrypt_uint8(const void *in, void *out, size_t n);
/* The same over the 4 * n raw bytes of n floats. */
void feature_encrypt_float(const float *in, float *out, size_t n);
void feature_decrypt_float(const float *in, float *out, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* FACESDK_FEATURE_H */

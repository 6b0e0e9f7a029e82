/* libzuvseed: SEED-128 CBC with PKCS padding under the library's configured
 * key and initial vector. The only two exported functions. */
#ifndef ZUVSEED_H
#define ZUVSEED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encrypts *in_len bytes of in into the caller's out. On entry *out_len is
 * the capacity of out, on success the ciphertext length,
 * (*in_len / 16 + 1) * 16. Returns 0; 1 for a missing argument, a zero or
 * out-of-range length or no memory; 0x1001 when out is too small. Nothing is
 * kept and nothing returned needs freeing. */
int EncodeData(uint8_t *out, uint32_t *out_len, const uint8_t *in, int *in_len);

/* Decrypts ciphertext made by EncodeData into the caller's out, *out_len as
 * above (the plaintext length on success). Returns 0, 1 as above, 0x1001 when
 * out is too small, 0x1003 when the padding is wrong, 0x1005 when *in_len is
 * not a multiple of 16. */
int DecodeData(uint8_t *out, uint32_t *out_len, const uint8_t *in, int *in_len);

#ifdef __cplusplus
}
#endif

#endif

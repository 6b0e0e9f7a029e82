/* MD5 message digest (RFC 1321). */
#ifndef LANADMIN_MD5_H
#define LANADMIN_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t state[4];
} md5_state;

/* Runs one 64-byte block through the compression function. */
void PerBlock(md5_state *state, const uint8_t block[64]);

/* 16-byte digest of len bytes. */
void Md5(uint8_t out[16], const void *data, size_t len);

/* Digest of a text without its terminator. */
void Md5Str(uint8_t out[16], const char *text);

#ifdef __cplusplus
}
#endif

#endif

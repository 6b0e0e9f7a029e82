/* MD5 message digest of RFC 1321, exported by libkvt for its Digest
 * authentication. The context belongs to the caller. */
#ifndef KVT_MD5_H
#define KVT_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD5Context {
    uint32_t buf[4];
    uint32_t bits[2];
    unsigned char in[64];
} MD5Context;
typedef MD5Context MD5_CTX;

void MD5Init(MD5Context *ctx);
void MD5Update(MD5Context *ctx, const unsigned char *data, uint32_t len);
/* Writes the 16-byte digest and wipes the context. */
void MD5Final(unsigned char digest[16], MD5Context *ctx);
/* One 64-byte block into the four state words. */
void MD5Transform(uint32_t buf[4], const unsigned char block[64]);

#ifdef __cplusplus
}
#endif

#endif

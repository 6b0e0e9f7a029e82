/* MD5 message digest (RFC 1321): block transform, streaming update and
 * final padding. Byte order is handled explicitly, so any host works. */
#include <string.h>

#include "kvt_md5.h"

static uint32_t load_le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void store_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

void MD5Init(MD5Context *ctx)
{
    ctx->buf[0] = 0x67452301u;
    ctx->buf[1] = 0xefcdab89u;
    ctx->buf[2] = 0x98badcfeu;
    ctx->buf[3] = 0x10325476u;
    ctx->bits[0] = 0;
    ctx->bits[1] = 0;
    memset(ctx->in, 0, sizeof ctx->in);
}

#define F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define F2(x, y, z) F1(z, x, y)
#define F3(x, y, z) ((x) ^ (y) ^ (z))
#define F4(x, y, z) ((y) ^ ((x) | ~(z)))
#define STEP(f, w, x, y, z, data, s) \
    ((w) += f(x, y, z) + (data), (w) = ((w) << (s)) | ((w) >> (32 - (s))), (w) += (x))

void MD5Transform(uint32_t buf[4], const unsigned char block[64])
{
    uint32_t in[16];
    for (int i = 0; i < 16; i++)
        in[i] = load_le32(block + 4 * i);
    uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];

    STEP(F1, a, b, c, d, in[0] + 0xd76aa478u, 7);
    STEP(F1, d, a, b, c, in[1] + 0xe8c7b756u, 12);
    STEP(F1, c, d, a, b, in[2] + 0x242070dbu, 17);
    STEP(F1, b, c, d, a, in[3] + 0xc1bdceeeu, 22);
    STEP(F1, a, b, c, d, in[4] + 0xf57c0fafu, 7);
    STEP(F1, d, a, b, c, in[5] + 0x4787c62au, 12);
    STEP(F1, c, d, a, b, in[6] + 0xa8304613u, 17);
    STEP(F1, b, c, d, a, in[7] + 0xfd469501u, 22);
    STEP(F1, a, b, c, d, in[8] + 0x698098d8u, 7);
    STEP(F1, d, a, b, c, in[9] + 0x8b44f7afu, 12);
    STEP(F1, c, d, a, b, in[10] + 0xffff5bb1u, 17);
    STEP(F1, b, c, d, a, in[11] + 0x895cd7beu, 22);
    STEP(F1, a, b, c, d, in[12] + 0x6b901122u, 7);
    STEP(F1, d, a, b, c, in[13] + 0xfd987193u, 12);
    STEP(F1, c, d, a, b, in[14] + 0xa679438eu, 17);
    STEP(F1, b, c, d, a, in[15] + 0x49b40821u, 22);

    STEP(F2, a, b, c, d, in[1] + 0xf61e2562u, 5);
    STEP(F2, d, a, b, c, in[6] + 0xc040b340u, 9);
    STEP(F2, c, d, a, b, in[11] + 0x265e5a51u, 14);
    STEP(F2, b, c, d, a, in[0] + 0xe9b6c7aau, 20);
    STEP(F2, a, b, c, d, in[5] + 0xd62f105du, 5);
    STEP(F2, d, a, b, c, in[10] + 0x02441453u, 9);
    STEP(F2, c, d, a, b, in[15] + 0xd8a1e681u, 14);
    STEP(F2, b, c, d, a, in[4] + 0xe7d3fbc8u, 20);
    STEP(F2, a, b, c, d, in[9] + 0x21e1cde6u, 5);
    STEP(F2, d, a, b, c, in[14] + 0xc33707d6u, 9);
    STEP(F2, c, d, a, b, in[3] + 0xf4d50d87u, 14);
    STEP(F2, b, c, d, a, in[8] + 0x455a14edu, 20);
    STEP(F2, a, b, c, d, in[13] + 0xa9e3e905u, 5);
    STEP(F2, d, a, b, c, in[2] + 0xfcefa3f8u, 9);
    STEP(F2, c, d, a, b, in[7] + 0x676f02d9u, 14);
    STEP(F2, b, c, d, a, in[12] + 0x8d2a4c8au, 20);

    STEP(F3, a, b, c, d, in[5] + 0xfffa3942u, 4);
    STEP(F3, d, a, b, c, in[8] + 0x8771f681u, 11);
    STEP(F3, c, d, a, b, in[11] + 0x6d9d6122u, 16);
    STEP(F3, b, c, d, a, in[14] + 0xfde5380cu, 23);
    STEP(F3, a, b, c, d, in[1] + 0xa4beea44u, 4);
    STEP(F3, d, a, b, c, in[4] + 0x4bdecfa9u, 11);
    STEP(F3, c, d, a, b, in[7] + 0xf6bb4b60u, 16);
    STEP(F3, b, c, d, a, in[10] + 0xbebfbc70u, 23);
    STEP(F3, a, b, c, d, in[13] + 0x289b7ec6u, 4);
    STEP(F3, d, a, b, c, in[0] + 0xeaa127fau, 11);
    STEP(F3, c, d, a, b, in[3] + 0xd4ef3085u, 16);
    STEP(F3, b, c, d, a, in[6] + 0x04881d05u, 23);
    STEP(F3, a, b, c, d, in[9] + 0xd9d4d039u, 4);
    STEP(F3, d, a, b, c, in[12] + 0xe6db99e5u, 11);
    STEP(F3, c, d, a, b, in[15] + 0x1fa27cf8u, 16);
    STEP(F3, b, c, d, a, in[2] + 0xc4ac5665u, 23);

    STEP(F4, a, b, c, d, in[0] + 0xf4292244u, 6);
    STEP(F4, d, a, b, c, in[7] + 0x432aff97u, 10);
    STEP(F4, c, d, a, b, in[14] + 0xab9423a7u, 15);
    STEP(F4, b, c, d, a, in[5] + 0xfc93a039u, 21);
    STEP(F4, a, b, c, d, in[12] + 0x655b59c3u, 6);
    STEP(F4, d, a, b, c, in[3] + 0x8f0ccc92u, 10);
    STEP(F4, c, d, a, b, in[10] + 0xffeff47du, 15);
    STEP(F4, b, c, d, a, in[1] + 0x85845dd1u, 21);
    STEP(F4, a, b, c, d, in[8] + 0x6fa87e4fu, 6);
    STEP(F4, d, a, b, c, in[15] + 0xfe2ce6e0u, 10);
    STEP(F4, c, d, a, b, in[6] + 0xa3014314u, 15);
    STEP(F4, b, c, d, a, in[13] + 0x4e0811a1u, 21);
    STEP(F4, a, b, c, d, in[4] + 0xf7537e82u, 6);
    STEP(F4, d, a, b, c, in[11] + 0xbd3af235u, 10);
    STEP(F4, c, d, a, b, in[2] + 0x2ad7d2bbu, 15);
    STEP(F4, b, c, d, a, in[9] + 0xeb86d391u, 21);

    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

void MD5Update(MD5Context *ctx, const unsigned char *data, uint32_t len)
{
    uint32_t used = (ctx->bits[0] >> 3) & 0x3f;
    uint32_t low = ctx->bits[0] + (len << 3);
    if (low < ctx->bits[0])
        ctx->bits[1]++;
    ctx->bits[0] = low;
    ctx->bits[1] += len >> 29;

    if (used) {
        uint32_t room = 64 - used;
        if (len < room) {
            memcpy(ctx->in + used, data, len);
            return;
        }
        memcpy(ctx->in + used, data, room);
        MD5Transform(ctx->buf, ctx->in);
        data += room;
        len -= room;
    }
    while (len >= 64) {
        MD5Transform(ctx->buf, data);
        data += 64;
        len -= 64;
    }
    if (len)
        memcpy(ctx->in, data, len);
}

void MD5Final(unsigned char digest[16], MD5Context *ctx)
{
    uint32_t used = (ctx->bits[0] >> 3) & 0x3f;
    ctx->in[used++] = 0x80;
    if (used > 56) {
        memset(ctx->in + used, 0, 64 - used);
        MD5Transform(ctx->buf, ctx->in);
        used = 0;
    }
    memset(ctx->in + used, 0, 56 - used);
    store_le32(ctx->in + 56, ctx->bits[0]);
    store_le32(ctx->in + 60, ctx->bits[1]);
    MD5Transform(ctx->buf, ctx->in);
    for (int i = 0; i < 4; i++)
        store_le32(digest + 4 * i, ctx->buf[i]);
    memset(ctx, 0, sizeof *ctx);
}

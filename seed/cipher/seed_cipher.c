/* SEED-128 (RFC 4269): a 16-round Feistel network on 128-bit blocks. The G
 * function is four 256-entry table lookups; the tables are generated at build
 * time from the S-box definitions (tools/gen_seed_tables.py). */
#include "seed_cipher.h"

#include "seed_tables.inc"

static inline uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline uint32_t seed_g(uint32_t x)
{
    return SS0[x & 0xff] ^ SS1[(x >> 8) & 0xff] ^ SS2[(x >> 16) & 0xff] ^ SS3[x >> 24];
}

/* One round: (l0, l1) ^= F(r0, r1) under the round's two key words. */
static inline void seed_round(uint32_t *l0, uint32_t *l1, uint32_t r0, uint32_t r1,
                              const uint32_t *k)
{
    uint32_t c = r0 ^ k[0];
    uint32_t d = (r1 ^ k[1]) ^ c;
    d = seed_g(d);
    c = seed_g(c + d);
    d = seed_g(d + c);
    c += d;
    *l0 ^= c;
    *l1 ^= d;
}

void SeedRoundKey(uint32_t *round_keys, const uint8_t *user_key)
{
    uint32_t a = load_be32(user_key), b = load_be32(user_key + 4);
    uint32_t c = load_be32(user_key + 8), d = load_be32(user_key + 12);

    for (int i = 0; i < 16; i++) {
        round_keys[2 * i] = seed_g(a + c - KC[i]);
        round_keys[2 * i + 1] = seed_g(b - d + KC[i]);
        uint32_t t;
        if ((i & 1) == 0) { /* rounds 1, 3, ...: A||B rotated right by 8 */
            t = a;
            a = (a >> 8) | (b << 24);
            b = (b >> 8) | (t << 24);
        } else { /* rounds 2, 4, ...: C||D rotated left by 8 */
            t = c;
            c = (c << 8) | (d >> 24);
            d = (d << 8) | (t >> 24);
        }
    }
}

/* The sixteen rounds on a block held as four words; the round keys are
 * walked forwards to encrypt and backwards to decrypt. The last round does
 * not swap: the halves go out crossed. */
static inline void seed_encrypt_words(const uint32_t *rk, uint32_t w[4])
{
    uint32_t l0 = w[0], l1 = w[1], r0 = w[2], r1 = w[3];
    for (int i = 0; i < 16; i += 2) {
        seed_round(&l0, &l1, r0, r1, rk + 2 * i);
        seed_round(&r0, &r1, l0, l1, rk + 2 * i + 2);
    }
    w[0] = r0;
    w[1] = r1;
    w[2] = l0;
    w[3] = l1;
}

static inline void seed_decrypt_words(const uint32_t *rk, uint32_t w[4])
{
    uint32_t l0 = w[0], l1 = w[1], r0 = w[2], r1 = w[3];
    for (int i = 0; i < 16; i += 2) {
        seed_round(&l0, &l1, r0, r1, rk + 2 * (15 - i));
        seed_round(&r0, &r1, l0, l1, rk + 2 * (14 - i));
    }
    w[0] = r0;
    w[1] = r1;
    w[2] = l0;
    w[3] = l1;
}

static inline void load_block(uint32_t w[4], const uint8_t *p)
{
    for (int k = 0; k < 4; k++)
        w[k] = load_be32(p + 4 * k);
}

static inline void store_block(uint8_t *p, const uint32_t w[4])
{
    for (int k = 0; k < 4; k++)
        store_be32(p + 4 * k, w[k]);
}

static void seed_crypt(const uint32_t *round_keys, uint8_t *block, int decrypt)
{
    uint32_t w[4];
    load_block(w, block);
    if (decrypt)
        seed_decrypt_words(round_keys, w);
    else
        seed_encrypt_words(round_keys, w);
    store_block(block, w);
}

void SEED_EncryptCbc(const uint32_t round_keys[SEED_ROUND_KEY_WORDS], uint8_t chain[SEED_BLOCK_SIZE],
                     const uint8_t *in, uint8_t *out, size_t blocks)
{
    uint32_t c[4];
    load_block(c, chain);
    for (size_t b = 0; b < blocks; b++, in += SEED_BLOCK_SIZE, out += SEED_BLOCK_SIZE) {
        for (int k = 0; k < 4; k++)
            c[k] ^= load_be32(in + 4 * k);
        seed_encrypt_words(round_keys, c);
        store_block(out, c);
    }
    store_block(chain, c);
}

void SEED_DecryptCbc(const uint32_t round_keys[SEED_ROUND_KEY_WORDS], uint8_t chain[SEED_BLOCK_SIZE],
                     const uint8_t *in, uint8_t *out, size_t blocks)
{
    uint32_t c[4];
    load_block(c, chain);
    size_t b = 0;
    /* Blocks decrypt independently: two at a time overlap their lookups. */
    for (; b + 2 <= blocks; b += 2, in += 2 * SEED_BLOCK_SIZE, out += 2 * SEED_BLOCK_SIZE) {
        uint32_t x[4], y[4], cx[4], cy[4];
        load_block(cx, in);
        load_block(cy, in + SEED_BLOCK_SIZE);
        for (int k = 0; k < 4; k++) {
            x[k] = cx[k];
            y[k] = cy[k];
        }
        seed_decrypt_words(round_keys, x);
        seed_decrypt_words(round_keys, y);
        for (int k = 0; k < 4; k++) {
            x[k] ^= c[k];
            y[k] ^= cx[k];
            c[k] = cy[k];
        }
        store_block(out, x);
        store_block(out + SEED_BLOCK_SIZE, y);
    }
    for (; b < blocks; b++, in += SEED_BLOCK_SIZE, out += SEED_BLOCK_SIZE) {
        uint32_t x[4], cx[4];
        load_block(cx, in);
        for (int k = 0; k < 4; k++)
            x[k] = cx[k];
        seed_decrypt_words(round_keys, x);
        for (int k = 0; k < 4; k++) {
            x[k] ^= c[k];
            c[k] = cx[k];
        }
        store_block(out, x);
    }
    store_block(chain, c);
}

void SEED_Encrypt(const uint32_t round_keys[SEED_ROUND_KEY_WORDS], uint8_t block[SEED_BLOCK_SIZE])
{
    seed_crypt(round_keys, block, 0);
}

void SEED_Decrypt(const uint32_t round_keys[SEED_ROUND_KEY_WORDS], uint8_t block[SEED_BLOCK_SIZE])
{
    seed_crypt(round_keys, block, 1);
}

void SeedEncrypt(uint8_t *block, const uint32_t *round_keys)
{
    seed_crypt(round_keys, block, 0);
}

void SeedDecrypt(uint8_t *block, const uint32_t *round_keys)
{
    seed_crypt(round_keys, block, 1);
}

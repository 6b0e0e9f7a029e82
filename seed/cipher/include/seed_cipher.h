/* SEED-128 block cipher of RFC 4269: key schedule and single-block
 * encryption and decryption. Blocks and keys are big-endian 32-bit words, so
 * results are the same on every host. No state; safe from any thread. */
#ifndef SEED_CIPHER_H
#define SEED_CIPHER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SEED_BLOCK_SIZE 16
#define SEED_KEY_SIZE 16
#define SEED_ROUND_KEY_WORDS 32

/* Expands the 16-byte key pbUserKey into 32 round-key words (two per round,
 * in round order) written to the caller's pdwRoundKey. */
void SeedRoundKey(uint32_t *pdwRoundKey, const uint8_t *pbUserKey);

/* Encrypt or decrypt one 16-byte block in place with a round-key table from
 * SeedRoundKey. Nothing is kept. */
void SEED_Encrypt(const uint32_t round_keys[SEED_ROUND_KEY_WORDS], uint8_t block[SEED_BLOCK_SIZE]);
void SEED_Decrypt(const uint32_t round_keys[SEED_ROUND_KEY_WORDS], uint8_t block[SEED_BLOCK_SIZE]);

/* CBC over whole blocks: `blocks` blocks of in to out (in may equal out),
 * chaining from and back into `chain` (the vector, then the last ciphertext
 * block). */
void SEED_EncryptCbc(const uint32_t round_keys[SEED_ROUND_KEY_WORDS], uint8_t chain[SEED_BLOCK_SIZE],
                     const uint8_t *in, uint8_t *out, size_t blocks);
void SEED_DecryptCbc(const uint32_t round_keys[SEED_ROUND_KEY_WORDS], uint8_t chain[SEED_BLOCK_SIZE],
                     const uint8_t *in, uint8_t *out, size_t blocks);

/* The same two operations with the block first, as the streaming client
 * exports them. */
void SeedEncrypt(uint8_t *pbData, const uint32_t *pdwRoundKey);
void SeedDecrypt(uint8_t *pbData, const uint32_t *pdwRoundKey);

#ifdef __cplusplus
}
#endif

#endif

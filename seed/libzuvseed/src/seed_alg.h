/* Internal interface of the SEED streaming layer shared by libzuvseed and
 * seedtool: the cipher context, result codes, the init/update/final calls of
 * the four modes with PKCS padding, and the one-shot executor. */
#ifndef SEED_ALG_H
#define SEED_ALG_H

#include <stdint.h>

#include "seed_cipher.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SEED_OK = 0,
    SEED_ERR_ARGUMENT = 1,          /* missing argument, zero length, no memory */
    SEED_ERR_INVALID = 0x1001,      /* unknown mode/padding, in == out, output too small */
    SEED_ERR_KEY_LENGTH = 0x1002,
    SEED_ERR_PADDING_CHECK = 0x1003,
    SEED_ERR_DATA_LENGTH = 0x1004,  /* no padding and a partial last block */
    SEED_ERR_CIPHER_LENGTH = 0x1005 /* ECB/CBC ciphertext not a multiple of 16 */
};

enum { SEED_MODE_ECB = 1, SEED_MODE_CBC = 2, SEED_MODE_OFB = 3, SEED_MODE_CFB = 4 };
enum { SEED_PAD_NONE = 1, SEED_PAD_PKCS = 2 };

typedef struct {
    uint32_t mode;
    uint32_t padding;
    uint8_t iv[SEED_BLOCK_SIZE];
    uint8_t chain[SEED_BLOCK_SIZE];
    uint8_t buffer[SEED_BLOCK_SIZE];
    uint32_t buffer_len;
    uint32_t round_keys[SEED_ROUND_KEY_WORDS];
} seed_alg_info;

/* Block level: 0x1002 unless key_len is 16, else fills info->round_keys. */
int SEED_KeySchedule(const uint8_t *key, int key_len, seed_alg_info *info);

/* Streaming level. Call order: SEED_SetAlgInfo, SEED_KeySchedule, an init,
 * updates, one final. Updates and finals write into the caller's out and
 * report the bytes written; out needs room for in_len + 16 bytes (update)
 * and 16 bytes (final). */
void SEED_SetAlgInfo(uint32_t mode, uint32_t padding, const uint8_t *iv, seed_alg_info *info);
int SEED_EncInit(seed_alg_info *info);
int SEED_DecInit(seed_alg_info *info);
int SEED_EncUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len);
int SEED_DecUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len);
int SEED_EncFinal(seed_alg_info *info, uint8_t *out, int *out_len);
int SEED_DecFinal(seed_alg_info *info, uint8_t *out, int *out_len);

/* Padding: PaddSet fills the block after `filled` bytes (PKCS) or checks
 * that nothing is pending (none) and returns a result code. PaddCheck
 * returns the data length of a decrypted last block (0 to block_len), or
 * 0x1003 for bad PKCS padding and 0x1001 for an unknown padding type; a
 * block_len of 1 to 16 keeps the two ranges apart. */
int PaddSet(uint8_t *block, int filled, int block_len, int padding);
int PaddCheck(const uint8_t *block, uint32_t block_len, int padding);

/* Mode functions behind the dispatchers. */
int ECB_EncUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len);
int ECB_DecUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len);
int CBC_EncUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len);
int CBC_DecUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len);
int OFB_EncUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len);
int OFB_DecUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len);
int CFB_EncUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len);
int CFB_DecUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len);
int ECB_EncFinal(seed_alg_info *info, uint8_t *out, int *out_len);
int ECB_DecFinal(seed_alg_info *info, uint8_t *out, int *out_len);
int CBC_EncFinal(seed_alg_info *info, uint8_t *out, int *out_len);
int CBC_DecFinal(seed_alg_info *info, uint8_t *out, int *out_len);
int OFB_EncFinal(seed_alg_info *info, uint8_t *out, int *out_len);
int OFB_DecFinal(seed_alg_info *info, uint8_t *out, int *out_len);
int CFB_EncFinal(seed_alg_info *info, uint8_t *out, int *out_len);
int CFB_DecFinal(seed_alg_info *info, uint8_t *out, int *out_len);

/* One whole operation under a 16-byte key and vector. On entry *out_len is
 * the capacity of out; on success it is the number of bytes written there
 * (out stays the caller's). *in_len must be 1 .. SEED_MAX_INPUT. */
#define SEED_MAX_INPUT (0x7fffffff - 64)
int SeedExecuteEX(const uint8_t *key, const uint8_t *iv, int decrypt, int mode, int padding,
                  const uint8_t *in, int *in_len, uint8_t *out, int *out_len);

/* An executor under a fixed key and vector, capacity and count as int. */
typedef int (*seed_executor)(int decrypt, int mode, int padding, const uint8_t *in, int *in_len,
                             uint8_t *out, int *out_len);

/* Runs exec for a caller whose capacity and count are unsigned: a capacity
 * above INT_MAX is offered as INT_MAX (no result is that long), and the
 * count is passed back whenever exec changed it. */
int seed_execute_unsigned(seed_executor exec, int decrypt, int mode, int padding,
                          const uint8_t *in, int *in_len, uint8_t *out, uint32_t *out_len);

/* EncodeData/DecodeData over a given executor: 1 unless every pointer is
 * set, the capacity is nonzero and *in_len is 1 .. SEED_MAX_INPUT; otherwise
 * exec(decrypt, CBC, PKCS, ...) and its result. */
int seed_codec_run(seed_executor exec, int decrypt, uint8_t *out, uint32_t *out_len,
                   const uint8_t *in, int *in_len);

#ifdef __cplusplus
}
#endif

#endif

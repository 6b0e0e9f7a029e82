/* The ECB, CBC, OFB and CFB mode functions of the SEED streaming layer: one
 * shared buffering routine for the updates and one block step per mode. */
#include <string.h>

#include "seed_alg.h"

typedef void (*block_step)(seed_alg_info *info, const uint8_t *in, uint8_t *out);
/* A run of whole blocks at once, where a mode has a faster form than block by
 * block; NULL means block by block. */
typedef void (*blocks_step)(seed_alg_info *info, const uint8_t *in, uint8_t *out, size_t blocks);

static void xor_block(uint8_t *dst, const uint8_t *a, const uint8_t *b, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        dst[i] = a[i] ^ b[i];
}

static void ecb_enc_step(seed_alg_info *info, const uint8_t *in, uint8_t *out)
{
    memmove(out, in, SEED_BLOCK_SIZE);
    SEED_Encrypt(info->round_keys, out);
}

static void ecb_dec_step(seed_alg_info *info, const uint8_t *in, uint8_t *out)
{
    memmove(out, in, SEED_BLOCK_SIZE);
    SEED_Decrypt(info->round_keys, out);
}

static void cbc_enc_step(seed_alg_info *info, const uint8_t *in, uint8_t *out)
{
    xor_block(info->chain, info->chain, in, SEED_BLOCK_SIZE);
    SEED_Encrypt(info->round_keys, info->chain);
    memcpy(out, info->chain, SEED_BLOCK_SIZE);
}

static void cbc_dec_step(seed_alg_info *info, const uint8_t *in, uint8_t *out)
{
    uint8_t block[SEED_BLOCK_SIZE];
    memcpy(block, in, SEED_BLOCK_SIZE);
    SEED_Decrypt(info->round_keys, block);
    xor_block(block, block, info->chain, SEED_BLOCK_SIZE);
    memcpy(info->chain, in, SEED_BLOCK_SIZE);
    memcpy(out, block, SEED_BLOCK_SIZE);
}

static void cbc_enc_blocks(seed_alg_info *info, const uint8_t *in, uint8_t *out, size_t blocks)
{
    SEED_EncryptCbc(info->round_keys, info->chain, in, out, blocks);
}

static void cbc_dec_blocks(seed_alg_info *info, const uint8_t *in, uint8_t *out, size_t blocks)
{
    SEED_DecryptCbc(info->round_keys, info->chain, in, out, blocks);
}

static void ofb_step(seed_alg_info *info, const uint8_t *in, uint8_t *out)
{
    SEED_Encrypt(info->round_keys, info->chain);
    xor_block(out, info->chain, in, SEED_BLOCK_SIZE);
}

static void cfb_enc_step(seed_alg_info *info, const uint8_t *in, uint8_t *out)
{
    SEED_Encrypt(info->round_keys, info->chain);
    xor_block(info->chain, info->chain, in, SEED_BLOCK_SIZE);
    memcpy(out, info->chain, SEED_BLOCK_SIZE);
}

static void cfb_dec_step(seed_alg_info *info, const uint8_t *in, uint8_t *out)
{
    uint8_t keystream[SEED_BLOCK_SIZE];
    memcpy(keystream, info->chain, SEED_BLOCK_SIZE);
    SEED_Encrypt(info->round_keys, keystream);
    memcpy(info->chain, in, SEED_BLOCK_SIZE);
    xor_block(out, keystream, info->chain, SEED_BLOCK_SIZE);
}

/* Buffers input into whole blocks and runs `step` on each. Encryption keeps
 * back 0-15 bytes; decryption keeps back 1-16 so that the last block always
 * reaches the final call. */
static int run_update(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out,
                      uint32_t *out_len, block_step step, blocks_step run, int decrypt)
{
    const uint32_t keep_max = decrypt ? SEED_BLOCK_SIZE : SEED_BLOCK_SIZE - 1;

    if (out_len == NULL || in_len < 0 || (in_len > 0 && in == NULL) ||
        info->buffer_len > SEED_BLOCK_SIZE)
        return SEED_ERR_INVALID;
    *out_len = 0;
    uint64_t total = (uint64_t)info->buffer_len + (uint32_t)in_len;
    if (total <= keep_max) {
        if (in_len > 0)
            memcpy(info->buffer + info->buffer_len, in, (size_t)in_len);
        info->buffer_len = (uint32_t)total;
        return SEED_OK;
    }
    if (out == NULL || (const uint8_t *)out == in)
        return SEED_ERR_INVALID;

    uint32_t fill = SEED_BLOCK_SIZE - info->buffer_len;
    memcpy(info->buffer + info->buffer_len, in, fill);
    step(info, info->buffer, out);
    uint32_t done = SEED_BLOCK_SIZE;
    const uint8_t *p = in + fill;
    uint32_t left = (uint32_t)in_len - fill;
    if (run != NULL && left > keep_max) {
        uint32_t blocks = (left - keep_max + SEED_BLOCK_SIZE - 1) / SEED_BLOCK_SIZE;
        run(info, p, out + done, blocks);
        p += (size_t)blocks * SEED_BLOCK_SIZE;
        left -= blocks * SEED_BLOCK_SIZE;
        done += blocks * SEED_BLOCK_SIZE;
    }
    while (left > keep_max) {
        step(info, p, out + done);
        p += SEED_BLOCK_SIZE;
        left -= SEED_BLOCK_SIZE;
        done += SEED_BLOCK_SIZE;
    }
    memcpy(info->buffer, p, left);
    info->buffer_len = left;
    *out_len = done;
    return SEED_OK;
}

/* ECB/CBC encryption final: pad the pending bytes and encrypt one block. */
static int padded_enc_final(seed_alg_info *info, uint8_t *out, int *out_len, block_step step)
{
    if (out_len == NULL)
        return SEED_ERR_INVALID;
    *out_len = 0;
    int rc = PaddSet(info->buffer, (int)info->buffer_len, SEED_BLOCK_SIZE, (int)info->padding);
    if (rc != SEED_OK)
        return rc;
    if (info->padding == SEED_PAD_NONE) /* nothing was pending */
        return SEED_OK;
    if (out == NULL)
        return SEED_ERR_INVALID;
    step(info, info->buffer, out);
    info->buffer_len = 0;
    *out_len = SEED_BLOCK_SIZE;
    return SEED_OK;
}

/* ECB/CBC decryption final: decrypt the held-back block, strip the padding. */
static int padded_dec_final(seed_alg_info *info, uint8_t *out, int *out_len, block_step step)
{
    uint8_t block[SEED_BLOCK_SIZE];

    if (out_len == NULL)
        return SEED_ERR_INVALID;
    *out_len = 0;
    if (info->buffer_len == 0)
        return SEED_OK;
    if (info->buffer_len != SEED_BLOCK_SIZE)
        return SEED_ERR_CIPHER_LENGTH;
    step(info, info->buffer, block);
    int data_len = PaddCheck(block, SEED_BLOCK_SIZE, (int)info->padding);
    if (data_len > SEED_BLOCK_SIZE) /* a result code */
        return data_len;
    if (data_len > 0) {
        if (out == NULL)
            return SEED_ERR_INVALID;
        memcpy(out, block, (size_t)data_len);
    }
    info->buffer_len = 0;
    *out_len = data_len;
    return SEED_OK;
}

/* OFB/CFB final: the pending bytes XOR one more keystream block. */
static int stream_final(seed_alg_info *info, uint8_t *out, int *out_len)
{
    uint8_t keystream[SEED_BLOCK_SIZE];

    if (out_len == NULL || info->buffer_len > SEED_BLOCK_SIZE)
        return SEED_ERR_INVALID;
    *out_len = 0;
    if (info->buffer_len == 0)
        return SEED_OK;
    if (out == NULL)
        return SEED_ERR_INVALID;
    memcpy(keystream, info->chain, SEED_BLOCK_SIZE);
    SEED_Encrypt(info->round_keys, keystream);
    xor_block(out, keystream, info->buffer, info->buffer_len);
    *out_len = (int)info->buffer_len;
    info->buffer_len = 0;
    return SEED_OK;
}

int ECB_EncUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len)
{
    return run_update(info, in, in_len, out, out_len, ecb_enc_step, NULL, 0);
}

int ECB_DecUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len)
{
    return run_update(info, in, in_len, out, out_len, ecb_dec_step, NULL, 1);
}

int CBC_EncUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len)
{
    return run_update(info, in, in_len, out, out_len, cbc_enc_step, cbc_enc_blocks, 0);
}

int CBC_DecUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len)
{
    return run_update(info, in, in_len, out, out_len, cbc_dec_step, cbc_dec_blocks, 1);
}

int OFB_EncUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len)
{
    return run_update(info, in, in_len, out, out_len, ofb_step, NULL, 0);
}

int OFB_DecUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len)
{
    return run_update(info, in, in_len, out, out_len, ofb_step, NULL, 1);
}

int CFB_EncUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len)
{
    return run_update(info, in, in_len, out, out_len, cfb_enc_step, NULL, 0);
}

int CFB_DecUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len)
{
    return run_update(info, in, in_len, out, out_len, cfb_dec_step, NULL, 1);
}

int ECB_EncFinal(seed_alg_info *info, uint8_t *out, int *out_len)
{
    return padded_enc_final(info, out, out_len, ecb_enc_step);
}

int ECB_DecFinal(seed_alg_info *info, uint8_t *out, int *out_len)
{
    return padded_dec_final(info, out, out_len, ecb_dec_step);
}

int CBC_EncFinal(seed_alg_info *info, uint8_t *out, int *out_len)
{
    return padded_enc_final(info, out, out_len, cbc_enc_step);
}

int CBC_DecFinal(seed_alg_info *info, uint8_t *out, int *out_len)
{
    return padded_dec_final(info, out, out_len, cbc_dec_step);
}

int OFB_EncFinal(seed_alg_info *info, uint8_t *out, int *out_len)
{
    return stream_final(info, out, out_len);
}

int OFB_DecFinal(seed_alg_info *info, uint8_t *out, int *out_len)
{
    return stream_final(info, out, out_len);
}

int CFB_EncFinal(seed_alg_info *info, uint8_t *out, int *out_len)
{
    return stream_final(info, out, out_len);
}

int CFB_DecFinal(seed_alg_info *info, uint8_t *out, int *out_len)
{
    return stream_final(info, out, out_len);
}

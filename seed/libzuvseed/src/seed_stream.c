/* SEED streaming layer: context set-up, key schedule, the mode dispatchers
 * and PKCS padding. */
#include <string.h>

#include "seed_alg.h"

typedef int (*update_fn)(seed_alg_info *, const uint8_t *, int, uint8_t *, uint32_t *);
typedef int (*final_fn)(seed_alg_info *, uint8_t *, int *);

struct mode_ops {
    update_fn enc_update, dec_update;
    final_fn enc_final, dec_final;
};

static const struct mode_ops *mode_ops_of(const seed_alg_info *info)
{
    static const struct mode_ops ops[] = {
        [SEED_MODE_ECB] = {ECB_EncUpdate, ECB_DecUpdate, ECB_EncFinal, ECB_DecFinal},
        [SEED_MODE_CBC] = {CBC_EncUpdate, CBC_DecUpdate, CBC_EncFinal, CBC_DecFinal},
        [SEED_MODE_OFB] = {OFB_EncUpdate, OFB_DecUpdate, OFB_EncFinal, OFB_DecFinal},
        [SEED_MODE_CFB] = {CFB_EncUpdate, CFB_DecUpdate, CFB_EncFinal, CFB_DecFinal},
    };
    if (info == NULL || info->mode < SEED_MODE_ECB || info->mode > SEED_MODE_CFB)
        return NULL;
    return &ops[info->mode];
}

int SEED_KeySchedule(const uint8_t *key, int key_len, seed_alg_info *info)
{
    if (key_len != SEED_KEY_SIZE || key == NULL || info == NULL)
        return SEED_ERR_KEY_LENGTH;
    SeedRoundKey(info->round_keys, key);
    return SEED_OK;
}

void SEED_SetAlgInfo(uint32_t mode, uint32_t padding, const uint8_t *iv, seed_alg_info *info)
{
    info->mode = mode;
    info->padding = padding;
    if (iv != NULL)
        memcpy(info->iv, iv, SEED_BLOCK_SIZE);
    else
        memset(info->iv, 0, SEED_BLOCK_SIZE);
}

static int init(seed_alg_info *info)
{
    info->buffer_len = 0;
    if (info->mode != SEED_MODE_ECB)
        memcpy(info->chain, info->iv, SEED_BLOCK_SIZE);
    return SEED_OK;
}

int SEED_EncInit(seed_alg_info *info)
{
    return init(info);
}

int SEED_DecInit(seed_alg_info *info)
{
    return init(info);
}

int SEED_EncUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len)
{
    const struct mode_ops *ops = mode_ops_of(info);
    return ops ? ops->enc_update(info, in, in_len, out, out_len) : SEED_ERR_INVALID;
}

int SEED_DecUpdate(seed_alg_info *info, const uint8_t *in, int in_len, uint8_t *out, uint32_t *out_len)
{
    const struct mode_ops *ops = mode_ops_of(info);
    return ops ? ops->dec_update(info, in, in_len, out, out_len) : SEED_ERR_INVALID;
}

int SEED_EncFinal(seed_alg_info *info, uint8_t *out, int *out_len)
{
    const struct mode_ops *ops = mode_ops_of(info);
    return ops ? ops->enc_final(info, out, out_len) : SEED_ERR_INVALID;
}

int SEED_DecFinal(seed_alg_info *info, uint8_t *out, int *out_len)
{
    const struct mode_ops *ops = mode_ops_of(info);
    return ops ? ops->dec_final(info, out, out_len) : SEED_ERR_INVALID;
}

int PaddSet(uint8_t *block, int filled, int block_len, int padding)
{
    if (filled < 0 || filled > block_len)
        return SEED_ERR_INVALID;
    switch (padding) {
    case SEED_PAD_NONE:
        return filled == 0 ? SEED_OK : SEED_ERR_DATA_LENGTH;
    case SEED_PAD_PKCS:
        /* A full block of padding when nothing is pending. */
        memset(block + filled, block_len - filled, (size_t)(block_len - filled));
        return SEED_OK;
    default:
        return SEED_ERR_INVALID;
    }
}

int PaddCheck(const uint8_t *block, uint32_t block_len, int padding)
{
    if (block_len < 1 || block_len > SEED_BLOCK_SIZE)
        return SEED_ERR_INVALID;
    switch (padding) {
    case SEED_PAD_NONE:
        return (int)block_len;
    case SEED_PAD_PKCS: {
        uint32_t n = block[block_len - 1];
        if (n < 1 || n > block_len)
            return SEED_ERR_PADDING_CHECK;
        for (uint32_t i = block_len - n; i < block_len; i++)
            if (block[i] != n)
                return SEED_ERR_PADDING_CHECK;
        return (int)(block_len - n);
    }
    default:
        return SEED_ERR_INVALID;
    }
}

/* One-shot SEED operation under a given key and vector (SeedExecuteEX) and
 * the argument checks shared by the EncodeData/DecodeData front ends. */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "seed_alg.h"

int seed_codec_run(seed_executor exec, int decrypt, uint8_t *out, uint32_t *out_len,
                   const uint8_t *in, int *in_len)
{
    if (out == NULL || out_len == NULL || in == NULL || in_len == NULL || *out_len == 0 ||
        *in_len <= 0 || *in_len > SEED_MAX_INPUT)
        return SEED_ERR_ARGUMENT;
    return seed_execute_unsigned(exec, decrypt, SEED_MODE_CBC, SEED_PAD_PKCS, in, in_len, out,
                                 out_len);
}

int seed_execute_unsigned(seed_executor exec, int decrypt, int mode, int padding,
                          const uint8_t *in, int *in_len, uint8_t *out, uint32_t *out_len)
{
    if (out_len == NULL)
        return exec(decrypt, mode, padding, in, in_len, out, NULL);
    const int offered = *out_len > INT_MAX ? INT_MAX : (int)*out_len;
    int count = offered;
    int rc = exec(decrypt, mode, padding, in, in_len, out, &count);
    if (count != offered)
        *out_len = (uint32_t)count;
    return rc;
}

int SeedExecuteEX(const uint8_t *key, const uint8_t *iv, int decrypt, int mode, int padding,
                  const uint8_t *in, int *in_len, uint8_t *out, int *out_len)
{
    seed_alg_info info;
    uint32_t update_len = 0;
    int final_len = 0;
    int rc;

    /* Lengths are refused before anything is allocated or copied. */
    if (key == NULL || in == NULL || in_len == NULL || out == NULL || out_len == NULL ||
        *in_len <= 0 || *in_len > SEED_MAX_INPUT)
        return SEED_ERR_ARGUMENT;

    uint32_t capacity = *out_len < 0 ? 0 : (uint32_t)*out_len;
    /* Padded encryption cannot fail once keyed, and writes at most one block
     * more than it reads: with that much room in a buffer apart from the
     * input it goes straight to the caller's out. Everything else runs in
     * work buffers, so that out is untouched on failure and may be in. */
    const size_t len = (size_t)*in_len;
    const uintptr_t in_at = (uintptr_t)in, out_at = (uintptr_t)out;
    const int separate = out_at + len + SEED_BLOCK_SIZE <= in_at || in_at + len <= out_at;
    const int direct = !decrypt && padding == SEED_PAD_PKCS && separate &&
                       capacity >= len + SEED_BLOCK_SIZE;
    uint8_t *input = NULL, *output = out;
    if (!direct) {
        size_t work_size = len + 64;
        input = malloc(work_size);
        output = malloc(work_size);
        if (input == NULL || output == NULL) {
            free(input);
            free(output);
            return SEED_ERR_ARGUMENT;
        }
        memcpy(input, in, len);
    }
    const uint8_t *source = direct ? in : input;

    *out_len = 0;
    SEED_SetAlgInfo((uint32_t)mode, (uint32_t)padding, iv, &info);
    rc = SEED_KeySchedule(key, SEED_KEY_SIZE, &info);
    if (rc == SEED_OK)
        rc = decrypt ? SEED_DecInit(&info) : SEED_EncInit(&info);
    if (rc == SEED_OK)
        rc = decrypt ? SEED_DecUpdate(&info, source, *in_len, output, &update_len)
                     : SEED_EncUpdate(&info, source, *in_len, output, &update_len);
    if (rc == SEED_OK)
        rc = decrypt ? SEED_DecFinal(&info, output + update_len, &final_len)
                     : SEED_EncFinal(&info, output + update_len, &final_len);
    if (rc == SEED_OK) {
        uint32_t total = update_len + (uint32_t)final_len;
        if (total > capacity) {
            rc = SEED_ERR_INVALID;
        } else {
            if (!direct)
                memcpy(out, output, total);
            *out_len += (int)total;
        }
    }

    if (direct)
        return rc;
    free(output);
    free(input);
    return rc;
}

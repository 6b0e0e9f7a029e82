/* libzuvseed's exported front end: SeedExecute under the key and vector
 * configured at build time, and EncodeData/DecodeData over it. */
#include <string.h>

#include "seed_alg.h"
#include "zuvseed.h"
#include "zuvseed_key_config.h"

int SeedExecute(int decrypt, int mode, int padding, const uint8_t *in, int *in_len,
                uint8_t *out, uint32_t *out_len);

/* The configured key and vector, assembled afresh at each call. */
static int execute_configured(int decrypt, int mode, int padding, const uint8_t *in,
                              int *in_len, uint8_t *out, int *out_len)
{
    static const uint8_t configured_key[SEED_KEY_SIZE] = ZUVSEED_KEY_BYTES;
    static const uint8_t configured_iv[SEED_BLOCK_SIZE] = ZUVSEED_IV_BYTES;
    uint8_t key[SEED_KEY_SIZE], iv[SEED_BLOCK_SIZE];

    memcpy(key, configured_key, sizeof key);
    memcpy(iv, configured_iv, sizeof iv);
    return SeedExecuteEX(key, iv, decrypt, mode, padding, in, in_len, out, out_len);
}

int SeedExecute(int decrypt, int mode, int padding, const uint8_t *in, int *in_len,
                uint8_t *out, uint32_t *out_len)
{
    return seed_execute_unsigned(execute_configured, decrypt, mode, padding, in, in_len, out,
                                 out_len);
}

int EncodeData(uint8_t *out, uint32_t *out_len, const uint8_t *in, int *in_len)
{
    return seed_codec_run(execute_configured, 0, out, out_len, in, in_len);
}

int DecodeData(uint8_t *out, uint32_t *out_len, const uint8_t *in, int *in_len)
{
    return seed_codec_run(execute_configured, 1, out, out_len, in, in_len);
}

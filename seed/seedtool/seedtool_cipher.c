/* seedtool's cipher front end: SEED-128-CBC with PKCS padding under the
 * tool's own key and vector (build setting, overridable per environment). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hex_digit.h"
#include "seed_alg.h"
#include "seedtool.h"
#include "seedtool_key_config.h"

static uint8_t tool_key[SEED_KEY_SIZE] = SEEDTOOL_KEY_BYTES;
static uint8_t tool_iv[SEED_BLOCK_SIZE] = SEEDTOOL_IV_BYTES;

/* Reads a 16-byte value from the environment variable `name` into out when
 * set; 0 when it is set but not 32 hex digits (the value is not shown). */
static int load_setting(const char *name, uint8_t out[16])
{
    const char *text = getenv(name);
    uint8_t value[16];

    if (text == NULL)
        return 1;
    if (strlen(text) != 32)
        goto malformed;
    for (int i = 0; i < 16; i++) {
        int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            goto malformed;
        value[i] = (uint8_t)(hi << 4 | lo);
    }
    memcpy(out, value, sizeof value);
    return 1;

malformed:
    fprintf(stderr, "%s must be 32 hexadecimal digits\n", name);
    return 0;
}

int seedtool_load_keys(void)
{
    return load_setting("SEEDTOOL_KEY", tool_key) && load_setting("SEEDTOOL_IV", tool_iv);
}

int SeedExecute(int decrypt, int mode, int padding, const uint8_t *in, int *in_len,
                uint8_t *out, int *out_len)
{
    uint8_t key[SEED_KEY_SIZE], iv[SEED_BLOCK_SIZE];

    if (mode != SEED_MODE_CBC)
        return SEED_ERR_INVALID;
    memcpy(key, tool_key, sizeof key);
    memcpy(iv, tool_iv, sizeof iv);
    return SeedExecuteEX(key, iv, decrypt, mode, padding, in, in_len, out, out_len);
}

int EncodeData(uint8_t *out, uint32_t *out_len, const uint8_t *in, int *in_len)
{
    return seed_codec_run(SeedExecute, 0, out, out_len, in, in_len);
}

int DecodeData(uint8_t *out, uint32_t *out_len, const uint8_t *in, int *in_len)
{
    return seed_codec_run(SeedExecute, 1, out, out_len, in, in_len);
}

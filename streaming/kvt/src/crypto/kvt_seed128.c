/* SEED-128 streams: the round-key table from a camera's credentials and
 * MAC, and the partial decryption of parameter sets and slice starts
 * (each 16-byte block on its own, no chaining, no padding). */
#include <string.h>

#include "hex_digit.h"
#include "kvt_def.h"
#include "kvt_seed128.h"
#include "kvt_util.h"

#define KVT_MAC_BYTES 6

/* Six MAC bytes from pairs of hex digits; a pair that cannot be read
 * leaves its byte 0. */
static void parse_mac(const char *text, unsigned char mac[KVT_MAC_BYTES])
{
    size_t len = strlen(text);
    memset(mac, 0, KVT_MAC_BYTES);
    for (size_t i = 0; i < KVT_MAC_BYTES && 2 * i + 1 < len; i++) {
        int high = hex_digit_value(text[2 * i]);
        int low = hex_digit_value(text[2 * i + 1]);
        if (high >= 0 && low >= 0)
            mac[i] = (unsigned char)(high << 4 | low);
    }
}

int kvt_util_create_roundkey(const char *p_id, const char *p_pass, const char *p_mac,
                             uint32_t *p_roundkey)
{
    if (!p_id || !p_pass || !p_mac || !p_roundkey || !*p_id || !*p_pass || !*p_mac)
        return -1;

    unsigned char key[SEED_KEY_SIZE];
    unsigned char mac[KVT_MAC_BYTES];
    size_t used = 0;
    memset(key, 0, sizeof key);
    parse_mac(p_mac, mac);

    /* Password, then user name, then the MAC bytes, cut at 16 bytes. */
    const char *parts[] = {p_pass, p_id};
    for (size_t p = 0; p < 2; p++) {
        for (const char *c = parts[p]; *c && used < sizeof key; c++)
            key[used++] = (unsigned char)*c;
    }
    for (size_t i = 0; i < KVT_MAC_BYTES && used < sizeof key; i++)
        key[used++] = mac[i];

    uint32_t round_key[SEED_ROUND_KEY_WORDS];
    SeedRoundKey(round_key, key);
    memcpy(p_roundkey, round_key, sizeof round_key);
    memset(key, 0, sizeof key);
    memset(round_key, 0, sizeof round_key);
    return 0;
}

static int decrypt_blocks(const uint32_t *round_key, unsigned char *data, int len, int max_blocks)
{
    int blocks = len / KVT_SEED128_BLOCK;
    if (blocks > max_blocks)
        blocks = max_blocks;
    for (int i = 0; i < blocks; i++)
        SeedDecrypt(data + i * KVT_SEED128_BLOCK, round_key);
    return blocks;
}

int kvt_seed128_decrypt_h264_nal(const uint32_t *round_key, unsigned char *nal, int len)
{
    if (!round_key || !nal || len - 1 < KVT_SEED128_BLOCK)
        return 0;
    int type = nal[0] & 0x1f;
    if (type == 7 || type == 8)
        return decrypt_blocks(round_key, nal + 1, len - 1, len);
    if (type == 1 || type == 5)
        return decrypt_blocks(round_key, nal + 1, len - 1, 1);
    return 0;
}

int kvt_seed128_decrypt_h265_nal(const uint32_t *round_key, unsigned char *nal, int len)
{
    if (!round_key || !nal || len - 2 < KVT_SEED128_BLOCK)
        return 0;
    int type = (nal[0] >> 1) & 0x3f;
    if (type == 33 || type == 34)
        return decrypt_blocks(round_key, nal + 2, len - 2, len);
    if (type <= 31)
        return decrypt_blocks(round_key, nal + 2, len - 2, 1);
    return 0;
}

int kvt_seed128_decrypt_fu_start(const uint32_t *round_key, int codec, int nal_type,
                                 unsigned char *data, int len)
{
    if (!round_key || !data || len < KVT_SEED128_BLOCK)
        return 0;
    int is_slice = codec == KVT_VIDEO_CODEC_H264 ? (nal_type == 1 || nal_type == 5)
                 : codec == KVT_VIDEO_CODEC_H265 ? (nal_type >= 0 && nal_type <= 31)
                 : 0;
    return is_slice ? decrypt_blocks(round_key, data, len, 1) : 0;
}

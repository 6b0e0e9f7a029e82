/* Base64 of RFC 4648 (standard alphabet, "=" padding): an allocating
 * encoder and an in-place decoder that skips bytes outside the alphabet. */
#include <stdlib.h>
#include <string.h>

#include "kvt_util.h"

/* Turns bytes into base64 text and back, one group of three bytes to four digits at a time. The
   encoder returns a new string that the caller releases with free(). The decoder overwrites its
   input and reports an incomplete last group, so that text arriving in pieces can be carried over. */
static const char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char *kvt_util_create_b64_str(const unsigned char *data, unsigned int len)
{
    /* Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. */
    size_t out_len = ((size_t)len + 2) / 3 * 4;
    char *out = malloc(out_len + 1);
    if (!out)
        return NULL;

    char *p = out;
    unsigned int i = 0;
    for (; i + 2 < len; i += 3) {
        uint32_t v = ((uint32_t)data[i] << 16) | ((uint32_t)data[i + 1] << 8) | data[i + 2];
        *p++ = b64_alphabet[(v >> 18) & 0x3f];
        *p++ = b64_alphabet[(v >> 12) & 0x3f];
        *p++ = b64_alphabet[(v >> 6) & 0x3f];
        *p++ = b64_alphabet[v & 0x3f];
    }
    /* One byte left gives two digits and "==", two give three digits and "=": the byte 0x4D
       becomes "TQ==". */
    if (i < len) {
        uint32_t v = (uint32_t)data[i] << 16;
        if (i + 1 < len)
            v |= (uint32_t)data[i + 1] << 8;
        *p++ = b64_alphabet[(v >> 18) & 0x3f];
        *p++ = b64_alphabet[(v >> 12) & 0x3f];
        *p++ = (i + 1 < len) ? b64_alphabet[(v >> 6) & 0x3f] : '=';
        *p++ = '=';
    }
    *p = '\0';
    return out;
}

/* Value of a base64 digit; "=" counts as 0; -1 for any other byte. */
static int b64_digit_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 0;
    return -1;
}

/* Returns the decoded bytes plus the undecoded digits kept behind them; rest, which may be NULL,
   receives the number of those digits. */
int kvt_util_unbase64(char *text, int len, int *rest)
{
    unsigned char *buf = (unsigned char *)text;
    unsigned char digits[4];
    int values[4];
    int collected = 0;
    int out = 0;

    for (int i = 0; i < len; i++) {
        int v = b64_digit_value(buf[i]);
        if (v < 0)
            continue;
        digits[collected] = buf[i];
        values[collected] = v;
        if (++collected < 4)
            continue;
        /* Four digits were read from at least four input bytes, so the three
         * output bytes never overtake the input. */
        buf[out] = (unsigned char)((values[0] << 2) | (values[1] >> 4));
        buf[out + 1] = (unsigned char)((values[1] << 4) | (values[2] >> 2));
        buf[out + 2] = (unsigned char)((values[2] << 6) | values[3]);
        /* Tests the characters, not the values, because "A" and "=" both have the value 0. */
        if (digits[2] == '=' && digits[3] == '=')
            out += 1;
        else if (digits[3] == '=')
            out += 2;
        else
            out += 3;
        collected = 0;
    }
    /* "TWFuTQ" leaves "Man" followed by "TQ": rest is 2 and the result 5. */
    for (int i = 0; i < collected; i++)
        buf[out + i] = digits[i];
    if (rest)
        *rest = collected;
    int used = out + collected;
    if (used < len)
        memset(buf + used, 0, (size_t)(len - used));
    return used;
}

/* Signatures of the picture formats handed to OpenCV's readers (JPEG, PNG,
 * BMP, TIFF, WebP, PNM). OpenCV gives a picture to the first reader whose
 * check accepts its first bytes, and a WebP that its reader does not claim
 * would go on to the others: the WebP test is that reader's own check of
 * the first 32 bytes. */
#include "hal_jpeg.h"

#include <string.h>

static uint32_t le16(const uint8_t *p)
{
    return (uint32_t)p[1] << 8 | p[0];
}

static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

/* The reader looks at the first 32 bytes: a RIFF header, then a "VP8 " or
 * "VP8L" chunk that fits the RIFF size with a key frame (lossy) or a
 * version-0 lossless header, or an extended header ("VP8X") of 10 bytes. */
#define WEBP_CHECKED 32

int hal_webp_header(const uint8_t *data, size_t length, uint32_t *width, uint32_t *height)
{
    if (data == NULL || width == NULL || height == NULL || length < WEBP_CHECKED || memcmp(data, "RIFF", 4) != 0 ||
        memcmp(data + 8, "WEBP", 4) != 0)
        return -1;
    const uint32_t riff = le32(data + 4), chunk = le32(data + 16);
    if (riff < 12 || riff > 0xFFFFFFF6u || chunk > riff - 12)
        return -1;
    const uint8_t *c = data + 20;
    if (memcmp(data + 12, "VP8 ", 4) == 0) {
        const uint32_t bits = (uint32_t)c[0] | (uint32_t)c[1] << 8 | (uint32_t)c[2] << 16;
        if ((bits & 1) != 0 || ((bits >> 1) & 7) > 3 || ((bits >> 4) & 1) == 0 || (bits >> 5) >= chunk ||
            c[3] != 0x9D || c[4] != 0x01 || c[5] != 0x2A)
            return -1;
        *width = le16(c + 6) & 0x3FFF;
        *height = le16(c + 8) & 0x3FFF;
    } else if (memcmp(data + 12, "VP8L", 4) == 0) {
        if (c[0] != 0x2F || (c[4] >> 5) != 0)
            return -1;
        const uint32_t bits = le32(c + 1);
        *width = (bits & 0x3FFF) + 1;
        *height = ((bits >> 14) & 0x3FFF) + 1;
    } else if (memcmp(data + 12, "VP8X", 4) == 0) {
        /* The extended header alone decides: its canvas size. */
        if (chunk != 10)
            return -1;
        *width = ((uint32_t)c[4] | (uint32_t)c[5] << 8 | (uint32_t)c[6] << 16) + 1;
        *height = ((uint32_t)c[7] | (uint32_t)c[8] << 8 | (uint32_t)c[9] << 16) + 1;
        if ((uint64_t)*width * *height >= (uint64_t)1 << 32)
            return -1;
    } else {
        return -1;
    }
    return *width > 0 && *height > 0 ? 0 : -1;
}

int hal_picture_known(const uint8_t *d, size_t n)
{
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint32_t w, h;
    if (d == NULL)
        return 0;
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        return 1;
    if (n >= 8 && memcmp(d, png, 8) == 0)
        return 1;
    if (n >= 2 && d[0] == 'B' && d[1] == 'M')
        return 1;
    if (n >= 4 && (memcmp(d, "II\x2a\x00", 4) == 0 || memcmp(d, "MM\x00\x2a", 4) == 0))
        return 1;
    if (hal_webp_header(d, n, &w, &h) == 0)
        return 1;
    return n >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '6' &&
           (d[2] == ' ' || d[2] == '\t' || d[2] == '\n' || d[2] == '\r' || d[2] == '\v' || d[2] == '\f');
}

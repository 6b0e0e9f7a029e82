/* Header probe of the picture formats the converter takes: walks the JPEG
 * marker segments up to the first frame header, reads the PNG image header
 * chunk, the BMP information header, the TIFF first directory, the WebP
 * frame header and the PNM text header. */
#include "dqvl1_image_probe.h"

#include <string.h>

#include "hal_jpeg.h"

static uint32_t be16(const uint8_t *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t le16(const uint8_t *p)
{
    return (uint32_t)p[1] << 8 | p[0];
}

static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

/* Sides must be positive and fit an int. */
static int sides_ok(uint32_t w, uint32_t h)
{
    return w > 0 && h > 0 && w <= 0x7FFFFFFFu && h <= 0x7FFFFFFFu ? 0 : -1;
}

static int probe_png(const uint8_t *d, size_t len, uint32_t *w, uint32_t *h)
{
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (len < 24 || memcmp(d, sig, 8) != 0 || be32(d + 8) < 8 || memcmp(d + 12, "IHDR", 4) != 0)
        return -1;
    *w = be32(d + 16);
    *h = be32(d + 20);
    return sides_ok(*w, *h);
}

/* File header, then an information header of 12 bytes (16-bit sides) or of
 * 36 bytes and more (32-bit sides; a negative height is a top-down
 * picture). */
static int probe_bmp(const uint8_t *d, size_t len, uint32_t *w, uint32_t *h)
{
    if (len < 26 || d[0] != 'B' || d[1] != 'M')
        return -1;
    uint32_t info = le32(d + 14);
    if (info == 12) {
        *w = le16(d + 18);
        *h = le16(d + 20);
    } else if (info >= 36) {
        int32_t sw = (int32_t)le32(d + 18), sh = (int32_t)le32(d + 22);
        if (sw <= 0 || sh == 0 || sh == INT32_MIN)
            return -1;
        *w = (uint32_t)sw;
        *h = (uint32_t)(sh < 0 ? -sh : sh);
    } else {
        return -1;
    }
    return sides_ok(*w, *h);
}

/* Image width (256) and length (257) of the first directory, SHORT or LONG. */
static int probe_tiff(const uint8_t *d, size_t len, uint32_t *w, uint32_t *h)
{
    if (len < 8)
        return -1;
    int little;
    if (memcmp(d, "II\x2a\x00", 4) == 0)
        little = 1;
    else if (memcmp(d, "MM\x00\x2a", 4) == 0)
        little = 0;
    else
        return -1;
    uint32_t (*u16)(const uint8_t *) = little ? le16 : be16;
    uint32_t (*u32)(const uint8_t *) = little ? le32 : be32;
    uint32_t ifd = u32(d + 4);
    if (ifd < 8 || ifd > len - 2)
        return -1;
    uint32_t entries = u16(d + ifd);
    if (entries > (len - ifd - 2) / 12)
        return -1;
    *w = *h = 0;
    for (uint32_t i = 0; i < entries; i++) {
        const uint8_t *e = d + ifd + 2 + 12 * i;
        uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        if ((tag != 256 && tag != 257) || count != 1)
            continue;
        uint32_t value;
        if (type == 3)
            value = u16(e + 8);
        else if (type == 4)
            value = u32(e + 8);
        else
            return -1;
        *(tag == 256 ? w : h) = value;
    }
    return sides_ok(*w, *h);
}

/* One lossy or lossless frame, as the WebP reader checks it. */
static int probe_webp(const uint8_t *d, size_t len, uint32_t *w, uint32_t *h)
{
    return hal_webp_header(d, len, w, h) == 0 ? sides_ok(*w, *h) : -1;
}

static int is_space(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* Next decimal number of a PNM header after white space and comments. */
static int pnm_number(const uint8_t *d, size_t len, size_t *i, uint32_t *out)
{
    while (*i < len) {
        if (d[*i] == '#') {
            while (*i < len && d[*i] != '\n' && d[*i] != '\r')
                (*i)++;
        } else if (is_space(d[*i])) {
            (*i)++;
        } else {
            break;
        }
    }
    uint64_t v = 0;
    size_t start = *i;
    while (*i < len && d[*i] >= '0' && d[*i] <= '9') {
        v = v * 10 + (uint64_t)(d[*i] - '0');
        if (v > 0x7FFFFFFFu)
            return -1;
        (*i)++;
    }
    if (*i == start || *i >= len || !is_space(d[*i]))
        return -1;
    *out = (uint32_t)v;
    return 0;
}

/* "P1" to "P6", white space, then width and height in decimal. */
static int probe_pnm(const uint8_t *d, size_t len, uint32_t *w, uint32_t *h)
{
    if (len < 3 || d[0] != 'P' || d[1] < '1' || d[1] > '6' || !is_space(d[2]))
        return -1;
    size_t i = 2;
    if (pnm_number(d, len, &i, w) != 0 || pnm_number(d, len, &i, h) != 0)
        return -1;
    return sides_ok(*w, *h);
}

/* Frame header markers: C0..CF without C4 (tables), C8 (reserved), CC. */
static int is_sof(uint8_t m)
{
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

static int probe_jpeg(const uint8_t *d, size_t len, uint32_t *w, uint32_t *h)
{
    if (len < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return -1;
    size_t i = 2;
    while (i + 1 < len) {
        if (d[i] != 0xFF)
            return -1;
        uint8_t m = d[i + 1];
        if (m == 0xFF) { /* fill byte */
            i++;
            continue;
        }
        i += 2;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            continue;
        if (m == 0xD9 || m == 0xDA || i + 2 > len)
            return -1; /* image end or scan before any frame header */
        uint32_t seg = be16(d + i);
        if (seg < 2 || seg > len - i)
            return -1;
        if (is_sof(m)) {
            if (seg < 7)
                return -1;
            *h = be16(d + i + 3);
            *w = be16(d + i + 5);
            return *w > 0 && *h > 0 ? 0 : -1;
        }
        i += seg;
    }
    return -1;
}

int dqvl1_probe_picture(const uint8_t *data, size_t len, int *type, uint32_t *width, uint32_t *height)
{
    if (data == NULL || type == NULL || width == NULL || height == NULL)
        return -1;
    if (probe_jpeg(data, len, width, height) == 0) {
        *type = DQVL1_PICTURE_JPEG;
        return 0;
    }
    static const struct {
        int type;
        int (*probe)(const uint8_t *, size_t, uint32_t *, uint32_t *);
    } others[] = {
        {DQVL1_PICTURE_PNG, probe_png},   {DQVL1_PICTURE_BMP, probe_bmp}, {DQVL1_PICTURE_TIFF, probe_tiff},
        {DQVL1_PICTURE_WEBP, probe_webp}, {DQVL1_PICTURE_PNM, probe_pnm},
    };
    for (size_t i = 0; i < sizeof(others) / sizeof(others[0]); i++) {
        if (others[i].probe(data, len, width, height) == 0) {
            *type = others[i].type;
            return 0;
        }
    }
    return -1;
}

/* Header probe of JPEG and PNG pictures: walks the JPEG marker segments up
 * to the first frame header, or reads the PNG image header chunk. */
#include "dqvl1_image_probe.h"

#include <string.h>

static uint32_t be16(const uint8_t *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int probe_png(const uint8_t *d, size_t len, uint32_t *w, uint32_t *h)
{
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (len < 24 || memcmp(d, sig, 8) != 0 || be32(d + 8) < 8 || memcmp(d + 12, "IHDR", 4) != 0)
        return -1;
    *w = be32(d + 16);
    *h = be32(d + 20);
    return *w > 0 && *h > 0 && *w <= 0x7FFFFFFFu && *h <= 0x7FFFFFFFu ? 0 : -1;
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
    if (probe_png(data, len, width, height) == 0) {
        *type = DQVL1_PICTURE_PNG;
        return 0;
    }
    return -1;
}

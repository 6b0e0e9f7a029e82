/* Type and size of an encoded picture read from its header alone (JPEG,
 * PNG, BMP, TIFF, WebP, PNM), so that a picture can be refused before
 * anything is decoded. */
#ifndef FACEMW_DQVL1_IMAGE_PROBE_H
#define FACEMW_DQVL1_IMAGE_PROBE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DQVL1_PICTURE_JPEG 1
#define DQVL1_PICTURE_PNG 2
#define DQVL1_PICTURE_BMP 3
#define DQVL1_PICTURE_TIFF 4
#define DQVL1_PICTURE_WEBP 5
#define DQVL1_PICTURE_PNM 6

/* 0 and the type, width and height; -1 when the bytes are none of these
 * formats or their header gives no positive size. */
int dqvl1_probe_picture(const uint8_t *data, size_t len, int *type, uint32_t *width, uint32_t *height);

#ifdef __cplusplus
}
#endif

#endif

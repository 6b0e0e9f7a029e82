/* Type and size of an encoded picture read from its header alone (JPEG
 * frame header, PNG image header), so that a picture can be refused before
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

/* 0 and the type, width and height; -1 when the bytes are neither a JPEG
 * with a frame header nor a PNG with an image header. */
int dqvl1_probe_picture(const uint8_t *data, size_t len, int *type, uint32_t *width, uint32_t *height);

#ifdef __cplusplus
}
#endif

#endif

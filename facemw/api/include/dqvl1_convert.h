/* Picture helpers of the API: JPEG or PNG bytes to an NV21 frame record,
 * JPEG within the still-picture limit to NV21, and enlarged face crops or
 * whole NV21 pictures saved as JPEG files. */
#ifndef FACEMW_DQVL1_CONVERT_H
#define FACEMW_DQVL1_CONVERT_H

#include <stdint.h>

#include "dqvl1_capture.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sides of a converted picture after an odd last column or row is dropped. */
#define DQVL1_CONVERT_MIN_SIDE 50
#define DQVL1_CONVERT_MAX_SIDE 4096

int dqvl1_convert_image_to_nv21(const uint8_t *data, int32_t len, DQVL1_FRAME_ST *frame);
int dqvl1_convert_jpg_to_nv21(const uint8_t *data, int32_t len, DQVL1_FRAME_ST *frame);
int dqvl1_save_rect_jpg_from_nv21(const char *path, const uint8_t *nv21, int32_t width, int32_t height,
                                  DQVL1_RECT_ST rect, float scale);
int dqvl1_save_nv21_jpeg(const char *path, const uint8_t *nv21, int32_t width, int32_t height);

#ifdef __cplusplus
}
#endif

#endif

/* Software YUV helpers on caller memory: planar 4:4:4 / 4:2:2 / 4:2:0 to
 * NV21, NV12 or I420, NV21/NV12 to I420, NV21 paste, and cutting an enlarged
 * face box out of an NV21 or NV12 frame. 0 on success, -1 on failure. */
#ifndef FACEMW_HAL_WRAPPER_YUV_H
#define FACEMW_HAL_WRAPPER_YUV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel layouts; 0-5 equal the JPEG library's subsampling codes. */
#define BL_RAW_VDATA_YUV_444 0u
#define BL_RAW_VDATA_YUV_422 1u
#define BL_RAW_VDATA_YUV_420 2u
#define BL_RAW_VDATA_YUV_GRAY 3u
#define BL_RAW_VDATA_YUV_440 4u
#define BL_RAW_VDATA_YUV_411 5u
#define BL_RAW_VDATA_NV21 6u
#define BL_RAW_VDATA_NV12 7u
/* Packed pixel formats of the codec wrappers. */
#define BL_RAW_VDATA_RGB 8u
#define BL_RAW_VDATA_BGR 9u

/* width is also the row stride of every plane; the caller owns data. */
typedef struct HAL_IMAGE_INFO {
    int32_t width;
    int32_t height;
    uint32_t format;
    int32_t size; /* bytes available (checks) or produced */
    uint8_t *data;
} HAL_IMAGE_INFO;

typedef struct HAL_POSITION {
    int32_t x;
    int32_t y;
} HAL_POSITION;

typedef struct HAL_RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} HAL_RECT;

int hal_wrapper_yuv_convert(HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst);
int hal_wrapper_yuv_cover(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst, const HAL_POSITION *pos);
int hal_wrapper_yuv_crop_ex(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst, const HAL_RECT *rect, HAL_RECT *out_rect);
int hal_wrapper_yuv_crop(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst, const HAL_RECT *rect);

#ifdef __cplusplus
}
#endif

#endif

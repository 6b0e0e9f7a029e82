/* JPEG and OpenCV codec wrappers: planar YUV <-> JPEG and planar YUV to BGR
 * through TurboJPEG, and any compressed picture to NV21 / I420 or NV21 /
 * I420 to JPEG through OpenCV. Every buffer is the caller's. */
#ifndef FACEMW_HAL_JPEG_H
#define FACEMW_HAL_JPEG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HAL_JPEG_ENCODE_INFO {
    uint32_t in_data_len;
    uint8_t *in_data;      /* planar YUV, rows unpadded */
    uint32_t out_data_len; /* capacity in, JPEG size out */
    uint8_t *out_data;
    int32_t quality;
    int32_t width;
    int32_t height;
    int32_t subsample; /* BL_RAW_VDATA_* of in_data */
    int32_t color_space;
} HAL_JPEG_ENCODE_INFO;

typedef struct HAL_JPEG_DECODE_INFO {
    uint32_t in_data_len;
    uint8_t *in_data;
    uint32_t out_data_len; /* capacity in, needed size out */
    uint8_t *out_data;
    int32_t width;
    int32_t height;
    int32_t subsample;
    int32_t color_space;
} HAL_JPEG_DECODE_INFO;

typedef struct HAL_JPEG_YUV_CONVERT_INFO {
    uint8_t *in_data;
    int32_t width;
    int32_t height;
    int32_t subsample;
    uint32_t out_data_len;
    uint8_t *out_data;
    int32_t out_width;
    int32_t out_height;
    int32_t pixel_format; /* only BL_RAW_VDATA_BGR */
} HAL_JPEG_YUV_CONVERT_INFO;

typedef struct HAL_JPEG_HEADER_INFO {
    int32_t width;
    int32_t height;
    int32_t reserved;
    int32_t subsample;   /* TurboJPEG's own code */
    int32_t color_space; /* TurboJPEG's own code */
} HAL_JPEG_HEADER_INFO;

typedef struct HAL_DECODE_INFO {
    int32_t subsample;
    int32_t width;
    int32_t height;
    uint32_t size; /* capacity in, needed size out */
    uint8_t *data;
} HAL_DECODE_INFO;

typedef struct HAL_OPENCV_DECODE_INFO {
    uint32_t width;
    uint32_t height;
    uint32_t set_pixelfmt; /* BL_RAW_VDATA_NV21 or BL_RAW_VDATA_YUV_420 */
    int32_t yuv_width;
    int32_t yuv_height;
    uint32_t yuv_size;
    uint8_t *yuv_data;
} HAL_OPENCV_DECODE_INFO;

int jpeg_translate_bl_color_space(int value);
int jpeg_translate_bl_color_subsample(int value);
int jpeg_translate_bl_color_pixelfmt(int value);
int jpeg_translate_color_space(int value);
int jpeg_translate_color_subsample(int value);
int jpeg_translate_color_pixelfmt(int value);

int hal_jpeg_encode(HAL_JPEG_ENCODE_INFO *info);
int hal_jpeg_decode(HAL_JPEG_DECODE_INFO *info);
int hal_jpeg_decode_header(const uint8_t *jpeg, uint32_t length, HAL_JPEG_HEADER_INFO *info);
int hal_jpeg_yuv_image_convert(HAL_JPEG_YUV_CONVERT_INFO *info);
int hal_wrapper_decode_jpeg(const uint8_t *jpeg, int length, HAL_DECODE_INFO *info);
int hal_wrapper_opencv_decode_image(const uint8_t *data, int length, int flag, HAL_OPENCV_DECODE_INFO *info);

/* 1 when the bytes start as a JPEG, PNG, BMP, TIFF, WebP (hal_webp_header)
 * or PNM picture, the formats opencv_decode_image hands to OpenCV; else 0. */
int hal_picture_known(const uint8_t *data, size_t length);
/* Sides of a WebP picture (frame or canvas) from the WebP reader's own
 * check of the first 32 bytes: 0, or -1 when that reader would not take it. */
int hal_webp_header(const uint8_t *data, size_t length, uint32_t *width, uint32_t *height);

/* Exported for the host: JPEG, PNG, BMP, TIFF, WebP and PNM pictures (any
 * other is refused before decoding). 0, -1, or 2 when yuv_data is too small. */
int opencv_decode_image(const uint8_t *data, int length, int flag, HAL_OPENCV_DECODE_INFO *info);
/* type 0: NV21 input, 1: I420 input; JPEG quality 90. */
int opencv_encode_image(const uint8_t *yuv, int width, int height, uint8_t *out, int out_size, int type);

#ifdef __cplusplus
}
#endif

#endif

/* Picture helpers: encoded pictures (JPEG, PNG, BMP, TIFF, WebP, PNM) are
 * probed (type and size from the header) and refused before any decoding,
 * then decoded once into NV21; JPEGs also go through the enrolment
 * conversion; face crops and NV21 pictures are written as JPEG files. */
#include "dqvl1_convert.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "bl_log.h"
#include "bl_memory.h"
#include "dqvl1_config.h"
#include "dqvl1_group.h"
#include "dqvl1_image_probe.h"
#include "hal_jpeg.h"
#include "hal_wrapper_yuv.h"
#include "hi3559_face_crop.h"

#define API_LOG(level, fmt, ...) BL_LOG(BL_MOD_API, (level), fmt, ##__VA_ARGS__)
#define API_ERR(fmt, ...) API_LOG(1, fmt, ##__VA_ARGS__)

static int side_ok(uint32_t side)
{
    return side >= DQVL1_CONVERT_MIN_SIDE && side <= DQVL1_CONVERT_MAX_SIDE;
}

/* Decodes a probed picture into a new NV21 block of at most size bytes
 * (the header's pixels) and fills the frame record with the decoded sides,
 * which a turned picture (EXIF orientation) has swapped; nothing is
 * touched on failure. */
static int decode_into_frame(const uint8_t *data, int32_t len, uint32_t size, DQVL1_FRAME_ST *frame)
{
    uint8_t *buf = (uint8_t *)bl_malloc(size);
    if (buf == NULL) {
        API_ERR("malloc(%d) error\n", (int)size);
        return -1;
    }
    HAL_OPENCV_DECODE_INFO info;
    memset(&info, 0, sizeof(info));
    info.set_pixelfmt = BL_RAW_VDATA_NV21;
    info.yuv_data = buf;
    info.yuv_size = size;
    /* A decode needing more than the buffer is refused by the decoder. */
    int ret = hal_wrapper_opencv_decode_image(data, len, 1, &info);
    if (ret != 0) {
        API_ERR("hal_wrapper_opencv_decode_image error ret = %d\n", ret);
        bl_free(buf);
        return -1;
    }
    const uint32_t w = (uint32_t)info.yuv_width, h = (uint32_t)info.yuv_height;
    if (!side_ok(w) || !side_ok(h)) {
        API_ERR("decode_image_info.width = %d,decode_image_info.height = %d\n", (int)w, (int)h);
        bl_free(buf);
        return -1;
    }
    frame->image_type = DQVL1_IMAGE_NV21;
    frame->addr_type = 1;
    frame->u.data = (uint64_t)(uintptr_t)buf;
    frame->width = w;
    frame->height = h;
    frame->slot_word = 0;
    return 0;
}

int dqvl1_convert_image_to_nv21(const uint8_t *data, int32_t len, DQVL1_FRAME_ST *frame)
{
    if (data == NULL || len < 1 || frame == NULL) {
        API_ERR("input param error!!!\n");
        return -1;
    }
    int type = 0;
    uint32_t w = 0, h = 0;
    if (dqvl1_probe_picture(data, (size_t)len, &type, &w, &h) != 0) {
        API_ERR("hal_wrapper_opencv_decode_image error ret = %d,image_size = %d\n", -1, len);
        return -1;
    }
    /* Odd last column and row are dropped; the limits apply to what stays
     * (a turned picture has the same sides, swapped), and the header's
     * pixels cap what the decode may produce. */
    const uint32_t yw = w & ~1u, yh = h & ~1u;
    if (!side_ok(yw) || !side_ok(yh)) {
        API_ERR("decode_image_info.width = %d,decode_image_info.height = %d\n", (int)yw, (int)yh);
        return -1;
    }
    return decode_into_frame(data, len, yw * yh * 3 / 2, frame);
}

/* Through the enrolment conversion: grey, 4:4:0 and 4:1:1 pictures are
 * refused, a 4:2:0 or 4:2:2 picture is padded to the even sides its chroma
 * needs, a 4:4:4 picture keeps its size; the still-picture limit applies.
 * The buffer is sized for the largest video frame. */
int dqvl1_convert_jpg_to_nv21(const uint8_t *data, int32_t len, DQVL1_FRAME_ST *frame)
{
    if (data == NULL || len < 1 || frame == NULL) {
        API_ERR("input param error!!!\n");
        return -1;
    }
    const DQVL1_IMAGE_CONFIG_ST *c = &g_dqvl1_image_config;
    const uint64_t bytes = (uint64_t)(uint32_t)c->video_max_width * (uint32_t)c->video_max_height * 3u;
    uint8_t *buf = bytes > 0 && bytes <= 0xFFFFFFFFu ? (uint8_t *)bl_malloc((uint32_t)bytes) : NULL;
    if (buf == NULL) {
        API_ERR("malloc error !!!\n");
        return -1;
    }
    DQVL1_NV21_IMAGE_ST image = {buf, (uint32_t)bytes, 0, 0, 0, 0};
    if (local3559a_daxface_convert_jpg_for_add_face(data, (uint32_t)len, &image) != 0) {
        API_ERR("convert jpg error !!!\n");
        bl_free(buf);
        return -1;
    }
    frame->image_type = DQVL1_IMAGE_NV21;
    frame->addr_type = 1;
    frame->u.data = (uint64_t)(uintptr_t)buf;
    frame->width = (uint32_t)image.width;
    frame->height = (uint32_t)image.height;
    frame->slot_word = 0;
    return 0;
}

static int nv21_args_ok(const char *path, const uint8_t *nv21, int32_t width, int32_t height)
{
    return path != NULL && path[0] != '\0' && nv21 != NULL && width >= 2 && height >= 2 && width % 2 == 0 &&
           height % 2 == 0 && (int64_t)width * height <= 0x3FFFFFFF;
}

int dqvl1_save_rect_jpg_from_nv21(const char *path, const uint8_t *nv21, int32_t width, int32_t height,
                                  DQVL1_RECT_ST rect, float scale)
{
    if (!nv21_args_ok(path, nv21, width, height) || rect.right <= rect.left || rect.bottom <= rect.top ||
        !(scale >= 0.0f) || scale > 1000.0f) {
        API_ERR("input param error!!!\n");
        return -1;
    }
    HI3559_RECT_IMAGE_ST src, dst;
    memset(&src, 0, sizeof(src));
    memset(&dst, 0, sizeof(dst));
    src.format = HI3559_IMAGE_FORMAT_NV21;
    src.width = (uint32_t)width;
    src.height = (uint32_t)height;
    src.stride[0] = src.stride[1] = (uint32_t)width;
    src.plane[0] = (uint8_t *)nv21;
    src.plane[1] = (uint8_t *)nv21 + (size_t)width * height;
    dst.format = HI3559_IMAGE_FORMAT_NV21;
    HI3559_CROP_RECT_ST face = {(int32_t)truncf(scale), rect.left, rect.top, rect.right, rect.bottom};
    HI3559_CROP_RECT_ST crop;
    memset(&crop, 0, sizeof(crop));
    if (hi3559_new_rect_image(&src, &dst, &face, &crop) != 0) {
        API_ERR("face_capture_new_rect_image fail !!!\n");
        return -1;
    }
    API_LOG(4, "image_face:W:%d, H:%d, real_rect:[%d,%d,%d,%d]\n", width, height, crop.x1, crop.y1, crop.x2,
            crop.y2);
    int ret = hi3559_save_nv21_jpeg(path, (const char *)dst.buffer, (int)dst.width, (int)dst.height);
    bl_free(dst.buffer);
    if (ret != 0) {
        API_ERR("hi3559_save_nv21_jpeg error !!!\n");
        return -1;
    }
    return 0;
}

int dqvl1_save_nv21_jpeg(const char *path, const uint8_t *nv21, int32_t width, int32_t height)
{
    if (!nv21_args_ok(path, nv21, width, height)) {
        API_ERR("input param error!!!\n");
        return -1;
    }
    return hi3559_save_nv21_jpeg(path, (const char *)nv21, width, height) == 0 ? 0 : -1;
}

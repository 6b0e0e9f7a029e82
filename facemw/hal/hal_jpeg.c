/* TurboJPEG wrappers: planar YUV to JPEG, JPEG to planar YUV, header reads
 * and planar YUV to packed BGR, with the translation between this layer's
 * codes and TurboJPEG's. Each call makes and frees its own codec handle. */
#include "hal_jpeg.h"
#include "hal_wrapper_yuv.h"

#include <string.h>
#include <turbojpeg.h>

#include "bl_log.h"
#include "bl_time.h"

#define JPEG_ERR(fmt, ...) BL_LOG(BL_MOD_HAL_JPEG, 1, fmt, ##__VA_ARGS__)
#define HAL_ERR(fmt, ...) BL_LOG(BL_MOD_HAL, 1, fmt, ##__VA_ARGS__)

/* Codes 0 to 4 are numbered alike in this layer and in TurboJPEG's TJCS list, so translating is
   only a range check. Anything else is logged and becomes -1. */
int jpeg_translate_bl_color_space(int value)
{
    if (value >= 0 && value <= 4)
        return value;
    JPEG_ERR("input color_space is error:%d !!!\n", value);
    return -1;
}

/* Codes 0 to 5 match TurboJPEG's TJSAMP numbering and pass through. Codes 6 to 11 are logged but
   still succeed as 4:2:0: an input of 7 returns TJSAMP_420, so the caller's buffer is then read as
   4:2:0 planes. Only values outside 0 to 11 give -1, which callers test with a sign check. */
int jpeg_translate_bl_color_subsample(int value)
{
    if (value >= 0 && value <= 5)
        return value;
    if (value >= 6 && value <= 11) {
        JPEG_ERR("not support subsample %d ,use default !!!\n", value);
        return TJSAMP_420;
    }
    JPEG_ERR("input subsample is error:%d !!!\n", value);
    return -1;
}

/* BGR is the one packed format accepted. Both branches below fail alike and differ only in the
   message logged. */
int jpeg_translate_bl_color_pixelfmt(int value)
{
    if (value == (int)BL_RAW_VDATA_BGR)
        return TJPF_BGR;
    if (value == 10 || value == 11)
        JPEG_ERR("not support pixel_fmt %d !!!\n", value);
    else
        JPEG_ERR("input subsample is error:%d !!!\n", value);
    return -1;
}

/* Unlike the other translators this one cannot fail: an unknown value is logged and reported as 1,
   TurboJPEG's YCbCr, so a finished decode is not rejected over its colour space. */
int jpeg_translate_color_space(int value)
{
    if (value >= 0 && value <= 4)
        return value;
    JPEG_ERR("not support colorspace %d ,use default !!!\n", value);
    return 1;
}

int jpeg_translate_color_subsample(int value)
{
    if (value >= 0 && value <= 5)
        return value;
    JPEG_ERR("not support subsample %d !!!\n", value);
    return -1;
}

/* Reverse direction, from TurboJPEG's pixel format to this layer's. RGB is accepted here as well
   as BGR. */
int jpeg_translate_color_pixelfmt(int value)
{
    if (value == TJPF_RGB)
        return (int)BL_RAW_VDATA_RGB;
    if (value == TJPF_BGR)
        return (int)BL_RAW_VDATA_BGR;
    JPEG_ERR("not support pixel_fmt %d !!!\n", value);
    return -1;
}

/* The JPEG's size (positive), or -1. */
static int jpeg_encode_image_ex(HAL_JPEG_ENCODE_INFO *info)
{
    /* The handle exists before the input is checked, so the checks form one else-if chain with a
       single exit that destroys it. An early return added below would leak the handle. */
    tjhandle handle = tjInitCompress();
    if (handle == NULL) {
        JPEG_ERR("tjInitCompress error !!!\n");
        return -1;
    }
    int result = -1;
    /* A NULL buffer and zero size make TurboJPEG allocate the output itself. The result therefore
       has to go back through tjFree, not free. */
    unsigned char *jpeg = NULL;
    unsigned long jpeg_size = 0;
    int subsample = jpeg_translate_bl_color_subsample(info->subsample);
    if (info->in_data == NULL || info->out_data == NULL || info->width <= 0 || info->height <= 0 || subsample < 0) {
        JPEG_ERR("input param is NULL !!!\n");
    } else if (tjCompressFromYUV(handle, info->in_data, info->width, 1, info->height, subsample, &jpeg, &jpeg_size,
                                 info->quality, 0) < 0) {
        JPEG_ERR("tjCompressFromYUV error, err msg=[%s]!!!\n", tjGetErrorStr2(handle));
    } else if (jpeg == NULL) {
        JPEG_ERR("tjCompressFromYUV malloc jpeg_buff error !!!\n");
    } else if (info->out_data_len < jpeg_size) {
        JPEG_ERR("out_data_len is too small: out_data_len=%d, jpeg_size=%lu !!!\n", (int)info->out_data_len,
                 jpeg_size);
    } else {
        /* The JPEG sits in TurboJPEG's own buffer, so it is copied out only once its size is known
           to fit. */
        memcpy(info->out_data, jpeg, jpeg_size);
        /* out_data_len is the capacity on entry and the JPEG's size on success. A caller reusing
           the struct must restore the capacity: with 100000 bytes offered and a 30000 byte result,
           the next call would be limited to 30000. */
        info->out_data_len = (uint32_t)jpeg_size;
        result = (int)jpeg_size;
    }
    /* Reached on the failure paths too, where jpeg may still be NULL; tjFree accepts that. */
    tjFree(jpeg);
    tjDestroy(handle);
    return result;
}

/* Reads the header first, because the planes' size depends on it, then checks the buffer and
   decodes with the same handle. The fields of info are written only after the decode succeeds, so
   a failed call leaves them as the caller set them. */
static int jpeg_decode_image_ex(HAL_JPEG_DECODE_INFO *info)
{
    tjhandle handle = tjInitDecompress();
    if (handle == NULL) {
        JPEG_ERR("tjInitDecompress error !!!\n");
        return -1;
    }
    int result = -1;
    int width = 0, height = 0, subsample = 0, colorspace = 0;
    int ret;
    if (info->in_data == NULL || info->out_data == NULL) {
        JPEG_ERR("input param is NULL !!!\n");
    } else if ((ret = tjDecompressHeader3(handle, info->in_data, info->in_data_len, &width, &height, &subsample,
                                          &colorspace)) != 0) {
        JPEG_ERR("tjDecompressHeader3 error: ret=%d[%s] !!!\n", ret, tjGetErrorStr2(handle));
    } else {
        BL_LOG(BL_MOD_HAL_JPEG, 3, "decode:width----------->%d\n", width);
        BL_LOG(BL_MOD_HAL_JPEG, 3, "decode:height---------->%d\n", height);
        BL_LOG(BL_MOD_HAL_JPEG, 3, "decode:subsample------->%d\n", subsample);
        BL_LOG(BL_MOD_HAL_JPEG, 3, "decode:colorspace------>%d\n", colorspace);
        /* The size is computed for rows padded to 4 bytes, while the decode below writes unpadded
           rows, so the bound is never too low. For a 4:2:0 picture of 642x480 it is 644*480 +
           2*324*240 = 464640, against 462240 bytes written. */
        unsigned long need = tjBufSizeYUV2(width, 4, height, subsample);
        /* tjBufSizeYUV2 reports bad arguments as (unsigned long)-1. That is tested by itself
           because, where long has 32 bits, the largest out_data_len would equal it and pass the
           comparison. */
        if (need == (unsigned long)-1 || info->out_data_len < need) {
            JPEG_ERR("out_data_len is too small: out_data_len=%d,need_size=%lu !!!\n", (int)info->out_data_len, need);
        } else if ((ret = tjDecompressToYUV2(handle, info->in_data, info->in_data_len, info->out_data, width, 1,
                                             height, 0)) < 0) {
            JPEG_ERR("tjDecompressToYUV2 error: ret=%d[%s] !!!\n", ret, tjGetErrorStr2(handle));
        } else {
            info->out_data_len = (uint32_t)need;
            info->width = width;
            info->height = height;
            info->subsample = jpeg_translate_color_subsample(subsample);
            info->color_space = jpeg_translate_color_space(colorspace);
            result = 0;
        }
    }
    tjDestroy(handle);
    return result;
}

/* TurboJPEG writes straight into the caller's struct, so subsample and color_space keep its raw
   codes and do not pass through the translators used by the full decode. Both pointers must be
   non-NULL; hal_jpeg_decode_header checks that. */
static int jpeg_decode_image_header_ex(const uint8_t *jpeg, uint32_t length, HAL_JPEG_HEADER_INFO *info)
{
    tjhandle handle = tjInitDecompress();
    if (handle == NULL) {
        JPEG_ERR("tjInitDecompress error !!!\n");
        return -1;
    }
    int result = 0;
    if (tjDecompressHeader3(handle, jpeg, length, &info->width, &info->height, &info->subsample,
                            &info->color_space) != 0) {
        JPEG_ERR("tjDecompressHeader3 error !!!\n");
        result = -1;
    }
    tjDestroy(handle);
    return result;
}

static int jpeg_decode_yuv_image_convert(HAL_JPEG_YUV_CONVERT_INFO *info)
{
    tjhandle handle = tjInitDecompress();
    if (handle == NULL) {
        JPEG_ERR("tjInitDecompress error !!!\n");
        return -1;
    }
    int result = -1;
    int pf = jpeg_translate_bl_color_pixelfmt(info->pixel_format);
    /* A rejected pixel format skips this translation, so one bad call logs one translation error. */
    int subsample = pf < 0 ? -1 : jpeg_translate_bl_color_subsample(info->subsample);
    if (pf >= 0 && subsample >= 0) {
        /* The product is formed before width and height are checked, but it is used only after
           they prove positive. pf must already be non-negative since it indexes tjPixelSize. BGR
           takes 3 bytes a pixel, so 640x480 needs 921600. */
        unsigned long need = (unsigned long)tjPixelSize[pf] * (unsigned long)info->width * (unsigned long)info->height;
        if (info->in_data == NULL || info->out_data == NULL || info->width <= 0 || info->height <= 0) {
            JPEG_ERR("input param is NULL !!!\n");
        } else if (info->out_data_len < need) {
            JPEG_ERR("out_data_len is too small: out_data_len=%d, need_size=%lu !!!\n", (int)info->out_data_len, need);
        } else {
            uint64_t start = bl_get_relative_time_ms();
            /* Alignment 1 means the input planes have no row padding, and pitch 0 makes the output
               rows exactly width times the pixel size, which is the layout need was computed for. */
            int ret = tjDecodeYUV(handle, info->in_data, 1, subsample, info->out_data, info->width, 0, info->height,
                                  pf, 0);
            BL_LOG(BL_MOD_HAL_JPEG, 3, "tjDecodeYUV ret=%d, time_cost=%llu !!!\n", ret,
                   (unsigned long long)(bl_get_relative_time_ms() - start));
            if (ret < 0) {
                JPEG_ERR("tjDecodeYUV error: ret=%d[%s] !!!\n", ret, tjGetErrorStr2(handle));
            } else {
                info->out_data_len = (uint32_t)need;
                info->out_width = info->width;
                info->out_height = info->height;
                result = 0;
            }
        }
    }
    tjDestroy(handle);
    return result;
}

int hal_jpeg_encode(HAL_JPEG_ENCODE_INFO *info)
{
    if (info == NULL) {
        HAL_ERR("input param is NULL !!!\n");
        return -1;
    }
    /* The helper returns the JPEG's size, not 0, on success. Callers of this function get 0 and
       find the size in info->out_data_len. */
    if (jpeg_encode_image_ex(info) <= 0) {
        HAL_ERR("jpeg_encode_image_ex error !!!\n");
        return -1;
    }
    return 0;
}

int hal_jpeg_decode(HAL_JPEG_DECODE_INFO *info)
{
    if (info == NULL) {
        HAL_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (jpeg_decode_image_ex(info) != 0) {
        HAL_ERR("jpeg_decode_image_ex error !!!\n");
        return -1;
    }
    return 0;
}

int hal_jpeg_decode_header(const uint8_t *jpeg, uint32_t length, HAL_JPEG_HEADER_INFO *info)
{
    if (jpeg == NULL || info == NULL) {
        HAL_ERR("input param is NULL[%p|%p] !!!\n", (const void *)jpeg, (void *)info);
        return -1;
    }
    if (jpeg_decode_image_header_ex(jpeg, length, info) != 0) {
        HAL_ERR("jpeg_decode_image_header_ex error !!!\n");
        return -1;
    }
    return 0;
}

int hal_jpeg_yuv_image_convert(HAL_JPEG_YUV_CONVERT_INFO *info)
{
    if (info == NULL) {
        HAL_ERR("input param is NULL !!!\n");
        return -1;
    }
    if (jpeg_decode_yuv_image_convert(info) != 0) {
        HAL_ERR("yuv_to_bgr error !!!\n");
        return -1;
    }
    return 0;
}

/* Adapts the plain decode to HAL_DECODE_INFO. info->size is the capacity of info->data on entry
   and the decoded size on return; nothing in info changes if the decode fails, and the colour
   space is not passed back. */
int hal_wrapper_decode_jpeg(const uint8_t *jpeg, int length, HAL_DECODE_INFO *info)
{
    if (jpeg == NULL || length <= 0 || info == NULL) {
        HAL_ERR("input param error \n");
        return -1;
    }
    HAL_JPEG_DECODE_INFO d;
    memset(&d, 0, sizeof(d));
    /* The cast only satisfies the field's type; the decode path reads these bytes and does not
       write them. */
    d.in_data = (uint8_t *)jpeg;
    d.in_data_len = (uint32_t)length;
    d.out_data = info->data;
    d.out_data_len = info->size;
    if (hal_jpeg_decode(&d) != 0) {
        HAL_ERR("hal_jpeg_decode fail \n");
        return -1;
    }
    info->width = d.width;
    info->height = d.height;
    info->subsample = d.subsample;
    info->size = d.out_data_len;
    return 0;
}

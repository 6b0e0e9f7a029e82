/* Face-crop pictures: the enlarged face box cut out of a held frame into a
 * picture of its own, NV21 saved as a JPEG file, NV21 rotation, and the
 * release callback of a track's crop. */
#include "hi3559_face_crop.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "bl_memory.h"
#include "bl_time.h"
#include "hal_jpeg.h"
#include "hal_wrapper_yuv.h"

#define BL_SOURCE_NAME "hi3559_face_capture.c"
#include "bl_log.h"

#define CAP_LOG(level, fmt, ...) BL_LOG(BL_MOD_CAPTURE, (level), fmt, ##__VA_ARGS__)

/* Smallest size given to the encoder's input buffer. A 1920 x 1080 picture in 4:2:0 fills half of
   it (3110400 bytes), so the buffer only has to grow for pictures above 4147200 pixels. */
#define JPEG_WORK_BYTES 6220800u /* 1920 x 1080 x 3 */
#define JPEG_OUT_BYTES 524288u
#define JPEG_QUALITY 50

/* Takes the value in 64 bits so that an edge moved far outside the int32_t range is still compared
   correctly; the narrowing cast happens only once v is known to lie between lo and hi. */
static int32_t clamp(int64_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : (int32_t)v);
}

/* The box grown by scale / 2 of the face's size on every side, clamped into
 * the frame on both ends and aligned down to 4. 0, or -1 when empty. */
static int crop_box(const HI3559_RECT_IMAGE_ST *src, const HI3559_CROP_RECT_ST *face, HI3559_CROP_RECT_ST *crop)
{
    /* With x1 = 100, x2 = 200 and scale 1, dx is 100 * 1 / 2 = 50, which gives raw edges 50 and
       250 and, after alignment, 48 and 248. Scale 0 leaves the face box at its own size. Widening
       before the multiplication keeps large boxes from overflowing. */
    int64_t dx = ((int64_t)face->x2 - face->x1) * face->scale / 2;
    int64_t dy = ((int64_t)face->y2 - face->y1) * face->scale / 2;
    CAP_LOG(4, "@@@@@@@@@@@@  x_offset=%d, y_offset=%d @@@@@@@@@@@@@@ !!!\n", (int)dx, (int)dy);
    crop->scale = face->scale;
    /* Both edges are rounded down, so the right and bottom edges can lose up to 3 pixels. In
       return width and height are multiples of 4: the chroma halves come out whole, and x1 is
       even, so an interleaved row starts on a V byte and not in the middle of a pair. */
    crop->x1 = clamp((int64_t)face->x1 - dx, 0, (int32_t)src->width) & ~3;
    crop->y1 = clamp((int64_t)face->y1 - dy, 0, (int32_t)src->height) & ~3;
    crop->x2 = clamp((int64_t)face->x2 + dx, 0, (int32_t)src->width) & ~3;
    crop->y2 = clamp((int64_t)face->y2 + dy, 0, (int32_t)src->height) & ~3;
    /* A face that lies wholly outside the frame has both edges clamped to the same border, which
       ends here as an empty crop. */
    return crop->x2 > crop->x1 && crop->y2 > crop->y1 ? 0 : -1;
}

/* Copies rows y1 up to but not including y2 into a tightly packed dst. x and len count bytes, so
   the same call serves luma and interleaved VU rows: two pixels share one two-byte pair, which
   makes the byte offset equal to the pixel offset. */
static void copy_rows(uint8_t *dst, const uint8_t *src, uint32_t pitch, int32_t x, int32_t y1, int32_t y2, uint32_t len)
{
    for (int32_t r = y1; r < y2; r++, dst += len)
        memcpy(dst, src + (size_t)r * pitch + (size_t)x, len);
}

/* dst->format is an input: the caller sets it to the wanted format, and together with src->format
   it selects the conversion. On success dst->buffer holds one bl_malloc block that the caller has
   to release with bl_free; the planes only point into that block and must not be freed on their
   own. */
int hi3559_new_rect_image(const HI3559_RECT_IMAGE_ST *src, HI3559_RECT_IMAGE_ST *dst, const HI3559_CROP_RECT_ST *face,
                          HI3559_CROP_RECT_ST *crop)
{
    uint64_t start = bl_get_relative_time_ms();
    if (src == NULL || dst == NULL || face == NULL || crop == NULL) {
        CAP_LOG(1, "input param is NULL[%p|%p|%p] !!!\n", (const void *)src, (void *)dst, (const void *)face);
        return -1;
    }
    /* The upper limit on width and height is there because crop_box casts both to int32_t for its
       clamping. */
    if (face->x2 <= face->x1 || face->y2 <= face->y1 || face->scale < 0 || src->width == 0 || src->height == 0 ||
        src->width > 0x7FFFFFFF || src->height > 0x7FFFFFFF) {
        CAP_LOG(1, "face rect is empty or inverted [%d,%d,%d,%d] scale %d !!!\n", face->x1, face->y1, face->x2,
                face->y2, face->scale);
        return -1;
    }
    /* crop is filled in before this test, so the caller's rectangle has changed even when the call
       returns -1 here. */
    if (crop_box(src, face, crop) != 0) {
        CAP_LOG(1, "crop rect is empty [%d,%d,%d,%d] !!!\n", crop->x1, crop->y1, crop->x2, crop->y2);
        return -1;
    }
    const uint32_t w = (uint32_t)(crop->x2 - crop->x1), h = (uint32_t)(crop->y2 - crop->y1);
    const size_t wh = (size_t)w * h;
    /* Source rows are taken to lie exactly width pixels apart; src->stride is not consulted. */
    const uint32_t sw = src->width;
    size_t bytes;
    /* Remembers the conversion for the copy below: 1 is NV21 to planar, 2 is NV21 to NV21, 3 is
       gray to gray, 4 is RGB with its outer channels exchanged. A 200 x 120 crop needs 36000 bytes
       for 1 and 2, 24000 for 3 and 72000 for 4. */
    int pair = 0;
    if (src->format == HI3559_IMAGE_FORMAT_NV21 && dst->format == HI3559_IMAGE_FORMAT_YUV420) {
        CAP_LOG(4, "@@@@@@@@ NV21  crop to YUV420 @@@@@@@@@ !!!\n");
        bytes = wh * 3 / 2;
        pair = 1;
    } else if (src->format == HI3559_IMAGE_FORMAT_NV21 && dst->format == HI3559_IMAGE_FORMAT_NV21) {
        CAP_LOG(4, "@@@@@@@@ NV21 crop to NV21 @@@@@@@@@ !!!\n");
        bytes = wh * 3 / 2;
        pair = 2;
    } else if (src->format == HI3559_IMAGE_FORMAT_GRAY && dst->format == HI3559_IMAGE_FORMAT_GRAY) {
        CAP_LOG(4, "@@@@@@@@ GRAY crop to GRAY @@@@@@@@@ !!!\n");
        bytes = wh;
        pair = 3;
    } else if (src->format == HI3559_IMAGE_FORMAT_RGB && dst->format == HI3559_IMAGE_FORMAT_RGB_SWAPPED) {
        bytes = wh * 3;
        pair = 4;
    } else {
        CAP_LOG(1, "not support image format: src_image->format=%d,dst_image->format=%d !!!\n", (int)src->format,
                (int)dst->format);
        fprintf(stderr, "not support image format: src_image->format=%d,dst_image->format=%d !!!\n",
                (int)src->format, (int)dst->format);
        return -1;
    }
    /* RGB pixels are read from buffer, the other formats from plane[0]. The chroma plane is
       required only for the two NV21 conversions, and the size limit protects the cast to uint32_t
       in the allocation. */
    const uint8_t *luma = pair == 4 ? src->buffer : src->plane[0];
    if (luma == NULL || ((pair == 1 || pair == 2) && src->plane[1] == NULL) || bytes > 0xFFFFFFFFu) {
        CAP_LOG(1, "input param is NULL[%p|%p|%p] !!!\n", (const void *)src, (void *)dst, (const void *)face);
        return -1;
    }
    uint8_t *buf = (uint8_t *)bl_malloc((uint32_t)bytes);
    if (buf == NULL) {
        CAP_LOG(1, "bl_malloc is error: %s !!!\n", strerror(errno));
        return -1;
    }
    /* Clearing waits until the allocation has succeeded, so a failed call leaves dst untouched.
       Planes that a format does not use stay NULL. */
    memset(dst->plane, 0, sizeof(dst->plane));
    memset(dst->stride, 0, sizeof(dst->stride));
    if (pair == 4) {
        for (int32_t r = crop->y1; r < crop->y2; r++) {
            const uint8_t *in = luma + ((size_t)r * sw + (size_t)crop->x1) * 3;
            uint8_t *out = buf + (size_t)(r - crop->y1) * w * 3;
            for (uint32_t x = 0; x < w; x++) {
                /* The first and third bytes of each pixel change places while the middle one
                   stays. */
                out[3 * x] = in[3 * x + 2];
                out[3 * x + 1] = in[3 * x + 1];
                out[3 * x + 2] = in[3 * x];
            }
        }
        dst->stride[0] = w * 3;
        dst->plane[0] = buf;
    } else {
        copy_rows(buf, luma, sw, crop->x1, crop->y1, crop->y2, w);
        dst->plane[0] = buf;
        dst->stride[0] = w;
        const uint8_t *vu = src->plane[1];
        if (pair == 2) {
            /* Chroma has half as many rows but the same number of bytes per row, so only the row
               numbers are halved: luma rows 48 to 247 go with chroma rows 24 to 123. */
            copy_rows(buf + wh, vu, sw, crop->x1, crop->y1 / 2, crop->y2 / 2, w);
            dst->plane[1] = buf + wh;
            dst->stride[1] = w;
        } else if (pair == 1) {
            /* The quarter-size planes follow the luma, U first. For a 200 x 200 crop U starts at
               40000 and V at 50000. NV21 stores V before U, so the even byte of each pair goes to
               v. */
            uint8_t *u = buf + wh, *v = buf + wh + wh / 4;
            for (int32_t r = crop->y1 / 2; r < crop->y2 / 2; r++) {
                const uint8_t *row = vu + (size_t)r * sw;
                for (int32_t c = crop->x1; c < crop->x2; c += 2) {
                    *v++ = row[c];
                    *u++ = row[c + 1];
                }
            }
            dst->plane[1] = buf + wh;
            dst->plane[2] = buf + wh + wh / 4;
            dst->stride[0] = dst->stride[1] = dst->stride[2] = w;
        }
    }
    dst->width = w;
    dst->height = h;
    dst->size = (uint32_t)bytes;
    dst->carried = src->carried;
    dst->buffer = buf;
    CAP_LOG(3, "hi3559_new_rect_image time_cost=%llu !!!\n", (unsigned long long)(bl_get_relative_time_ms() - start));
    return 0;
}

/* Splits the NV21 chroma into separate planes, encodes the result and writes it to path. Returns 0
   only when the whole file was written and closed without error. */
int hi3559_save_nv21_jpeg(const char *path, const char *nv21, int width, int height)
{
    if (path == NULL || nv21 == NULL) {
        CAP_LOG(1, "input param is NULL !!!\n");
        return -1;
    }
    /* Even sides make n / 4 the exact size of a chroma plane. The pixel limit keeps n * 3 / 2 near
       1.6 billion, which still fits the uint32_t sizes used below. */
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || (int64_t)width * height > 0x3FFFFFFF) {
        CAP_LOG(1, "input size is error: %d x %d !!!\n", width, height);
        return -1;
    }
    const size_t n = (size_t)width * height;
    /* Pictures above the default work area get a buffer of their own size. */
    size_t work_bytes = n * 3 / 2 > JPEG_WORK_BYTES ? n * 3 / 2 : JPEG_WORK_BYTES;
    uint8_t *work = (uint8_t *)bl_malloc((uint32_t)work_bytes);
    if (work == NULL) {
        CAP_LOG(1, "bl_malloc error !!!\n");
        return -1;
    }
    uint8_t *out = (uint8_t *)bl_malloc(JPEG_OUT_BYTES);
    if (out == NULL) {
        CAP_LOG(1, "bl_malloc error !!!\n");
        bl_free(work);
        return -1;
    }
    memcpy(work, nv21, n);
    const uint8_t *vu = (const uint8_t *)nv21 + n;
    /* For 640 x 480, n is 307200: U starts there, V at 384000, and the picture ends at 460800. */
    uint8_t *u = work + n, *v = work + n + n / 4;
    for (size_t i = 0; i < n / 4; i++) {
        v[i] = vu[2 * i];
        u[i] = vu[2 * i + 1];
    }
    HAL_JPEG_ENCODE_INFO info;
    memset(&info, 0, sizeof(info));
    info.in_data_len = (uint32_t)(n * 3 / 2);
    info.in_data = work;
    /* Goes in as the capacity of out and is read again after the encoder returns, as the number of
       bytes to write. */
    info.out_data_len = JPEG_OUT_BYTES;
    info.out_data = out;
    info.quality = JPEG_QUALITY;
    info.width = width;
    info.height = height;
    info.subsample = BL_RAW_VDATA_YUV_420;
    info.color_space = 1;
    int result = -1;
    if (hal_jpeg_encode(&info) != 0) {
        CAP_LOG(1, "hal_jpeg_encode error !!!\n");
    } else {
        FILE *f = fopen(path, "wb+");
        if (f == NULL) {
            CAP_LOG(1, "fopen %s error: %s !!!\n", path, strerror(errno));
        } else {
            size_t written = fwrite(out, 1, info.out_data_len, f);
            /* fclose comes first in the condition so that the file is closed even after a short
               write. Its result counts because buffered data may fail to reach the disk only at
               that point. */
            if (fclose(f) == 0 && written == info.out_data_len)
                result = 0;
            else
                CAP_LOG(1, "write %s error !!!\n", path);
        }
    }
    bl_free(out);
    bl_free(work);
    return result;
}

/* Moves cw x ch cells of `cell` bytes from a grid (pitch sp) into the
 * result grid (pitch dp) turned by `rotation`; see hi3559_rotate_phy_image. */
static void rotate_cells(const uint8_t *s, uint32_t sp, uint32_t cw, uint32_t ch, uint8_t *d, uint32_t dp,
                         uint32_t rotation, uint32_t cell)
{
    /* The loops run over the cells of the result and look up the source cell for each. For 90
       degrees a 4 x 2 grid becomes 2 x 4: result (0,0) comes from source (3,0) and result (1,3)
       from (0,1), a counterclockwise turn. */
    const uint32_t rw = (rotation == 90 || rotation == 270) ? ch : cw;
    const uint32_t rh = (rotation == 90 || rotation == 270) ? cw : ch;
    for (uint32_t y = 0; y < rh; y++)
        for (uint32_t x = 0; x < rw; x++) {
            uint32_t sx, sy;
            switch (rotation) {
            case 90: sx = cw - 1 - y; sy = x; break;
            case 180: sx = cw - 1 - x; sy = ch - 1 - y; break;
            case 270: sx = y; sy = ch - 1 - x; break;
            default: sx = x; sy = y; break;
            }
            memcpy(d + (size_t)y * dp + (size_t)x * cell, s + (size_t)sy * sp + (size_t)sx * cell, cell);
        }
}

/* The caller supplies dst->luma and dst->chroma, large enough for a tightly packed picture. src
   and dst must be separate descriptors with separate pixels, because dst is written while src is
   still being read. */
int hi3559_rotate_phy_image(const HI3559_PHY_IMAGE_ST *src, HI3559_PHY_IMAGE_ST *dst)
{
    if (src == NULL || dst == NULL) {
        CAP_LOG(1, "input param is NULL: %p|%p !!!\n", (const void *)src, (void *)dst);
        return -1;
    }
    uint32_t rotation = src->rotation;
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
        CAP_LOG(1, "not support rotation: %d !!!\n", (int)rotation);
        return -1;
    }
    const int swap = rotation == 90 || rotation == 270;
    dst->format = src->format;
    dst->rotation = 0;
    dst->carried = src->carried;
    dst->width = swap ? src->height : src->width;
    dst->height = swap ? src->width : src->height;
    dst->stride = dst->width;
    /* Other formats get only the descriptor filled in; no pixels are moved and the call still
       returns 0. */
    if (src->format != HI3559_IMAGE_FORMAT_NV21)
        return 0;
    if (src->luma == NULL || src->chroma == NULL || dst->luma == NULL || dst->chroma == NULL || src->width % 2 != 0 ||
        src->height % 2 != 0) {
        CAP_LOG(1, "input param is NULL: %p|%p !!!\n", (const void *)src, (void *)dst);
        return -1;
    }
    /* A stride below the width, including 0, is taken to mean packed rows. */
    const uint32_t sp = src->stride >= src->width ? src->stride : src->width;
    rotate_cells(src->luma, sp, src->width, src->height, dst->luma, dst->width, rotation, 1);
    /* Each cell is a whole VU pair, so the pair keeps its byte order. The result row takes
       dst->width bytes here too, since half as many cells are twice as wide. */
    rotate_cells(src->chroma, sp, src->width / 2, src->height / 2, dst->chroma, dst->width, rotation, 2);
    return 0;
}

/* Releases only the pixel block, not the capture structure. Setting the pointer to NULL turns a
   second call into a no-op. */
void hi3559_capture_image_free_cb(void *user_data, uint64_t word)
{
    (void)word;
    HI3559_TRACK_CAPTURE_ST *capture = (HI3559_TRACK_CAPTURE_ST *)user_data;
    if (capture == NULL || capture->image.buffer == NULL)
        return;
    bl_free(capture->image.buffer);
    capture->image.buffer = NULL;
}

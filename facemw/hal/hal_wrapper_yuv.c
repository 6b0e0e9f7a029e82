/* YUV conversion, paste and face-box crop on caller memory. Chroma is
 * subsampled by taking the sample at the even row and column of each block;
 * nothing is filtered. Nothing here allocates. */
#include "hal_wrapper_yuv.h"

#include <string.h>

#include "bl_log.h"

#define HAL_ERR(fmt, ...) BL_LOG(BL_MOD_HAL, 1, fmt, ##__VA_ARGS__)

static int is_420(uint32_t f)
{
    return f == BL_RAW_VDATA_YUV_420 || f == BL_RAW_VDATA_NV21 || f == BL_RAW_VDATA_NV12;
}

static int is_nv(uint32_t f)
{
    return f == BL_RAW_VDATA_NV21 || f == BL_RAW_VDATA_NV12;
}

/* Looks at the dimensions and the pointer only. No routine here reads a source's size field, so
   the caller must make sure the buffer holds all planes its format and dimensions imply. */
static int image_ok(const HAL_IMAGE_INFO *img)
{
    return img->width > 0 && img->height > 0 && img->data != NULL;
}

/* Copies dst->height rows of dst->width luma bytes, source rows src_w apart. */
static void copy_luma(const uint8_t *src, int32_t src_w, HAL_IMAGE_INFO *dst)
{
    /* Destination rows are packed at the destination's own width. With a source 641 wide cut to
       640, row 2 is read at offset 1282 and written at 1280. */
    for (int32_t r = 0; r < dst->height; r++)
        memcpy(dst->data + (size_t)r * dst->width, src + (size_t)r * src_w, (size_t)dst->width);
}

/* Any format other than NV21 gets the U,V order, so callers must pass only NV21 or NV12. */
static void put_pair(uint8_t *out, uint32_t format, uint8_t u, uint8_t v)
{
    if (format == BL_RAW_VDATA_NV21) {
        out[0] = v;
        out[1] = u;
    } else {
        out[0] = u;
        out[1] = v;
    }
}

/* Has to run before copy_luma and before any chroma offset is computed, because those read the new
   width and height from dst. */
static void set_even_size(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst)
{
    dst->width = src->width & ~1;
    dst->height = src->height & ~1;
}

/* The caller must provide dst->width * dst->height * 3 / 2 bytes at dst->data, counted with the
   even sizes set here. dst->format selects the chroma order. */
static int yuv444_vs_nv2112(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst)
{
    const size_t w = (size_t)src->width, wh = w * (size_t)src->height;
    const uint8_t *u = src->data + wh, *v = src->data + 2 * wh;
    set_even_size(src, dst);
    copy_luma(src->data, src->width, dst);
    uint8_t *out = dst->data + (size_t)dst->width * dst->height;
    /* U and V have full resolution in 4:4:4, so they are indexed with the uncut source width. At
       width 6, the pair for row 2 and column 4 comes from sample 2 * 6 + 4 = 16. */
    for (int32_t r = 0; r < dst->height; r += 2)
        for (int32_t c = 0; c < dst->width; c += 2, out += 2)
            put_pair(out, dst->format, u[r * w + c], v[r * w + c]);
    return 0;
}

static int yuv444_vs_yuv420(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst)
{
    const size_t w = (size_t)src->width, wh = w * (size_t)src->height;
    const uint8_t *u = src->data + wh, *v = src->data + 2 * wh;
    set_even_size(src, dst);
    copy_luma(src->data, src->width, dst);
    size_t n2 = (size_t)dst->width * dst->height;
    /* U follows the luma and V follows a quarter-size U plane. An 8x4 picture has U at 32 and V at
       40, and ends at 48, the size stored below. */
    uint8_t *ou = dst->data + n2, *ov = ou + (size_t)(dst->height / 2) * (dst->width / 2);
    for (int32_t r = 0; r < dst->height; r += 2)
        for (int32_t c = 0; c < dst->width; c += 2) {
            *ou++ = u[r * w + c];
            *ov++ = v[r * w + c];
        }
    dst->size = (int32_t)(n2 * 3 / 2);
    return 0;
}

static int yuv444_vs_yuv422(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst)
{
    const size_t w = (size_t)src->width, wh = w * (size_t)src->height;
    const uint8_t *u = src->data + wh, *v = src->data + 2 * wh;
    set_even_size(src, dst);
    copy_luma(src->data, src->width, dst);
    uint8_t *ou = dst->data + (size_t)dst->width * dst->height;
    /* 4:2:2 halves only the width, so each chroma plane is half the luma size: for 8x4, U starts
       at 32, V at 48 and the data ends at 64. */
    uint8_t *ov = ou + (size_t)(dst->width / 2) * dst->height;
    /* Every row is visited here, unlike in the 4:2:0 routines, because 4:2:2 keeps the full
       vertical chroma resolution. */
    for (int32_t r = 0; r < dst->height; r++)
        for (int32_t c = 0; c < dst->width; c += 2) {
            *ou++ = u[r * w + c];
            *ov++ = v[r * w + c];
        }
    return 0;
}

/* Planes of a 4:2:2 source: chroma rows are W / 2 samples wide. */
static void planes_422(const HAL_IMAGE_INFO *src, const uint8_t **u, const uint8_t **v)
{
    size_t wh = (size_t)src->width * src->height;
    *u = src->data + wh;
    *v = src->data + wh + wh / 2;
}

static int yuv422_vs_yuv420(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst)
{
    const uint8_t *u, *v;
    planes_422(src, &u, &v);
    set_even_size(src, dst);
    copy_luma(src->data, src->width, dst);
    size_t n2 = (size_t)dst->width * dst->height;
    uint8_t *ou = dst->data + n2, *ov = ou + (size_t)(dst->height / 2) * (dst->width / 2);
    for (int32_t r = 0; r < dst->height; r += 2) {
        /* Start of chroma row r, which is r * width / 2. Multiplying first and stepping r by 2
           skips every other chroma row: at width 8, r = 2 gives 8, past two rows of 4 samples. */
        size_t row = (size_t)src->width * r / 2;
        for (int32_t k = 0; k < dst->width / 2; k++) {
            *ou++ = u[row + k];
            *ov++ = v[row + k];
        }
    }
    dst->size = (int32_t)(n2 * 3 / 2);
    return 0;
}

static int yuv422_vs_nv2112(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst)
{
    const uint8_t *u, *v;
    planes_422(src, &u, &v);
    set_even_size(src, dst);
    copy_luma(src->data, src->width, dst);
    uint8_t *out = dst->data + (size_t)dst->width * dst->height;
    for (int32_t r = 0; r < dst->height; r += 2) {
        size_t row = (size_t)src->width * r / 2;
        /* k counts chroma samples, not pixels, so it advances by 1 while out advances by a whole
           pair. */
        for (int32_t k = 0; k < dst->width / 2; k++, out += 2)
            put_pair(out, dst->format, u[row + k], v[row + k]);
    }
    return 0;
}

/* Covers the 4:2:0 pairs. I420 to I420 is a plain copy, semi-planar to I420 splits the pairs, and
   I420 to semi-planar joins them. What dst must hold on entry differs: only the splitting branch
   reads its width, height and size, while the others overwrite them. */
static int yuv420_vs_nv2112(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst)
{
    const size_t n = (size_t)src->width * src->height;
    if (src->format == BL_RAW_VDATA_YUV_420 && dst->format == BL_RAW_VDATA_YUV_420) {
        dst->width = src->width;
        dst->height = src->height;
        dst->size = (int32_t)(n * 3 / 2);
        /* memmove rather than memcpy, so source and destination may overlap or be the same buffer. */
        memmove(dst->data, src->data, n * 3 / 2);
        return 0;
    }
    /* Semi-planar to semi-planar is refused, even when both formats are the same; a caller wanting
       a copy has to make it itself. */
    if (is_nv(src->format) && is_nv(dst->format))
        return -1;
    if (is_nv(src->format)) {
        /* Here dst->width, dst->height and dst->size must be set beforehand: the dimensions at
           least the source's, and the size enough for those dimensions. A 640x480 source with an
           equal destination needs a size of 460800. The 64-bit product keeps large dimensions from
           overflowing. */
        int64_t want = (int64_t)dst->width * dst->height * 3 / 2;
        if (dst->size < want || dst->width < src->width || dst->height < src->height) {
            HAL_ERR("dst_image size too small: want=%d,real=%d!!!\n", (int)((int64_t)src->width * src->height * 3 / 2),
                    (int)dst->size);
            return -1;
        }
        memcpy(dst->data, src->data, n);
        const uint8_t *vu = src->data + n;
        uint8_t *ou = dst->data + n, *ov = dst->data + n + n / 4;
        size_t pairs = (size_t)(src->height / 2) * (src->width / 2);
        int nv21 = src->format == BL_RAW_VDATA_NV21;
        for (size_t i = 0; i < pairs; i++) {
            /* NV21 stores V first and NV12 stores U first, so the flag swaps which byte of the
               pair goes to which plane. */
            ov[i] = vu[2 * i + (nv21 ? 0 : 1)];
            ou[i] = vu[2 * i + (nv21 ? 1 : 0)];
        }
        /* Set last in this branch, since the capacity check above depends on the dimensions the
           caller supplied. */
        set_even_size(src, dst);
    } else {
        const uint8_t *u = src->data + n, *v = src->data + n + (size_t)(src->height / 2) * (src->width / 2);
        set_even_size(src, dst);
        copy_luma(src->data, src->width, dst);
        uint8_t *out = dst->data + (size_t)dst->width * dst->height;
        size_t pairs = (size_t)(dst->height / 2) * (dst->width / 2);
        for (size_t i = 0; i < pairs; i++, out += 2)
            put_pair(out, dst->format, u[i], v[i]);
    }
    dst->size = (int32_t)((int64_t)dst->width * dst->height * 3 / 2);
    return 0;
}

/* The 4:4:0 and 4:1:1 layouts are not converted: the callers refuse these
 * JPEGs before converting, and a routine that wrote nothing must not report
 * success. */
static int yuv440_vs_nv2112(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst)
{
    (void)src;
    (void)dst;
    return -1;
}

static int yuv411_vs_nv2112(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst)
{
    (void)src;
    (void)dst;
    return -1;
}

/* Picks a routine from the two formats and runs it. Conversion goes only from a richer or equal
   chroma layout to 4:2:0, plus 4:4:4 to 4:2:2. A pair not listed returns -1 without a log line,
   while a routine that fails is logged by name. */
int hal_wrapper_yuv_convert(HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst)
{
    if (src == NULL || dst == NULL) {
        HAL_ERR("input param is NULL[%p|%p] !!!\n", (void *)src, (void *)dst);
        return -1;
    }
    /* dst is checked only for a buffer, because most routines set its dimensions themselves. */
    if (!image_ok(src) || dst->data == NULL) {
        HAL_ERR("input param is NULL[%p|%p] !!!\n", (void *)src->data, (void *)dst->data);
        return -1;
    }
    int (*routine)(const HAL_IMAGE_INFO *, HAL_IMAGE_INFO *) = NULL;
    const char *name = NULL;
    uint32_t s = src->format, d = dst->format;
    if (is_420(s) && is_420(d)) {
        routine = yuv420_vs_nv2112;
        name = "yuv420_vs_nv2112";
    } else if (s == BL_RAW_VDATA_YUV_444 && is_nv(d)) {
        routine = yuv444_vs_nv2112;
        name = "yuv444_vs_nv2112";
    } else if (s == BL_RAW_VDATA_YUV_444 && d == BL_RAW_VDATA_YUV_420) {
        routine = yuv444_vs_yuv420;
        name = "yuv444_vs_yuv420";
    } else if (s == BL_RAW_VDATA_YUV_444 && d == BL_RAW_VDATA_YUV_422) {
        routine = yuv444_vs_yuv422;
        name = "yuv444_vs_yuv422";
    } else if (s == BL_RAW_VDATA_YUV_422 && d == BL_RAW_VDATA_YUV_420) {
        routine = yuv422_vs_yuv420;
        name = "yuv422_vs_yuv420";
    } else if (s == BL_RAW_VDATA_YUV_422 && is_nv(d)) {
        routine = yuv422_vs_nv2112;
        name = "yuv422_vs_nv2112";
    } else if (s == BL_RAW_VDATA_YUV_440 && is_nv(d)) {
        routine = yuv440_vs_nv2112;
        name = "yuv440_vs_nv2112";
    } else if (s == BL_RAW_VDATA_YUV_411 && is_nv(d)) {
        routine = yuv411_vs_nv2112;
        name = "yuv411_vs_nv2112";
    } else {
        return -1;
    }
    /* Kept before the routine runs, since it may rewrite dst, so the log shows the source's
       original size even if src and dst are the same struct. */
    int32_t sw = src->width, sh = src->height;
    if (routine(src, dst) != 0) {
        HAL_ERR("%s fail!!!\n", name);
        return -1;
    }
    BL_LOG(BL_MOD_HAL, 4, "src: width[%d] height[%d] dst: width[%d] height[%d]\n", sw, sh, dst->width, dst->height);
    return 0;
}

/* Pastes a whole NV21 picture into a larger NV21 frame. The source must fit completely, as nothing
   is clipped. The fit is tested with 64-bit sums so that a position near the 32-bit limit cannot
   wrap and pass. */
int hal_wrapper_yuv_cover(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst, const HAL_POSITION *pos)
{
    if (src == NULL || dst == NULL || pos == NULL || pos->x < 0 || pos->y < 0 || !image_ok(src) ||
        !image_ok(dst) || (int64_t)pos->x + src->width > dst->width || (int64_t)pos->y + src->height > dst->height) {
        HAL_ERR("input param is NULL[%p|%p|%p] !!!\n", (const void *)src, (void *)dst, (const void *)pos);
        return -1;
    }
    if (src->format != BL_RAW_VDATA_NV21 || dst->format != BL_RAW_VDATA_NV21)
        return -1;
    const size_t sw = (size_t)src->width, dw = (size_t)dst->width;
    for (int32_t g = 0; g < src->height; g++)
        memcpy(dst->data + pos->x + (size_t)(pos->y + g) * dw, src->data + g * sw, sw);
    const uint8_t *schroma = src->data + sw * (size_t)src->height;
    uint8_t *dchroma = dst->data + dw * (size_t)dst->height;
    /* An odd x would split V,U pairs: the chroma starts at the pair of x. */
    size_t x = (size_t)(pos->x & ~1);
    /* An NV21 chroma row has as many bytes as a luma row but covers two lines, so the stride stays
       dw and only the row number is halved. With y = 10 and 4 source lines, frame chroma rows 5
       and 6 receive source rows 0 and 1. */
    for (int32_t j = pos->y / 2; j < (pos->y + src->height) / 2; j++)
        memcpy(dchroma + x + (size_t)j * dw, schroma + (size_t)(j - pos->y / 2) * sw, sw);
    return 0;
}

/* Takes a 64-bit value so that a box edge plus its margin can be formed without overflow; the
   result always fits because both limits are 32-bit. */
static int32_t clamp(int64_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : (int32_t)v);
}

/* Widens the face box, clamps it to the frame, aligns it to 4 and copies that area. dst->size is
   the capacity and is left unchanged; dst->width and dst->height are set only on success. */
int hal_wrapper_yuv_crop_ex(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst, const HAL_RECT *rect, HAL_RECT *out_rect)
{
    if (src == NULL || dst == NULL || rect == NULL) {
        HAL_ERR("input param is NULL[%p|%p|%p] !!!\n", (const void *)src, (void *)dst, (const void *)rect);
        return -1;
    }
    if (!image_ok(src) || dst->data == NULL || rect->right <= rect->left || rect->bottom <= rect->top) {
        HAL_ERR("input rect is empty or inverted [%d,%d,%d,%d] !!!\n", rect->left, rect->top, rect->right,
                rect->bottom);
        return -1;
    }
    /* The margin on each side is three quarters of the box, with the division done first: widths
       of 100 and 103 both give 25 * 3 = 75. */
    int64_t mx = ((int64_t)rect->right - rect->left) / 4 * 3;
    int64_t my = ((int64_t)rect->bottom - rect->top) / 4 * 3;
    BL_LOG(BL_MOD_HAL, 4, "@@@@@@@@@@@@  x_offset=%d, y_offset=%d @@@@@@@@@@@@@@ !!!\n", (int)mx, (int)my);
    /* Both edges are clamped into the frame, so a box off the frame is empty
     * rather than of negative size. */
    HAL_RECT box;
    /* Rounding the edges down to multiples of 4 keeps width and height multiples of 4 too, so
       halving rows and splitting chroma is exact. A box from 100 to 200 both ways in a 640x480
       frame widens to 25 to 275, then becomes 24 to 272, a 248x248 crop. */
    box.left = clamp((int64_t)rect->left - mx, 0, src->width) & ~3;
    box.top = clamp((int64_t)rect->top - my, 0, src->height) & ~3;
    box.right = clamp((int64_t)rect->right + mx, 0, src->width) & ~3;
    box.bottom = clamp((int64_t)rect->bottom + my, 0, src->height) & ~3;
    /* Stored before the checks that follow, so the caller also gets the box when the crop is
       empty, the formats are refused or the buffer is too small. */
    if (out_rect != NULL)
        *out_rect = box;
    int32_t cw = box.right - box.left, ch = box.bottom - box.top;
    if (cw <= 0 || ch <= 0) {
        HAL_ERR("crop box is empty [%d,%d,%d,%d] !!!\n", box.left, box.top, box.right, box.bottom);
        return -1;
    }
    /* I420 output accepts NV21 or NV12, but NV21 output accepts only NV21, where the chroma can be
       copied without reordering. */
    int to_i420 = is_nv(src->format) && dst->format == BL_RAW_VDATA_YUV_420;
    int to_nv21 = src->format == BL_RAW_VDATA_NV21 && dst->format == BL_RAW_VDATA_NV21;
    if (!to_i420 && !to_nv21)
        return -1;
    /* Luma plus half as much chroma: the 248x248 crop needs 92256 bytes. */
    int64_t need = (int64_t)cw * ch * 3 / 2;
    if (dst->size < need) {
        HAL_ERR("dst_image size too small: want=%d,real=%d!!!\n", (int)need, (int)dst->size);
        return -1;
    }
    const size_t sw = (size_t)src->width;
    for (int32_t r = box.top; r < box.bottom; r++)
        memcpy(dst->data + (size_t)(r - box.top) * cw, src->data + (size_t)r * sw + box.left, (size_t)cw);
    const uint8_t *chroma = src->data + sw * (size_t)src->height;
    size_t n = (size_t)cw * ch;
    /* box.left is even, so each copied chroma row begins on a V byte and no pair is split. */
    if (to_nv21) {
        for (int32_t r = box.top / 2; r < box.bottom / 2; r++)
            memcpy(dst->data + n + (size_t)(r - box.top / 2) * cw, chroma + (size_t)r * sw + box.left, (size_t)cw);
    } else {
        int nv21 = src->format == BL_RAW_VDATA_NV21;
        uint8_t *ou = dst->data + n, *ov = dst->data + n + n / 4;
        for (int32_t r = box.top / 2; r < box.bottom / 2; r++) {
            const uint8_t *row = chroma + (size_t)r * sw;
            /* c is a byte offset in the interleaved row and steps by 2, one V and U pair for every
               two pixels. */
            for (int32_t c = box.left; c < box.right; c += 2) {
                *ov++ = row[c + (nv21 ? 0 : 1)];
                *ou++ = row[c + (nv21 ? 1 : 0)];
            }
        }
    }
    dst->width = cw;
    dst->height = ch;
    return 0;
}

int hal_wrapper_yuv_crop(const HAL_IMAGE_INFO *src, HAL_IMAGE_INFO *dst, const HAL_RECT *rect)
{
    /* With NULL for the last argument the adjusted box is not reported; only its size is visible,
       in dst. */
    return hal_wrapper_yuv_crop_ex(src, dst, rect, NULL);
}

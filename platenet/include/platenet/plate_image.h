/* Image and statistics primitives of the plate engine: grey conversion,
 * run-based connected-component labelling, convex hull, minimum-area
 * rectangle, rotation matrix, affine warp, adaptive threshold, contrast
 * stretch and array statistics. Planes are 8-bit, row stride = width. */
#ifndef PLATENET_PLATE_IMAGE_H
#define PLATENET_PLATE_IMAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IV_CCL_MAX_RUNS 32768
#define IV_CCL_MAX_HEADS 8192

typedef struct iv_rotated_rect_t {
    float cx, cy, width, height, angle; /* angle in degrees */
} iv_rotated_rect_t;

/* Component-labelling context; result tables valid until the next iv_ccl. */
typedef struct iv_ccl_t {
    int32_t max_components;
    int16_t rep[IV_CCL_MAX_RUNS];
    int16_t next[IV_CCL_MAX_RUNS];
    int16_t tail[IV_CCL_MAX_RUNS];
    int32_t run_start[IV_CCL_MAX_RUNS];
    int32_t run_end[IV_CCL_MAX_RUNS];
    int16_t run_label[IV_CCL_MAX_RUNS];
    int16_t run_next[IV_CCL_MAX_RUNS];
    int16_t root_index[IV_CCL_MAX_RUNS];
    int16_t comp_head[IV_CCL_MAX_HEADS];
    int32_t *comp_pixels;    /* max_components entries, in the same block */
    int32_t (*comp_box)[4];  /* max_components boxes x0, y0, x1, y1 inclusive */
    int32_t comp_count;
    int32_t run_count;
    int32_t pixel_total;
} iv_ccl_t;

void iv_convert_rgb888p2gray(const uint8_t *rgb, uint8_t *gray, int w, int h);
iv_ccl_t *iv_ccl_create(int max_components);
void iv_ccl_release(iv_ccl_t *ctx);
/* Labels nonzero pixels with 8-connectivity after clearing column 0 of rows
 * 1..h-2 and column w-1 of rows 0..h-2 (the image is changed). Returns the
 * number of kept components (min_pixels <= size <= max_pixels). With
 * bit_packed, rows are w/8 bytes (w a multiple of 8, else nothing is found),
 * least significant bit first; the first byte of the last row becomes 1.
 * A picture of more than INT_MAX pixels is not labelled (0, image unchanged). */
int iv_ccl(iv_ccl_t *ctx, uint8_t *img, int w, int h, int bit_packed, int min_pixels, int max_pixels,
           int erase_rejected);
/* out: n points (return_points) or n int32 indices. Returns the hull size. */
int iv_convex_hull(const int32_t *points, int n, void *out, int clockwise, int return_points);
iv_rotated_rect_t iv_min_area_rect(const int32_t *points, int n);
void iv_get_rot_mat_2d(float m[6], float cx, float cy, float angle_deg, float scale);
/* m maps source to destination; bilinear with replicated borders. A matrix
 * that is not a number samples pixel (0, 0); an empty source writes nothing. */
void iv_warp_affine(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh, const float m[6]);
/* dst = 255 where src < local mean - offset, else 0. Nothing is written for
 * a block below 1 or above 2^26, or when scratch memory is short. */
void iv_adaptive_threshold(const uint8_t *src, uint8_t *dst, int w, int h, int block, int offset);
void iv_enhance_contrast(uint8_t *img, uint8_t *dst, int w, int h);
float iv_medianf(const float *v, int n);
float iv_meanf(const float *v, int n);
int32_t iv_meani(const int32_t *v, int n);
int32_t iv_mini(const int32_t *v, int n, int32_t *index);
int32_t iv_maxi(const int32_t *v, int n, int32_t *index);
float iv_maxf(const float *v, int n, int32_t *index);

/* Orders floats in descending order (qsort comparator). */
int iv_compare_float_desc(const void *a, const void *b);

#ifdef __cplusplus
}
#endif
#endif

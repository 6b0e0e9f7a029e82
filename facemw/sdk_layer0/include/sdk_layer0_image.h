/* Chip-memory images of the SDK layer: NV21 images in MMZ, SVP images,
 * video-buffer images from the layer's two VB pools, the tagged COMMON_IMAGE,
 * the IVE colour conversion and resize jobs, the VGS scale and rotate jobs,
 * and CPU fill and paste. Every call returns an SDK_LAYER0_* code. */
#ifndef FACEMW_SDK_LAYER0_IMAGE_H
#define FACEMW_SDK_LAYER0_IMAGE_H

#include <stdint.h>

#include "hi_comm_svp.h"
#include "hi_comm_video.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the SDK layer. */
#define SDK_LAYER0_OK 0
#define SDK_LAYER0_ERR_NOMEM 1   /* also: missing argument (glue) */
#define SDK_LAYER0_ERR_PARAM 2   /* bad argument, size or mode */
#define SDK_LAYER0_ERR_FULL 3    /* no free image node or canvas */
#define SDK_LAYER0_ERR_BUSY 4    /* IVE job unfinished; nothing ready (glue) */
#define SDK_LAYER0_ERR_BUILD 6   /* the SDK refused to build */
#define SDK_LAYER0_ERR_FAIL 7    /* generic failure, not found, not initialised */
#define SDK_LAYER0_ERR_CHIP 8    /* a chip call failed */

/* Kinds of COMMON_IMAGE. */
#define SDK_LAYER0_KIND_NV21 0u
#define SDK_LAYER0_KIND_SVP 1u
#define SDK_LAYER0_KIND_VB 2u

/* NV21 image: luma plane, then one V/U plane of half height. layout_flag 1:
 * rows are stride[] apart, otherwise width apart. */
typedef struct SDK_LAYER0_IMAGE_ST {
    uint32_t layout_flag;
    uint32_t reserved;
    uint32_t width;
    uint32_t height;
    uint32_t stride[3];
    uint64_t phy_addr[3];
    void *vir_addr[3];
    uint32_t size;
    uint64_t image_id;
    VIDEO_FRAME_INFO_S *user_frame;
} SDK_LAYER0_IMAGE_ST;

typedef struct SDK_LAYER0_VB_IMAGE_ST {
    uint32_t vb_handle; /* (uint32_t)-1: no block */
    uint32_t vb_size;   /* block size of the pool the block came from */
    VIDEO_FRAME_INFO_S frame;
} SDK_LAYER0_VB_IMAGE_ST;

typedef struct SDK_LAYER0_IMAGE_INFO_ST {
    uint32_t allocated;
    uint32_t size;
    uint32_t width;
    uint32_t height;
} SDK_LAYER0_IMAGE_INFO_ST;

typedef struct COMMON_IMAGE {
    uint32_t kind; /* written only after a successful allocation */
    SDK_LAYER0_IMAGE_INFO_ST info;
    union {
        SDK_LAYER0_IMAGE_ST nv21;
        SVP_IMAGE_S svp;
        SDK_LAYER0_VB_IMAGE_ST vb;
    } body;
} COMMON_IMAGE;

/* One VB pool of the manager; pool_id (uint32_t)-1 = none. */
typedef struct SDK_LAYER0_VB_POOL_ST {
    uint32_t width;
    uint32_t height;
    uint32_t block_size;
    uint32_t block_count;
    uint32_t pool_id;
} SDK_LAYER0_VB_POOL_ST;

#define SDK_LAYER0_VB_POOL_MAX 2

/* Manager and configuration alike. As configuration only pool_count and
 * each entry's width, height and block_count are read. */
typedef struct SDK_LAYER0_VB_POOL_CFG_ST {
    uint32_t ready;
    uint32_t pool_count;
    SDK_LAYER0_VB_POOL_ST pool[SDK_LAYER0_VB_POOL_MAX];
} SDK_LAYER0_VB_POOL_CFG_ST;

/* Bytes of an 8-bit NV21 picture buffer of width x height with rows aligned
 * to `align` bytes (stride = align x ceil(w / align), height rounded to even),
 * and that stride. */
uint32_t sdk_layer0_picture_buffer_size(uint32_t width, uint32_t height, uint32_t align, uint32_t *stride);
/* Block size of a pool made for width x height (sizes first rounded up to 16,
 * rows aligned to 32). */
uint32_t sdk_layer0_vb_pool_block_size(uint32_t width, uint32_t height);

int sdk_layer0_vb_pool_mgr_init(const SDK_LAYER0_VB_POOL_CFG_ST *cfg);
void sdk_layer0_vb_pool_mgr_deinit(void);
int sdk_layer0_get_vb_pool_id(uint32_t width, uint32_t height, int size, uint32_t *pool_id, uint32_t *block_size);
/* A copy of the pool manager (for inspection). */
void sdk_layer0_vb_pool_mgr_get(SDK_LAYER0_VB_POOL_CFG_ST *out);

int sdk_layer0_malloc_image(SDK_LAYER0_IMAGE_ST *img, uint32_t width, uint32_t height, SDK_LAYER0_IMAGE_INFO_ST *info);
int sdk_layer0_free_image(SDK_LAYER0_IMAGE_ST *img);
int sdk_layer0_flush_image(SDK_LAYER0_IMAGE_ST *img);

int sdk_layer0_malloc_svp_image(SVP_IMAGE_S *svp, uint32_t width, uint32_t height, SDK_LAYER0_IMAGE_INFO_ST *info);
int sdk_layer0_free_svp_image(SVP_IMAGE_S *svp);
int sdk_layer0_flush_svp_image(SVP_IMAGE_S *svp);

int sdk_layer0_malloc_vb_image(SDK_LAYER0_VB_IMAGE_ST *vb, uint32_t width, uint32_t height,
                               SDK_LAYER0_IMAGE_INFO_ST *info);
int sdk_layer0_free_vb_image(SDK_LAYER0_VB_IMAGE_ST *vb);
int sdk_layer0_flush_vb_image(SDK_LAYER0_VB_IMAGE_ST *vb);
int sdk_layer0_reset_vb_image(SDK_LAYER0_VB_IMAGE_ST *vb, uint32_t width, uint32_t height);
void sdk_layer0_dump_vb_image(const SDK_LAYER0_VB_IMAGE_ST *vb);

int sdk_layer0_malloc_common_image(COMMON_IMAGE *img, uint32_t width, uint32_t height, uint32_t kind);
int sdk_layer0_free_common_image(COMMON_IMAGE *img);
int sdk_layer0_flush_common_image(COMMON_IMAGE *img);
int sdk_layer0_reset_common_image(COMMON_IMAGE *img, uint32_t width, uint32_t height);

int sdk_layer0_ive_csc_svp_image(const SDK_LAYER0_IMAGE_ST *src, SVP_IMAGE_S *dst);
int sdk_layer0_make_alg_image(const SDK_LAYER0_IMAGE_ST *src, SVP_IMAGE_S **out);
int sdk_layer0_free_alg_image(SVP_IMAGE_S **img);
int sdk_layer0_ive_resize_svp_image(const SDK_LAYER0_IMAGE_ST *src, SVP_IMAGE_S *dst);
int sdk_layer0_resize_vb_image(SDK_LAYER0_VB_IMAGE_ST *dst, const SDK_LAYER0_VB_IMAGE_ST *src);
int sdk_layer0_rotate_vb_image(SDK_LAYER0_VB_IMAGE_ST *dst, const SDK_LAYER0_VB_IMAGE_ST *src, int degrees);

int sdk_layer0_fill_image_black(COMMON_IMAGE *img);
int sdk_layer0_paste_nv21_image(const SDK_LAYER0_IMAGE_ST *src, COMMON_IMAGE *dst);

int sdk_layer0_check_ive_csc_image(const SVP_IMAGE_S *svp);
int sdk_layer0_check_ive_resize_image(const SVP_IMAGE_S *svp);
int sdk_layer0_check_vgs_srcimage(const SDK_LAYER0_VB_IMAGE_ST *vb);
int sdk_layer0_check_vgs_dstimage(const SDK_LAYER0_VB_IMAGE_ST *vb);

#ifdef __cplusplus
}
#endif

#endif

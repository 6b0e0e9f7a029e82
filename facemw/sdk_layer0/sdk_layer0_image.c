/* Allocation, flush and release of the SDK layer's chip images by kind:
 * NV21 images and SVP images in cached MMZ, VB images in blocks of the
 * layer's pools, and the tagged COMMON_IMAGE that dispatches on its kind. */
#include "sdk_layer0_image.h"
#include "sdk_layer0_internal.h"

#include <inttypes.h>
#include <string.h>

#include "mpi_sys.h"
#include "mpi_vb.h"

#define VB_FRAME_MOD_ID 45 /* the chip's VGS module, as the frame's owner */

/* Records what an allocator obtained. info is optional: a caller that passes NULL gets its image
   without this record. */
static void fill_info(SDK_LAYER0_IMAGE_INFO_ST *info, uint32_t size, uint32_t width, uint32_t height)
{
    if (info == NULL)
        return;
    info->allocated = 1;
    info->size = size;
    info->width = width;
    info->height = height;
}

/* ---- kind 0: NV21 image in cached chip memory ---- */

int sdk_layer0_malloc_image(SDK_LAYER0_IMAGE_ST *img, uint32_t width, uint32_t height, SDK_LAYER0_IMAGE_INFO_ST *info)
{
    /* Puts a whole NV21 image into one cached block. img and info are written only after the
       allocation has succeeded, so a failed call leaves both as they were. */
    if (img == NULL || width == 0 || height == 0) {
        L0_ERR("input params is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    if (width % 32 != 0 || height % 32 != 0) {
        L0_ERR("width(%d) height(%d) is not align at 32\n", (int)width, (int)height);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Worked out in 64 bits because the size must fit the 32-bit allocation call. 65536 x 65536
       gives 6442450944 bytes and is refused, whereas the pixel count alone would already wrap to 0
       in 32 bits. */
    uint64_t size64 = (uint64_t)width * height * 3 / 2;
    if (size64 > 0xFFFFFFFFull) {
        L0_ERR("input params is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    uint32_t size = (uint32_t)size64;
    HI_U64 phys = 0;
    HI_VOID *virt = NULL;
    if (HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, "nv21_image", NULL, size) != HI_SUCCESS) {
        L0_ERR("HI_MPI_SYS_MmzAlloc_Cached error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    uint64_t wh = (uint64_t)width * height;
    /* For 640 x 480, wh is 307200: the planes start at 0, 307200 and 384000 in a block of 460800
       bytes. The third address lies a quarter of wh after the second. */
    uint64_t offsets[3] = {0, wh, wh * 5 / 4};
    for (int i = 0; i < 3; i++) {
        img->phy_addr[i] = phys + offsets[i];
        img->vir_addr[i] = (uint8_t *)virt + offsets[i];
        img->stride[i] = width;
    }
    img->width = width;
    img->height = height;
    img->size = size;
    fill_info(info, size, width, height);
    return SDK_LAYER0_OK;
}

int sdk_layer0_free_image(SDK_LAYER0_IMAGE_ST *img)
{
    if (img == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    /* The planes share one block, so freeing it at plane 0 releases them all. The addresses are
       cleared only after success, which keeps them at hand if the free fails. */
    if (HI_MPI_SYS_MmzFree(img->phy_addr[0], img->vir_addr[0]) != HI_SUCCESS) {
        L0_ERR("free image error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    img->phy_addr[0] = 0;
    img->vir_addr[0] = NULL;
    return SDK_LAYER0_OK;
}

int sdk_layer0_flush_image(SDK_LAYER0_IMAGE_ST *img)
{
    if (img == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    /* The memory is cached, so what the CPU wrote may not have reached RAM where the chip reads
       it. The flush starts at plane 0 and covers all planes through size. */
    HI_S32 ret = HI_MPI_SYS_MmzFlushCache(img->phy_addr[0], img->vir_addr[0], img->size);
    if (ret != HI_SUCCESS) {
        L0_ERR("HI_MPI_SYS_MmzFlushCache error: ret=0x%x !!!\n", (unsigned)ret);
        return SDK_LAYER0_ERR_NOMEM;
    }
    return SDK_LAYER0_OK;
}

/* ---- kind 1: three-plane SVP image ---- */

int sdk_layer0_malloc_svp_image(SVP_IMAGE_S *svp, uint32_t width, uint32_t height, SDK_LAYER0_IMAGE_INFO_ST *info)
{
    /* Allocates three planes of full size in one block. Unlike the NV21 allocator it sets no
       alignment rule for width and height. */
    if (svp == NULL || width == 0 || height == 0) {
        L0_ERR("input params is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    uint64_t wh = (uint64_t)width * height;
    if (wh * 3 > 0xFFFFFFFFull) {
        L0_ERR("input params is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    HI_U64 phys = 0;
    HI_VOID *virt = NULL;
    if (HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, "svp_image", NULL, (HI_U32)(wh * 3)) != HI_SUCCESS) {
        L0_ERR("HI_MPI_SYS_MmzAlloc_Cached error\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    /* Each plane takes wh bytes: for 640 x 480 they start at 0, 307200 and 614400, and the block
       is 921600 bytes long. */
    for (int i = 0; i < 3; i++) {
        svp->au64PhyAddr[i] = phys + wh * (uint64_t)i;
        svp->au64VirAddr[i] = (HI_U64)(uintptr_t)virt + wh * (uint64_t)i;
        svp->au32Stride[i] = width;
    }
    svp->u32Width = width;
    svp->u32Height = height;
    L0_LOG(3, "Malloc Svp Image: svp_image addr [%llu|%llu|%llu] !!!\n", (unsigned long long)svp->au64PhyAddr[0],
           (unsigned long long)svp->au64PhyAddr[1], (unsigned long long)svp->au64PhyAddr[2]);
    fill_info(info, (uint32_t)(wh * 3), width, height);
    return SDK_LAYER0_OK;
}

int sdk_layer0_free_svp_image(SVP_IMAGE_S *svp)
{
    if (svp == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    L0_LOG(3, "Free Svp Image: svp_image addr [%llu|%llu|%llu] !!!\n", (unsigned long long)svp->au64PhyAddr[0],
           (unsigned long long)svp->au64PhyAddr[1], (unsigned long long)svp->au64PhyAddr[2]);
    /* Plane 0 stands for the whole block, as in the NV21 case, and is cleared only once the chip
       has taken the memory back. */
    HI_S32 ret = HI_MPI_SYS_MmzFree(svp->au64PhyAddr[0], (HI_VOID *)(uintptr_t)svp->au64VirAddr[0]);
    if (ret != HI_SUCCESS) {
        L0_ERR("free image error: ret=%x \n", (unsigned)ret);
        return SDK_LAYER0_ERR_NOMEM;
    }
    svp->au64PhyAddr[0] = 0;
    svp->au64VirAddr[0] = 0;
    return SDK_LAYER0_OK;
}

int sdk_layer0_flush_svp_image(SVP_IMAGE_S *svp)
{
    if (svp == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    /* The length is worked out from the descriptor and equals the allocation only while width and
       height are those set by the allocator. A smaller size written into the descriptor would
       flush less than the block. */
    HI_S32 ret = HI_MPI_SYS_MmzFlushCache(svp->au64PhyAddr[0], (HI_VOID *)(uintptr_t)svp->au64VirAddr[0],
                                          svp->u32Width * svp->u32Height * 3);
    if (ret != HI_SUCCESS) {
        L0_ERR("HI_MPI_SYS_MmzFlushCache error: ret=0x%x !!!\n", (unsigned)ret);
        return SDK_LAYER0_ERR_NOMEM;
    }
    return SDK_LAYER0_OK;
}

/* ---- kind 2: VB image ---- */

/* Describes width x height NV21 at the block start phys/virt of the pool. */
static void describe_vb_frame(SDK_LAYER0_VB_IMAGE_ST *vb, uint32_t pool, uint64_t phys, uint8_t *virt, uint32_t width,
                              uint32_t height)
{
    uint32_t stride = 0;
    uint32_t frame_size = sdk_layer0_picture_buffer_size(width, height, 16, &stride);
    /* In this format chroma takes half as many bytes as luma, so luma is two thirds of the frame:
       307200 of 460800 bytes. The 64-bit cast keeps the doubling from wrapping. */
    uint64_t luma = (uint64_t)frame_size * 2 / 3;
    VIDEO_FRAME_S *f = &vb->frame.stVFrame;
    /* Everything in the old descriptor is cleared. A reset passes in the pool and addresses of
       this same frame, which survive because the arguments were copied before the clearing. */
    memset(&vb->frame, 0, sizeof(vb->frame));
    vb->frame.u32PoolId = pool;
    vb->frame.enModId = (MOD_ID_E)VB_FRAME_MOD_ID;
    f->u32Width = width;
    f->u32Height = height;
    f->enField = VIDEO_FIELD_FRAME;
    f->enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    f->enVideoFormat = VIDEO_FORMAT_LINEAR;
    f->enCompressMode = COMPRESS_MODE_NONE;
    f->enDynamicRange = DYNAMIC_RANGE_SDR8;
    f->enColorGamut = COLOR_GAMUT_BT709;
    f->u32MaxLuminance = 1200;
    f->u32MinLuminance = 200;
    /* Chroma is one interleaved plane, so the second and third entries both point to where luma
       ends. */
    uint64_t plane_off[3] = {0, luma, luma};
    for (int i = 0; i < 3; i++) {
        /* The header addresses hold the start of the block in every layout. Reset, flush and free
           rely on that to find the block again. */
        f->u64HeaderPhyAddr[i] = phys;
        f->u64HeaderVirAddr[i] = (HI_U64)(uintptr_t)virt;
        f->u64PhyAddr[i] = phys + plane_off[i];
        f->u64VirAddr[i] = (HI_U64)(uintptr_t)(virt + plane_off[i]);
        /* The ext addresses point just past the frame's bytes, and their strides are 0. */
        f->u64ExtPhyAddr[i] = phys + frame_size;
        f->u64ExtVirAddr[i] = (HI_U64)(uintptr_t)(virt + frame_size);
        f->u32HeaderStride[i] = 0;
        f->u32ExtStride[i] = 0;
        f->u32Stride[i] = stride;
    }
}

int sdk_layer0_malloc_vb_image(SDK_LAYER0_VB_IMAGE_ST *vb, uint32_t width, uint32_t height,
                               SDK_LAYER0_IMAGE_INFO_ST *info)
{
    if (vb == NULL || width == 0 || height == 0) {
        L0_ERR("input params is error\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Marked invalid before anything can fail. Freeing an image whose allocation failed then does
       nothing and returns OK, and a reset refuses it. */
    vb->vb_handle = VB_INVALID_HANDLE;
    uint32_t need = sdk_layer0_picture_buffer_size(width, height, 16, NULL);
    uint32_t pool = VB_INVALID_POOLID, block_size = 0;
    /* The pool lookup takes an int, so a larger need is capped at the highest int instead of
       turning negative. It gives back the pool and the size of its blocks. */
    if (sdk_layer0_get_vb_pool_id(width, height, (int)(need > 0x7FFFFFFFu ? 0x7FFFFFFF : need), &pool, &block_size) !=
        SDK_LAYER0_OK) {
        L0_ERR("vb_pool_id is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    VB_BLK block = HI_MPI_VB_GetBlock(pool, need, NULL);
    if (block == VB_INVALID_HANDLE) {
        L0_ERR("HI_MPI_VB_GetBlock vb_pool_id %d failed !!!\n", (int)pool);
        return SDK_LAYER0_ERR_CHIP;
    }
    uint64_t phys = HI_MPI_VB_Handle2PhysAddr(block);
    /* The whole block is mapped, not just the bytes needed now, so that a later reset may use a
       larger frame within the same block. */
    uint8_t *virt = (uint8_t *)HI_MPI_SYS_MmapCache(phys, block_size);
    if (virt == NULL) {
        L0_ERR("HI_MPI_SYS_MmapCache failed !!!\n");
        /* The image does not own the block yet, so a later free would not release it; it has to go
           back here. */
        HI_MPI_VB_ReleaseBlock(block);
        return SDK_LAYER0_ERR_CHIP;
    }
    /* From here the image owns the block and its mapping. vb_size is the block size, which bounds
       later resets and gives the length to flush and to unmap. */
    vb->vb_handle = block;
    vb->vb_size = block_size;
    describe_vb_frame(vb, HI_MPI_VB_Handle2PoolId(block), phys, virt, width, height);
    fill_info(info, block_size, width, height);
    return SDK_LAYER0_OK;
}

/* Gives the image a new frame size inside the block it already has. No memory is allocated and no
   pixel is touched, so the old bytes remain and are read under the new layout until they are
   overwritten. */
int sdk_layer0_reset_vb_image(SDK_LAYER0_VB_IMAGE_ST *vb, uint32_t width, uint32_t height)
{
    if (vb == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    if (vb->vb_handle == VB_INVALID_HANDLE) {
        L0_ERR("image not valid please malloc !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    uint32_t need = sdk_layer0_picture_buffer_size(width, height, 16, NULL);
    /* The limit is the block, not the size first asked for. With a vb_size of 460800, a need of
       exactly 460800 passes and one byte more is refused, with the old layout still in place. */
    if (width == 0 || height == 0 || need > vb->vb_size) {
        L0_ERR("image size is too big [%d,%d] vb_size[%d,%d] !!!\n", (int)width, (int)height, (int)need,
               (int)vb->vb_size);
        return SDK_LAYER0_ERR_PARAM;
    }
    VIDEO_FRAME_S *f = &vb->frame.stVFrame;
    describe_vb_frame(vb, vb->frame.u32PoolId, f->u64HeaderPhyAddr[0], (uint8_t *)(uintptr_t)f->u64HeaderVirAddr[0],
                      width, height);
    return SDK_LAYER0_OK;
}

int sdk_layer0_free_vb_image(SDK_LAYER0_VB_IMAGE_ST *vb)
{
    if (vb == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    /* An image that holds no block counts as freed already, so a second call after a successful
       one returns OK. */
    if (vb->vb_handle == VB_INVALID_HANDLE)
        return SDK_LAYER0_OK;
    /* Unmapping comes first, while the block still belongs to this image. The length must be the
       one used for mapping, which is vb_size. */
    HI_MPI_SYS_Munmap((HI_VOID *)(uintptr_t)vb->frame.stVFrame.u64HeaderVirAddr[0], vb->vb_size);
    HI_S32 ret = HI_MPI_VB_ReleaseBlock(vb->vb_handle);
    if (ret != HI_SUCCESS) {
        L0_ERR("HI_MPI_VB_ReleaseBlock failed: ret=0x%x !!!\n", (unsigned)ret);
        return SDK_LAYER0_ERR_CHIP;
    }
    vb->vb_handle = VB_INVALID_HANDLE;
    return SDK_LAYER0_OK;
}

int sdk_layer0_flush_vb_image(SDK_LAYER0_VB_IMAGE_ST *vb)
{
    if (vb == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    const VIDEO_FRAME_S *f = &vb->frame.stVFrame;
    /* Flushes the whole block from its start, whatever frame size is currently described, so a
       reset to a smaller frame does not shorten it. */
    HI_S32 ret = HI_MPI_SYS_MmzFlushCache(f->u64HeaderPhyAddr[0], (HI_VOID *)(uintptr_t)f->u64HeaderVirAddr[0],
                                          vb->vb_size);
    if (ret != HI_SUCCESS) {
        L0_ERR("HI_MPI_SYS_MmzFlushCache error: ret=0x%x !!!\n", (unsigned)ret);
        return SDK_LAYER0_ERR_NOMEM;
    }
    return SDK_LAYER0_OK;
}

/* Logs the frame's description for diagnosis without changing it. The lines go out through the
   error macro although nothing has failed. */
void sdk_layer0_dump_vb_image(const SDK_LAYER0_VB_IMAGE_ST *vb)
{
    if (vb == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return;
    }
    const VIDEO_FRAME_S *f = &vb->frame.stVFrame;
    L0_ERR("------------ begin dump vb_image ----------- !!!\n");
    L0_ERR("vb_handle=%u, vb_size=%u, pool_id=%u, mod_id=%d\n", vb->vb_handle, vb->vb_size, vb->frame.u32PoolId,
           (int)vb->frame.enModId);
    L0_ERR("width=%u, height=%u, dynamic_range=%d, pixel_format=%d, video_format=%d, field=%d, color_gamut=%d\n",
           f->u32Width, f->u32Height, (int)f->enDynamicRange, (int)f->enPixelFormat, (int)f->enVideoFormat,
           (int)f->enField, (int)f->enColorGamut);
    L0_ERR("max_luminance=%u, min_luminance=%u\n", f->u32MaxLuminance, f->u32MinLuminance);
    for (int i = 0; i < 3; i++)
        L0_ERR("[%d] header=0x%" PRIx64 "/%u phy=0x%" PRIx64 "/%u ext=0x%" PRIx64 "/%u\n", i, f->u64HeaderPhyAddr[i],
               f->u32HeaderStride[i], f->u64PhyAddr[i], f->u32Stride[i], f->u64ExtPhyAddr[i], f->u32ExtStride[i]);
    L0_ERR("------------ end dump vb_image ----------- !!!\n");
}

/* ---- COMMON_IMAGE ---- */

int sdk_layer0_malloc_common_image(COMMON_IMAGE *img, uint32_t width, uint32_t height, uint32_t kind)
{
    /* Allocates the body that fits kind and lets the allocator fill the shared info. The body is
       chosen by the argument, as the image's own kind is not yet set. */
    if (img == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    int ret;
    switch (kind) {
    case SDK_LAYER0_KIND_NV21: ret = sdk_layer0_malloc_image(&img->body.nv21, width, height, &img->info); break;
    case SDK_LAYER0_KIND_SVP: ret = sdk_layer0_malloc_svp_image(&img->body.svp, width, height, &img->info); break;
    case SDK_LAYER0_KIND_VB: ret = sdk_layer0_malloc_vb_image(&img->body.vb, width, height, &img->info); break;
    default: L0_ERR("type is error: %d !!!\n", (int)kind); return SDK_LAYER0_ERR_PARAM;
    }
    /* Whatever the allocator returned, callers see ERR_PARAM; the actual code appears only in the
       log. */
    if (ret != SDK_LAYER0_OK) {
        L0_ERR("malloc image of type %d error: %d !!!\n", (int)kind, ret);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Set only on success, because free, flush and reset pick the body by this tag. */
    img->kind = kind;
    return SDK_LAYER0_OK;
}

int sdk_layer0_free_common_image(COMMON_IMAGE *img)
{
    if (img == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    int ret;
    /* The stored kind must match the body that was allocated, or the wrong release routine would
       read the union's bytes. */
    switch (img->kind) {
    case SDK_LAYER0_KIND_NV21: ret = sdk_layer0_free_image(&img->body.nv21); break;
    case SDK_LAYER0_KIND_SVP: ret = sdk_layer0_free_svp_image(&img->body.svp); break;
    case SDK_LAYER0_KIND_VB: ret = sdk_layer0_free_vb_image(&img->body.vb); break;
    default: L0_ERR("type is error: %d !!!\n", (int)img->kind); return SDK_LAYER0_ERR_PARAM;
    }
    if (ret != SDK_LAYER0_OK) {
        L0_ERR("free image of type %d error: %d !!!\n", (int)img->kind, ret);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Cleared only when the release worked. The kind and the sizes in info stay as they were. */
    img->info.allocated = 0;
    return SDK_LAYER0_OK;
}

int sdk_layer0_flush_common_image(COMMON_IMAGE *img)
{
    if (img == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    int ret;
    /* Each body knows its own extent, so the caller need not give a length: size for NV21, width x
       height x 3 for SVP and the whole block for VB. */
    switch (img->kind) {
    case SDK_LAYER0_KIND_NV21: ret = sdk_layer0_flush_image(&img->body.nv21); break;
    case SDK_LAYER0_KIND_SVP: ret = sdk_layer0_flush_svp_image(&img->body.svp); break;
    case SDK_LAYER0_KIND_VB: ret = sdk_layer0_flush_vb_image(&img->body.vb); break;
    default: L0_ERR("type is error: %d !!!\n", (int)img->kind); return SDK_LAYER0_ERR_PARAM;
    }
    if (ret != SDK_LAYER0_OK) {
        L0_ERR("flush image of type %d error: %d !!!\n", (int)img->kind, ret);
        return SDK_LAYER0_ERR_PARAM;
    }
    return SDK_LAYER0_OK;
}

/* Changes the frame size where the kind allows it. Callers can use it on an image of any known
   kind, but only a VB image is really laid out anew. */
int sdk_layer0_reset_common_image(COMMON_IMAGE *img, uint32_t width, uint32_t height)
{
    if (img == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    switch (img->kind) {
    case SDK_LAYER0_KIND_NV21:
    /* These two kinds keep the size they were allocated with and still return OK, so the result
       does not prove that the new size is in force. */
    case SDK_LAYER0_KIND_SVP: return SDK_LAYER0_OK;
    case SDK_LAYER0_KIND_VB:
        /* Only the frame description changes; info keeps the size from the allocation. */
        if (sdk_layer0_reset_vb_image(&img->body.vb, width, height) != SDK_LAYER0_OK) {
            L0_ERR("sdk_layer0_reset_vb_image error !!!\n");
            return SDK_LAYER0_ERR_PARAM;
        }
        return SDK_LAYER0_OK;
    default: L0_ERR("type is error: %d !!!\n", (int)img->kind); return SDK_LAYER0_ERR_PARAM;
    }
}

/* Engine jobs and CPU operations on the SDK layer's images: IVE colour
 * conversion and resize into SVP images, VGS scale and rotate of VB images,
 * black fill and top-left paste of NV21 pictures, and the engines' size
 * checks. */
#include "sdk_layer0_image.h"
#include "sdk_layer0_internal.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "mpi_ive.h"
#include "mpi_sys.h"
#include "mpi_vgs.h"

/* Turns NV21 frames into planar RGB or resized NV21 through the IVE engine, scales or rotates VB
   pictures through VGS, and fills or pastes pixels with the CPU. An IVE path checks the frame
   size, describes the source, submits the job, waits for it and then flushes the cache so the CPU
   sees the engine's output. A VGS path builds a job holding one task. The CPU paths write through
   virtual addresses and flush only images marked as allocated. No state is kept between calls;
   buffers belong to the caller except for the image made for algorithms and the small resize work
   memory. */
#define IVE_QUERY_TRIES 5

/* Waits for an IVE job: time-outs are retried after 100 us, five in a row
 * fail the job. 0 when finished. */
static int wait_ive(IVE_HANDLE handle)
{
    HI_BOOL finished = HI_FALSE;
    /* The query itself blocks (last argument HI_TRUE), so the 100 us sleep is added only after a
       query has timed out. Five time-outs add at most 500 us of sleep to the time spent inside the
       queries. */
    for (int timeouts = 0; timeouts < IVE_QUERY_TRIES; timeouts++) {
        HI_S32 ret = HI_MPI_IVE_Query(handle, &finished, HI_TRUE);
        if (ret != (HI_S32)HI_ERR_IVE_QUERY_TIMEOUT)
            return 0;
        usleep(100);
    }
    return -1;
}

static int in_range(uint32_t v, uint32_t lo, uint32_t hi)
{
    /* Both ends are inclusive: with limits 64 and 1920, a width of 64 or 1920 passes and 63 or
       1921 does not. */
    return v >= lo && v <= hi;
}

/* Source descriptor of an NV21 image (type 2); rows stride apart only when
 * the image says so. */
static void nv21_descriptor(const SDK_LAYER0_IMAGE_ST *src, SVP_IMAGE_S *d)
{
    /* Clears the fields that are not set below, since callers pass an uninitialised local. */
    memset(d, 0, sizeof(*d));
    for (int i = 0; i < 3; i++) {
        d->au64PhyAddr[i] = src->phy_addr[i];
        d->au64VirAddr[i] = (HI_U64)(uintptr_t)src->vir_addr[i];
        /* The stride array is used only when layout_flag is 1; otherwise rows are taken as packed.
           A 640 wide image with stride 704 gives 704 with the flag set and 640 without it. The
           width also fits the chroma plane, because a row of interleaved NV21 chroma has as many
           bytes as a luma row. */
        d->au32Stride[i] = src->layout_flag == 1 ? src->stride[i] : src->width;
    }
    d->u32Width = src->width;
    d->u32Height = src->height;
    d->enType = SVP_IMAGE_TYPE_YUV420SP;
}

/* Runs the conversion into dst's planes; 0, 2 (size), 8 (submit), 4 (wait). */
static int run_csc(const SDK_LAYER0_IMAGE_ST *src, SVP_IMAGE_S *dst, int fail_code)
{
    /* Tested before anything is submitted. A non-zero fail_code replaces every specific error
       below, which lets a caller fold all failures into one code; 0 keeps them apart. */
    if (!in_range(src->width, 64, 1920) || !in_range(src->height, 64, 1080)) {
        L0_ERR("frame size(%d x %d) is error\n", (int)src->width, (int)src->height);
        return fail_code ? fail_code : SDK_LAYER0_ERR_PARAM;
    }
    SVP_IMAGE_S s, d;
    nv21_descriptor(src, &s);
    /* The job works on a copy: planes and strides come from dst, width and height from the source,
       as the conversion does not scale. Only enType is written back to the caller's dst, so its
       u32Width and u32Height stay as they were. The planes must therefore be large enough for the
       source size. */
    d = *dst;
    d.u32Width = src->width;
    d.u32Height = src->height;
    d.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    dst->enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    IVE_CSC_CTRL_S ctrl = {IVE_CSC_MODE_VIDEO_BT709_YUV2RGB};
    IVE_HANDLE handle = 0;
    HI_S32 ret = HI_MPI_IVE_CSC(&handle, &s, &d, &ctrl, HI_TRUE);
    if (ret != HI_SUCCESS) {
        bl_dbg_module_printf(BL_MOD_SDK_LAYER0, 1, "%s:%s(%d):  HI_MPI_IVE_CSC fail 0x%x\n", BL_SOURCE_NAME, __func__,
                             __LINE__, (unsigned)ret);
        return fail_code ? fail_code : SDK_LAYER0_ERR_CHIP;
    }
    /* The wait has to finish before the caller flushes or reads the planes, as the submit call
       only queues the work. */
    if (wait_ive(handle) != 0) {
        L0_ERR("HI_MPI_IVE_Query failed!\n");
        return fail_code ? fail_code : SDK_LAYER0_ERR_BUSY;
    }
    return SDK_LAYER0_OK;
}

/* Converts into planes the caller already owns, keeping run_csc's separate error codes by passing
   0. The cache is flushed only after a successful conversion. */
int sdk_layer0_ive_csc_svp_image(const SDK_LAYER0_IMAGE_ST *src, SVP_IMAGE_S *dst)
{
    if (src == NULL || dst == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    int ret = run_csc(src, dst, 0);
    if (ret != SDK_LAYER0_OK)
        return ret;
    /* One flush from plane 0 covers all three planes, so they must follow one another in a single
       block and share plane 0's stride. The height is the source's because dst's own height is not
       updated. With stride 1920 and height 1080 this is 6220800 bytes. */
    HI_MPI_SYS_MmzFlushCache(dst->au64PhyAddr[0], (HI_VOID *)(uintptr_t)dst->au64VirAddr[0],
                             dst->au32Stride[0] * src->height * 3);
    return SDK_LAYER0_OK;
}

/* Makes a new planar image of the source's size and converts into it. On success the caller owns
   *out and must give it back with sdk_layer0_free_alg_image; on failure everything made here is
   released and *out is left untouched. */
int sdk_layer0_make_alg_image(const SDK_LAYER0_IMAGE_ST *src, SVP_IMAGE_S **out)
{
    if (src == NULL || out == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    SVP_IMAGE_S *img = (SVP_IMAGE_S *)calloc(1, sizeof(*img));
    if (img == NULL) {
        L0_ERR("malloc failed\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    /* Widened before multiplying so that large sizes cannot wrap in 32 bits and slip past the test
       below. */
    uint64_t wh = (uint64_t)src->width * src->height;
    HI_U64 phys = 0;
    HI_VOID *virt = NULL;
    /* The order matters: an empty image or a size that does not fit the 32-bit length argument is
       refused before the allocator is called. Both share the allocation failure's message and
       code. */
    if (wh == 0 || wh * 3 > 0xFFFFFFFFull ||
        HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, "alg_image", NULL, (HI_U32)(wh * 3)) != HI_SUCCESS) {
        L0_ERR("hi3559_mpp_frame_buffer_alloc failed\n");
        free(img);
        return SDK_LAYER0_ERR_FAIL;
    }
    for (int i = 0; i < 3; i++) {
        /* Cuts the single block into three packed planes. For 1920x1080, wh is 2073600, so the
           planes start at offsets 0, 2073600 and 4147200. The same offsets are applied to the
           physical and virtual addresses, which keeps the two views in step. */
        img->au64PhyAddr[i] = phys + wh * (uint64_t)i;
        img->au64VirAddr[i] = (HI_U64)(uintptr_t)virt + wh * (uint64_t)i;
        img->au32Stride[i] = src->width;
    }
    img->u32Width = src->width;
    img->u32Height = src->height;
    img->enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    /* The 64..1920 by 64..1080 limit is applied in here, after the allocation, so a frame outside
       it also comes through this clean-up and is reported as SDK_LAYER0_ERR_FAIL. */
    if (run_csc(src, img, SDK_LAYER0_ERR_FAIL) != SDK_LAYER0_OK) {
        HI_MPI_SYS_MmzFree(phys, virt);
        free(img);
        return SDK_LAYER0_ERR_FAIL;
    }
    HI_MPI_SYS_MmzFlushCache(phys, virt, (HI_U32)(wh * 3));
    *out = img;
    return SDK_LAYER0_OK;
}

int sdk_layer0_free_alg_image(SVP_IMAGE_S **img)
{
    if (img == NULL || *img == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_NOMEM;
    }
    /* Plane 0's addresses are the start of the one block that holds all three planes, so this
       single call frees them all. It must be read out before the descriptor itself is freed.
       Images whose planes were allocated separately must not be passed here. */
    HI_MPI_SYS_MmzFree((*img)->au64PhyAddr[0], (HI_VOID *)(uintptr_t)(*img)->au64VirAddr[0]);
    free(*img);
    *img = NULL;
    return SDK_LAYER0_OK;
}

/* Scales to the size already set in dst, so the caller fills in dst's planes, strides, width and
   height beforehand. Source and destination must both lie within 64..1920 by 64..1080. */
int sdk_layer0_ive_resize_svp_image(const SDK_LAYER0_IMAGE_ST *src, SVP_IMAGE_S *dst)
{
    if (src == NULL || dst == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    if (!in_range(src->width, 64, 1920) || !in_range(src->height, 64, 1080)) {
        L0_ERR("src frame size(%d x %d) is error\n", (int)src->width, (int)src->height);
        return SDK_LAYER0_ERR_PARAM;
    }
    if (!in_range(dst->u32Width, 64, 1920) || !in_range(dst->u32Height, 64, 1080)) {
        L0_ERR("dst frame size(%d x %d) is error\n", (int)dst->u32Width, (int)dst->u32Height);
        return SDK_LAYER0_ERR_PARAM;
    }
    HI_U64 phys = 0;
    HI_VOID *virt = NULL;
    /* Work memory handed to the engine through ctrl.stMem below. It is allocated for each call and
       must outlive the job, which is why it is released only after the wait. */
    HI_S32 ret = HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, "resize_mem", NULL, 64);
    if (ret != HI_SUCCESS) {
        L0_ERR("HI_MPI_SYS_MmzAlloc_Cached failed: 0x%x !!!\n", (unsigned)ret);
        return SDK_LAYER0_ERR_NOMEM;
    }
    SVP_IMAGE_S s, d = *dst;
    nv21_descriptor(src, &s);
    d.enType = SVP_IMAGE_TYPE_YUV420SP;
    /* The caller's descriptor is marked as semi-planar 4:2:0 before the job is submitted, so the
       type changes even when the job then fails. */
    dst->enType = SVP_IMAGE_TYPE_YUV420SP;
    IVE_RESIZE_CTRL_S ctrl;
    memset(&ctrl, 0, sizeof(ctrl));
    ctrl.enMode = IVE_RESIZE_MODE_LINEAR;
    ctrl.stMem.u64PhyAddr = phys;
    ctrl.stMem.u64VirAddr = (HI_U64)(uintptr_t)virt;
    ctrl.stMem.u32Size = 64;
    /* One source and one destination are passed, hence a count of one. */
    ctrl.u16Num = 1;
    IVE_HANDLE handle = 0;
    int result = SDK_LAYER0_OK;
    ret = HI_MPI_IVE_Resize(&handle, &s, &d, &ctrl, HI_TRUE);
    if (ret != HI_SUCCESS) {
        bl_dbg_module_printf(BL_MOD_SDK_LAYER0, 1, "%s:%s(%d):  HI_MPI_IVE_Resize fail 0x%x\n", BL_SOURCE_NAME,
                             __func__, __LINE__, (unsigned)ret);
        result = SDK_LAYER0_ERR_CHIP;
    } else if (wait_ive(handle) != 0) {
        L0_ERR("HI_MPI_IVE_Query failed!\n");
        result = SDK_LAYER0_ERR_BUSY;
    } else {
        HI_MPI_SYS_MmzFlushCache(dst->au64PhyAddr[0], (HI_VOID *)(uintptr_t)dst->au64VirAddr[0],
                                 dst->au32Stride[0] * dst->u32Height * 3);
    }
    /* Success and failure meet here, so the work memory is freed on each path once it has been
       allocated. */
    HI_MPI_SYS_MmzFree(phys, virt);
    return result;
}

/* Begins a job, adds one task (rotation when rotate >= 0), ends it. */
static int run_vgs(SDK_LAYER0_VB_IMAGE_ST *dst, const SDK_LAYER0_VB_IMAGE_ST *src, int rotate)
{
    VGS_HANDLE handle;
    HI_S32 ret = HI_MPI_VGS_BeginJob(&handle);
    if (ret != HI_SUCCESS) {
        L0_ERR("HI_MPI_VGS_BeginJob error: ret=0x%x !!!\n", (unsigned)ret);
        return SDK_LAYER0_ERR_CHIP;
    }
    VGS_TASK_ATTR_S task;
    /* Attributes not set below are handed to the engine as zero. */
    memset(&task, 0, sizeof(task));
    task.stImgIn = src->frame;
    task.stImgOut = dst->frame;
    /* A negative value selects scaling, since 0 is a real rotation request here. Both task types
       take their sizes and addresses from the two frames. */
    if (rotate < 0) {
        ret = HI_MPI_VGS_AddScaleTask(handle, &task, VGS_SCLCOEF_NORMAL);
        if (ret != HI_SUCCESS) {
            L0_ERR("HI_MPI_VGS_AddScaleTask error: ret=0x%x !!!\n", (unsigned)ret);
            /* A job that was begun but could not get its task has to be cancelled, or its handle
               would stay open. */
            HI_MPI_VGS_CancelJob(handle);
            return SDK_LAYER0_ERR_CHIP;
        }
    } else {
        ret = HI_MPI_VGS_AddRotationTask(handle, &task, (ROTATION_E)rotate);
        if (ret != HI_SUCCESS) {
            L0_ERR("HI_MPI_VGS_AddRotationTask error: ret=0x%x !!!\n", (unsigned)ret);
            HI_MPI_VGS_CancelJob(handle);
            return SDK_LAYER0_ERR_CHIP;
        }
    }
    ret = HI_MPI_VGS_EndJob(handle);
    if (ret != HI_SUCCESS) {
        L0_ERR("HI_MPI_VGS_EndJob error: ret=0x%x !!!\n", (unsigned)ret);
        return SDK_LAYER0_ERR_CHIP;
    }
    return SDK_LAYER0_OK;
}

int sdk_layer0_resize_vb_image(SDK_LAYER0_VB_IMAGE_ST *dst, const SDK_LAYER0_VB_IMAGE_ST *src)
{
    if (dst == NULL || src == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    int ret = run_vgs(dst, src, -1);
    if (ret != SDK_LAYER0_OK)
        return ret;
    /* After the scale, the CPU cache is flushed over luma and chroma together. Stride x height x
       3/2 is the size of a 4:2:0 picture, 3110400 bytes for 1920x1080, and relies on chroma
       following luma directly in memory. */
    const VIDEO_FRAME_S *f = &dst->frame.stVFrame;
    HI_S32 r = HI_MPI_SYS_MflushCache(f->u64PhyAddr[0], (HI_VOID *)(uintptr_t)f->u64VirAddr[0],
                                      f->u32Stride[0] * f->u32Height * 3 / 2);
    /* A failed flush is only logged; the scaled picture is still reported as made. */
    if (r != HI_SUCCESS)
        L0_ERR("HI_MPI_SYS_MflushCache error: ret=0x%x !!!\n", (unsigned)r);
    return SDK_LAYER0_OK;
}

int sdk_layer0_rotate_vb_image(SDK_LAYER0_VB_IMAGE_ST *dst, const SDK_LAYER0_VB_IMAGE_ST *src, int degrees)
{
    if (dst == NULL || src == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    int rotation;
    /* Only quarter turns are mapped; values such as -90 or 360 are refused, not normalised. For a
       turn by 90 or 270 the caller must provide a dst frame with width and height exchanged, as no
       size is adjusted here. */
    switch (degrees) {
    case 0: rotation = ROTATION_0; break;
    case 90: rotation = ROTATION_90; break;
    case 180: rotation = ROTATION_180; break;
    case 270: rotation = ROTATION_270; break;
    default: L0_ERR("input rotation not support: %d !!!\n", degrees); return SDK_LAYER0_ERR_PARAM;
    }
    return run_vgs(dst, src, rotation);
}

/* Writes rows of `len` bytes of `value`, `pitch` apart. */
static void fill_rows(uint8_t *p, uint32_t rows, uint32_t len, uint32_t pitch, uint8_t value)
{
    /* Only len bytes of each row are written, so padding between len and pitch keeps its content.
       The size_t cast keeps the row offset from wrapping in 32 bits. */
    for (uint32_t r = 0; r < rows; r++)
        memset(p + (size_t)r * pitch, value, len);
}

static void flush_if_allocated(COMMON_IMAGE *img)
{
    /* Images not marked as allocated are skipped. A flush error is logged and not passed on, so
       fill and paste still return success. */
    if (img->info.allocated && sdk_layer0_flush_common_image(img) != SDK_LAYER0_OK)
        L0_ERR("sdk_layer0_flush_common_image error !!!\n");
}

int sdk_layer0_fill_image_black(COMMON_IMAGE *img)
{
    if (img == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    if (img->kind == SDK_LAYER0_KIND_VB) {
        const VIDEO_FRAME_S *f = &img->body.vb.frame.stVFrame;
        fill_rows((uint8_t *)(uintptr_t)f->u64VirAddr[0], f->u32Height, f->u32Width, f->u32Stride[0], 0);
        /* Black is luma 0 with chroma at its neutral value 128; zero chroma would give a strong
           colour cast. Chroma has half the rows, but each is as wide as a luma row because its two
           components are interleaved. */
        fill_rows((uint8_t *)(uintptr_t)f->u64VirAddr[1], f->u32Height / 2, f->u32Width, f->u32Stride[1], 128);
    } else if (img->kind == SDK_LAYER0_KIND_NV21) {
        const SDK_LAYER0_IMAGE_ST *n = &img->body.nv21;
        size_t wh = (size_t)n->width * n->height;
        memset(n->vir_addr[0], 0, wh);
        memset(n->vir_addr[1], 128, wh / 2);
    } else {
        /* Other kinds are left unchanged and reported as success, so the result alone does not
           show that pixels were written. */
        return SDK_LAYER0_OK;
    }
    flush_if_allocated(img);
    return SDK_LAYER0_OK;
}

/* Copies the source to the top-left corner without scaling, cropping what does not fit. Pixels
   outside the copied area keep their old content, so a canvas that needs black borders must be
   filled first. */
int sdk_layer0_paste_nv21_image(const SDK_LAYER0_IMAGE_ST *src, COMMON_IMAGE *dst)
{
    if (src == NULL || dst == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    uint8_t *dplane[2];
    uint32_t pitch, dheight;
    if (dst->kind == SDK_LAYER0_KIND_VB) {
        const VIDEO_FRAME_S *f = &dst->body.vb.frame.stVFrame;
        dplane[0] = (uint8_t *)(uintptr_t)f->u64VirAddr[0];
        dplane[1] = (uint8_t *)(uintptr_t)f->u64VirAddr[1];
        /* Plane 0's stride serves both planes, here and for the source below, so luma and chroma
           strides must be equal. */
        pitch = f->u32Stride[0];
        dheight = f->u32Height;
    } else if (dst->kind == SDK_LAYER0_KIND_NV21) {
        dplane[0] = (uint8_t *)dst->body.nv21.vir_addr[0];
        dplane[1] = (uint8_t *)dst->body.nv21.vir_addr[1];
        pitch = dst->body.nv21.width;
        dheight = dst->body.nv21.height;
    } else {
        return SDK_LAYER0_OK;
    }
    uint32_t spitch = src->layout_flag == 1 ? src->stride[0] : src->width;
    /* Capping at the destination pitch stops a wide source row from running into the next row. A
       640x360 source on a 1920x1080 canvas copies 640 bytes over 360 luma and 180 chroma rows; a
       1920x1080 source on a packed 640x360 canvas copies the same amount. */
    uint32_t len = pitch < src->width ? pitch : src->width;
    uint32_t rows = src->height < dheight ? src->height : dheight;
    for (uint32_t r = 0; r < rows; r++)
        memcpy(dplane[0] + (size_t)r * pitch, (const uint8_t *)src->vir_addr[0] + (size_t)r * spitch, len);
    for (uint32_t r = 0; r < rows / 2; r++)
        memcpy(dplane[1] + (size_t)r * pitch, (const uint8_t *)src->vir_addr[1] + (size_t)r * spitch, len);
    flush_if_allocated(dst);
    return SDK_LAYER0_OK;
}

static int check_size(uint32_t w, uint32_t h, uint32_t wmin, uint32_t wmax, uint32_t hmin, uint32_t hmax, int even)
{
    if (!in_range(w, wmin, wmax) || !in_range(h, hmin, hmax)) {
        L0_ERR("image size is too large/small: w=%d,h=%d !!!\n", (int)w, (int)h);
        return SDK_LAYER0_ERR_PARAM;
    }
    /* The parity test is made only for callers that ask for it. With it, 640x360 passes while
       641x360 and 640x361 are refused. */
    if (even && (w % 2 != 0 || h % 2 != 0)) {
        L0_ERR("image size not align: w=%d,h=%d !!!\n", (int)w, (int)h);
        return SDK_LAYER0_ERR_PARAM;
    }
    return SDK_LAYER0_OK;
}

int sdk_layer0_check_ive_csc_image(const SVP_IMAGE_S *svp)
{
    if (svp == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    /* These are the limits run_csc applies to its source. Odd sizes are accepted. */
    return check_size(svp->u32Width, svp->u32Height, 64, 1920, 64, 1080, 0);
}

int sdk_layer0_check_ive_resize_image(const SVP_IMAGE_S *svp)
{
    if (svp == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    return check_size(svp->u32Width, svp->u32Height, 32, 1920, 12, 1080, 0);
}

int sdk_layer0_check_vgs_srcimage(const SDK_LAYER0_VB_IMAGE_ST *vb)
{
    if (vb == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    /* Both dimensions must be even, unlike in the IVE checks. */
    return check_size(vb->frame.stVFrame.u32Width, vb->frame.stVFrame.u32Height, 32, 16384, 32, 16384, 1);
}

int sdk_layer0_check_vgs_dstimage(const SDK_LAYER0_VB_IMAGE_ST *vb)
{
    if (vb == NULL) {
        L0_ERR("input param is NULL !!!\n");
        return SDK_LAYER0_ERR_PARAM;
    }
    /* The lower limits are smaller than for a source, so a picture of 30x12 is accepted as a
       destination but not as a source. */
    return check_size(vb->frame.stVFrame.u32Width, vb->frame.stVFrame.u32Height, 30, 16384, 12, 16384, 1);
}

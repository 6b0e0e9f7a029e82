// FaceHandle: chip-memory crop blob, the DMA copy of the face square and the
// asynchronous colour conversion into the RGB blob.
#include "pipeline/face_handle.h"

#include "chip/chip.h"
#include "support/fatal.h"
#include "chip/ive_jobs.h"
#include "hi_comm_ive.h"
#include "mpi_ive.h"
#include "mpi_sys.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {
constexpr const char *kHandleSource = "src/common/face_handle_manager";

// A failed allocation leaves both addresses zero, and a zero virtual address is what free_block
// and FaceHandle::valid() take to mean that there is no memory.
bool alloc_block(uint64_t bytes, uint64_t &phys, uint64_t &virt, const char *function, int line) {
    HI_U64 p = 0;
    HI_VOID *v = nullptr;
    HI_S32 ret = HI_MPI_SYS_MmzAlloc_Cached(&p, &v, nullptr, nullptr, static_cast<HI_U32>(bytes));
    if (ret != HI_SUCCESS || v == nullptr) {
        std::printf("error at %s:%d %s\n", kHandleSource, line, function);
        std::printf(" error code is (%x)\n", static_cast<unsigned>(ret));
        phys = virt = 0;
        return false;
    }
    phys = p;
    virt = reinterpret_cast<uintptr_t>(v);
    return true;
}

void free_block(uint64_t phys, uint64_t virt) {
    if (virt != 0)
        HI_MPI_SYS_MmzFree(phys, reinterpret_cast<HI_VOID *>(static_cast<uintptr_t>(virt)));
}

// Waits for one IVE task, asking again after a query time-out.
void wait_task(int32_t handle) {
    HI_BOOL finished = HI_FALSE;
    for (;;) {
        HI_S32 ret = HI_MPI_IVE_Query(handle, &finished, HI_TRUE);
        // Anything but a time-out ends the wait, error codes included, so coming back from here
        // does not prove that the job succeeded.
        if (ret != HI_ERR_IVE_QUERY_TIMEOUT)
            return;
        std::printf("[Waring] IVE Query Timeout\n");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
}  // namespace

float face_quality(const PoseBlurResult &pb) {
    // Signs are dropped, so a turn to either side costs the same: pitch -0.2, yaw 0.5 and
    // blurriness 0.3 give 0.6 x 0.5 + 0.4 x 0.3 = 0.42.
    const double pose = std::max(std::fabs(static_cast<double>(pb.pitch)), std::fabs(static_cast<double>(pb.yaw)));
    return static_cast<float>(0.6 * pose + 0.4 * std::fabs(static_cast<double>(pb.blurriness)));
}

FaceHandle::FaceHandle(uint64_t n) : frame_count(n) { allocate_crop(kCropSide); }

FaceHandle::~FaceHandle() {
    // The engine may still be writing the crop or reading it for the conversion, so both jobs are
    // waited for before their memory is freed.
    wait_copy();
    if (csc_started)
        wait_task(csc_handle);
    free_crop();
    // csc_started also says that rgb_blob owns memory, since it is set as soon as that allocation
    // succeeds.
    if (csc_started)
        free_block(rgb_blob.u64PhyAddr, rgb_blob.u64VirAddr);
}

// Overwrites crop_blob without freeing it, so free_crop has to come first when a blob exists. One
// frame at side 144 takes 144 x 144 x 3 = 62208 bytes; at side 640 it takes 1228800.
bool FaceHandle::allocate_crop(uint32_t side) {
    const uint64_t bytes = frame_count * side * side * 3;
    crop_blob = hiSVP_BLOB_S{};
    if (!alloc_block(bytes, crop_blob.u64PhyAddr, crop_blob.u64VirAddr, side == kCropSide ? "FaceHandle" : "dynamic_crop",
                     __LINE__))
        return false;
    crop_blob.enType = SVP_BLOB_TYPE_U8;
    crop_blob.u32Stride = side;
    crop_blob.u32Num = static_cast<HI_U32>(frame_count);
    crop_blob.unShape.stWhc.u32Width = side;
    crop_blob.unShape.stWhc.u32Height = side;
    crop_blob.unShape.stWhc.u32Chn = 3;
    // The DMA target: a two-plane YUV420SP image over the blob, planes back
    // to back.
    crop_image = hiSVP_IMAGE_S{};
    // At side 144 luma fills the first 20736 bytes and the interleaved chroma follows. The third
    // address, at 41472, is still inside the three-channel blob, though a two-plane image does not
    // need it.
    for (int k = 0; k < 3; ++k) {
        const uint64_t offset = static_cast<uint64_t>(k) * side * side;
        crop_image.au64PhyAddr[k] = crop_blob.u64PhyAddr + offset;
        crop_image.au64VirAddr[k] = crop_blob.u64VirAddr + offset;
        crop_image.au32Stride[k] = side;
    }
    crop_image.u32Width = side;
    crop_image.u32Height = side;
    crop_image.enType = SVP_IMAGE_TYPE_YUV420SP;
    return true;
}

void FaceHandle::free_crop() {
    free_block(crop_blob.u64PhyAddr, crop_blob.u64VirAddr);
    crop_blob = hiSVP_BLOB_S{};
    crop_image = hiSVP_IMAGE_S{};
}

void FaceHandle::wait_copy() {
    // copy_done_ remembers a finished copy, so its two task handles are not queried again.
    if (!copy_started || copy_done_)
        return;
    wait_task(luma_handle);
    wait_task(chroma_handle);
    copy_done_ = true;
}

bool FaceHandle::dynamic_crop(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection, const Rect &b) {
    // A re-crop into the same memory starts only after the previous copy and
    // conversion are done with it.
    wait_copy();
    if (csc_started) {
        wait_task(csc_handle);
        free_block(rgb_blob.u64PhyAddr, rgb_blob.u64VirAddr);
        rgb_blob = hiSVP_BLOB_S{};
        csc_started = false;
    }
    // A handle whose allocation failed, at construction or while enlarging, stays unusable: later
    // calls stop here and do not allocate again.
    if (!valid())
        return false;
    // Cleared before the failure returns below, so that a refused crop leaves no earlier copy for
    // start_csc_if_ready to convert.
    copy_started = false;
    copy_done_ = false;
    // The square is half as long again as the box's longer edge and keeps its centre: x 100 to 200
    // and y 50 to 170 give side 180, so x 60 to 240 and y 20 to 200.
    double side = 1.5 * std::max(b.x2 - b.x1, b.y2 - b.y1);
    double left = (b.x1 + b.x2 - side) / 2, top = (b.y1 + b.y2 - side) / 2;
    double right = left + side, bottom = top + side;
    const hiSVP_IMAGE_S *source = &full;
    // The test uses the blob's present side, so a handle once enlarged to 640 takes squares up to
    // that size from the full image.
    if (side > crop_blob.unShape.stWhc.u32Width) {
        // The box is in full-image coordinates and has to be scaled down to the detection image.
        // One ratio for both axes keeps the region square: from 1920x1080 to 960x540, r is 2 and a
        // side of 180 becomes 90, which fits the small blob.
        const double r = std::max(static_cast<double>(full.u32Width) / detection.u32Width,
                                  static_cast<double>(full.u32Height) / detection.u32Height);
        left /= r;
        top /= r;
        right /= r;
        bottom /= r;
        source = &detection;
        if (right - left > kCropSide || bottom - top > kCropSide) {
            if (crop_blob.unShape.stWhc.u32Width != kLargeSide) {
                free_crop();
                if (!allocate_crop(kLargeSide))
                    return false;
            }
            // At most 638 pixels around the centre are kept, which leaves room within 640 for
            // rounding the left and top edges down.
            const double cx = (left + right) / 2, cy = (top + bottom) / 2;
            left = std::max(left, cx - 319);
            right = std::min(right, cx + 319);
            top = std::max(top, cy - 319);
            bottom = std::min(bottom, cy + 319);
        }
    }
    const uint32_t sw = source->u32Width, sh = source->u32Height;
    // Edges are clamped before the cast because converting a negative double to unsigned is
    // undefined. They are made even because one YUV420SP chroma sample covers 2 x 2 pixels.
    uint32_t l = left > 0 ? static_cast<uint32_t>(left) & ~1u : 0;
    uint32_t t = top > 0 ? static_cast<uint32_t>(top) & ~1u : 0;
    uint32_t r = right > 0 ? static_cast<uint32_t>(std::min(right, static_cast<double>(sw))) & ~1u : 0;
    uint32_t bt = bottom > 0 ? static_cast<uint32_t>(std::min(bottom, static_cast<double>(sh))) & ~1u : 0;
    // A width under 32 grows to the right where there is room, otherwise to the left: in a source
    // 640 wide, 620 to 640 becomes 608 to 640. The height is not widened; an empty one is refused
    // below.
    if (r < l + 32) {
        if (l + 33 < sw)
            r = l + 32;
        else
            l = r >= 32 ? r - 32 : 0;
    }
    if (bt <= t)
        return false;
    crop_rect = Rect{static_cast<float>(l), static_cast<float>(t), static_cast<float>(r), static_cast<float>(bt), 0.0f};
    crop_word = 0;
    hiSVP_IMAGE_S src = *source;
    hiSVP_IMAGE_S dst = crop_image;
    Rect rect = crop_rect;
    int lh = 0, ch = 0;
    dma_yuv(src, dst, rect, lh, ch);
    luma_handle = lh;
    chroma_handle = ch;
    copy_started = true;
    return true;
}

void FaceHandle::start_csc_if_ready() {
    if (csc_started || !copy_started)
        return;
    if (!copy_done_) {
        HI_BOOL finished = HI_FALSE;
        // HI_FALSE asks without waiting. A time-out is not reported as an error; while the copy is
        // unfinished the function returns and a later call asks again.
        HI_S32 ret = HI_MPI_IVE_Query(chroma_handle, &finished, HI_FALSE);
        if (ret != HI_SUCCESS && ret != HI_ERR_IVE_QUERY_TIMEOUT) {
            std::printf("error at %s:%d %s\n", kHandleSource, __LINE__, "start_csc_if_ready");
            std::printf(" error code is (%x)\n", static_cast<unsigned>(ret));
            return;
        }
        if (!finished)
            return;
        // The chroma copy was queued after the luma copy on the same engine.
        wait_task(luma_handle);
        copy_done_ = true;
    }
    const uint32_t w = crop_blob.unShape.stWhc.u32Width, h = crop_blob.unShape.stWhc.u32Height;
    rgb_blob = hiSVP_BLOB_S{};
    // On failure csc_started stays false, so a later call tries the allocation again.
    if (!alloc_block(static_cast<uint64_t>(w) * h * frame_count * 3, rgb_blob.u64PhyAddr, rgb_blob.u64VirAddr,
                     "start_csc_if_ready", __LINE__))
        return;
    csc_started = true;
    rgb_blob.enType = SVP_BLOB_TYPE_U8;
    rgb_blob.u32Stride = w;
    rgb_blob.u32Num = static_cast<HI_U32>(frame_count);
    rgb_blob.unShape.stWhc.u32Width = w;
    rgb_blob.unShape.stWhc.u32Height = h;
    rgb_blob.unShape.stWhc.u32Chn = 3;
    // The conversion reads the crop blob and not the frame, so the rectangle is moved to the
    // origin: x 60 to 180 becomes 0 to 120.
    csc_rect = min_rect_for_csc(Rect{0, 0, crop_rect.x2 - crop_rect.x1, crop_rect.y2 - crop_rect.y1, 0}, w, w);
    csc_word = 0;
    hiSVP_IMAGE_S rgb{};
    for (int k = 0; k < 3; ++k) {
        rgb.au64PhyAddr[k] = rgb_blob.u64PhyAddr + static_cast<uint64_t>(k) * w * h;
        rgb.au64VirAddr[k] = rgb_blob.u64VirAddr + static_cast<uint64_t>(k) * w * h;
        rgb.au32Stride[k] = w;
    }
    rgb.u32Width = w;
    rgb.u32Height = h;
    rgb.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    hiSVP_IMAGE_S src = crop_image;
    int handle = 0;
    ive_csc(src, rgb, csc_rect, handle);
    csc_handle = handle;
}

void FaceHandle::wait_csc() {
    if (!csc_started) {
        // Without this check the wait would query a handle that belongs to no current conversion.
        dqf::report_error(kHandleSource, __LINE__, __func__);
        return;
    }
    wait_task(csc_handle);
}

void face_handle_free(FaceHandle *handle) { delete handle; }

// IVE jobs of the face SDK: colour conversion and DMA crops of face boxes,
// whole-image conversions, and resizes of boxes into blobs (single and
// batched), each waited for and flushed as the engines need.
#include "chip/ive_jobs.h"

#include "support/fatal.h"
#include "mpi_ive.h"
#include "mpi_sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

constexpr int kBatchJobs = 16;

void sleep_100us() {
    timespec left{0, 100000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Waits, then treats any answer other than success as fatal. The engine's
// query time-out is a normal transient and is waited out like elsewhere.
void wait_or_die(IVE_HANDLE handle, const char *function, int line) {
    int ret = wait_ive_handle(handle);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, line, function, static_cast<uint32_t>(ret));
}

void start_ok(HI_S32 ret, const char *function, int line) {
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, line, function, static_cast<uint32_t>(ret));
}

// Source of a conversion of rect: luma and chroma planes at their offsets.
hiSVP_IMAGE_S yuv_window(const hiSVP_IMAGE_S &src, const Rect &rect, uint32_t w, uint32_t h) {
    hiSVP_IMAGE_S in = src;
    const uint64_t luma = luma_offset(rect, src.au32Stride[0]);
    const uint64_t chroma = chroma_offset(rect, src.au32Stride[0]);
    in.au64PhyAddr[0] += luma;
    in.au64VirAddr[0] += luma;
    in.au64PhyAddr[1] += chroma;
    in.au64VirAddr[1] += chroma;
    in.u32Width = w;
    in.u32Height = h;
    in.enType = SVP_IMAGE_TYPE_YUV420SP;
    return in;
}

hiSVP_IMAGE_S sized(const hiSVP_IMAGE_S &image, uint32_t w, uint32_t h, SVP_IMAGE_TYPE_E type) {
    hiSVP_IMAGE_S out = image;
    out.u32Width = w;
    out.u32Height = h;
    out.enType = type;
    return out;
}

// Source window of a resize: every plane moved by the single-precision
// offset y1 x stride 0 + x1, cut to 1920 x 1080.
hiSVP_IMAGE_S resize_source(const hiSVP_IMAGE_S &image, const Rect &r, SVP_IMAGE_TYPE_E type) {
    hiSVP_IMAGE_S in = image;
    const uint64_t offset = luma_offset(r, image.au32Stride[0]);
    for (int k = 0; k < 3; ++k) {
        in.au64PhyAddr[k] += offset;
        in.au64VirAddr[k] += offset;
    }
    const uint32_t w = static_cast<uint32_t>(r.x2 - r.x1), h = static_cast<uint32_t>(r.y2 - r.y1);
    in.u32Width = std::min<uint32_t>(w, IVE_RESIZE_MAX_WIDTH);
    in.u32Height = std::min<uint32_t>(h, IVE_RESIZE_MAX_HEIGHT);
    in.enType = type;
    return in;
}

// Item j of a blob as a destination image: planes H x S apart.
hiSVP_IMAGE_S blob_item(const hiSVP_BLOB_S &blob, uint32_t item, uint32_t planes, SVP_IMAGE_TYPE_E type) {
    hiSVP_IMAGE_S out{};
    const uint64_t plane = static_cast<uint64_t>(blob.unShape.stWhc.u32Height) * blob.u32Stride;
    const uint64_t start = static_cast<uint64_t>(item) * planes * plane;
    for (int k = 0; k < 3; ++k) {
        out.au64PhyAddr[k] = blob.u64PhyAddr + start + k * plane;
        out.au64VirAddr[k] = blob.u64VirAddr + start + k * plane;
        out.au32Stride[k] = blob.u32Stride;
    }
    out.u32Width = blob.unShape.stWhc.u32Width;
    out.u32Height = blob.unShape.stWhc.u32Height;
    out.enType = type;
    return out;
}

void resize_one(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, Rect &r, hiIVE_MEM_INFO_S &assist, bool grey,
                const char *function) {
    if (r.x1 < 0 || r.x2 > image.u32Width)
        dqf::fatal(kCommonSource, grey ? 520 : 480, function);
    if (r.y1 < 0 || r.y2 > image.u32Height)
        dqf::fatal(kCommonSource, grey ? 521 : 481, function);
    const SVP_IMAGE_TYPE_E type = grey ? SVP_IMAGE_TYPE_U8C1 : SVP_IMAGE_TYPE_U8C3_PLANAR;
    hiSVP_IMAGE_S src = resize_source(image, r, type);
    hiSVP_IMAGE_S dst = blob_item(blob, 0, 0, type);
    IVE_RESIZE_CTRL_S ctrl{};
    ctrl.enMode = IVE_RESIZE_MODE_LINEAR;
    ctrl.stMem = assist;
    ctrl.u16Num = 1;
    IVE_HANDLE handle = 0;
    start_ok(HI_MPI_IVE_Resize(&handle, &src, &dst, &ctrl, HI_TRUE), function, grey ? 540 : 500);
    wait_ive_handle(handle);
    mmz_flush_blob(blob);
}

// One batched grey resize of the chosen boxes, box j on image_of(j).
template <class ImageOf>
void batch_grey(hiSVP_BLOB_S &blob, std::vector<DenseBoxRect> &boxes, const std::vector<size_t> &items,
                ImageOf image_of, hiIVE_MEM_INFO_S &assist, bool use_rect, bool align, const char *function) {
    hiSVP_IMAGE_S src[kBatchJobs] = {};
    hiSVP_IMAGE_S dst[kBatchJobs] = {};
    blob.unShape.stWhc.u32Chn = 1;
    const size_t jobs = std::min<size_t>(items.size(), kBatchJobs);
    for (size_t j = 0; j < jobs; ++j) {
        hiSVP_IMAGE_S &image = image_of(j);
        Rect &box = use_rect ? boxes[items[j]].rect : boxes[items[j]].head_rect;
        if (align) {
            Rect aligned = aligned_rect(box, image.u32Height, image.u32Width, 16);
            box.x1 = aligned.x1, box.y1 = aligned.y1, box.x2 = aligned.x2, box.y2 = aligned.y2;
        }
        const uint32_t h = static_cast<uint32_t>(box.y2 - box.y1), w = static_cast<uint32_t>(box.x2 - box.x1);
        if (h < 2 || w < 2)
            dqf::fatal(kCommonSource, 600, function);
        // Widening a narrow box at the image's left or top edge can move its
        // corner below 0; such a box lies partly outside the image as well.
        if (box.x1 < 0 || box.y1 < 0 || box.x1 + w > image.u32Width || box.y1 + h > image.u32Height)
            dqf::fatal(kCommonSource, 603, function);
        src[j] = resize_source(image, box, SVP_IMAGE_TYPE_U8C1);
        dst[j] = blob_item(blob, static_cast<uint32_t>(j), 1, SVP_IMAGE_TYPE_U8C1);
    }
    IVE_RESIZE_CTRL_S ctrl{};
    ctrl.enMode = IVE_RESIZE_MODE_LINEAR;
    ctrl.stMem = assist;
    ctrl.u16Num = static_cast<HI_U16>(jobs);
    IVE_HANDLE handle = 0;
    start_ok(HI_MPI_IVE_Resize(&handle, src, dst, &ctrl, HI_TRUE), function, 620);
    wait_or_die(handle, function, 623);
    mmz_flush_blob(blob);
}

std::vector<size_t> range(unsigned long first, unsigned long last) {
    std::vector<size_t> items;
    for (unsigned long k = first; k < last; ++k)
        items.push_back(k);
    return items;
}

}  // namespace

uint64_t luma_offset(const Rect &rect, uint32_t stride) {
    return static_cast<uint64_t>(__builtin_fmaf(rect.y1, static_cast<float>(stride), rect.x1));
}

uint64_t chroma_offset(const Rect &rect, uint32_t stride) {
    return static_cast<uint64_t>(static_cast<double>(rect.y1) * 0.5 * stride + rect.x1);
}

int wait_ive_handle(int handle) {
    HI_BOOL finished = HI_FALSE;
    HI_S32 ret;
    while ((ret = HI_MPI_IVE_Query(handle, &finished, HI_TRUE)) == HI_ERR_IVE_QUERY_TIMEOUT)
        sleep_100us();
    return ret;
}

int ive_csc(hiSVP_IMAGE_S &src, hiSVP_IMAGE_S &dst, Rect &rect, int &handle) {
    const uint32_t w = static_cast<uint32_t>(rect.x2 - rect.x1), h = static_cast<uint32_t>(rect.y2 - rect.y1);
    if (w < 64 || h < 64)
        dqf::fatal(kCommonSource, 402, "ive_csc");
    if (dst.enType != SVP_IMAGE_TYPE_U8C3_PLANAR)
        dqf::fatal(kCommonSource, 404, "ive_csc");
    hiSVP_IMAGE_S in = yuv_window(src, rect, w, h);
    hiSVP_IMAGE_S out = sized(dst, w, h, SVP_IMAGE_TYPE_U8C3_PLANAR);
    IVE_CSC_CTRL_S ctrl{IVE_CSC_MODE_VIDEO_BT709_YUV2RGB};
    IVE_HANDLE h_out = 0;
    start_ok(HI_MPI_IVE_CSC(&h_out, &in, &out, &ctrl, HI_FALSE), "ive_csc", 420);
    handle = h_out;
    return 0;
}

void ive_csc_query(hiSVP_IMAGE_S &, hiSVP_IMAGE_S &dst, Rect &, int &handle) {
    wait_ive_handle(handle);
    HI_S32 ret = HI_MPI_SYS_MmzFlushCache(dst.au64PhyAddr[0],
                                          reinterpret_cast<void *>(static_cast<uintptr_t>(dst.au64VirAddr[0])),
                                          dst.u32Width * dst.u32Height * 3);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, 432, "ive_csc_query", static_cast<uint32_t>(ret));
}

int dma_yuv(hiSVP_IMAGE_S &src, hiSVP_IMAGE_S &dst, Rect &rect, int &luma_handle, int &chroma_handle) {
    const uint32_t w = static_cast<uint32_t>(rect.x2 - rect.x1), h = static_cast<uint32_t>(rect.y2 - rect.y1);
    const uint64_t luma = luma_offset(rect, src.au32Stride[0]);
    const uint64_t chroma = chroma_offset(rect, src.au32Stride[0]);
    IVE_DMA_CTRL_S ctrl{};
    ctrl.enMode = IVE_DMA_MODE_DIRECT_COPY;
    IVE_DATA_S from{src.au64PhyAddr[0] + luma, src.au64VirAddr[0] + luma, src.au32Stride[0], w, h, 0};
    IVE_DATA_S to{dst.au64PhyAddr[0], dst.au64VirAddr[0], dst.au32Stride[0], w, h, 0};
    IVE_HANDLE handle = 0;
    start_ok(HI_MPI_IVE_DMA(&handle, &from, &to, &ctrl, HI_FALSE), "dma_yuv", 447);
    luma_handle = handle;
    const uint32_t h2 = static_cast<uint32_t>(h * 0.5);
    IVE_DATA_S cfrom{src.au64PhyAddr[1] + chroma, src.au64VirAddr[1] + chroma, src.au32Stride[1], w, h2, 0};
    IVE_DATA_S cto{dst.au64PhyAddr[1], dst.au64VirAddr[1], dst.au32Stride[1], w, h2, 0};
    start_ok(HI_MPI_IVE_DMA(&handle, &cfrom, &cto, &ctrl, HI_FALSE), "dma_yuv", 453);
    chroma_handle = handle;
    return 0;
}

int yuv2bgr(hiSVP_IMAGE_S &src, hiSVP_IMAGE_S &dst, Rect &rect) {
    dst.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    const uint32_t w = static_cast<uint32_t>(rect.x2 - rect.x1), h = static_cast<uint32_t>(rect.y2 - rect.y1);
    hiSVP_IMAGE_S in = yuv_window(src, rect, w, h);
    hiSVP_IMAGE_S out = sized(dst, w, h, SVP_IMAGE_TYPE_U8C3_PLANAR);
    IVE_CSC_CTRL_S ctrl{IVE_CSC_MODE_VIDEO_BT709_YUV2RGB};
    IVE_HANDLE handle = 0;
    start_ok(HI_MPI_IVE_CSC(&handle, &in, &out, &ctrl, HI_TRUE), "yuv2bgr", 466);
    wait_or_die(handle, "yuv2bgr", 468);
    return 0;
}

int bgr2yuv(hiSVP_IMAGE_S &src, hiSVP_IMAGE_S &dst) {
    hiSVP_IMAGE_S in = sized(src, src.u32Width, src.u32Height, SVP_IMAGE_TYPE_U8C3_PLANAR);
    hiSVP_IMAGE_S out = sized(dst, dst.u32Width, dst.u32Height, SVP_IMAGE_TYPE_YUV420SP);
    IVE_CSC_CTRL_S ctrl{IVE_CSC_MODE_PIC_BT709_RGB2YUV};
    IVE_HANDLE handle = 0;
    HI_S32 ret = HI_MPI_IVE_CSC(&handle, &in, &out, &ctrl, HI_TRUE);
    if (ret != HI_SUCCESS) {
        std::printf(" HI_MPI_IVE_CSC failed 0x%x\n", static_cast<unsigned>(ret));
        dqf::fatal(kCommonSource, 479, "bgr2yuv");
    }
    wait_or_die(handle, "bgr2yuv", 482);
    dst.enType = SVP_IMAGE_TYPE_YUV420SP;
    return 0;
}

void blob_resize_ive(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, Rect &rect, hiIVE_MEM_INFO_S &assist) {
    resize_one(blob, image, rect, assist, false, "blob_resize_ive");
}

void blob_resize_ive_grey(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, Rect &rect, hiIVE_MEM_INFO_S &assist) {
    resize_one(blob, image, rect, assist, true, "blob_resize_ive_grey");
}

void ive_batch_resize_grey(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, std::vector<DenseBoxRect> &boxes,
                           unsigned long first, unsigned long last, hiIVE_MEM_INFO_S &assist, bool use_rect,
                           bool align) {
    batch_grey(blob, boxes, range(first, last), [&](size_t) -> hiSVP_IMAGE_S & { return image; }, assist, use_rect,
               align, "ive_batch_resize_grey");
}

void ive_batch_resize_grey(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, std::vector<DenseBoxRect> &boxes,
                           std::vector<unsigned long> indices, unsigned long first, unsigned long last,
                           hiIVE_MEM_INFO_S &assist, bool use_rect, bool align) {
    std::vector<size_t> items;
    for (unsigned long k = first; k < last && k < indices.size() && k < kBatchJobs; ++k)
        items.push_back(indices[k]);
    batch_grey(blob, boxes, items, [&](size_t) -> hiSVP_IMAGE_S & { return image; }, assist, use_rect, align,
               "ive_batch_resize_grey");
}

void ive_batch_resize_grey(hiSVP_BLOB_S &blob, std::vector<hiSVP_IMAGE_S> &images, std::vector<DenseBoxRect> &boxes,
                           hiIVE_MEM_INFO_S &assist, bool use_rect, bool align) {
    if (images.empty() || images.size() != boxes.size())
        dqf::fatal(kCommonSource, 650, "ive_batch_resize_grey");
    batch_grey(blob, boxes, range(0, boxes.size()), [&](size_t j) -> hiSVP_IMAGE_S & { return images[j]; }, assist,
               use_rect, align, "ive_batch_resize_grey");
}

void batch_resize_ive_grey(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, std::vector<DenseBoxRect> &boxes,
                           unsigned long first, unsigned long last, hiIVE_MEM_INFO_S &assist, bool use_rect,
                           bool align) {
    blob.unShape.stWhc.u32Chn = 1;
    for (unsigned long k = first; k < last; ++k) {
        hiSVP_BLOB_S item = blob;
        const uint64_t plane = static_cast<uint64_t>(blob.unShape.stWhc.u32Height) * blob.u32Stride;
        item.u64PhyAddr += (k - first) * plane;
        item.u64VirAddr += (k - first) * plane;
        item.u32Num = 1;
        std::vector<DenseBoxRect> one{boxes[k]};
        batch_grey(item, one, {0}, [&](size_t) -> hiSVP_IMAGE_S & { return image; }, assist, use_rect, align,
                   "batch_resize_ive_grey");
        boxes[k] = one[0];
    }
    mmz_flush_blob(blob);
}

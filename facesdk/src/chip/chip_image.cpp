// Chip images of the face SDK: allocation, deep copies by IVE DMA, blob views
// and conversions between OpenCV matrices and packed or aligned chip images.
#include "chip/chip.h"

#include "support/fatal.h"
#include "chip/ive_jobs.h"
#include "mpi_ive.h"
#include "mpi_sys.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint8_t *bytes_at(uint64_t v) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(v)); }

// Planes 1 and 2 at k x height x stride from plane 0.
void set_planes(hiSVP_IMAGE_S &image, const hiSVP_MEM_INFO_S &mem, uint32_t stride, uint32_t height) {
    for (int k = 0; k < 3; ++k) {
        image.au64PhyAddr[k] = mem.u64PhyAddr + static_cast<uint64_t>(k) * height * stride;
        image.au64VirAddr[k] = mem.u64VirAddr + static_cast<uint64_t>(k) * height * stride;
        image.au32Stride[k] = stride;
    }
}

int matrix_channels(const cv::Mat &mat) { return mat.type() == CV_8UC1 ? 1 : 3; }

// plane c at y x stride + x = matrix byte (y x width + x) x channels + c, the
// matrix read as continuous.
void copy_matrix_into(const cv::Mat &in, uint8_t *base, uint32_t stride, uint32_t plane_rows, int channels) {
    // A region of a larger matrix is copied out first, so its rows are read
    // where they are and nothing past the matrix is read.
    const cv::Mat mat = in.isContinuous() ? in : in.clone();
    const uint8_t *src = mat.data;
    const int w = mat.cols, h = mat.rows;
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < h; ++y) {
            uint8_t *row = base + (static_cast<uint64_t>(c) * plane_rows + y) * stride;
            for (int x = 0; x < w; ++x)
                row[x] = src[(static_cast<uint64_t>(y) * w + x) * channels + c];
        }
}

}  // namespace

hiSVP_IMAGE_S create_svp_image(uint32_t height, uint32_t width, uint32_t stride, uint32_t channels) {
    hiSVP_IMAGE_S image{};
    hiSVP_MEM_INFO_S mem = mmz_alloc(static_cast<uint32_t>(channels * height * stride));
    set_planes(image, mem, stride, height);
    image.u32Width = width;
    image.u32Height = height;
    image.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    return image;
}

extern "C" int destroy_svp_image(hiSVP_IMAGE_S *image) {
    HI_MPI_SYS_MmzFree(image->au64PhyAddr[0], reinterpret_cast<void *>(static_cast<uintptr_t>(image->au64VirAddr[0])));
    return 0;
}

hiSVP_IMAGE_S clone_svp(hiSVP_IMAGE_S &src) {
    hiSVP_IMAGE_S out = src;
    const int planes = src.enType == SVP_IMAGE_TYPE_U8C3_PLANAR ? 3 : 1;
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    HI_S32 ret = HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, nullptr, nullptr,
                                            src.u32Height * src.au32Stride[0] * static_cast<uint32_t>(planes));
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, 214, "clone_svp", static_cast<uint32_t>(ret));
    out.au64PhyAddr[0] = phys;
    out.au64VirAddr[0] = reinterpret_cast<uintptr_t>(virt);
    for (int k = 1; k < 3; ++k) {
        out.au64PhyAddr[k] = out.au64PhyAddr[k - 1] + static_cast<uint64_t>(src.au32Stride[k - 1]) * src.u32Height;
        out.au64VirAddr[k] = out.au64VirAddr[k - 1] + static_cast<uint64_t>(src.au32Stride[k - 1]) * src.u32Height;
    }
    IVE_DMA_CTRL_S ctrl{};
    ctrl.enMode = IVE_DMA_MODE_DIRECT_COPY;
    for (int k = 0; k < planes; ++k) {
        IVE_DATA_S from{src.au64PhyAddr[k], src.au64VirAddr[k], src.au32Stride[k], src.u32Width, src.u32Height, 0};
        IVE_DATA_S to{out.au64PhyAddr[k], out.au64VirAddr[k], src.au32Stride[k], src.u32Width, src.u32Height, 0};
        IVE_HANDLE handle = 0;
        ret = HI_MPI_IVE_DMA(&handle, &from, &to, &ctrl, HI_TRUE);
        if (ret != HI_SUCCESS)
            dqf::fatal_code(kCommonSource, 232, "clone_svp", static_cast<uint32_t>(ret));
        wait_ive_handle(handle);
    }
    return out;
}

void blob2svp(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &out) {
    out.au64PhyAddr[0] = blob.u64PhyAddr;
    out.au64VirAddr[0] = blob.u64VirAddr;
    out.au32Stride[0] = blob.u32Stride;
    out.u32Width = blob.unShape.stWhc.u32Width;
    out.u32Height = blob.unShape.stWhc.u32Height;
    if (blob.unShape.stWhc.u32Chn == 3) {
        out.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
        const uint64_t plane = static_cast<uint64_t>(out.u32Height) * blob.u32Stride;
        for (int k = 1; k < 3; ++k) {
            out.au64PhyAddr[k] = blob.u64PhyAddr + k * plane;
            out.au64VirAddr[k] = blob.u64VirAddr + k * plane;
            out.au32Stride[k] = blob.u32Stride;
        }
    } else {
        out.enType = SVP_IMAGE_TYPE_U8C1;
    }
}

cv::Mat svp2cv(hiSVP_IMAGE_S &image) {
    const int channels = image.enType == SVP_IMAGE_TYPE_U8C3_PLANAR ? 3 : 1;
    const int w = static_cast<int>(image.u32Width), h = static_cast<int>(image.u32Height);
    cv::Mat mat(h, w, channels == 3 ? CV_8UC3 : CV_8UC1);
    const uint8_t *base = bytes_at(image.au64VirAddr[0]);
    const uint64_t plane = static_cast<uint64_t>(w) * h;
    for (int y = 0; y < h; ++y) {
        uint8_t *row = mat.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                row[x * channels + c] = base[c * plane + static_cast<uint64_t>(y) * w + x];
    }
    return mat;
}

namespace {

// A new flushed chip image holding the matrix with rows of `stride` bytes;
// the fatal lines are those of the calling form.
hiSVP_IMAGE_S matrix_to_chip_image(const cv::Mat &mat, uint32_t stride, int alloc_line, int flush_line) {
    const int channels = matrix_channels(mat);
    const uint32_t w = static_cast<uint32_t>(mat.cols), h = static_cast<uint32_t>(mat.rows);
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    const HI_U32 size = static_cast<HI_U32>(channels) * h * stride;
    HI_S32 ret = HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, nullptr, nullptr, size);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, alloc_line, "cv2svp", static_cast<uint32_t>(ret));
    hiSVP_IMAGE_S image{};
    const hiSVP_MEM_INFO_S mem{phys, reinterpret_cast<uintptr_t>(virt), size};
    image.u32Width = w;
    image.u32Height = h;
    if (channels == 1) {
        image.au64PhyAddr[0] = phys;
        image.au64VirAddr[0] = mem.u64VirAddr;
        image.au32Stride[0] = stride;
        image.enType = SVP_IMAGE_TYPE_U8C1;
    } else {
        set_planes(image, mem, stride, h);
        image.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    }
    copy_matrix_into(mat, static_cast<uint8_t *>(virt), stride, h, channels);
    ret = HI_MPI_SYS_MmzFlushCache(phys, virt, size);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, flush_line, "cv2svp", static_cast<uint32_t>(ret));
    return image;
}

}  // namespace

hiSVP_IMAGE_S cv2svp(cv::Mat &mat, int alignment) {
    static const int kAllowed[] = {1, 4, 8, 16, 32, 64};
    if (std::find(std::begin(kAllowed), std::end(kAllowed), alignment) == std::end(kAllowed))
        dqf::fatal(kCommonSource, 287, "cv2svp");
    return matrix_to_chip_image(mat, round_up(static_cast<uint32_t>(mat.cols), static_cast<uint32_t>(alignment)),
                                296, 313);
}

hiSVP_IMAGE_S cv2svp(cv::Mat &mat, const std::string &kind) {
    const uint32_t w = static_cast<uint32_t>(mat.cols), h = static_cast<uint32_t>(mat.rows);
    const HI_U32 size = h * w * static_cast<uint32_t>(matrix_channels(mat));
    hiSVP_IMAGE_S image = matrix_to_chip_image(mat, w, 326, 343);
    if (kind != "YUV")
        return image;
    HI_U64 yuv_phys = 0;
    HI_VOID *yuv_virt = nullptr;
    HI_S32 ret = HI_MPI_SYS_MmzAlloc_Cached(&yuv_phys, &yuv_virt, nullptr, nullptr, size);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, 350, "cv2svp", static_cast<uint32_t>(ret));
    hiSVP_IMAGE_S yuv{};
    set_planes(yuv, {yuv_phys, reinterpret_cast<uintptr_t>(yuv_virt), size}, w, h);
    yuv.u32Width = w;
    yuv.u32Height = h;
    bgr2yuv(image, yuv);
    destroy_svp_image(&image);
    ret = HI_MPI_SYS_MmzFlushCache(yuv_phys, yuv_virt, size);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, 359, "cv2svp", static_cast<uint32_t>(ret));
    return yuv;
}

void cv2blob(cv::Mat &mat, hiSVP_BLOB_S &blob) {
    const int channels = matrix_channels(mat);
    const auto &s = blob.unShape.stWhc;
    if (static_cast<uint32_t>(channels) != s.u32Chn || static_cast<uint32_t>(mat.rows) != s.u32Height ||
        static_cast<uint32_t>(mat.cols) != s.u32Width)
        dqf::fatal(kCommonSource, 368, "cv2blob");
    copy_matrix_into(mat, bytes_at(blob.u64VirAddr), blob.u32Stride, s.u32Height, channels);
}

cv::Mat load_image(const std::string &path, int width, int height, bool force) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (!image.empty() && (height < image.rows || force || width < image.cols)) {
        float scale = std::max(static_cast<float>(image.cols) / width, static_cast<float>(image.rows) / height);
        cv::Mat resized;
        cv::resize(image, resized,
                   cv::Size(static_cast<int>(image.cols / scale), static_cast<int>(image.rows / scale)), 0, 0,
                   cv::INTER_LINEAR);
        image = resized;
    }
    if (!image.empty()) {
        cv::Mat padded;
        cv::copyMakeBorder(image, padded, 0, std::max(height - image.rows, 0), 0, std::max(width - image.cols, 0),
                           cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
        image = padded;
    }
    if (image.empty()) {
        std::printf("cannot read image: %s\n", path.c_str());
        std::exit(1);
    }
    return image;
}

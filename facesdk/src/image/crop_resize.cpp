// CPU crops and resizes into blobs over the fixed-point byte resize.
#include "image/crop_resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "image/blob_geometry.h"
#include "chip/chip.h"
#include "chip/ive_jobs.h"
#include "support/fatal.h"
#include "image/resize.h"
#include "mpi_sys.h"

namespace {

constexpr const char *kSource = "src/common/common";

// Resizes `channels` planes, src(c) into dst(c), with tables built from the
// first pair and shared by the others.
template <typename Src, typename Dst>
void resize_channels(size_t channels, Src src, Dst dst) {
    daxcv::ResizeTables tabs;
    for (size_t c = 0; c < channels; ++c) {
        const daxcv::BytePlane s = src(c);
        daxcv::BytePlane d = dst(c);
        if (c == 0)
            daxcv::build_tabs_linear_8u(s, d, tabs);
        daxcv::resize_linear_8u(s, d, tabs);
    }
}

// Window (x, y, rows, cols) of plane c of an image.
auto window_of(const hiSVP_IMAGE_S &image, float x, float y, float rows, float cols) {
    return [&image, x, y, rows, cols](size_t c) {
        return dqf::image_window(image, c, static_cast<size_t>(x), static_cast<size_t>(y),
                                 static_cast<size_t>(rows), static_cast<size_t>(cols));
    };
}

float clamp_trunc(float v, uint32_t hi) {
    return std::min(std::max(std::trunc(v), 0.0f), static_cast<float>(hi));
}

// Clamps `r` to the image (written back) and resizes its channels into
// blob item `item`.
void resize_box(hiSVP_BLOB_S &blob, const hiSVP_IMAGE_S &image, Rect &r, size_t item,
                size_t channels) {
    const uint32_t W = image.u32Width, H = image.u32Height;
    r.x1 = clamp_trunc(r.x1, W);
    r.y1 = clamp_trunc(r.y1, H);
    r.x2 = clamp_trunc(r.x2, W);
    r.y2 = clamp_trunc(r.y2, H);
    const float h = r.y2 - r.y1, w = r.x2 - r.x1;
    if (h < 2 || w < 2)
        dqf::fatal(kSource, __LINE__, "batch_resize");
    if (r.x1 + w > W || r.y1 + h > H)
        dqf::fatal(kSource, __LINE__, "batch_resize");
    resize_channels(channels, window_of(image, r.x1, r.y1, h, w),
                    [&](size_t c) { return dqf::blob_plane(blob, item, c, channels); });
}

Rect &chosen(DenseBoxRect &b, bool use_rect) { return use_rect ? b.rect : b.head_rect; }

}  // namespace

void batch_resize(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, std::vector<DenseBoxRect> &boxes,
                  size_t first, size_t last, bool use_rect, size_t channels) {
    for (size_t k = first; k < last; ++k)
        resize_box(blob, image, chosen(boxes.at(k), use_rect), k - first, channels);
}

void batch_resize(hiSVP_BLOB_S &blob, std::vector<hiSVP_IMAGE_S> &images,
                  std::vector<DenseBoxRect> &boxes, size_t first, size_t last, bool use_rect,
                  size_t channels) {
    for (size_t k = first; k < last; ++k)
        resize_box(blob, images.at(k), chosen(boxes.at(k), use_rect), k - first, channels);
}

Rect blob_resize(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, Rect &rect, size_t channels) {
    const float w = rect.x2 - rect.x1, h = rect.y2 - rect.y1;
    if (w < 2 || h < 2)
        dqf::fatal(kSource, __LINE__, "blob_resize");
    const uint32_t W = image.u32Width, H = image.u32Height;
    float x, y, wc, hc;
    if (rect.x1 >= 0 && rect.x1 + w <= W && rect.y1 >= 0 && rect.y1 + h <= H) {
        x = rect.x1;
        y = rect.y1;
        wc = w;
        hc = h;
    } else {
        x = clamp_trunc(rect.x1, W);
        y = clamp_trunc(rect.y1, H);
        wc = std::min(std::max(std::trunc(w), 0.0f), static_cast<float>(W) - x);
        hc = std::min(std::max(std::trunc(h), 0.0f), static_cast<float>(H) - y);
    }
    if (x < 0 || y < 0 || x + wc > W || y + hc > H)
        dqf::fatal(kSource, __LINE__, "blob_resize");
    const float BW = static_cast<float>(dqf::blob_width(blob));
    const float BH = static_cast<float>(dqf::blob_height(blob));
    const float R = BH / BW;
    if (!(wc == w && hc == h && hc / wc == R)) {
        const size_t plane = static_cast<size_t>(dqf::blob_height(blob)) * blob.u32Stride;
        std::memset(dqf::vaddr(blob.u64VirAddr), 0, plane * dqf::blob_channels(blob));
    }
    float full_w, full_h;
    if (R > h / w) {
        full_w = BW;
        full_h = BW / w * h;
    } else {
        full_w = BH / h * w;
        full_h = BH;
    }
    const int dst_w = static_cast<int>(full_w * (wc / w));
    const int dst_h = static_cast<int>(full_h * (hc / h));
    const int left = (static_cast<int>(BW) - dst_w) / 2;
    const int top = (static_cast<int>(BH) - dst_h) / 2;
    resize_channels(channels, window_of(image, x, y, hc, wc), [&](size_t c) {
        const daxcv::BytePlane full = dqf::blob_plane(blob, 0, c, channels);
        return daxcv::BytePlane{full.data + static_cast<size_t>(top) * full.step + left,
                                static_cast<size_t>(dst_h), static_cast<size_t>(dst_w), full.step};
    });
    return rect;
}

void blob_resize_any(hiSVP_BLOB_S &blob, hiSVP_IMAGE_S &image, Rect &rect, size_t channels) {
    if (rect.x1 < 0 || rect.x2 > image.u32Width)
        dqf::fatal(kSource, __LINE__, "blob_resize_any");
    if (rect.y1 < 0 || rect.y2 > image.u32Height)
        dqf::fatal(kSource, __LINE__, "blob_resize_any");
    resize_channels(channels, window_of(image, rect.x1, rect.y1, rect.y2 - rect.y1, rect.x2 - rect.x1),
                    [&](size_t c) { return dqf::blob_plane(blob, 0, c, channels); });
}

namespace {

// Square of 1.5 × the larger side, same centre; its aligned form S and the
// conversion rectangle C around it.
struct FaceSquare {
    Rect S, C;
};

FaceSquare face_square(const Rect &r, const hiSVP_IMAGE_S &frame) {
    const float g = std::max(r.x2 - r.x1, r.y2 - r.y1);
    Rect sq = r;
    sq.x1 = (r.x1 + r.x2 - 1.5f * g) / 2;
    sq.y1 = (r.y1 + r.y2 - 1.5f * g) / 2;
    sq.x2 = sq.x1 + 1.5f * g;
    sq.y2 = sq.y1 + 1.5f * g;
    FaceSquare f;
    f.S = aligned_rect_kuan(sq, frame.u32Height, frame.u32Width, 16);
    f.C = aligned_rect_for_csc(f.S, frame.u32Height, frame.u32Width);
    return f;
}

// The scratch image described as C's planar colour copy.
void describe_scratch(hiSVP_IMAGE_S &scratch, const Rect &C) {
    const uint32_t w = static_cast<uint32_t>(C.x2 - C.x1), h = static_cast<uint32_t>(C.y2 - C.y1);
    scratch.u32Width = w;
    scratch.u32Height = h;
    for (int k = 0; k < 3; ++k) {
        scratch.au32Stride[k] = w;
        scratch.au64PhyAddr[k] = scratch.au64PhyAddr[0] + static_cast<uint64_t>(k) * w * h;
        scratch.au64VirAddr[k] = scratch.au64VirAddr[0] + static_cast<uint64_t>(k) * w * h;
    }
}

Rect relative_to(const Rect &r, const Rect &origin) {
    Rect out = r;
    out.x1 -= origin.x1;
    out.x2 -= origin.x1;
    out.y1 -= origin.y1;
    out.y2 -= origin.y1;
    return out;
}

}  // namespace

void yuv2face160(hiSVP_IMAGE_S &frame, LANDMARKS &lm_in, hiSVP_IMAGE_S &scratch,
                 hiSVP_IMAGE_S &output, LANDMARKS &lm_out, hiIVE_MEM_INFO_S &) {
    FaceSquare f = face_square(lm_in.det_box.rect, frame);
    hiSVP_BLOB_S out_blob = image2blob(output, 3);
    describe_scratch(scratch, f.C);
    int handle = 0;
    ive_csc(frame, scratch, f.C, handle);
    ive_csc_query(frame, scratch, f.C, handle);
    Rect inner = relative_to(f.S, f.C);
    blob_resize_any(out_blob, scratch, inner, 3);

    lm_out = lm_in;
    const float W = static_cast<float>(static_cast<int>(f.S.x2 - f.S.x1));
    const float H = static_cast<float>(static_cast<int>(f.S.y2 - f.S.y1));
    const float N = static_cast<float>(output.u32Width);
    auto map = [&](float &x, float &y) {
        x = (x - f.S.x1) / W * N;
        y = (y - f.S.y1) / H * N;
    };
    for (Point2f &p : lm_out.points)
        map(p.x, p.y);
    for (Rect *b : {&lm_out.det_box.rect, &lm_out.det_box.head_rect}) {
        map(b->x1, b->y1);
        map(b->x2, b->y2);
    }
}

Rect yuv2face160(hiSVP_IMAGE_S &frame, hiSVP_IMAGE_S &scratch, hiSVP_BLOB_S &colour,
                 hiSVP_BLOB_S &grey, Rect &rect, hiIVE_MEM_INFO_S &) {
    FaceSquare f = face_square(rect, frame);
    describe_scratch(scratch, f.C);
    int handle = 0;
    ive_csc(frame, scratch, f.C, handle);
    blob_resize_any(grey, frame, f.S, 1);  // while the engine converts
    ive_csc_query(frame, scratch, f.C, handle);
    Rect inner = relative_to(f.S, f.C);
    blob_resize_any(colour, scratch, inner, 3);
    return f.S;
}

hiSVP_IMAGE_S extract_patch_svp(hiSVP_IMAGE_S &image, Rect &rect, size_t width, size_t height,
                                size_t channels) {
    hiSVP_IMAGE_S out{};
    const size_t bytes = width * height * channels;
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    HI_S32 rc = HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, nullptr, nullptr, static_cast<HI_U32>(bytes));
    if (rc != HI_SUCCESS || bytes > UINT32_MAX)
        dqf::fatal_code(kSource, __LINE__, "extract_patch_svp", static_cast<uint32_t>(rc));
    out.au64PhyAddr[0] = phys;
    out.au64VirAddr[0] = reinterpret_cast<uintptr_t>(virt);
    out.au32Stride[0] = static_cast<HI_U32>(width);
    out.u32Width = static_cast<HI_U32>(width);
    out.u32Height = static_cast<HI_U32>(height);
    if (channels == 3) {
        out.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
        for (int k = 1; k < 3; ++k) {
            out.au32Stride[k] = static_cast<HI_U32>(width);
            out.au64PhyAddr[k] = phys + k * width * height;
            out.au64VirAddr[k] = out.au64VirAddr[0] + k * width * height;
        }
    } else {
        out.enType = SVP_IMAGE_TYPE_U8C1;
    }
    if (!(rect.x1 >= 0 && rect.x2 < image.u32Width && rect.y1 >= 0 && rect.y2 < image.u32Height)) {
        HI_MPI_SYS_MmzFree(phys, virt);
        dqf::fatal(kSource, __LINE__, "extract_patch_svp");
    }
    resize_channels(channels, window_of(image, rect.x1, rect.y1, rect.y2 - rect.y1, rect.x2 - rect.x1),
                    [&](size_t c) {
                        return daxcv::BytePlane{static_cast<uint8_t *>(virt) + c * width * height,
                                                height, width, width};
                    });
    rc = HI_MPI_SYS_MmzFlushCache(phys, virt, static_cast<HI_U32>(bytes));
    if (rc != HI_SUCCESS)
        dqf::fatal_code(kSource, __LINE__, "extract_patch_svp", static_cast<uint32_t>(rc));
    return out;
}

void extract_patch_v2(cv::Rect_<int> roi, cv::Mat &source, cv::Mat &destination, int height,
                      int width, bool crop, bool resize) {
    if (crop) {
        roi.x = std::max(roi.x, 0);
        roi.y = std::max(roi.y, 0);
        // The crop reaches the source's last row and column.
        roi.height = std::min(roi.y + roi.height, source.rows) - roi.y;
        roi.width = std::min(roi.x + roi.width, source.cols) - roi.x;
        destination = source(roi).clone();
    } else {
        destination = source.clone();
    }
    if (!resize)
        return;
    auto fit = [&](double s) {
        cv::Mat scaled;
        cv::resize(destination, scaled,
                   cv::Size(static_cast<int>(destination.cols / s), static_cast<int>(destination.rows / s)),
                   0, 0, cv::INTER_LINEAR);
        destination = scaled;
    };
    const double c = destination.cols, r = destination.rows;
    if (c > width || r > height) {
        fit(std::max(c / width, r / height));
    } else {
        fit(std::min(c / width, r / height));
        fit(std::max(static_cast<double>(destination.cols) / width,
                     static_cast<double>(destination.rows) / height));
    }
    cv::copyMakeBorder(destination, destination, 0, std::max(height - destination.rows, 0), 0,
                       std::max(width - destination.cols, 0), cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

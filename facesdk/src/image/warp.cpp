// CPU warps into blobs and the operator kit's perspective warp.
#include "image/warp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "image/blob_geometry.h"
#include "support/fatal.h"
#include "support/scoped_timer.h"

namespace {

constexpr const char *kSource = "src/common/common";

using dqf::vaddr;
uint8_t *addr(uint64_t a) { return vaddr(a); }
uint32_t bw(const hiSVP_BLOB_S &b) { return dqf::blob_width(b); }
uint32_t bh(const hiSVP_BLOB_S &b) { return dqf::blob_height(b); }
uint32_t bc(const hiSVP_BLOB_S &b) { return dqf::blob_channels(b); }

bool channels_fit(unsigned long planes, uint32_t have) {
    return (planes == 3 && have >= 3) || (planes == 1 && have >= 1);
}

cv::Mat affine_mat(AffineMatrix &M) { return cv::Mat(2, 3, CV_32F, static_cast<float *>(M)); }

// Translation and scaling as affine matrices.
AffineMatrix shift(float tx, float ty) { return {1, 0, tx, 0, 1, ty}; }
AffineMatrix scaling(float sx, float sy) { return {sx, 0, 0, 0, sy, 0}; }

// Affine warp of the planes of img into blob rows of `cols` bytes.
void warp_planes(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, AffineMatrix M,
                 unsigned long plane_height, unsigned long planes, const Rect *rect, size_t cols) {
    int w = static_cast<int>(img.u32Width), h = static_cast<int>(img.u32Height);
    if (rect) {
        w = static_cast<int>(rect->x2 - rect->x1);
        h = static_cast<int>(rect->y2 - rect->y1);
    }
    cv::Mat m = affine_mat(M);
    for (unsigned long i = 0; i < planes; ++i) {
        cv::Mat src(h, w, CV_8UC1, addr(img.au64VirAddr[i]), img.au32Stride[i]);
        cv::Mat dst(static_cast<int>(bh(blob)), static_cast<int>(cols), CV_8UC1,
                    addr(blob.u64VirAddr) + i * plane_height * blob.u32Stride, blob.u32Stride);
        cv::warpAffine(src, dst, m, dst.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE, 0);
    }
}

// [F] · S(w/112, h/112) · T(−M(c)) · M: the patch window before its shift.
AffineMatrix patch_core(uint32_t w, uint32_t h, const AffineMatrix &M, Point2f c, bool flip) {
    const Point2f cc = M.dot(c);
    AffineMatrix r = scaling(static_cast<float>(w) / 112.0f, static_cast<float>(h) / 112.0f)
                         .dot(shift(-cc.x, -cc.y))
                         .dot(M);
    return flip ? AffineMatrix(-1, 0, 0, 0, 1, 0).dot(r) : r;
}

}  // namespace

AffineMatrix getWarpMat(const hiSVP_BLOB_S &blob, const AffineMatrix &M, Point2f c, bool flip,
                        unsigned long, unsigned long) {
    const uint32_t w = bw(blob), h = bh(blob);
    return shift(static_cast<float>(w / 2), static_cast<float>(h / 2)).dot(patch_core(w, h, M, c, flip));
}

void warp_affine(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, AffineMatrix M,
                 unsigned long plane_height, unsigned long planes, const Rect *rect) {
    if (!channels_fit(planes, bc(blob)))
        dqf::fatal(kSource, 947, "warp_affine");
    // Whole rows of the stride: padding columns are warped too.
    warp_planes(img, blob, M, plane_height, planes, rect, blob.u32Stride);
}

void warp_perspective(const hiSVP_BLOB_S &src, const hiSVP_BLOB_S &dst, PersMatrix H,
                      unsigned long plane_height, char *workspace, unsigned long channels,
                      unsigned long src_item) {
    if (!channels_fit(channels, bc(src)) || !channels_fit(channels, bc(dst)))
        dqf::fatal(kSource, 1073, "warp_perspective");
    Daxdnn_Opr *kit = Daxdnn_Opr::instance();
    uint8_t *src_base = addr(src.u64VirAddr) +
                        src_item * static_cast<size_t>(src.u32Stride) * bc(src) * bh(src);
    if (workspace) {
        const Daxdnn_Opr::WarpPerspectiveOp &op = kit->op();
        if (op.format != Daxdnn_Opr::Format::NCHW)
            dqf::fatal(kSource, 1116, "warp_perspective");
        Daxdnn_Opr::Tensor s{src_base, channels, bh(src), src.u32Stride};
        Daxdnn_Opr::Tensor d{addr(dst.u64VirAddr), channels, bh(dst), dst.u32Stride};
        if (op.workspace_in_bytes(s, d) > kMaxWarpWorkspace) {
            dqf::report_error(kSource, 1131, "warp_perspective");
            return;
        }
        // Planes of the destination lie plane_height rows apart.
        for (unsigned long i = 0; i < channels; ++i) {
            Daxdnn_Opr::Tensor si{s.data + i * bh(src) * src.u32Stride, 1, s.h, s.w};
            Daxdnn_Opr::Tensor di{d.data + i * plane_height * dst.u32Stride, 1, d.h, d.w};
            op.exec(si, H.m, di, bw(dst), workspace);
        }
        return;
    }
    cv::Mat h(3, 3, CV_32F, static_cast<float *>(H));
    for (unsigned long i = 0; i < channels; ++i) {
        cv::Mat s(static_cast<int>(bh(src)), static_cast<int>(bw(src)), CV_8UC1,
                  src_base + i * bh(src) * src.u32Stride, src.u32Stride);
        cv::Mat d(static_cast<int>(bh(dst)), static_cast<int>(bw(dst)), CV_8UC1,
                  addr(dst.u64VirAddr) + i * plane_height * dst.u32Stride, dst.u32Stride);
        cv::warpPerspective(s, d, h, d.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE, 0);
    }
}

void pers2blobs(const hiSVP_BLOB_S &src, const hiSVP_BLOB_S &dst, const int32_t *mats,
                char *workspace, unsigned long n, unsigned long channels, unsigned long src_item,
                unsigned long dst_item) {
    const uint32_t W = bw(dst), Hd = bh(dst), C = bc(dst), stride = dst.u32Stride;
    if (n == 0 || (W % n != 0 && Hd % n != 0))
        dqf::fatal(kSource, 1250, "pers2blobs");
    const uint32_t tw = static_cast<uint32_t>(W / n), th = static_cast<uint32_t>(Hd / n);
    uint8_t *base = addr(dst.u64VirAddr) + dst_item * static_cast<size_t>(Hd) * C * stride;
    const int32_t *v = mats;
    for (unsigned long j = 0; j < n; ++j) {
        for (unsigned long k = 0; k < n; ++k, v += 9) {
            float d[9];
            for (int q = 0; q < 9; ++q) d[q] = static_cast<float>(v[q]) * (1.0f / 4096.0f);
            PersMatrix ht = PersMatrix::get_mat33(PersMatrix(d), W);
            ht.m[2] += static_cast<float>(j * tw);
            ht.m[5] += static_cast<float>(k * th);
            hiSVP_BLOB_S sub = dst;
            sub.u32Num = 1;
            sub.unShape.stWhc.u32Width = tw;
            sub.unShape.stWhc.u32Height = th;
            sub.u64VirAddr = reinterpret_cast<uintptr_t>(base + j * tw + k * th * stride);
            warp_perspective(src, sub, ht, Hd, workspace, channels, src_item);
        }
    }
}

void pers2blobs(const hiSVP_BLOB_S &src, const hiSVP_BLOB_S &dst, unsigned long n,
                const int32_t *mats) {
    float d[9];
    for (int q = 0; q < 9; ++q) d[q] = static_cast<float>(mats[q]) * (1.0f / 4096.0f);
    PersMatrix h = PersMatrix::get_mat33(PersMatrix(d), n);
    warpPerspective(src, dst, cv::Mat(3, 3, CV_32F, h.m));
}

void warpPerspective(const hiSVP_BLOB_S &src, const hiSVP_BLOB_S &dst, const cv::Mat &H) {
    for (int i = 0; i < 3; ++i) {
        cv::Mat s(static_cast<int>(bh(src)), static_cast<int>(bw(src)), CV_8UC1,
                  addr(src.u64VirAddr) + static_cast<size_t>(i) * bh(src) * src.u32Stride,
                  src.u32Stride);
        cv::Mat d(static_cast<int>(bh(dst)), static_cast<int>(bw(dst)), CV_8UC1,
                  addr(dst.u64VirAddr) + static_cast<size_t>(i) * bh(dst) * dst.u32Stride,
                  dst.u32Stride);
        cv::warpPerspective(s, d, H, d.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE);
    }
}

void warp2blobs(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, const AffineMatrix &M,
                Point2f c, unsigned long size, bool flip) {
    const Point2f cc = M.dot(c);
    const float half = static_cast<float>(size >> 1);
    const float s = static_cast<float>(size) / 112.0f;
    AffineMatrix r = shift(half, half)
                         .dot(scaling(s, s))
                         .dot(shift(-static_cast<float>(static_cast<int>(cc.x)),
                                    -static_cast<float>(static_cast<int>(cc.y))))
                         .dot(M);
    if (flip)
        r = AffineMatrix(-1, 0, static_cast<float>(size) - 1, 0, 1, 0).dot(r);
    warpAffine(img, blob, affine_mat(r));
}

void warp2blobs(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, const AffineMatrix &M,
                Point2f c, bool flip, unsigned long n, unsigned long planes, unsigned long item,
                const Rect *rect) {
    const uint32_t W = bw(blob), H = bh(blob);
    if (n == 0 || (W % n != 0 && H % n != 0))
        dqf::fatal(kSource, 1189, "warp2blobs");
    if (!channels_fit(planes, bc(blob)))
        dqf::fatal(kSource, 947, "warp_affine");
    const uint32_t tw = static_cast<uint32_t>(W / n), th = static_cast<uint32_t>(H / n);
    const AffineMatrix core = patch_core(W, H, M, c, flip);
    uint8_t *base = addr(blob.u64VirAddr) + item * static_cast<size_t>(H) * blob.u32Stride * bc(blob);
    for (unsigned long r = 0; r < n; ++r) {
        for (unsigned long j = 0; j < n; ++j) {
            AffineMatrix R = shift(static_cast<float>(W / 2) - static_cast<float>(j * tw),
                                   static_cast<float>(H / 2) - static_cast<float>(r * th))
                                 .dot(core);
            hiSVP_BLOB_S sub = blob;
            sub.u32Num = 1;
            sub.unShape.stWhc.u32Width = tw;
            sub.unShape.stWhc.u32Height = th;
            sub.u64VirAddr = reinterpret_cast<uintptr_t>(base + j * tw + r * th * blob.u32Stride);
            // A tile is warped over its own width only: full stride rows from
            // inside a row would run over the neighbouring tiles and, for the
            // last tile, past the end of the blob.
            warp_planes(img, sub, R, H, planes, rect, tw);
        }
    }
}

void warpAffine(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, const cv::Mat &M) {
    dqf::ScopedTimer timer("cv test");
    const int w = static_cast<int>(img.u32Width), h = static_cast<int>(img.u32Height);
    for (int i = 0; i < 3; ++i) {
        cv::Mat src(h, w, CV_8UC1, addr(img.au64VirAddr[0]) + static_cast<size_t>(i) * w * h);
        cv::Mat dst(static_cast<int>(bh(blob)), static_cast<int>(blob.u32Stride), CV_8UC1,
                    addr(blob.u64VirAddr) + static_cast<size_t>(i) * bh(blob) * blob.u32Stride,
                    blob.u32Stride);
        cv::warpAffine(src, dst, M, dst.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    }
}

cv::Mat warpAffinegray(const hiSVP_IMAGE_S &img, const hiSVP_BLOB_S &blob, const cv::Mat &M) {
    cv::Mat src(static_cast<int>(img.u32Height), static_cast<int>(img.u32Width), CV_8UC1,
                addr(img.au64VirAddr[0]));
    cv::Mat dst(static_cast<int>(bh(blob)), static_cast<int>(bw(blob)), CV_8UC1,
                addr(blob.u64VirAddr));
    cv::warpAffine(src, dst, M, dst.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return dst.clone();
}

int get_real_coord(int i, int n, BorderMode mode) {
    if (i >= 0 && i < n)
        return i;
    switch (mode) {
    case REPLICATE:
        return i < 0 ? 0 : n - 1;
    case REFLECT:
    case REFLECT_101: {
        if (n == 1)
            return 0;
        const int delta = mode == REFLECT_101 ? 1 : 0;
        while (i < 0 || i >= n) {
            if (i < 0)
                i = -i - 1 + delta;
            else
                i = 2 * n - 1 - i - delta;
        }
        return i;
    }
    case WRAP:
        return ((i % n) + n) % n;
    case CONSTANT:
        return -1;
    default:
        return i;
    }
}

void warpaffine_naive(const float *src, const float *M, float *dst, int N, int C, int IH, int IW,
                      int OH, int OW, BorderMode mode) {
    if (N <= 0 || OH <= 0)
        return;
    for (int n = 0; n < N; ++n) {
        for (int c = 0; c < C; ++c) {
            const float *s = src + (static_cast<size_t>(n) * C + c) * IH * IW;
            float *d = dst + (static_cast<size_t>(n) * C + c) * OH * OW;
            for (int oy = 0; oy < OH; ++oy) {
                for (int ox = 0; ox < OW; ++ox) {
                    const float sx = M[0] * ox + M[1] * oy + M[2];
                    const float sy = M[3] * ox + M[4] * oy + M[5];
                    const float fx0 = std::floor(sx), fy0 = std::floor(sy);
                    const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
                    const float ax = sx - fx0, ay = sy - fy0;
                    const int xs[2] = {get_real_coord(x0, IW, mode), get_real_coord(x0 + 1, IW, mode)};
                    const int ys[2] = {get_real_coord(y0, IH, mode), get_real_coord(y0 + 1, IH, mode)};
                    auto at = [&](int yi, int xi) {
                        const int y = ys[yi], x = xs[xi];
                        if (y < 0 || x < 0 || y >= IH || x >= IW)
                            return 0.0f;
                        return s[static_cast<size_t>(y) * IW + x];
                    };
                    d[static_cast<size_t>(oy) * OW + ox] =
                        (1 - ay) * ((1 - ax) * at(0, 0) + ax * at(0, 1)) +
                        ay * ((1 - ax) * at(1, 0) + ax * at(1, 1));
                }
            }
        }
    }
}

void init(float *values, size_t count) {
    for (size_t i = 0; i < count; ++i)
        values[i] = static_cast<float>(std::rand()) * (1.0f / 2147483648.0f) * 10.0f;
}

// ---- operator kit ------------------------------------------------------------

Daxdnn_Opr *Daxdnn_Opr::_instance = nullptr;
std::mutex Daxdnn_Opr::_ll_daxdnn_mutex;

Daxdnn_Opr *Daxdnn_Opr::instance() {
    static std::atomic<Daxdnn_Opr *> ready{nullptr};
    Daxdnn_Opr *p = ready.load(std::memory_order_acquire);
    if (p)
        return p;
    std::lock_guard<std::mutex> lock(_ll_daxdnn_mutex);
    if (!_instance)
        _instance = new Daxdnn_Opr();
    ready.store(_instance, std::memory_order_release);
    return _instance;
}

// Three per-column terms of the matrix (x·H0, x·H3, x·H6) per output column.
size_t Daxdnn_Opr::WarpPerspectiveOp::workspace_in_bytes(const Tensor &, const Tensor &dst) const {
    return 3 * sizeof(float) * dst.w;
}

void Daxdnn_Opr::WarpPerspectiveOp::exec(const Tensor &src, const float *H, const Tensor &dst,
                                         size_t dst_cols, char *workspace) const {
    float *cx = reinterpret_cast<float *>(workspace);
    const size_t cols = std::min(dst_cols, dst.w);
    for (size_t x = 0; x < cols; ++x) {
        cx[3 * x] = H[0] * x;
        cx[3 * x + 1] = H[3] * x;
        cx[3 * x + 2] = H[6] * x;
    }
    const float max_x = static_cast<float>(src.w - 1), max_y = static_cast<float>(src.h - 1);
    for (size_t c = 0; c < dst.c; ++c) {
        const uint8_t *s = src.data + c * src.h * src.w;
        uint8_t *d = dst.data + c * dst.h * dst.w;
        for (size_t y = 0; y < dst.h; ++y) {
            const float fy = static_cast<float>(y);
            for (size_t x = 0; x < cols; ++x) {
                float w = cx[3 * x + 2] + H[7] * fy + H[8];
                float sx = 0, sy = 0;
                if (w != 0) {
                    w = 1.0f / w;
                    sx = (cx[3 * x] + H[1] * fy + H[2]) * w;
                    sy = (cx[3 * x + 1] + H[4] * fy + H[5]) * w;
                }
                // Replicated border: clamp before the integer conversion.
                sx = std::isnan(sx) ? 0 : std::min(std::max(sx, -1.0f), max_x + 1);
                sy = std::isnan(sy) ? 0 : std::min(std::max(sy, -1.0f), max_y + 1);
                const float x0f = std::floor(sx), y0f = std::floor(sy);
                const float ax = sx - x0f, ay = sy - y0f;
                auto cl = [](float v, float hi) { return static_cast<size_t>(std::min(std::max(v, 0.0f), hi)); };
                const size_t x0 = cl(x0f, max_x), x1 = cl(x0f + 1, max_x);
                const size_t y0 = cl(y0f, max_y), y1 = cl(y0f + 1, max_y);
                const float v = (1 - ay) * ((1 - ax) * s[y0 * src.w + x0] + ax * s[y0 * src.w + x1]) +
                                ay * ((1 - ax) * s[y1 * src.w + x0] + ax * s[y1 * src.w + x1]);
                d[y * dst.w + x] = static_cast<uint8_t>(std::min(std::max(std::lround(v), 0L), 255L));
            }
        }
    }
}

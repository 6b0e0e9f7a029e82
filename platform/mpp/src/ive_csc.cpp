// IVE colour conversion on the host: NV21 (YUV420SP, chroma as V, U pairs)
// to planar R, G, B and back, BT.601 or BT.709, video (limited) or picture
// (full) range. Chroma is shared by each 2 x 2 block on the way in and
// averaged over it on the way out.
#include "ive_engine.h"
#include "mpi_ive.h"

#include <algorithm>
#include <cmath>

namespace {

struct Matrix {
    double kr, kb;  // luma weights of red and blue
    bool video;     // limited range
};

bool mode_matrix(IVE_CSC_MODE_E mode, Matrix &m, bool &to_rgb) {
    switch (mode) {
    case IVE_CSC_MODE_VIDEO_BT601_YUV2RGB: m = {0.299, 0.114, true}; to_rgb = true; return true;
    case IVE_CSC_MODE_VIDEO_BT709_YUV2RGB: m = {0.2126, 0.0722, true}; to_rgb = true; return true;
    case IVE_CSC_MODE_PIC_BT601_YUV2RGB: m = {0.299, 0.114, false}; to_rgb = true; return true;
    case IVE_CSC_MODE_PIC_BT709_YUV2RGB: m = {0.2126, 0.0722, false}; to_rgb = true; return true;
    case IVE_CSC_MODE_VIDEO_BT601_RGB2YUV: m = {0.299, 0.114, true}; to_rgb = false; return true;
    case IVE_CSC_MODE_VIDEO_BT709_RGB2YUV: m = {0.2126, 0.0722, true}; to_rgb = false; return true;
    case IVE_CSC_MODE_PIC_BT601_RGB2YUV: m = {0.299, 0.114, false}; to_rgb = false; return true;
    case IVE_CSC_MODE_PIC_BT709_RGB2YUV: m = {0.2126, 0.0722, false}; to_rgb = false; return true;
    default: return false;
    }
}

HI_U8 clamp_byte(double v) {
    long r = std::lround(v);
    return static_cast<HI_U8>(std::min(255L, std::max(0L, r)));
}

struct Planes {
    HI_U8 *p[3];
};

void yuv_to_rgb(const Matrix &m, const HI_U8 *luma, HI_U32 luma_stride, const HI_U8 *chroma, HI_U32 chroma_stride,
                const Planes &rgb, const HI_U32 *rgb_stride, HI_U32 w, HI_U32 h) {
    const double kg = 1.0 - m.kr - m.kb;
    const double cr_r = 2.0 * (1.0 - m.kr), cb_b = 2.0 * (1.0 - m.kb);
    const double cb_g = 2.0 * m.kb * (1.0 - m.kb) / kg, cr_g = 2.0 * m.kr * (1.0 - m.kr) / kg;
    const double ys = m.video ? 255.0 / 219.0 : 1.0, cs = m.video ? 255.0 / 224.0 : 1.0;
    const double yo = m.video ? 16.0 : 0.0;
    for (HI_U32 y = 0; y < h; ++y) {
        const HI_U8 *vu = chroma + static_cast<size_t>(y / 2) * chroma_stride;
        for (HI_U32 x = 0; x < w; ++x) {
            double Y = (luma[static_cast<size_t>(y) * luma_stride + x] - yo) * ys;
            double V = (vu[(x / 2) * 2] - 128.0) * cs;
            double U = (vu[(x / 2) * 2 + 1] - 128.0) * cs;
            rgb.p[0][static_cast<size_t>(y) * rgb_stride[0] + x] = clamp_byte(Y + cr_r * V);
            rgb.p[1][static_cast<size_t>(y) * rgb_stride[1] + x] = clamp_byte(Y - cb_g * U - cr_g * V);
            rgb.p[2][static_cast<size_t>(y) * rgb_stride[2] + x] = clamp_byte(Y + cb_b * U);
        }
    }
}

void rgb_to_yuv(const Matrix &m, const Planes &rgb, const HI_U32 *rgb_stride, HI_U8 *luma, HI_U32 luma_stride,
                HI_U8 *chroma, HI_U32 chroma_stride, HI_U32 w, HI_U32 h) {
    const double kg = 1.0 - m.kr - m.kb;
    const double ys = m.video ? 219.0 / 255.0 : 1.0, cs = m.video ? 224.0 / 255.0 : 1.0;
    const double yo = m.video ? 16.0 : 0.0;
    auto at = [&](int plane, HI_U32 x, HI_U32 y) {
        return static_cast<double>(rgb.p[plane][static_cast<size_t>(y) * rgb_stride[plane] + x]);
    };
    for (HI_U32 y = 0; y < h; ++y)
        for (HI_U32 x = 0; x < w; ++x) {
            double Y = m.kr * at(0, x, y) + kg * at(1, x, y) + m.kb * at(2, x, y);
            luma[static_cast<size_t>(y) * luma_stride + x] = clamp_byte(yo + ys * Y);
        }
    for (HI_U32 cy = 0; cy < (h + 1) / 2; ++cy) {
        HI_U8 *vu = chroma + static_cast<size_t>(cy) * chroma_stride;
        for (HI_U32 cx = 0; cx < (w + 1) / 2; ++cx) {
            double sr = 0, sg = 0, sb = 0;
            int n = 0;
            for (HI_U32 y = cy * 2; y < std::min(h, cy * 2 + 2); ++y)
                for (HI_U32 x = cx * 2; x < std::min(w, cx * 2 + 2); ++x) {
                    sr += at(0, x, y), sg += at(1, x, y), sb += at(2, x, y);
                    ++n;
                }
            sr /= n, sg /= n, sb /= n;
            double Y = m.kr * sr + kg * sg + m.kb * sb;
            double U = (sb - Y) / (2.0 * (1.0 - m.kb));
            double V = (sr - Y) / (2.0 * (1.0 - m.kr));
            vu[cx * 2] = clamp_byte(128.0 + cs * V);
            if (cx * 2 + 1 < w)
                vu[cx * 2 + 1] = clamp_byte(128.0 + cs * U);
        }
    }
}

}  // namespace

extern "C" HI_S32 HI_MPI_IVE_CSC(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                                 const IVE_CSC_CTRL_S *pstCscCtrl, HI_BOOL) {
    if (pIveHandle == nullptr || pstSrc == nullptr || pstDst == nullptr || pstCscCtrl == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    Matrix m{};
    bool to_rgb = false;
    if (!mode_matrix(pstCscCtrl->enMode, m, to_rgb))
        return HI_ERR_IVE_NOT_SURPPORT;
    const IVE_IMAGE_S &yuv = to_rgb ? *pstSrc : *pstDst;
    const IVE_IMAGE_S &rgb = to_rgb ? *pstDst : *pstSrc;
    if (yuv.enType != SVP_IMAGE_TYPE_YUV420SP || rgb.enType != SVP_IMAGE_TYPE_U8C3_PLANAR)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    const HI_U32 w = pstSrc->u32Width, h = pstSrc->u32Height;
    if (pstDst->u32Width != w || pstDst->u32Height != h || w < IVE_CSC_MIN_SIZE || h < IVE_CSC_MIN_SIZE)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    HI_U8 *luma = mpp_ive::resolve_plane(yuv.au64PhyAddr[0], yuv.au32Stride[0], w, h);
    HI_U8 *chroma = mpp_ive::resolve_plane(yuv.au64PhyAddr[1], yuv.au32Stride[1], w, (h + 1) / 2);
    Planes planes{};
    for (int p = 0; p < 3; ++p)
        planes.p[p] = mpp_ive::resolve_plane(rgb.au64PhyAddr[p], rgb.au32Stride[p], w, h);
    if (luma == nullptr || chroma == nullptr || planes.p[0] == nullptr || planes.p[1] == nullptr ||
        planes.p[2] == nullptr)
        return HI_ERR_IVE_BADADDR;
    if (to_rgb)
        yuv_to_rgb(m, luma, yuv.au32Stride[0], chroma, yuv.au32Stride[1], planes, rgb.au32Stride, w, h);
    else
        rgb_to_yuv(m, planes, rgb.au32Stride, luma, yuv.au32Stride[0], chroma, yuv.au32Stride[1], w, h);
    return mpp_ive::finish_job(pIveHandle);
}

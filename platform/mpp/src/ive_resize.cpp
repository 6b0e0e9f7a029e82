// IVE resize on the host: bilinear with pixel centres aligned (source
// coordinate (d + 0.5) * ratio - 0.5, clamped at the edges), U8C1 or
// U8C3-planar, several source/destination pairs per job.
#include "ive_engine.h"
#include "mpi_ive.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

struct Axis {
    std::vector<HI_U32> index;
    std::vector<float> weight;  // of index + 1
};

Axis make_axis(HI_U32 src, HI_U32 dst) {
    Axis a;
    a.index.resize(dst);
    a.weight.resize(dst);
    const double ratio = static_cast<double>(src) / dst;
    for (HI_U32 d = 0; d < dst; ++d) {
        double f = (d + 0.5) * ratio - 0.5;
        long i = static_cast<long>(std::floor(f));
        double w = f - i;
        if (i < 0) {
            i = 0;
            w = 0;
        }
        if (i >= static_cast<long>(src) - 1) {
            i = static_cast<long>(src) - 1;
            w = 0;
        }
        a.index[d] = static_cast<HI_U32>(i);
        a.weight[d] = static_cast<float>(w);
    }
    return a;
}

void resize_plane(const HI_U8 *src, HI_U32 src_stride, HI_U32 sw, HI_U32 sh, HI_U8 *dst, HI_U32 dst_stride,
                  HI_U32 dw, HI_U32 dh) {
    Axis ax = make_axis(sw, dw), ay = make_axis(sh, dh);
    for (HI_U32 y = 0; y < dh; ++y) {
        const HI_U8 *r0 = src + static_cast<size_t>(ay.index[y]) * src_stride;
        const HI_U8 *r1 = ay.weight[y] > 0 ? r0 + src_stride : r0;
        const float wy = ay.weight[y];
        for (HI_U32 x = 0; x < dw; ++x) {
            HI_U32 i = ax.index[x];
            HI_U32 j = ax.weight[x] > 0 ? i + 1 : i;
            float wx = ax.weight[x];
            float top = r0[i] + (r0[j] - r0[i]) * wx;
            float bottom = r1[i] + (r1[j] - r1[i]) * wx;
            float v = top + (bottom - top) * wy;
            dst[static_cast<size_t>(y) * dst_stride + x] = static_cast<HI_U8>(std::min(255.0f, std::floor(v + 0.5f)));
        }
    }
}

bool size_ok(const IVE_IMAGE_S &img) {
    return img.u32Width >= 2 && img.u32Height >= 2 && img.u32Width <= IVE_RESIZE_MAX_WIDTH &&
           img.u32Height <= IVE_RESIZE_MAX_HEIGHT;
}

int plane_count(SVP_IMAGE_TYPE_E type) {
    if (type == SVP_IMAGE_TYPE_U8C1)
        return 1;
    if (type == SVP_IMAGE_TYPE_U8C3_PLANAR)
        return 3;
    return 0;
}

}  // namespace

extern "C" HI_S32 HI_MPI_IVE_Resize(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S astSrc[],
                                    const IVE_DST_IMAGE_S astDst[], const IVE_RESIZE_CTRL_S *pstResizeCtrl, HI_BOOL) {
    if (pIveHandle == nullptr || astSrc == nullptr || astDst == nullptr || pstResizeCtrl == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    if (pstResizeCtrl->enMode != IVE_RESIZE_MODE_LINEAR)
        return HI_ERR_IVE_NOT_SURPPORT;
    if (pstResizeCtrl->u16Num == 0)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // Check every pair before writing anything.
    struct Job {
        const HI_U8 *src[3];
        HI_U8 *dst[3];
    };
    std::vector<Job> jobs(pstResizeCtrl->u16Num);
    for (HI_U16 k = 0; k < pstResizeCtrl->u16Num; ++k) {
        const IVE_IMAGE_S &s = astSrc[k], &d = astDst[k];
        int planes = plane_count(s.enType);
        if (planes == 0 || d.enType != s.enType || !size_ok(s) || !size_ok(d))
            return HI_ERR_IVE_ILLEGAL_PARAM;
        for (int p = 0; p < planes; ++p) {
            jobs[k].src[p] = mpp_ive::resolve_plane(s.au64PhyAddr[p], s.au32Stride[p], s.u32Width, s.u32Height);
            jobs[k].dst[p] = mpp_ive::resolve_plane(d.au64PhyAddr[p], d.au32Stride[p], d.u32Width, d.u32Height);
            if (jobs[k].src[p] == nullptr || jobs[k].dst[p] == nullptr)
                return HI_ERR_IVE_BADADDR;
        }
    }
    for (HI_U16 k = 0; k < pstResizeCtrl->u16Num; ++k) {
        const IVE_IMAGE_S &s = astSrc[k], &d = astDst[k];
        for (int p = 0; p < plane_count(s.enType); ++p)
            resize_plane(jobs[k].src[p], s.au32Stride[p], s.u32Width, s.u32Height, jobs[k].dst[p], d.au32Stride[p],
                         d.u32Width, d.u32Height);
    }
    return mpp_ive::finish_job(pIveHandle);
}

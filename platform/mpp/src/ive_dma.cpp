// IVE DMA on the host: mode 0 copies a width x height box of bytes between
// two planes of chip memory, each side with its own stride.
#include "ive_engine.h"
#include "mpi_ive.h"

#include <cstring>

extern "C" HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE *pIveHandle, const IVE_SRC_DATA_S *pstSrc, const IVE_DST_DATA_S *pstDst,
                                 const IVE_DMA_CTRL_S *pstDmaCtrl, HI_BOOL) {
    if (pIveHandle == nullptr || pstSrc == nullptr || pstDst == nullptr || pstDmaCtrl == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    if (pstDmaCtrl->enMode != IVE_DMA_MODE_DIRECT_COPY)
        return HI_ERR_IVE_NOT_SURPPORT;
    const HI_U32 w = pstSrc->u32Width, h = pstSrc->u32Height;
    if (w == 0 || h == 0 || pstSrc->u32Stride < w || pstDst->u32Stride < w)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    const HI_U8 *src = mpp_ive::resolve_plane(pstSrc->u64PhyAddr, pstSrc->u32Stride, w, h);
    HI_U8 *dst = mpp_ive::resolve_plane(pstDst->u64PhyAddr, pstDst->u32Stride, w, h);
    if (src == nullptr || dst == nullptr)
        return HI_ERR_IVE_BADADDR;
    for (HI_U32 y = 0; y < h; ++y)
        std::memmove(dst + static_cast<size_t>(y) * pstDst->u32Stride, src + static_cast<size_t>(y) * pstSrc->u32Stride,
                     w);
    return mpp_ive::finish_job(pIveHandle);
}

/* IVE engine calls: colour conversion, DMA copy, resize and query. On the
 * host every job runs to completion inside the call that starts it; the
 * handle is then answered by HI_MPI_IVE_Query. Addresses are resolved
 * through the chip memory arena by physical address, so every plane must lie
 * inside one live MMZ block (else HI_ERR_IVE_BADADDR and nothing is written). */
#ifndef MPI_IVE_H
#define MPI_IVE_H

#include "hi_comm_ive.h"

#ifdef __cplusplus
extern "C" {
#endif

/* YUV420SP (NV21) <-> U8C3 planar RGB, by pstCscCtrl->enMode (modes 0-3 and
 * 8-11). Source and destination have the same width and height, at least
 * IVE_CSC_MIN_SIZE each. */
HI_S32 HI_MPI_IVE_CSC(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S *pstSrc, const IVE_DST_IMAGE_S *pstDst,
                      const IVE_CSC_CTRL_S *pstCscCtrl, HI_BOOL bInstant);

/* Mode 0: copies the source's width x height bytes row by row (each side
 * with its own stride; the destination's width and height are not read). */
HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE *pIveHandle, const IVE_SRC_DATA_S *pstSrc, const IVE_DST_DATA_S *pstDst,
                      const IVE_DMA_CTRL_S *pstDmaCtrl, HI_BOOL bInstant);

/* Mode 0: bilinear resize of u16Num (at least 1) U8C1 or U8C3-planar pairs,
 * pixel centres aligned (the same mapping as OpenCV's INTER_LINEAR). Sizes
 * 2..1920 x 2..1080 on both sides. */
HI_S32 HI_MPI_IVE_Resize(IVE_HANDLE *pIveHandle, const IVE_SRC_IMAGE_S astSrc[], const IVE_DST_IMAGE_S astDst[],
                         const IVE_RESIZE_CTRL_S *pstResizeCtrl, HI_BOOL bInstant);

/* Answers whether the job is finished (always, on the host), or
 * HI_ERR_IVE_QUERY_TIMEOUT while an injected time-out is pending
 * (mpp_host_ive_inject_query_timeouts). */
HI_S32 HI_MPI_IVE_Query(IVE_HANDLE IveHandle, HI_BOOL *pbFinish, HI_BOOL bBlock);

#ifdef __cplusplus
}
#endif

#endif /* MPI_IVE_H */

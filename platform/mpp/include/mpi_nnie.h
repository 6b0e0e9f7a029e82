/* NNIE engine calls. On the host a network image is the format described in
 * mpp_host_nnie_image.h; forward passes run its CPU program on one FIFO
 * worker thread per core. */
#ifndef MPI_NNIE_H
#define MPI_NNIE_H

#include "hi_nnie.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parses the image in pstModelBuf (which must stay valid and unchanged until
 * unload) and fills pstModel. A malformed image is refused with
 * HI_ERR_SVP_NNIE_ILLEGAL_PARAM (or BADADDR when the buffer is not chip
 * memory) and pstModel is left zeroed. */
HI_S32 HI_MPI_SVP_NNIE_LoadModel(const SVP_SRC_MEM_INFO_S *pstModelBuf, SVP_NNIE_MODEL_S *pstModel);
HI_S32 HI_MPI_SVP_NNIE_UnloadModel(SVP_NNIE_MODEL_S *pstModel);

/* Task-buffer size per segment for u32MaxInputNum images. */
HI_S32 HI_MPI_SVP_NNIE_GetTskBufSize(HI_U32 u32MaxInputNum, HI_U32 u32MaxBboxNum, const SVP_NNIE_MODEL_S *pstModel,
                                     HI_U32 au32TskBufSize[], HI_U32 u32NetSegNum);

/* Queues one pass on pstForwardCtrl->enNnieId and returns at once with its
 * handle. Passes queued on one core run in the order queued. Blobs are
 * checked here (types, shapes, strides, memory in live MMZ blocks). */
HI_S32 HI_MPI_SVP_NNIE_Forward(SVP_NNIE_HANDLE *phSvpNnieHandle, const SVP_SRC_BLOB_S astSrc[],
                               const SVP_NNIE_MODEL_S *pstModel, const SVP_DST_BLOB_S astDst[],
                               const SVP_NNIE_FORWARD_CTRL_S *pstForwardCtrl, HI_BOOL bInstant);

/* bBlock: waits until the pass (and every pass queued before it on the core)
 * has ended. Returns HI_ERR_SVP_NNIE_QUERY_TIMEOUT while an injected time-out
 * is pending (mpp_host_nnie_inject_query_timeouts). */
HI_S32 HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_E enNnieId, SVP_NNIE_HANDLE hSvpNnieHandle, HI_BOOL *pbFinish,
                             HI_BOOL bBlock);

#ifdef __cplusplus
}
#endif

#endif /* MPI_NNIE_H */

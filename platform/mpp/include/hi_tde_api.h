/* TDE jobs: a job collects operations between BeginJob and EndJob; on the
 * host EndJob runs them in order on the CPU through the surfaces' physical
 * addresses in the MMZ arena. */
#ifndef HI_TDE_API_H
#define HI_TDE_API_H

#include "hi_tde_type.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new job handle, or HI_ERR_TDE_INVALID_HANDLE. */
TDE_HANDLE HI_TDE2_BeginJob(HI_VOID);
/* Copies a rectangle of a semi-planar 4:2:0 source into an ARGB8888
 * surface, converting colour (BT.601 limited range); both rectangles must
 * have the same size (no clip, no resize). */
HI_S32 HI_TDE2_MbBlit(TDE_HANDLE s32Handle, const TDE2_MB_S *pstMB, const TDE2_RECT_S *pstMbRect,
                      const TDE2_SURFACE_S *pstDst, const TDE2_RECT_S *pstDstRect, const TDE2_MBOPT_S *pstMbOpt);
/* Scales an ARGB8888 rectangle into another (bilinear). */
HI_S32 HI_TDE2_QuickResize(TDE_HANDLE s32Handle, const TDE2_SURFACE_S *pstSrc, const TDE2_RECT_S *pstSrcRect,
                           const TDE2_SURFACE_S *pstDst, const TDE2_RECT_S *pstDstRect);
/* Runs the job; the handle is gone afterwards, also on failure. */
HI_S32 HI_TDE2_EndJob(TDE_HANDLE s32Handle, HI_BOOL bSync, HI_BOOL bBlock, HI_U32 u32TimeOut);
HI_S32 HI_TDE2_CancelJob(TDE_HANDLE s32Handle);
/* Waits until every job handed to the engine has finished. */
HI_S32 HI_TDE2_WaitAllDone(HI_VOID);

#ifdef __cplusplus
}
#endif

#endif /* HI_TDE_API_H */

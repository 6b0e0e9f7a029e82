/* VGS scale and rotate jobs. A job collects tasks between BeginJob and
 * EndJob; on the host EndJob runs them in order on the CPU, reading and
 * writing the frames through their physical addresses in the MMZ arena
 * (semi-planar 4:2:0 frames, plane 0 luma and plane 1 chroma). */
#ifndef MPI_VGS_H
#define MPI_VGS_H

#include "hi_comm_vgs.h"

#ifdef __cplusplus
extern "C" {
#endif

HI_S32 HI_MPI_VGS_BeginJob(VGS_HANDLE *phHandle);
/* Bilinear scale of the input frame to the output frame's size. */
HI_S32 HI_MPI_VGS_AddScaleTask(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S *pstTask, VGS_SCLCOEF_MODE_E enScaleCoefMode);
/* Rotation clockwise by enRotationAngle; for 90 and 270 the output's width
 * and height must be the input's height and width, else its own size. */
HI_S32 HI_MPI_VGS_AddRotationTask(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S *pstTask, ROTATION_E enRotationAngle);
/* Drawing tasks, painted when the job ends in the order added; the arrays
 * and the OSD record are copied. Colours are 0xRRGGBB. */
HI_S32 HI_MPI_VGS_AddCoverTaskArray(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S *pstTask,
                                    const VGS_ADD_COVER_S astVgsAddCover[], HI_U32 u32ArraySize);
HI_S32 HI_MPI_VGS_AddDrawLineTaskArray(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S *pstTask,
                                       const VGS_DRAW_LINE_S astVgsDrawLine[], HI_U32 u32ArraySize);
HI_S32 HI_MPI_VGS_AddOsdTask(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S *pstTask, const VGS_ADD_OSD_S *pstVgsAddOsd);
/* Runs the job's tasks; the handle is gone afterwards, also on failure. */
HI_S32 HI_MPI_VGS_EndJob(VGS_HANDLE hHandle);
HI_S32 HI_MPI_VGS_CancelJob(VGS_HANDLE hHandle);

#ifdef __cplusplus
}
#endif

#endif /* MPI_VGS_H */

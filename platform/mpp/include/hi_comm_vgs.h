/* Records and error codes of the VGS video graphics engine's scale and
 * rotate jobs. */
#ifndef HI_COMM_VGS_H
#define HI_COMM_VGS_H

#include "hi_comm_video.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef HI_S32 VGS_HANDLE;

/* One task: an input and an output frame. */
typedef struct hiVGS_TASK_ATTR_S {
    VIDEO_FRAME_INFO_S stImgIn;
    VIDEO_FRAME_INFO_S stImgOut;
    HI_U64 au64PrivateData[4];
    HI_U32 u32Reserved;
} VGS_TASK_ATTR_S;

typedef enum hiVGS_SCLCOEF_MODE_E {
    VGS_SCLCOEF_NORMAL = 0,
    VGS_SCLCOEF_TAP2 = 1,
    VGS_SCLCOEF_TAP4 = 2,
    VGS_SCLCOEF_TAP6 = 3,
    VGS_SCLCOEF_TAP8 = 4,
    VGS_SCLCOEF_BUTT
} VGS_SCLCOEF_MODE_E;

/* Frame sizes the engine takes (inclusive, even). */
#define VGS_MIN_SIZE 32
#define VGS_MAX_SIZE 16384
/* Tasks one job holds. */
#define VGS_MAX_TASKS 64

#define HI_ERR_VGS_NULL_PTR HI_DEF_ERR(HI_ID_VGS, EN_ERR_LEVEL_ERROR, EN_ERR_NULL_PTR)
#define HI_ERR_VGS_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_VGS, EN_ERR_LEVEL_ERROR, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_VGS_NOT_SUPPORT HI_DEF_ERR(HI_ID_VGS, EN_ERR_LEVEL_ERROR, EN_ERR_NOT_SUPPORT)
#define HI_ERR_VGS_UNEXIST HI_DEF_ERR(HI_ID_VGS, EN_ERR_LEVEL_ERROR, EN_ERR_UNEXIST)
#define HI_ERR_VGS_NOBUF HI_DEF_ERR(HI_ID_VGS, EN_ERR_LEVEL_ERROR, EN_ERR_NOBUF)
#define HI_ERR_VGS_BADADDR HI_DEF_ERR(HI_ID_VGS, EN_ERR_LEVEL_ERROR, EN_ERR_BADADDR)

#ifdef __cplusplus
}
#endif

#endif /* HI_COMM_VGS_H */

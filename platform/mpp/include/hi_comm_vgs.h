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

/* Drawing tasks: covers (rectangles or quadrangles), lines and OSD blends
 * painted into the task's output frame when the job ends. */
typedef struct hiPOINT_S {
    HI_S32 s32X;
    HI_S32 s32Y;
} POINT_S;

typedef struct hiRECT_S {
    HI_S32 s32X;
    HI_S32 s32Y;
    HI_U32 u32Width;
    HI_U32 u32Height;
} RECT_S;

typedef enum hiVGS_COVER_TYPE_E {
    COVER_RECT = 0,
    COVER_QUAD_RANGLE = 1,
    COVER_BUTT
} VGS_COVER_TYPE_E;

typedef struct hiVGS_QUADRANGLE_COVER_S {
    HI_BOOL bSolid;
    HI_U32 u32Thick;
    POINT_S stPoint[4];
} VGS_QUADRANGLE_COVER_S;

typedef struct hiVGS_ADD_COVER_S {
    VGS_COVER_TYPE_E enCoverType;
    union {
        RECT_S stDstRect;
        VGS_QUADRANGLE_COVER_S stQuadRangle;
    };
    HI_U32 u32Color; /* 0xRRGGBB */
} VGS_ADD_COVER_S;

typedef struct hiVGS_DRAW_LINE_S {
    POINT_S stStartPoint;
    POINT_S stEndPoint;
    HI_U32 u32Thick;
    HI_U32 u32Color; /* 0xRRGGBB */
} VGS_DRAW_LINE_S;

typedef enum hiVGS_COLOR_REVERT_MODE_E {
    VGS_COLOR_REVERT_NONE = 0,
    VGS_COLOR_REVERT_RGB = 1,
    VGS_COLOR_REVERT_ALPHA = 2,
    VGS_COLOR_REVERT_RGB_AND_ALPHA = 3,
    VGS_COLOR_REVERT_BUTT
} VGS_COLOR_REVERT_MODE_E;

typedef struct hiVGS_OSD_REVERT_S {
    RECT_S stSrcRect;
    VGS_COLOR_REVERT_MODE_E enColorRevertMode;
} VGS_OSD_REVERT_S;

/* An ARGB8888 picture blended onto the output frame at stRect. */
typedef struct hiVGS_ADD_OSD_S {
    RECT_S stRect;
    HI_U32 u32BgColor;
    PIXEL_FORMAT_E enPixelFmt;
    HI_U64 u64PhyAddr;
    HI_U32 u32Stride;
    HI_U32 u32BgAlpha;
    HI_U32 u32FgAlpha;
    HI_BOOL bOsdRevert;
    VGS_OSD_REVERT_S stOsdRevert;
} VGS_ADD_OSD_S;

/* Covers or lines one array task takes. */
#define VGS_MAX_DRAW_ITEMS 128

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

/* Records and error codes of the TDE two-dimensional engine: surfaces,
 * macroblock (semi-planar YUV) sources, rectangles and blit options. */
#ifndef HI_TDE_TYPE_H
#define HI_TDE_TYPE_H

#include "hi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef HI_S32 TDE_HANDLE;

#define HI_ERR_TDE_DEV_NOT_OPEN 0xA0648001
#define HI_ERR_TDE_NULL_PTR 0xA0648003
#define HI_ERR_TDE_INVALID_HANDLE 0xA0648005
#define HI_ERR_TDE_INVALID_PARA 0xA0648006
#define HI_ERR_TDE_NO_MEM 0xA0648008
#define HI_ERR_TDE_JOB_TIMEOUT 0xA064800A
#define HI_ERR_TDE_UNSUPPORTED_OPERATION 0xA064800B

typedef enum hiTDE2_COLOR_FMT_E {
    TDE2_COLOR_FMT_RGB565 = 0,
    TDE2_COLOR_FMT_ARGB8888 = 11, /* 32-bit pixels, bytes B, G, R, A */
    TDE2_COLOR_FMT_BUTT
} TDE2_COLOR_FMT_E;

typedef enum hiTDE2_MB_COLOR_FMT_E {
    TDE2_MB_COLOR_FMT_JPG_YCbCr400MBP = 0,
    TDE2_MB_COLOR_FMT_JPG_YCbCr420MBP = 2, /* luma plane, then interleaved V, U */
    TDE2_MB_COLOR_FMT_BUTT
} TDE2_MB_COLOR_FMT_E;

typedef struct hiTDE2_RECT_S {
    HI_S32 s32Xpos;
    HI_S32 s32Ypos;
    HI_U32 u32Width;
    HI_U32 u32Height;
} TDE2_RECT_S;

typedef struct hiTDE2_SURFACE_S {
    HI_U64 PhyAddr;
    TDE2_COLOR_FMT_E enColorFmt;
    HI_U32 u32Height;
    HI_U32 u32Width;
    HI_U32 u32Stride;
    HI_BOOL bYCbCrClut;
    HI_BOOL bAlphaMax255;
    HI_BOOL bAlphaExt1555;
    HI_U8 u8Alpha0;
    HI_U8 u8Alpha1;
    HI_U64 CbCrPhyAddr;
    HI_U32 u32CbCrStride;
    HI_U64 ClutPhyAddr;
} TDE2_SURFACE_S;

typedef struct hiTDE2_MB_S {
    TDE2_MB_COLOR_FMT_E enMbFmt;
    HI_U64 u64YPhyAddr;
    HI_U32 u32YWidth;
    HI_U32 u32YHeight;
    HI_U32 u32YStride;
    HI_U64 u64CbCrPhyAddr;
    HI_U32 u32CbCrStride;
} TDE2_MB_S;

typedef enum hiTDE2_CLIPMODE_E {
    TDE2_CLIPMODE_NONE = 0,
    TDE2_CLIPMODE_INSIDE,
    TDE2_CLIPMODE_OUTSIDE,
    TDE2_CLIPMODE_BUTT
} TDE2_CLIPMODE_E;

typedef enum hiTDE2_MBRESIZE_E {
    TDE2_MBRESIZE_NONE = 0,
    TDE2_MBRESIZE_QUALITY_LOW,
    TDE2_MBRESIZE_QUALITY_MIDDLE,
    TDE2_MBRESIZE_QUALITY_HIGH,
    TDE2_MBRESIZE_BUTT
} TDE2_MBRESIZE_E;

typedef struct hiTDE2_MBOPT_S {
    TDE2_CLIPMODE_E enClipMode;
    TDE2_MBRESIZE_E enResize;
    HI_BOOL bDeflicker;
    TDE2_RECT_S stClipRect;
    HI_BOOL bSetOutAlpha;
    HI_U8 u8OutAlpha;
} TDE2_MBOPT_S;

#ifdef __cplusplus
}
#endif

#endif /* HI_TDE_TYPE_H */

/* Video frame records of the chip media interface: the frame descriptor that
 * VB blocks, VGS tasks and the capture path pass around, and its enums. */
#ifndef HI_COMM_VIDEO_H
#define HI_COMM_VIDEO_H

#include "hi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum hiVIDEO_FIELD_E {
    VIDEO_FIELD_TOP = 0x1,
    VIDEO_FIELD_BOTTOM = 0x2,
    VIDEO_FIELD_INTERLACED = 0x3,
    VIDEO_FIELD_FRAME = 0x4,
    VIDEO_FIELD_BUTT
} VIDEO_FIELD_E;

/* Only the values this system uses are named. */
typedef enum hiPIXEL_FORMAT_E {
    PIXEL_FORMAT_ARGB_8888 = 10, /* 32-bit pixels, bytes B, G, R, A */
    PIXEL_FORMAT_YVU_SEMIPLANAR_422 = 25,
    PIXEL_FORMAT_YVU_SEMIPLANAR_420 = 26, /* NV21: luma, then V, U pairs */
    PIXEL_FORMAT_YUV_SEMIPLANAR_420 = 28, /* NV12 */
    PIXEL_FORMAT_YUV_400 = 32,
    PIXEL_FORMAT_BUTT = 64
} PIXEL_FORMAT_E;

typedef enum hiVIDEO_FORMAT_E {
    VIDEO_FORMAT_LINEAR = 0,
    VIDEO_FORMAT_TILE_64x16,
    VIDEO_FORMAT_BUTT
} VIDEO_FORMAT_E;

typedef enum hiCOMPRESS_MODE_E {
    COMPRESS_MODE_NONE = 0,
    COMPRESS_MODE_SEG,
    COMPRESS_MODE_BUTT
} COMPRESS_MODE_E;

typedef enum hiDYNAMIC_RANGE_E {
    DYNAMIC_RANGE_SDR8 = 0,
    DYNAMIC_RANGE_SDR10,
    DYNAMIC_RANGE_BUTT
} DYNAMIC_RANGE_E;

typedef enum hiCOLOR_GAMUT_E {
    COLOR_GAMUT_BT601 = 0,
    COLOR_GAMUT_BT709,
    COLOR_GAMUT_BUTT
} COLOR_GAMUT_E;

typedef enum hiROTATION_E {
    ROTATION_0 = 0,
    ROTATION_90 = 1,  /* clockwise */
    ROTATION_180 = 2,
    ROTATION_270 = 3,
    ROTATION_BUTT
} ROTATION_E;

/* One video frame in chip memory: header, plane and extension addresses and
 * strides (three each). Semi-planar 4:2:0 frames use plane 0 for luma and
 * plane 1 for the interleaved chroma. */
typedef struct hiVIDEO_FRAME_S {
    HI_U32 u32Width;
    HI_U32 u32Height;
    VIDEO_FIELD_E enField;
    PIXEL_FORMAT_E enPixelFormat;
    VIDEO_FORMAT_E enVideoFormat;
    COMPRESS_MODE_E enCompressMode;
    DYNAMIC_RANGE_E enDynamicRange;
    COLOR_GAMUT_E enColorGamut;
    HI_U32 u32HeaderStride[3];
    HI_U32 u32Stride[3];
    HI_U32 u32ExtStride[3];
    HI_U64 u64HeaderPhyAddr[3];
    HI_U64 u64HeaderVirAddr[3];
    HI_U64 u64PhyAddr[3];
    HI_U64 u64VirAddr[3];
    HI_U64 u64ExtPhyAddr[3];
    HI_U64 u64ExtVirAddr[3];
    HI_S16 s16OffsetTop;
    HI_S16 s16OffsetBottom;
    HI_S16 s16OffsetLeft;
    HI_S16 s16OffsetRight;
    HI_U32 u32MaxLuminance;
    HI_U32 u32MinLuminance;
    HI_U32 u32TimeRef;
    HI_U64 u64PTS;
    HI_U64 u64PrivateData;
    HI_U32 u32FrameFlag;
} VIDEO_FRAME_S;

typedef struct hiVIDEO_FRAME_INFO_S {
    VIDEO_FRAME_S stVFrame;
    HI_U32 u32PoolId;
    MOD_ID_E enModId;
} VIDEO_FRAME_INFO_S;

#ifdef __cplusplus
}
#endif

#endif /* HI_COMM_VIDEO_H */

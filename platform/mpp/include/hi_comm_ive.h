/* Records, modes and error codes of the IVE image engine (colour conversion,
 * DMA copies and resizes). Images are the SVP image descriptors. */
#ifndef HI_COMM_IVE_H
#define HI_COMM_IVE_H

#include "hi_comm_svp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef HI_S32 IVE_HANDLE;

typedef SVP_IMAGE_S IVE_IMAGE_S;
typedef SVP_IMAGE_S IVE_SRC_IMAGE_S;
typedef SVP_IMAGE_S IVE_DST_IMAGE_S;

/* Same layout as SVP_MEM_INFO_S. */
typedef struct hiIVE_MEM_INFO_S {
    HI_U64 u64PhyAddr;
    HI_U64 u64VirAddr;
    HI_U32 u32Size;
} IVE_MEM_INFO_S;

/* One plane of bytes for the DMA. */
typedef struct hiIVE_DATA_S {
    HI_U64 u64PhyAddr;
    HI_U64 u64VirAddr;
    HI_U32 u32Stride;
    HI_U32 u32Width;
    HI_U32 u32Height;
    HI_U32 u32Reserved;
} IVE_DATA_S;
typedef IVE_DATA_S IVE_SRC_DATA_S;
typedef IVE_DATA_S IVE_DST_DATA_S;

/* Colour conversion modes. YUV420SP sources and destinations carry their
 * chroma plane as interleaved V, U pairs (NV21). RGB images are U8C3 planar
 * with planes R, G, B. "Video" is limited range (Y 16..235), "picture" full
 * range. */
typedef enum hiIVE_CSC_MODE_E {
    IVE_CSC_MODE_VIDEO_BT601_YUV2RGB = 0x0,
    IVE_CSC_MODE_VIDEO_BT709_YUV2RGB = 0x1,
    IVE_CSC_MODE_PIC_BT601_YUV2RGB = 0x2,
    IVE_CSC_MODE_PIC_BT709_YUV2RGB = 0x3,
    IVE_CSC_MODE_PIC_BT601_YUV2HSV = 0x4,
    IVE_CSC_MODE_PIC_BT709_YUV2HSV = 0x5,
    IVE_CSC_MODE_PIC_BT601_YUV2LAB = 0x6,
    IVE_CSC_MODE_PIC_BT709_YUV2LAB = 0x7,
    IVE_CSC_MODE_VIDEO_BT601_RGB2YUV = 0x8,
    IVE_CSC_MODE_VIDEO_BT709_RGB2YUV = 0x9,
    IVE_CSC_MODE_PIC_BT601_RGB2YUV = 0xa,
    IVE_CSC_MODE_PIC_BT709_RGB2YUV = 0xb,
    IVE_CSC_MODE_BUTT
} IVE_CSC_MODE_E;

typedef struct hiIVE_CSC_CTRL_S {
    IVE_CSC_MODE_E enMode;
} IVE_CSC_CTRL_S;

typedef enum hiIVE_DMA_MODE_E {
    IVE_DMA_MODE_DIRECT_COPY = 0x0,
    IVE_DMA_MODE_INTERVAL_COPY = 0x1,
    IVE_DMA_MODE_SET_3BYTE = 0x2,
    IVE_DMA_MODE_SET_8BYTE = 0x3,
    IVE_DMA_MODE_BUTT
} IVE_DMA_MODE_E;

typedef struct hiIVE_DMA_CTRL_S {
    IVE_DMA_MODE_E enMode;
    HI_U64 u64Val;
    HI_U8 u8HorSegSize;
    HI_U8 u8ElemSize;
    HI_U8 u8VerSegRows;
} IVE_DMA_CTRL_S;

typedef enum hiIVE_RESIZE_MODE_E {
    IVE_RESIZE_MODE_LINEAR = 0x0,
    IVE_RESIZE_MODE_AREA = 0x1,
    IVE_RESIZE_MODE_BUTT
} IVE_RESIZE_MODE_E;

typedef struct hiIVE_RESIZE_CTRL_S {
    IVE_RESIZE_MODE_E enMode;
    IVE_MEM_INFO_S stMem; /* assist memory */
    HI_U16 u16Num;        /* number of source/destination pairs */
} IVE_RESIZE_CTRL_S;

/* Largest resize source and destination. */
#define IVE_RESIZE_MAX_WIDTH 1920
#define IVE_RESIZE_MAX_HEIGHT 1080
/* Smallest colour conversion area. */
#define IVE_CSC_MIN_SIZE 64

typedef enum {
    ERR_IVE_SYS_TIMEOUT = 0x40,
    ERR_IVE_QUERY_TIMEOUT = 0x41,
    ERR_IVE_OPEN_FILE = 0x42,
    ERR_IVE_READ_FILE = 0x43,
    ERR_IVE_WRITE_FILE = 0x44,
    ERR_IVE_BUS_ERR = 0x45,
} EN_IVE_ERR_CODE_E;

#define HI_ERR_IVE_INVALID_DEVID HI_DEF_ERR(HI_ID_IVE, EN_ERR_LEVEL_ERROR, EN_ERR_INVALID_DEVID)
#define HI_ERR_IVE_INVALID_CHNID HI_DEF_ERR(HI_ID_IVE, EN_ERR_LEVEL_ERROR, EN_ERR_INVALID_CHNID)
#define HI_ERR_IVE_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_IVE, EN_ERR_LEVEL_ERROR, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_IVE_NULL_PTR HI_DEF_ERR(HI_ID_IVE, EN_ERR_LEVEL_ERROR, EN_ERR_NULL_PTR)
#define HI_ERR_IVE_NOT_SURPPORT HI_DEF_ERR(HI_ID_IVE, EN_ERR_LEVEL_ERROR, EN_ERR_NOT_SUPPORT)
#define HI_ERR_IVE_BADADDR HI_DEF_ERR(HI_ID_IVE, EN_ERR_LEVEL_ERROR, EN_ERR_BADADDR)
#define HI_ERR_IVE_SYS_TIMEOUT HI_DEF_ERR(HI_ID_IVE, EN_ERR_LEVEL_ERROR, ERR_IVE_SYS_TIMEOUT)
#define HI_ERR_IVE_QUERY_TIMEOUT HI_DEF_ERR(HI_ID_IVE, EN_ERR_LEVEL_ERROR, ERR_IVE_QUERY_TIMEOUT) /* 0xA01D8041 */

#ifdef __cplusplus
}
#endif

#endif /* HI_COMM_IVE_H */

/* Image, blob and memory descriptors shared by the IVE and NNIE engines. */
#ifndef HI_COMM_SVP_H
#define HI_COMM_SVP_H

#include "hi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum hiSVP_IMAGE_TYPE_E {
    SVP_IMAGE_TYPE_U8C1 = 0x0,
    SVP_IMAGE_TYPE_S8C1 = 0x1,
    SVP_IMAGE_TYPE_YUV420SP = 0x2,
    SVP_IMAGE_TYPE_YUV422SP = 0x3,
    SVP_IMAGE_TYPE_YUV420P = 0x4,
    SVP_IMAGE_TYPE_YUV422P = 0x5,
    SVP_IMAGE_TYPE_S8C2_PACKAGE = 0x6,
    SVP_IMAGE_TYPE_S8C2_PLANAR = 0x7,
    SVP_IMAGE_TYPE_S16C1 = 0x8,
    SVP_IMAGE_TYPE_U16C1 = 0x9,
    SVP_IMAGE_TYPE_U8C3_PACKAGE = 0xa,
    SVP_IMAGE_TYPE_U8C3_PLANAR = 0xb,
    SVP_IMAGE_TYPE_S32C1 = 0xc,
    SVP_IMAGE_TYPE_U32C1 = 0xd,
    SVP_IMAGE_TYPE_S64C1 = 0xe,
    SVP_IMAGE_TYPE_U64C1 = 0xf,
    SVP_IMAGE_TYPE_BUTT
} SVP_IMAGE_TYPE_E;

typedef enum hiSVP_BLOB_TYPE_E {
    SVP_BLOB_TYPE_S32 = 0x0,
    SVP_BLOB_TYPE_U8 = 0x1,
    SVP_BLOB_TYPE_YVU420SP = 0x2,
    SVP_BLOB_TYPE_YVU422SP = 0x3,
    SVP_BLOB_TYPE_VEC_S32 = 0x4,
    SVP_BLOB_TYPE_SEQ_S32 = 0x5,
    SVP_BLOB_TYPE_BUTT
} SVP_BLOB_TYPE_E;

/* A block of chip memory: physical and virtual start address and size. */
typedef struct hiSVP_MEM_INFO_S {
    HI_U64 u64PhyAddr;
    HI_U64 u64VirAddr;
    HI_U32 u32Size;
} SVP_MEM_INFO_S;

/* A chip image: up to three planes, each with its own addresses and stride. */
typedef struct hiSVP_IMAGE_S {
    HI_U64 au64PhyAddr[3];
    HI_U64 au64VirAddr[3];
    HI_U32 au32Stride[3];
    HI_U32 u32Width;
    HI_U32 u32Height;
    SVP_IMAGE_TYPE_E enType;
} SVP_IMAGE_S;

typedef SVP_IMAGE_S SVP_SRC_IMAGE_S;
typedef SVP_IMAGE_S SVP_DST_IMAGE_S;

/* A network blob: u32Num items of u32Chn planes of u32Height rows of
 * u32Stride bytes. For vector blobs the width field holds the dimension. */
typedef struct hiSVP_BLOB_S {
    SVP_BLOB_TYPE_E enType;
    HI_U32 u32Stride;
    HI_U64 u64VirAddr;
    HI_U64 u64PhyAddr;
    HI_U32 u32Num;
    union {
        struct {
            HI_U32 u32Width;
            HI_U32 u32Height;
            HI_U32 u32Chn;
        } stWhc;
        struct {
            HI_U32 u32Dim;
        } stSeq;
    } unShape;
} SVP_BLOB_S;

typedef SVP_BLOB_S SVP_SRC_BLOB_S;
typedef SVP_BLOB_S SVP_DST_BLOB_S;

typedef SVP_MEM_INFO_S SVP_SRC_MEM_INFO_S;
typedef SVP_MEM_INFO_S SVP_DST_MEM_INFO_S;

#ifdef __cplusplus
#define HI_SVP_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define HI_SVP_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
HI_SVP_STATIC_ASSERT(sizeof(SVP_IMAGE_S) == 72, "hiSVP_IMAGE_S is 72 bytes");
HI_SVP_STATIC_ASSERT(sizeof(SVP_BLOB_S) == 40, "hiSVP_BLOB_S is 40 bytes");
HI_SVP_STATIC_ASSERT(sizeof(SVP_MEM_INFO_S) == 24, "hiSVP_MEM_INFO_S is 24 bytes");

#ifdef __cplusplus
}
#endif

#endif /* HI_COMM_SVP_H */

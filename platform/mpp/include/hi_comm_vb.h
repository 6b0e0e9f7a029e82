/* Records and error codes of the video-buffer (VB) pools: common pools set
 * up with the VB system, and user pools made and destroyed at run time. */
#ifndef HI_COMM_VB_H
#define HI_COMM_VB_H

#include "hi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef HI_U32 VB_POOL;
typedef HI_U32 VB_BLK;

#define VB_INVALID_POOLID (-1U)
#define VB_INVALID_HANDLE (-1U)
#define VB_MAX_COMM_POOLS 16
#define VB_MAX_POOLS 512
#define MAX_MMZ_NAME_LEN 32

typedef enum hiVB_REMAP_MODE_E {
    VB_REMAP_MODE_NONE = 0,
    VB_REMAP_MODE_NOCACHE = 1,
    VB_REMAP_MODE_CACHED = 2,
    VB_REMAP_MODE_BUTT
} VB_REMAP_MODE_E;

/* Users of module common pools (HI_MPI_VB_ExitModCommPool). */
typedef enum hiVB_UID_E {
    VB_UID_VI = 0,
    VB_UID_VO = 1,
    VB_UID_VGS = 2,
    VB_UID_VENC = 3,
    VB_UID_VDEC = 4,
    VB_UID_H265E = 5,
    VB_UID_H264E = 6,
    VB_UID_JPEGE = 7,
    VB_UID_BUTT
} VB_UID_E;

typedef struct hiVB_POOL_CONFIG_S {
    HI_U64 u64BlkSize;
    HI_U32 u32BlkCnt;
    VB_REMAP_MODE_E enRemapMode;
    HI_CHAR acMmzName[MAX_MMZ_NAME_LEN];
} VB_POOL_CONFIG_S;

typedef struct hiVB_CONFIG_S {
    HI_U32 u32MaxPoolCnt;
    VB_POOL_CONFIG_S astCommPool[VB_MAX_COMM_POOLS];
} VB_CONFIG_S;

#define HI_ERR_VB_NULL_PTR HI_DEF_ERR(HI_ID_VB, EN_ERR_LEVEL_ERROR, EN_ERR_NULL_PTR)
#define HI_ERR_VB_NOMEM HI_DEF_ERR(HI_ID_VB, EN_ERR_LEVEL_ERROR, EN_ERR_NOMEM)
#define HI_ERR_VB_NOBUF HI_DEF_ERR(HI_ID_VB, EN_ERR_LEVEL_ERROR, EN_ERR_NOBUF)
#define HI_ERR_VB_UNEXIST HI_DEF_ERR(HI_ID_VB, EN_ERR_LEVEL_ERROR, EN_ERR_UNEXIST)
#define HI_ERR_VB_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_VB, EN_ERR_LEVEL_ERROR, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_VB_NOTREADY HI_DEF_ERR(HI_ID_VB, EN_ERR_LEVEL_ERROR, EN_ERR_SYS_NOTREADY)
#define HI_ERR_VB_BUSY HI_DEF_ERR(HI_ID_VB, EN_ERR_LEVEL_ERROR, EN_ERR_BUSY)
#define HI_ERR_VB_NOT_PERM HI_DEF_ERR(HI_ID_VB, EN_ERR_LEVEL_ERROR, EN_ERR_NOT_PERM)

#ifdef __cplusplus
}
#endif

#endif /* HI_COMM_VB_H */

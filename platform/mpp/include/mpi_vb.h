/* Video-buffer calls: the VB system with its common pools, user pools and
 * their blocks. On the host every block is chip memory of the MMZ arena
 * (hi_mpp_host.h), taken the first time the block is handed out and kept
 * until its pool is destroyed, so engines resolve it by physical address. */
#ifndef MPI_VB_H
#define MPI_VB_H

#include "hi_comm_vb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Common-pool configuration; refused while the VB system is up. */
HI_S32 HI_MPI_VB_SetConfig(const VB_CONFIG_S *pstVbConfig);
HI_S32 HI_MPI_VB_GetConfig(VB_CONFIG_S *pstVbConfig);
/* Brings the common pools of the configuration up (configuration required);
 * Exit destroys them. Both may be repeated; user pools are not touched. */
HI_S32 HI_MPI_VB_Init(HI_VOID);
HI_S32 HI_MPI_VB_Exit(HI_VOID);
/* Module common pools are not modelled: accepted and ignored. */
HI_S32 HI_MPI_VB_ExitModCommPool(VB_UID_E enVbUid);

/* A user pool of u32BlkCnt blocks of u64BlkSize bytes; its id, or
 * VB_INVALID_POOLID. Works with or without HI_MPI_VB_Init. */
VB_POOL HI_MPI_VB_CreatePool(const VB_POOL_CONFIG_S *pstVbPoolCfg);
/* Refused with HI_ERR_VB_BUSY while a block of the pool is taken. */
HI_S32 HI_MPI_VB_DestroyPool(VB_POOL Pool);

/* A free block of at least u64BlkSize bytes of the pool, or, with
 * VB_INVALID_POOLID, of the first common pool whose blocks are large
 * enough; VB_INVALID_HANDLE when none is free. */
VB_BLK HI_MPI_VB_GetBlock(VB_POOL Pool, HI_U64 u64BlkSize, const HI_CHAR *pcMmzName);
HI_S32 HI_MPI_VB_ReleaseBlock(VB_BLK Block);
/* Pool id and physical start of a taken block; VB_INVALID_POOLID and 0 for
 * a handle that names no taken block. */
VB_POOL HI_MPI_VB_Handle2PoolId(VB_BLK Block);
HI_U64 HI_MPI_VB_Handle2PhysAddr(VB_BLK Block);

#ifdef __cplusplus
}
#endif

#endif /* MPI_VB_H */

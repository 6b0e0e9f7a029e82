/* Media system calls: system set-up and teardown, and chip memory (MMZ)
 * allocation, cache flushes and mappings. */
#ifndef MPI_SYS_H
#define MPI_SYS_H

#include "hi_comm_sys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* System set-up. On the host the memory calls work with or without Init;
 * Init and Exit only record the state (hi_mpp_host.h reads it back) and both
 * may be called repeatedly. */
HI_S32 HI_MPI_SYS_SetConfig(const MPP_SYS_CONFIG_S *pstSysConf);
HI_S32 HI_MPI_SYS_GetConfig(MPP_SYS_CONFIG_S *pstSysConf);
HI_S32 HI_MPI_SYS_Init(HI_VOID);
HI_S32 HI_MPI_SYS_Exit(HI_VOID);

/* Allocates u32Len bytes of chip memory (contents not cleared). The block is
 * owned by the caller until HI_MPI_SYS_MmzFree with the same two addresses.
 * strMmb and strZone are names for diagnostics and may be null. */
HI_S32 HI_MPI_SYS_MmzAlloc(HI_U64 *pu64PhyAddr, HI_VOID **ppVirAddr,
                           const HI_CHAR *strMmb, const HI_CHAR *strZone, HI_U32 u32Len);
HI_S32 HI_MPI_SYS_MmzAlloc_Cached(HI_U64 *pu64PhyAddr, HI_VOID **ppVirAddr,
                                  const HI_CHAR *strMmb, const HI_CHAR *strZone, HI_U32 u32Len);
/* Frees a block; both addresses must be the block's start addresses. */
HI_S32 HI_MPI_SYS_MmzFree(HI_U64 u64PhyAddr, HI_VOID *pVirAddr);
/* Writes back the cache over [phys, phys + size) of one cached block. A null
 * virtual address with phys 0 and size 0 flushes every block. */
HI_S32 HI_MPI_SYS_MmzFlushCache(HI_U64 u64PhyAddr, HI_VOID *pVirAddr, HI_U32 u32Size);

/* Maps size bytes of chip memory at a physical address into this process.
 * The returned address stays valid until HI_MPI_SYS_Munmap or until the
 * underlying block is freed; null when the range lies in no block. */
HI_VOID *HI_MPI_SYS_Mmap(HI_U64 u64PhyAddr, HI_U32 u32Size);
HI_VOID *HI_MPI_SYS_MmapCache(HI_U64 u64PhyAddr, HI_U32 u32Size);
HI_S32 HI_MPI_SYS_Munmap(HI_VOID *pVirAddr, HI_U32 u32Size);
/* Flushes a cached mapping made by HI_MPI_SYS_MmapCache. */
HI_S32 HI_MPI_SYS_MflushCache(HI_U64 u64PhyAddr, HI_VOID *pVirAddr, HI_U32 u32Size);

#ifdef __cplusplus
}
#endif

#endif /* MPI_SYS_H */

/* Host-only inspection and fault-injection hooks of the chip memory stand-in.
 * Tests and other stand-ins use these; the system's code never does. */
#ifndef HI_MPP_HOST_H
#define HI_MPP_HOST_H

#include "hi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start of the fake physical address range handed out by the MMZ arena. */
#define MPP_HOST_MMZ_PHYS_BASE 0x40000000ULL

/* Virtual address of [phys, phys + size) when the whole range lies inside one
 * live block, else null. Borrowed: valid until the block is freed. */
HI_VOID *mpp_host_mmz_phys_to_virt(HI_U64 u64PhyAddr, HI_U32 u32Size);

/* Physical address of a virtual address inside a live block, or 0. */
HI_U64 mpp_host_mmz_virt_to_phys(const HI_VOID *pVirAddr);

/* Number of successful flushes that touched the live block holding phys
 * (HI_MPI_SYS_MmzFlushCache and HI_MPI_SYS_MflushCache); -1 when phys lies
 * in no live block. */
HI_S64 mpp_host_mmz_flush_count(HI_U64 u64PhyAddr);

/* Successful flushes of any block since the process started. */
HI_U64 mpp_host_mmz_total_flushes(HI_VOID);

/* Live blocks and the bytes they hold. */
HI_U32 mpp_host_mmz_block_count(HI_VOID);
HI_U64 mpp_host_mmz_bytes_in_use(HI_VOID);

/* Fault injection: after n more successful allocations every allocation
 * fails with HI_ERR_SYS_NOMEM; n < 0 turns injection off (the default). */
HI_VOID mpp_host_mmz_fail_after(HI_S32 n);

/* HI_TRUE between HI_MPI_SYS_Init and HI_MPI_SYS_Exit. */
HI_BOOL mpp_host_sys_is_initialised(HI_VOID);

#ifdef __cplusplus
}
#endif

#endif /* HI_MPP_HOST_H */

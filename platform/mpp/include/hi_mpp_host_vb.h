/* Host-only inspection and fault-injection hooks of the video-buffer and
 * VGS stand-ins. Tests use these; the system's code never does. */
#ifndef HI_MPP_HOST_VB_H
#define HI_MPP_HOST_VB_H

#include "hi_comm_vb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* User pools that exist now (common pools not counted). */
HI_U32 mpp_host_vb_pool_count(HI_VOID);
/* Blocks of a pool taken now; -1 for an unknown pool. */
HI_S32 mpp_host_vb_busy_blocks(VB_POOL pool);
/* HI_TRUE between HI_MPI_VB_Init and HI_MPI_VB_Exit. */
HI_BOOL mpp_host_vb_is_initialised(HI_VOID);
/* After n more successful HI_MPI_VB_CreatePool calls every creation fails;
 * n < 0 turns injection off (the default). */
HI_VOID mpp_host_vb_fail_create_after(HI_S32 n);
/* VGS jobs that ran to completion, and jobs begun but not yet ended. */
HI_U64 mpp_host_vgs_jobs_done(HI_VOID);
HI_U32 mpp_host_vgs_jobs_open(HI_VOID);

#ifdef __cplusplus
}
#endif

#endif /* HI_MPP_HOST_VB_H */

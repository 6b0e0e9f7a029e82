/* Host-only inspection and fault-injection hooks of the IVE and NNIE
 * stand-ins. Tests use these; the system's code never does. */
#ifndef HI_MPP_HOST_ENGINES_H
#define HI_MPP_HOST_ENGINES_H

#include "hi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The next n calls of HI_MPI_IVE_Query answer HI_ERR_IVE_QUERY_TIMEOUT. */
HI_VOID mpp_host_ive_inject_query_timeouts(HI_U32 n);
/* IVE jobs started (CSC, DMA and resize calls that succeeded) and queries. */
HI_U64 mpp_host_ive_job_count(HI_VOID);
HI_U64 mpp_host_ive_query_count(HI_VOID);

/* The next n calls of HI_MPI_SVP_NNIE_Query answer
 * HI_ERR_SVP_NNIE_QUERY_TIMEOUT (0xA0338041). */
HI_VOID mpp_host_nnie_inject_query_timeouts(HI_U32 n);
/* Queries answered (time-outs included) since the process started. */
HI_U64 mpp_host_nnie_query_count(HI_VOID);
/* Passes queued on a core (0 or 1) since the process started. */
HI_U64 mpp_host_nnie_forward_count(HI_U32 core);
/* Networks loaded now, and loads since the process started. */
HI_U32 mpp_host_nnie_live_models(HI_VOID);
HI_U64 mpp_host_nnie_total_loads(HI_VOID);
/* Shortest duration of one pass, in nanoseconds. */
#define MPP_HOST_NNIE_MIN_PASS_NS 1500

#ifdef __cplusplus
}
#endif

#endif /* HI_MPP_HOST_ENGINES_H */

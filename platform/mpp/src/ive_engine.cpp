// IVE job bookkeeping on the host: every job has already run when its start
// call returns, so a query answers "finished" unless a time-out is injected.
#include "ive_engine.h"

#include "hi_mpp_host.h"
#include "hi_mpp_host_engines.h"
#include "mpi_ive.h"

#include <atomic>

namespace {
std::atomic<HI_U32> g_pending_timeouts{0};
std::atomic<HI_U64> g_jobs{0};
std::atomic<HI_U64> g_queries{0};
std::atomic<HI_U32> g_next_handle{0};

// Takes one injected time-out if any is pending.
bool take_timeout() {
    HI_U32 n = g_pending_timeouts.load();
    while (n > 0) {
        if (g_pending_timeouts.compare_exchange_weak(n, n - 1))
            return true;
    }
    return false;
}
}  // namespace

namespace mpp_ive {

HI_U8 *resolve_plane(HI_U64 phys, HI_U32 stride, HI_U32 width, HI_U32 height) {
    if (width == 0 || height == 0 || stride < width)
        return nullptr;
    HI_U64 span = static_cast<HI_U64>(height - 1) * stride + width;
    if (span > 0xFFFFFFFFull)
        return nullptr;
    return static_cast<HI_U8 *>(mpp_host_mmz_phys_to_virt(phys, static_cast<HI_U32>(span)));
}

HI_S32 finish_job(IVE_HANDLE *handle) {
    g_jobs.fetch_add(1);
    *handle = static_cast<IVE_HANDLE>(g_next_handle.fetch_add(1) & 0x7FFFFFFFu);
    return HI_SUCCESS;
}

}  // namespace mpp_ive

extern "C" {

HI_S32 HI_MPI_IVE_Query(IVE_HANDLE IveHandle, HI_BOOL *pbFinish, HI_BOOL) {
    if (pbFinish == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    if (IveHandle < 0)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    g_queries.fetch_add(1);
    if (take_timeout()) {
        *pbFinish = HI_FALSE;
        return HI_ERR_IVE_QUERY_TIMEOUT;
    }
    *pbFinish = HI_TRUE;
    return HI_SUCCESS;
}

HI_VOID mpp_host_ive_inject_query_timeouts(HI_U32 n) { g_pending_timeouts.store(n); }
HI_U64 mpp_host_ive_job_count(HI_VOID) { return g_jobs.load(); }
HI_U64 mpp_host_ive_query_count(HI_VOID) { return g_queries.load(); }

}  // extern "C"

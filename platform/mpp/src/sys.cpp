// Media system set-up on the host: records the configuration and whether the
// system is up; nothing else depends on it here.
#include "hi_mpp_host.h"
#include "mpi_sys.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex g_sys_mutex;
MPP_SYS_CONFIG_S g_config{};
bool g_configured = false;
std::atomic<bool> g_initialised{false};
}  // namespace

extern "C" {

HI_S32 HI_MPI_SYS_SetConfig(const MPP_SYS_CONFIG_S *pstSysConf) {
    if (pstSysConf == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    std::lock_guard<std::mutex> lock(g_sys_mutex);
    if (g_initialised)
        return HI_ERR_SYS_NOT_PERM;
    g_config = *pstSysConf;
    g_configured = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_GetConfig(MPP_SYS_CONFIG_S *pstSysConf) {
    if (pstSysConf == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    std::lock_guard<std::mutex> lock(g_sys_mutex);
    if (!g_configured)
        return HI_ERR_SYS_NOT_PERM;
    *pstSysConf = g_config;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_Init(HI_VOID) {
    g_initialised = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_Exit(HI_VOID) {
    std::lock_guard<std::mutex> lock(g_sys_mutex);
    g_initialised = false;
    g_configured = false;
    return HI_SUCCESS;
}

HI_BOOL mpp_host_sys_is_initialised(HI_VOID) {
    return g_initialised ? HI_TRUE : HI_FALSE;
}

}  // extern "C"

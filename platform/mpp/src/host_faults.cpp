// Failures injected per entry point: a table of entry name to code and the
// number of calls still to fail.
#include "host_faults.h"

#include "hi_mpp_host_draw.h"

#include <map>
#include <mutex>
#include <string>

namespace {

struct Fault {
    HI_S32 code;
    HI_U32 times;
};

struct Faults {
    std::mutex mutex;
    std::map<std::string, Fault> table;
};

Faults &faults() {
    static Faults f;
    return f;
}

}  // namespace

HI_S32 mpp_host_take_fault(const char *entry) {
    Faults &f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.table.find(entry);
    if (it == f.table.end())
        return HI_SUCCESS;
    HI_S32 code = it->second.code;
    if (--it->second.times == 0)
        f.table.erase(it);
    return code;
}

extern "C" {

HI_VOID mpp_host_fail_call(const HI_CHAR *pszEntry, HI_S32 s32Code, HI_U32 u32Times) {
    if (pszEntry == nullptr)
        return;
    Faults &f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (u32Times == 0)
        f.table.erase(pszEntry);
    else
        f.table[pszEntry] = Fault{s32Code, u32Times};
}

HI_VOID mpp_host_clear_faults(HI_VOID) {
    Faults &f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.table.clear();
}

}  // extern "C"

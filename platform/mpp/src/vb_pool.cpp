// Video-buffer pools on the host: user and common pools whose blocks are
// MMZ arena blocks, taken lazily and kept until the pool goes. A handle is
// the pool id in the upper half and the block index in the lower half.
#include "hi_mpp_host.h"
#include "hi_mpp_host_vb.h"
#include "mpi_sys.h"
#include "mpi_vb.h"

#include <map>
#include <mutex>
#include <vector>

namespace {

struct Slot {
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    bool taken = false;
};

struct Pool {
    HI_U64 block_size = 0;
    bool common = false;
    std::vector<Slot> slots;
};

struct State {
    std::mutex mutex;
    std::map<VB_POOL, Pool> pools;
    VB_POOL next_id = 0;
    VB_CONFIG_S config{};
    bool configured = false;
    bool initialised = false;
    HI_S32 fail_create_after = -1;
};

State &state() {
    static State s;
    return s;
}

constexpr HI_U32 kMaxBlocksPerPool = 0xFFFF;

VB_BLK make_handle(VB_POOL pool, HI_U32 index) {
    return (pool << 16) | index;
}

// Taken slot of a handle, or null. Caller holds the mutex.
Slot *find_taken(State &s, VB_BLK block, VB_POOL *pool_out) {
    if (block == VB_INVALID_HANDLE)
        return nullptr;
    auto it = s.pools.find(block >> 16);
    if (it == s.pools.end())
        return nullptr;
    HI_U32 index = block & 0xFFFF;
    if (index >= it->second.slots.size() || !it->second.slots[index].taken)
        return nullptr;
    if (pool_out != nullptr)
        *pool_out = it->first;
    return &it->second.slots[index];
}

void free_slots(Pool &pool) {
    for (Slot &slot : pool.slots)
        if (slot.virt != nullptr)
            HI_MPI_SYS_MmzFree(slot.phys, slot.virt);
    pool.slots.clear();
}

// Adds a pool; its id or VB_INVALID_POOLID. Caller holds the mutex.
VB_POOL add_pool(State &s, HI_U64 block_size, HI_U32 count, bool common) {
    if (block_size == 0 || block_size > 0xFFFFFFFFull || count == 0 || count > kMaxBlocksPerPool)
        return VB_INVALID_POOLID;
    if (s.pools.size() >= VB_MAX_POOLS)
        return VB_INVALID_POOLID;
    // Ids are reused only after the id space wrapped, so stale handles of a
    // destroyed pool do not name blocks of a new one for a long time.
    VB_POOL id = s.next_id;
    for (HI_U32 tries = 0; s.pools.count(id) != 0 && tries < 0xFFFF; ++tries)
        id = (id + 1) & 0xFFFF;
    if (s.pools.count(id) != 0)
        return VB_INVALID_POOLID;
    s.next_id = (id + 1) & 0xFFFF;
    Pool pool;
    pool.block_size = block_size;
    pool.common = common;
    pool.slots.resize(count);
    s.pools.emplace(id, std::move(pool));
    return id;
}

void remove_common_pools(State &s) {
    for (auto it = s.pools.begin(); it != s.pools.end();) {
        if (it->second.common) {
            free_slots(it->second);
            it = s.pools.erase(it);
        } else {
            ++it;
        }
    }
}

VB_BLK take_block(Pool &pool, VB_POOL id) {
    for (HI_U32 i = 0; i < pool.slots.size(); ++i) {
        Slot &slot = pool.slots[i];
        if (slot.taken)
            continue;
        if (slot.virt == nullptr &&
            HI_MPI_SYS_MmzAlloc_Cached(&slot.phys, &slot.virt, "vb_block", nullptr,
                                       static_cast<HI_U32>(pool.block_size)) != HI_SUCCESS) {
            slot.virt = nullptr;
            return VB_INVALID_HANDLE;
        }
        slot.taken = true;
        return make_handle(id, i);
    }
    return VB_INVALID_HANDLE;
}

}  // namespace

extern "C" {

HI_S32 HI_MPI_VB_SetConfig(const VB_CONFIG_S *pstVbConfig) {
    if (pstVbConfig == nullptr)
        return HI_ERR_VB_NULL_PTR;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initialised)
        return HI_ERR_VB_NOT_PERM;
    if (pstVbConfig->u32MaxPoolCnt == 0 || pstVbConfig->u32MaxPoolCnt > VB_MAX_POOLS)
        return HI_ERR_VB_ILLEGAL_PARAM;
    s.config = *pstVbConfig;
    s.configured = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_GetConfig(VB_CONFIG_S *pstVbConfig) {
    if (pstVbConfig == nullptr)
        return HI_ERR_VB_NULL_PTR;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.configured)
        return HI_ERR_VB_NOT_PERM;
    *pstVbConfig = s.config;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_Init(HI_VOID) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.configured)
        return HI_ERR_VB_NOT_PERM;
    if (s.initialised)
        return HI_SUCCESS;
    for (const VB_POOL_CONFIG_S &common : s.config.astCommPool) {
        if (common.u64BlkSize == 0 || common.u32BlkCnt == 0)
            continue;
        if (add_pool(s, common.u64BlkSize, common.u32BlkCnt, true) == VB_INVALID_POOLID) {
            remove_common_pools(s);
            return HI_ERR_VB_NOMEM;
        }
    }
    s.initialised = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_Exit(HI_VOID) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    remove_common_pools(s);
    s.initialised = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_ExitModCommPool(VB_UID_E enVbUid) {
    return enVbUid < VB_UID_BUTT ? HI_SUCCESS : HI_ERR_VB_ILLEGAL_PARAM;
}

VB_POOL HI_MPI_VB_CreatePool(const VB_POOL_CONFIG_S *pstVbPoolCfg) {
    if (pstVbPoolCfg == nullptr)
        return VB_INVALID_POOLID;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fail_create_after == 0)
        return VB_INVALID_POOLID;
    VB_POOL id = add_pool(s, pstVbPoolCfg->u64BlkSize, pstVbPoolCfg->u32BlkCnt, false);
    if (id != VB_INVALID_POOLID && s.fail_create_after > 0)
        --s.fail_create_after;
    return id;
}

HI_S32 HI_MPI_VB_DestroyPool(VB_POOL Pool) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.pools.find(Pool);
    if (it == s.pools.end() || it->second.common)
        return HI_ERR_VB_UNEXIST;
    for (const Slot &slot : it->second.slots)
        if (slot.taken)
            return HI_ERR_VB_BUSY;
    free_slots(it->second);
    s.pools.erase(it);
    return HI_SUCCESS;
}

VB_BLK HI_MPI_VB_GetBlock(VB_POOL Pool, HI_U64 u64BlkSize, const HI_CHAR *) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (Pool != VB_INVALID_POOLID) {
        auto it = s.pools.find(Pool);
        if (it == s.pools.end() || it->second.common || u64BlkSize > it->second.block_size)
            return VB_INVALID_HANDLE;
        return take_block(it->second, it->first);
    }
    if (!s.initialised || u64BlkSize == 0)
        return VB_INVALID_HANDLE;
    for (auto &entry : s.pools) {
        if (!entry.second.common || entry.second.block_size < u64BlkSize)
            continue;
        VB_BLK block = take_block(entry.second, entry.first);
        if (block != VB_INVALID_HANDLE)
            return block;
    }
    return VB_INVALID_HANDLE;
}

HI_S32 HI_MPI_VB_ReleaseBlock(VB_BLK Block) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Slot *slot = find_taken(s, Block, nullptr);
    if (slot == nullptr)
        return HI_ERR_VB_ILLEGAL_PARAM;
    slot->taken = false;
    return HI_SUCCESS;
}

VB_POOL HI_MPI_VB_Handle2PoolId(VB_BLK Block) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    VB_POOL pool = VB_INVALID_POOLID;
    return find_taken(s, Block, &pool) == nullptr ? VB_INVALID_POOLID : pool;
}

HI_U64 HI_MPI_VB_Handle2PhysAddr(VB_BLK Block) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Slot *slot = find_taken(s, Block, nullptr);
    return slot == nullptr ? 0 : slot->phys;
}

HI_U32 mpp_host_vb_pool_count(HI_VOID) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    HI_U32 n = 0;
    for (const auto &entry : s.pools)
        n += entry.second.common ? 0 : 1;
    return n;
}

HI_S32 mpp_host_vb_busy_blocks(VB_POOL pool) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.pools.find(pool);
    if (it == s.pools.end())
        return -1;
    HI_S32 n = 0;
    for (const Slot &slot : it->second.slots)
        n += slot.taken ? 1 : 0;
    return n;
}

HI_BOOL mpp_host_vb_is_initialised(HI_VOID) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.initialised ? HI_TRUE : HI_FALSE;
}

HI_VOID mpp_host_vb_fail_create_after(HI_S32 n) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fail_create_after = n < 0 ? -1 : n;
}

}  // extern "C"

// Chip memory (MMZ) on the host: heap blocks with fake, never reused physical
// addresses, a physical-to-virtual map and per-block flush counters.
#include "hi_mpp_host.h"
#include "hi_mpp_host_draw.h"
#include "host_faults.h"
#include "mpi_sys.h"

#include <cstdlib>
#include <map>
#include <atomic>
#include <mutex>

namespace {

struct Block {
    HI_U8 *virt;
    HI_U32 size;
    bool cached;
    HI_U64 flushes;
};

constexpr HI_U64 kPhysAlign = 4096;

struct Arena {
    std::mutex mutex;
    std::map<HI_U64, Block> by_phys;         // block start -> block
    std::map<const HI_U8 *, HI_U64> by_virt;  // virtual start -> physical start
    HI_U64 next_phys = MPP_HOST_MMZ_PHYS_BASE;
    HI_U64 bytes = 0;
    HI_U64 total_flushes = 0;
    HI_S32 fail_after = -1;
};

Arena &arena() {
    static Arena a;
    return a;
}

// Block holding [phys, phys + size), or null. Caller holds the mutex.
std::pair<const HI_U64, Block> *find_phys(Arena &a, HI_U64 phys, HI_U64 size) {
    auto it = a.by_phys.upper_bound(phys);
    if (it == a.by_phys.begin())
        return nullptr;
    --it;
    HI_U64 offset = phys - it->first;
    if (offset >= it->second.size || size > it->second.size - offset)
        return nullptr;
    return &*it;
}

std::pair<const HI_U64, Block> *find_virt(Arena &a, const HI_U8 *virt) {
    auto it = a.by_virt.upper_bound(virt);
    if (it == a.by_virt.begin())
        return nullptr;
    --it;
    auto block = a.by_phys.find(it->second);
    if (block == a.by_phys.end())
        return nullptr;
    if (virt >= block->second.virt + block->second.size)
        return nullptr;
    return &*block;
}

HI_S32 alloc_block(HI_U64 *phys, HI_VOID **virt, HI_U32 size, bool cached) {
    if (phys == nullptr || virt == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    if (size == 0)
        return HI_ERR_SYS_ILLEGAL_PARAM;
    Arena &a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.fail_after == 0)
        return HI_ERR_SYS_NOMEM;
    // 64-byte aligned like the engines expect; rounded up so aligned_alloc is valid.
    size_t rounded = (static_cast<size_t>(size) + 63) & ~static_cast<size_t>(63);
    auto *mem = static_cast<HI_U8 *>(std::aligned_alloc(64, rounded));
    if (mem == nullptr)
        return HI_ERR_SYS_NOMEM;
    if (a.fail_after > 0)
        --a.fail_after;
    HI_U64 start = a.next_phys;
    a.next_phys += (static_cast<HI_U64>(size) + kPhysAlign - 1) / kPhysAlign * kPhysAlign + kPhysAlign;
    a.by_phys.emplace(start, Block{mem, size, cached, 0});
    a.by_virt.emplace(mem, start);
    a.bytes += size;
    *phys = start;
    *virt = mem;
    return HI_SUCCESS;
}

HI_S32 flush_range(HI_U64 phys, HI_VOID *virt, HI_U32 size) {
    Arena &a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (phys == 0 && virt == nullptr && size == 0) {
        for (auto &entry : a.by_phys)
            ++entry.second.flushes;
        ++a.total_flushes;
        return HI_SUCCESS;
    }
    auto *block = find_phys(a, phys, size);
    if (block == nullptr)
        return HI_ERR_SYS_ILLEGAL_PARAM;
    // The virtual address must name the same bytes as the physical one.
    if (virt == nullptr || static_cast<HI_U8 *>(virt) != block->second.virt + (phys - block->first))
        return HI_ERR_SYS_ILLEGAL_PARAM;
    ++block->second.flushes;
    ++a.total_flushes;
    return HI_SUCCESS;
}

}  // namespace

extern "C" {

HI_S32 HI_MPI_SYS_MmzAlloc(HI_U64 *pu64PhyAddr, HI_VOID **ppVirAddr, const HI_CHAR *, const HI_CHAR *,
                           HI_U32 u32Len) {
    if (HI_S32 fault = mpp_host_take_fault("HI_MPI_SYS_MmzAlloc"))
        return fault;
    return alloc_block(pu64PhyAddr, ppVirAddr, u32Len, false);
}

HI_S32 HI_MPI_SYS_MmzAlloc_Cached(HI_U64 *pu64PhyAddr, HI_VOID **ppVirAddr, const HI_CHAR *, const HI_CHAR *,
                                  HI_U32 u32Len) {
    if (HI_S32 fault = mpp_host_take_fault("HI_MPI_SYS_MmzAlloc_Cached"))
        return fault;
    return alloc_block(pu64PhyAddr, ppVirAddr, u32Len, true);
}

HI_S32 HI_MPI_SYS_MmzFree(HI_U64 u64PhyAddr, HI_VOID *pVirAddr) {
    Arena &a = arena();
    HI_U8 *mem = nullptr;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        auto it = a.by_phys.find(u64PhyAddr);
        if (it == a.by_phys.end() || it->second.virt != pVirAddr)
            return HI_ERR_SYS_ILLEGAL_PARAM;
        mem = it->second.virt;
        a.bytes -= it->second.size;
        a.by_virt.erase(mem);
        a.by_phys.erase(it);
    }
    std::free(mem);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_MmzFlushCache(HI_U64 u64PhyAddr, HI_VOID *pVirAddr, HI_U32 u32Size) {
    return flush_range(u64PhyAddr, pVirAddr, u32Size);
}

// Mappings made and not yet undone, for tests that check every map is unmapped.
static std::atomic<HI_S32> g_live_mappings{0};

static HI_VOID *map_range(const char *entry, HI_U64 u64PhyAddr, HI_U32 u32Size) {
    if (mpp_host_take_fault(entry) != HI_SUCCESS)
        return nullptr;
    HI_VOID *address = mpp_host_mmz_phys_to_virt(u64PhyAddr, u32Size);
    if (address != nullptr)
        g_live_mappings.fetch_add(1);
    return address;
}

HI_VOID *HI_MPI_SYS_Mmap(HI_U64 u64PhyAddr, HI_U32 u32Size) {
    return map_range("HI_MPI_SYS_Mmap", u64PhyAddr, u32Size);
}

HI_VOID *HI_MPI_SYS_MmapCache(HI_U64 u64PhyAddr, HI_U32 u32Size) {
    return map_range("HI_MPI_SYS_MmapCache", u64PhyAddr, u32Size);
}

HI_S32 mpp_host_mmap_live(HI_VOID) {
    return g_live_mappings.load();
}

HI_S32 HI_MPI_SYS_Munmap(HI_VOID *pVirAddr, HI_U32 u32Size) {
    // Mappings alias the arena's own memory: there is nothing to undo, but the
    // range must still lie inside a live block.
    Arena &a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto *block = find_virt(a, static_cast<const HI_U8 *>(pVirAddr));
    if (pVirAddr == nullptr || block == nullptr)
        return HI_ERR_SYS_ILLEGAL_PARAM;
    HI_U64 offset = static_cast<const HI_U8 *>(pVirAddr) - block->second.virt;
    if (u32Size > block->second.size - offset)
        return HI_ERR_SYS_ILLEGAL_PARAM;
    g_live_mappings.fetch_sub(1);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_MflushCache(HI_U64 u64PhyAddr, HI_VOID *pVirAddr, HI_U32 u32Size) {
    return flush_range(u64PhyAddr, pVirAddr, u32Size);
}

HI_VOID *mpp_host_mmz_phys_to_virt(HI_U64 u64PhyAddr, HI_U32 u32Size) {
    Arena &a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto *block = find_phys(a, u64PhyAddr, u32Size);
    if (block == nullptr)
        return nullptr;
    return block->second.virt + (u64PhyAddr - block->first);
}

HI_U64 mpp_host_mmz_virt_to_phys(const HI_VOID *pVirAddr) {
    Arena &a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto *virt = static_cast<const HI_U8 *>(pVirAddr);
    auto *block = find_virt(a, virt);
    if (virt == nullptr || block == nullptr)
        return 0;
    return block->first + static_cast<HI_U64>(virt - block->second.virt);
}

HI_S64 mpp_host_mmz_flush_count(HI_U64 u64PhyAddr) {
    Arena &a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto *block = find_phys(a, u64PhyAddr, 0);
    return block == nullptr ? -1 : static_cast<HI_S64>(block->second.flushes);
}

HI_U64 mpp_host_mmz_total_flushes(HI_VOID) {
    Arena &a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.total_flushes;
}

HI_U32 mpp_host_mmz_block_count(HI_VOID) {
    Arena &a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    return static_cast<HI_U32>(a.by_phys.size());
}

HI_U64 mpp_host_mmz_bytes_in_use(HI_VOID) {
    Arena &a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.bytes;
}

HI_VOID mpp_host_mmz_fail_after(HI_S32 n) {
    Arena &a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.fail_after = n < 0 ? -1 : n;
}

}  // extern "C"

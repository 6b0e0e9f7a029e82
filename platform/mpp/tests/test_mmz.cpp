// Chip memory stand-in: allocation, free, flush counting, address lookups,
// mappings and injected allocation failures.
#include "hi_comm_svp.h"
#include "hi_mpp_host.h"
#include "mpi_sys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Block {
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
};

Block alloc(HI_U32 size) {
    Block b;
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&b.phys, &b.virt, "test", nullptr, size), HI_SUCCESS);
    return b;
}

TEST(Mmz, AllocGivesDistinctAlignedBlocksAndFreeReleasesThem) {
    HI_U32 before = mpp_host_mmz_block_count();
    HI_U64 bytes_before = mpp_host_mmz_bytes_in_use();
    Block a = alloc(100);
    Block b = alloc(4096);
    EXPECT_NE(a.phys, 0u);
    EXPECT_GE(a.phys, MPP_HOST_MMZ_PHYS_BASE);
    EXPECT_NE(a.phys, b.phys);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.virt) % 64, 0u);
    EXPECT_EQ(a.phys % 4096, 0u);
    // The whole block is usable memory.
    std::memset(a.virt, 0xAB, 100);
    std::memset(b.virt, 0xCD, 4096);
    EXPECT_EQ(mpp_host_mmz_block_count(), before + 2);
    EXPECT_EQ(mpp_host_mmz_bytes_in_use(), bytes_before + 4196);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(a.phys, a.virt), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(b.phys, b.virt), HI_SUCCESS);
    EXPECT_EQ(mpp_host_mmz_block_count(), before);
    EXPECT_EQ(mpp_host_mmz_bytes_in_use(), bytes_before);
}

TEST(Mmz, PhysicalAddressesAreNotReused) {
    Block a = alloc(64);
    HI_U64 first = a.phys;
    ASSERT_EQ(HI_MPI_SYS_MmzFree(a.phys, a.virt), HI_SUCCESS);
    Block b = alloc(64);
    EXPECT_NE(b.phys, first);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(b.phys, b.virt), HI_SUCCESS);
}

TEST(Mmz, BadArgumentsAreRefused) {
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc_Cached(nullptr, &virt, nullptr, nullptr, 16), HI_ERR_SYS_NULL_PTR);
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys, nullptr, nullptr, nullptr, 16), HI_ERR_SYS_NULL_PTR);
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, nullptr, nullptr, 0), HI_ERR_SYS_ILLEGAL_PARAM);

    Block a = alloc(256);
    // Free needs both start addresses of a live block.
    EXPECT_EQ(HI_MPI_SYS_MmzFree(a.phys + 16, static_cast<HI_U8 *>(a.virt) + 16), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(a.phys, nullptr), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(a.phys, a.virt), HI_SUCCESS);
    // Double free is refused, not a crash.
    EXPECT_EQ(HI_MPI_SYS_MmzFree(a.phys, a.virt), HI_ERR_SYS_ILLEGAL_PARAM);
}

TEST(Mmz, FlushesAreCountedPerBlock) {
    Block a = alloc(1000);
    Block b = alloc(1000);
    EXPECT_EQ(mpp_host_mmz_flush_count(a.phys), 0);
    HI_U64 total = mpp_host_mmz_total_flushes();

    struct Case {
        HI_U64 offset;
        HI_U32 size;
        bool virt_matches;
        HI_S32 expected;
    };
    const Case cases[] = {
        {0, 1000, true, HI_SUCCESS},              // whole block
        {100, 200, true, HI_SUCCESS},             // inner range
        {999, 1, true, HI_SUCCESS},               // last byte
        {0, 0, true, HI_SUCCESS},                 // empty range at the start
        {0, 1001, true, HI_ERR_SYS_ILLEGAL_PARAM},  // one past the end
        {1000, 1, true, HI_ERR_SYS_ILLEGAL_PARAM},  // starts past the end
        {0, 16, false, HI_ERR_SYS_ILLEGAL_PARAM},   // virtual address of another place
    };
    HI_S64 ok = 0;
    for (const Case &c : cases) {
        HI_U8 *virt = static_cast<HI_U8 *>(c.virt_matches ? a.virt : b.virt) + c.offset;
        EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(a.phys + c.offset, virt, c.size), c.expected)
            << "offset " << c.offset << " size " << c.size;
        if (c.expected == HI_SUCCESS)
            ++ok;
    }
    EXPECT_EQ(mpp_host_mmz_flush_count(a.phys), ok);
    EXPECT_EQ(mpp_host_mmz_flush_count(a.phys + 500), ok);  // any address in the block
    EXPECT_EQ(mpp_host_mmz_flush_count(b.phys), 0);
    EXPECT_EQ(mpp_host_mmz_total_flushes(), total + static_cast<HI_U64>(ok));

    EXPECT_EQ(HI_MPI_SYS_MmzFree(a.phys, a.virt), HI_SUCCESS);
    EXPECT_EQ(mpp_host_mmz_flush_count(a.phys), -1);
    EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(a.phys, a.virt, 16), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(b.phys, b.virt), HI_SUCCESS);
}

TEST(Mmz, PhysicalToVirtualLookup) {
    Block a = alloc(512);
    auto *base = static_cast<HI_U8 *>(a.virt);
    EXPECT_EQ(mpp_host_mmz_phys_to_virt(a.phys, 512), base);
    EXPECT_EQ(mpp_host_mmz_phys_to_virt(a.phys + 200, 312), base + 200);
    EXPECT_EQ(mpp_host_mmz_phys_to_virt(a.phys + 200, 313), nullptr);
    EXPECT_EQ(mpp_host_mmz_phys_to_virt(a.phys - 1, 1), nullptr);
    EXPECT_EQ(mpp_host_mmz_phys_to_virt(0, 0), nullptr);
    EXPECT_EQ(mpp_host_mmz_virt_to_phys(base + 300), a.phys + 300);
    EXPECT_EQ(mpp_host_mmz_virt_to_phys(base + 512), 0u);

    // Mappings alias the block and are flushed through their own call.
    auto *mapped = static_cast<HI_U8 *>(HI_MPI_SYS_MmapCache(a.phys + 64, 128));
    ASSERT_EQ(mapped, base + 64);
    EXPECT_EQ(HI_MPI_SYS_MflushCache(a.phys + 64, mapped, 128), HI_SUCCESS);
    EXPECT_EQ(mpp_host_mmz_flush_count(a.phys), 1);
    EXPECT_EQ(HI_MPI_SYS_Munmap(mapped, 128), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Munmap(mapped, 1000), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_SYS_Mmap(a.phys, 513), nullptr);

    EXPECT_EQ(HI_MPI_SYS_MmzFree(a.phys, a.virt), HI_SUCCESS);
    EXPECT_EQ(mpp_host_mmz_phys_to_virt(a.phys, 1), nullptr);
}

TEST(Mmz, InjectedAllocationFailure) {
    mpp_host_mmz_fail_after(2);
    Block a = alloc(32);
    Block b = alloc(32);
    HI_U64 phys = 0;
    HI_VOID *virt = nullptr;
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, nullptr, nullptr, 32), HI_ERR_SYS_NOMEM);
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, nullptr, nullptr, 32), HI_ERR_SYS_NOMEM);
    mpp_host_mmz_fail_after(-1);
    Block c = alloc(32);
    for (Block *blk : {&a, &b, &c})
        EXPECT_EQ(HI_MPI_SYS_MmzFree(blk->phys, blk->virt), HI_SUCCESS);
}

TEST(Mmz, ConcurrentAllocFlushFree) {
    HI_U32 before = mpp_host_mmz_block_count();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int k = 0; k < 200; ++k) {
                HI_U64 phys = 0;
                HI_VOID *virt = nullptr;
                ASSERT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, nullptr, nullptr, 128), HI_SUCCESS);
                std::memset(virt, k, 128);
                ASSERT_EQ(HI_MPI_SYS_MmzFlushCache(phys, virt, 128), HI_SUCCESS);
                ASSERT_EQ(mpp_host_mmz_flush_count(phys), 1);
                ASSERT_EQ(HI_MPI_SYS_MmzFree(phys, virt), HI_SUCCESS);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(mpp_host_mmz_block_count(), before);
}

TEST(Sys, ConfigInitExit) {
    MPP_SYS_CONFIG_S cfg{0};
    EXPECT_EQ(HI_MPI_SYS_SetConfig(nullptr), HI_ERR_SYS_NULL_PTR);
    EXPECT_EQ(HI_MPI_SYS_SetConfig(&cfg), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
    EXPECT_EQ(mpp_host_sys_is_initialised(), HI_TRUE);
    EXPECT_EQ(HI_MPI_SYS_SetConfig(&cfg), HI_ERR_SYS_NOT_PERM);
    // Tearing down twice and bringing the system up again works.
    EXPECT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
    EXPECT_EQ(mpp_host_sys_is_initialised(), HI_FALSE);
    EXPECT_EQ(HI_MPI_SYS_SetConfig(&cfg), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
}

// Error codes follow the chip's layout (module SYS = 2, error level 4).
TEST(Sys, ErrorCodeLayout) {
    EXPECT_EQ(static_cast<HI_U32>(HI_ERR_SYS_NULL_PTR), 0xA0028006u);
    EXPECT_EQ(static_cast<HI_U32>(HI_ERR_SYS_NOMEM), 0xA002800Cu);
    EXPECT_EQ(static_cast<HI_U32>(HI_DEF_ERR(HI_ID_SVP_NNIE, EN_ERR_LEVEL_ERROR, 0x41)), 0xA0338041u);
    EXPECT_EQ(static_cast<HI_U32>(HI_DEF_ERR(HI_ID_IVE, EN_ERR_LEVEL_ERROR, 0x41)), 0xA01D8041u);
}

TEST(Svp, ImageAndBlobLayout) {
    EXPECT_EQ(offsetof(SVP_IMAGE_S, au64VirAddr), 24u);
    EXPECT_EQ(offsetof(SVP_IMAGE_S, au32Stride), 48u);
    EXPECT_EQ(offsetof(SVP_IMAGE_S, u32Width), 60u);
    EXPECT_EQ(offsetof(SVP_IMAGE_S, enType), 68u);
    EXPECT_EQ(offsetof(SVP_BLOB_S, u64VirAddr), 8u);
    EXPECT_EQ(offsetof(SVP_BLOB_S, u64PhyAddr), 16u);
    EXPECT_EQ(offsetof(SVP_BLOB_S, u32Num), 24u);
    EXPECT_EQ(offsetof(SVP_BLOB_S, unShape.stWhc.u32Width), 28u);
    EXPECT_EQ(offsetof(SVP_BLOB_S, unShape.stWhc.u32Chn), 36u);
    EXPECT_EQ(offsetof(SVP_MEM_INFO_S, u32Size), 16u);
    EXPECT_EQ(sizeof(SVP_IMAGE_TYPE_E), 4u);
    EXPECT_EQ(SVP_IMAGE_TYPE_U8C3_PLANAR, 11);
    EXPECT_EQ(SVP_BLOB_TYPE_VEC_S32, 4);
}

}  // namespace

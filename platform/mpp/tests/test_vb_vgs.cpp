// Video-buffer pools (user and common, block life, handles, busy destroy)
// and VGS scale and rotate jobs over blocks resolved by physical address.
#include "hi_mpp_host.h"
#include "hi_mpp_host_vb.h"
#include "mpi_sys.h"
#include "mpi_vb.h"
#include "mpi_vgs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

VB_POOL make_pool(HI_U64 size, HI_U32 count) {
    VB_POOL_CONFIG_S cfg{};
    cfg.u64BlkSize = size;
    cfg.u32BlkCnt = count;
    return HI_MPI_VB_CreatePool(&cfg);
}

TEST(VbPool, BlocksAreDistinctChipMemoryAndRecycled) {
    VB_POOL pool = make_pool(4096, 3);
    ASSERT_NE(pool, VB_INVALID_POOLID);
    std::set<HI_U64> phys;
    VB_BLK blocks[3];
    for (auto &b : blocks) {
        b = HI_MPI_VB_GetBlock(pool, 4096, nullptr);
        ASSERT_NE(b, VB_INVALID_HANDLE);
        EXPECT_EQ(HI_MPI_VB_Handle2PoolId(b), pool);
        HI_U64 p = HI_MPI_VB_Handle2PhysAddr(b);
        EXPECT_NE(mpp_host_mmz_phys_to_virt(p, 4096), nullptr);
        phys.insert(p);
    }
    EXPECT_EQ(phys.size(), 3u);
    EXPECT_EQ(HI_MPI_VB_GetBlock(pool, 4096, nullptr), VB_INVALID_HANDLE);  // all taken
    EXPECT_EQ(HI_MPI_VB_GetBlock(pool, 4097, nullptr), VB_INVALID_HANDLE);  // larger than a block
    EXPECT_EQ(mpp_host_vb_busy_blocks(pool), 3);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(pool), HI_ERR_VB_BUSY);
    HI_U64 first = HI_MPI_VB_Handle2PhysAddr(blocks[1]);
    ASSERT_EQ(HI_MPI_VB_ReleaseBlock(blocks[1]), HI_SUCCESS);
    EXPECT_NE(HI_MPI_VB_ReleaseBlock(blocks[1]), HI_SUCCESS);  // twice
    EXPECT_EQ(HI_MPI_VB_Handle2PhysAddr(blocks[1]), 0u);
    VB_BLK again = HI_MPI_VB_GetBlock(pool, 100, nullptr);
    EXPECT_EQ(HI_MPI_VB_Handle2PhysAddr(again), first);  // same block memory
    for (VB_BLK b : {blocks[0], again, blocks[2]})
        ASSERT_EQ(HI_MPI_VB_ReleaseBlock(b), HI_SUCCESS);
    HI_U32 before = mpp_host_mmz_block_count();
    ASSERT_EQ(HI_MPI_VB_DestroyPool(pool), HI_SUCCESS);
    EXPECT_EQ(mpp_host_mmz_block_count(), before - 3);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(pool), HI_ERR_VB_UNEXIST);
}

TEST(VbPool, CommonPoolsNeedConfigAndInit) {
    HI_MPI_VB_Exit();
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 64, nullptr), VB_INVALID_HANDLE);
    VB_CONFIG_S cfg{};
    cfg.u32MaxPoolCnt = 128;
    cfg.astCommPool[0].u64BlkSize = 1024;
    cfg.astCommPool[0].u32BlkCnt = 1;
    cfg.astCommPool[1].u64BlkSize = 8192;
    cfg.astCommPool[1].u32BlkCnt = 1;
    ASSERT_EQ(HI_MPI_VB_SetConfig(&cfg), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_SetConfig(&cfg), HI_ERR_VB_NOT_PERM);
    VB_BLK big = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 5000, nullptr);
    ASSERT_NE(big, VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 5000, nullptr), VB_INVALID_HANDLE);
    VB_BLK small = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 100, nullptr);
    EXPECT_NE(small, VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_VB_ExitModCommPool(VB_UID_VDEC), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_Handle2PhysAddr(big), 0u);
    EXPECT_FALSE(mpp_host_vb_is_initialised());
}

TEST(VbPool, InjectedCreateFailure) {
    mpp_host_vb_fail_create_after(1);
    VB_POOL a = make_pool(64, 1);
    EXPECT_NE(a, VB_INVALID_POOLID);
    EXPECT_EQ(make_pool(64, 1), VB_INVALID_POOLID);
    mpp_host_vb_fail_create_after(-1);
    EXPECT_EQ(make_pool(0, 1), VB_INVALID_POOLID);
    EXPECT_EQ(make_pool(64, 0), VB_INVALID_POOLID);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(a), HI_SUCCESS);
}

// NV21 frame in one MMZ block with the given stride.
struct Frame {
    VIDEO_FRAME_INFO_S info{};
    HI_U64 phys = 0;
    HI_U8 *virt = nullptr;
    Frame(HI_U32 w, HI_U32 h, HI_U32 stride) {
        HI_VOID *v = nullptr;
        EXPECT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys, &v, "t", nullptr, stride * h * 3 / 2), HI_SUCCESS);
        virt = static_cast<HI_U8 *>(v);
        VIDEO_FRAME_S &f = info.stVFrame;
        f.u32Width = w;
        f.u32Height = h;
        f.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        f.u32Stride[0] = f.u32Stride[1] = stride;
        f.u64PhyAddr[0] = phys;
        f.u64PhyAddr[1] = phys + static_cast<HI_U64>(stride) * h;
    }
    ~Frame() { HI_MPI_SYS_MmzFree(phys, virt); }
    HI_U8 &y(HI_U32 x, HI_U32 r) { return virt[r * info.stVFrame.u32Stride[0] + x]; }
    HI_U8 &c(HI_U32 x, HI_U32 r) {
        return virt[info.stVFrame.u32Stride[0] * info.stVFrame.u32Height + r * info.stVFrame.u32Stride[1] + x];
    }
};

TEST(Vgs, ScaleKeepsFlatColourAndRotationMovesPixels) {
    Frame src(64, 32, 80), dst(128, 64, 128), rot(32, 64, 32);
    for (HI_U32 r = 0; r < 32; ++r)
        for (HI_U32 x = 0; x < 64; ++x)
            src.y(x, r) = static_cast<HI_U8>(x + r * 2);
    for (HI_U32 r = 0; r < 16; ++r)
        for (HI_U32 x = 0; x < 64; x += 2) {
            src.c(x, r) = 200;  // V
            src.c(x + 1, r) = 50;  // U
        }
    VGS_HANDLE h;
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&h), HI_SUCCESS);
    VGS_TASK_ATTR_S task{};
    task.stImgIn = src.info;
    task.stImgOut = dst.info;
    ASSERT_EQ(HI_MPI_VGS_AddScaleTask(h, &task, VGS_SCLCOEF_NORMAL), HI_SUCCESS);
    task.stImgOut = rot.info;
    EXPECT_EQ(HI_MPI_VGS_AddRotationTask(h, &task, ROTATION_180), HI_ERR_VGS_ILLEGAL_PARAM);  // wrong size
    ASSERT_EQ(HI_MPI_VGS_AddRotationTask(h, &task, ROTATION_90), HI_SUCCESS);
    EXPECT_EQ(mpp_host_vgs_jobs_open(), 1u);
    ASSERT_EQ(HI_MPI_VGS_EndJob(h), HI_SUCCESS);
    EXPECT_EQ(mpp_host_vgs_jobs_open(), 0u);
    EXPECT_EQ(HI_MPI_VGS_EndJob(h), HI_ERR_VGS_UNEXIST);
    for (HI_U32 r = 0; r < 32; ++r)
        for (HI_U32 x = 0; x < 128; x += 2) {
            ASSERT_EQ(dst.c(x, r), 200);
            ASSERT_EQ(dst.c(x + 1, r), 50);
        }
    EXPECT_EQ(dst.y(0, 0), src.y(0, 0));
    EXPECT_EQ(dst.y(127, 63), src.y(63, 31));
    // Clockwise: output (x, y) comes from source (y, H - 1 - x).
    for (HI_U32 r = 0; r < 64; ++r)
        for (HI_U32 x = 0; x < 32; ++x)
            ASSERT_EQ(rot.y(x, r), src.y(r, 31 - x)) << x << "," << r;
    EXPECT_EQ(rot.c(0, 0), 200);
}

TEST(Vgs, RefusesBadFramesAndCancels) {
    Frame src(64, 32, 64), odd(64, 32, 64);
    odd.info.stVFrame.u32Width = 63;
    VGS_HANDLE h;
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&h), HI_SUCCESS);
    VGS_TASK_ATTR_S task{};
    task.stImgIn = src.info;
    task.stImgOut = odd.info;
    EXPECT_EQ(HI_MPI_VGS_AddScaleTask(h, &task, VGS_SCLCOEF_NORMAL), HI_ERR_VGS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VGS_AddScaleTask(h, nullptr, VGS_SCLCOEF_NORMAL), HI_ERR_VGS_NULL_PTR);
    task.stImgOut = src.info;
    task.stImgOut.stVFrame.u64PhyAddr[0] = 0x10;  // no chip memory
    ASSERT_EQ(HI_MPI_VGS_AddScaleTask(h, &task, VGS_SCLCOEF_NORMAL), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VGS_EndJob(h), HI_ERR_VGS_BADADDR);
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&h), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VGS_CancelJob(h), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VGS_AddScaleTask(h, &task, VGS_SCLCOEF_NORMAL), HI_ERR_VGS_UNEXIST);
}

}  // namespace

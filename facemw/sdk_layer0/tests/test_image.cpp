// SDK-layer chip images: the pool-planning table, pool choice, VB image
// description, reset and release, the NV21 and SVP allocators, colour
// conversion with IVE time-outs, VGS jobs, fill and paste, size checks.
#include "sdk_layer0_image.h"

#include "hi_mpp_host.h"
#include "hi_mpp_host_engines.h"
#include "hi_mpp_host_vb.h"
#include "mpi_vb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Runs the chip image calls on the host MPP library and reads its counters for pools, busy blocks,
// flushes and engine jobs, so that leaks and refused jobs show up as well as return codes. The
// pool manager is process-wide state: a test that needs pools must init it first and deinit it at
// the end, because an init while it is ready is ignored. Tests that reset an image keep a
// reference to its frame and so see the new geometry, but plane pointers taken from the frame have
// to be fetched again.
struct Entry {
    uint32_t w, h, count;
};
// Expected result for one created pool. The width and height are those asked for, while block_size
// is in bytes and comes from the aligned size.
struct Pool {
    uint32_t w, h, block_size, count;
};

// The count is passed on as given and not derived from the entries, so a case can ask for fewer or
// more pools than it describes. Entries beyond the table's capacity are dropped, and unused slots
// stay zero.
SDK_LAYER0_VB_POOL_CFG_ST config(std::vector<Entry> entries, uint32_t count) {
    SDK_LAYER0_VB_POOL_CFG_ST cfg{};
    cfg.pool_count = count;
    for (size_t i = 0; i < entries.size() && i < SDK_LAYER0_VB_POOL_MAX; ++i) {
        cfg.pool[i].width = entries[i].w;
        cfg.pool[i].height = entries[i].h;
        cfg.pool[i].block_count = entries[i].count;
    }
    return cfg;
}

// Each row gives the requested entries and the pools that must come out. The pool count is
// compared with its value before the init, so the case does not depend on pools that exist
// already.
TEST(VbPoolMgr, PlanningTable) {
    // 1080 lines become 1088, the next multiple of 16, giving 3133440 bytes. In the table 1000 x
    // 500 becomes 1024 x 512, while 720 lines stay 720: widths round to 32 but heights only to 16.
    const uint32_t b1080 = 1920 * 1088 * 3 / 2;  // height rounded to 1088
    struct Case {
        const char *name;
        std::vector<Entry> entries;
        uint32_t count;
        std::vector<Pool> pools;
    } cases[] = {
        // The canvas blocks fit the detection pool: one pool serves both.
        {"detection and canvas", {{1920, 1080, 150}, {640, 640, 8}}, 2, {{1920, 1080, b1080, 158}}},
        {"equal sizes merge", {{1280, 720, 128}, {1280, 720, 8}}, 2, {{1280, 720, 1280 * 720 * 3 / 2, 136}}},
        {"fits an earlier pool", {{1280, 720, 10}, {1000, 600, 8}}, 2, {{1280, 720, 1280 * 720 * 3 / 2, 18}}},
        {"larger second entry", {{640, 480, 4}, {1920, 1080, 2}}, 2,
         {{640, 480, 640 * 480 * 3 / 2, 4}, {1920, 1080, b1080, 2}}},
        {"count cuts entries", {{640, 480, 4}, {1920, 1080, 2}}, 1, {{640, 480, 640 * 480 * 3 / 2, 4}}},
        {"rows aligned to 32", {{1000, 500, 1}}, 1, {{1000, 500, 1024 * 512 * 3 / 2, 1}}},
        {"count above two", {{64, 64, 1}, {128, 128, 1}}, 7, {{64, 64, 64 * 64 * 3 / 2, 1}, {128, 128, 128 * 128 * 3 / 2, 1}}},
    };
    for (const auto &c : cases) {
        // Names the failing row, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        const HI_U32 before = mpp_host_vb_pool_count();
        SDK_LAYER0_VB_POOL_CFG_ST cfg = config(c.entries, c.count);
        ASSERT_EQ(sdk_layer0_vb_pool_mgr_init(&cfg), SDK_LAYER0_OK);
        SDK_LAYER0_VB_POOL_CFG_ST mgr{};
        sdk_layer0_vb_pool_mgr_get(&mgr);
        EXPECT_EQ(mgr.ready, 1u);
        // Stops here on a mismatch, because the loop below indexes the manager's pools by the
        // expected count.
        ASSERT_EQ(mgr.pool_count, c.pools.size());
        EXPECT_EQ(mpp_host_vb_pool_count(), before + c.pools.size());
        for (size_t i = 0; i < c.pools.size(); ++i) {
            EXPECT_EQ(mgr.pool[i].width, c.pools[i].w);
            EXPECT_EQ(mgr.pool[i].height, c.pools[i].h);
            EXPECT_EQ(mgr.pool[i].block_size, c.pools[i].block_size);
            EXPECT_EQ(mgr.pool[i].block_count, c.pools[i].count);
            EXPECT_NE(mgr.pool[i].pool_id, VB_INVALID_POOLID);
        }
        // Slots left over by a merge or a low count must carry the invalid id, not zero, which
        // could be taken for a real pool.
        for (size_t i = c.pools.size(); i < SDK_LAYER0_VB_POOL_MAX; ++i)
            EXPECT_EQ(mgr.pool[i].pool_id, VB_INVALID_POOLID);
        // A second init while ready changes nothing.
        SDK_LAYER0_VB_POOL_CFG_ST other = config({{64, 64, 1}}, 1);
        // Returns OK although the new table is not used: the caller cannot tell from the code that
        // its configuration was ignored.
        EXPECT_EQ(sdk_layer0_vb_pool_mgr_init(&other), SDK_LAYER0_OK);
        EXPECT_EQ(mpp_host_vb_pool_count(), before + c.pools.size());
        sdk_layer0_vb_pool_mgr_deinit();
        // The manager can still be queried after the deinit; it then reports itself as not ready.
        sdk_layer0_vb_pool_mgr_get(&mgr);
        EXPECT_EQ(mgr.ready, 0u);
        EXPECT_EQ(mpp_host_vb_pool_count(), before);
    }
    EXPECT_EQ(sdk_layer0_vb_pool_mgr_init(nullptr), SDK_LAYER0_ERR_PARAM);
}

// The manager must undo a partial init: when a later pool cannot be created, the pools already
// made are destroyed and it stays not ready.
TEST(VbPoolMgr, FailedCreateLeavesNoPool) {
    const HI_U32 before = mpp_host_vb_pool_count();
    SDK_LAYER0_VB_POOL_CFG_ST cfg = config({{640, 480, 2}, {1920, 1080, 2}}, 2);
    mpp_host_vb_fail_create_after(1);
    EXPECT_EQ(sdk_layer0_vb_pool_mgr_init(&cfg), SDK_LAYER0_ERR_CHIP);
    // Switches the injected failure off again. The setting belongs to the host library and would
    // otherwise reach the tests that follow.
    mpp_host_vb_fail_create_after(-1);
    SDK_LAYER0_VB_POOL_CFG_ST mgr{};
    sdk_layer0_vb_pool_mgr_get(&mgr);
    EXPECT_EQ(mgr.ready, 0u);
    EXPECT_EQ(mpp_host_vb_pool_count(), before);
    uint32_t id, size;
    // With no ready manager, a request that the first entry could have held is refused as a
    // parameter error.
    EXPECT_EQ(sdk_layer0_get_vb_pool_id(640, 480, 100, &id, &size), SDK_LAYER0_ERR_PARAM);
}

// A request is matched by picture size and by byte size. When several pools could serve it, the
// smaller first one is expected.
TEST(VbPoolMgr, PoolChoice) {
    SDK_LAYER0_VB_POOL_CFG_ST cfg = config({{640, 480, 2}, {1920, 1080, 2}}, 2);
    ASSERT_EQ(sdk_layer0_vb_pool_mgr_init(&cfg), SDK_LAYER0_OK);
    SDK_LAYER0_VB_POOL_CFG_ST mgr{};
    sdk_layer0_vb_pool_mgr_get(&mgr);
    uint32_t id = 0, size = 0;
    // One byte would fit a block of either pool, so this shows the choice falling on the first
    // pool that is large enough.
    ASSERT_EQ(sdk_layer0_get_vb_pool_id(640, 480, 1, &id, &size), SDK_LAYER0_OK);
    EXPECT_EQ(id, mgr.pool[0].pool_id);
    // 1280 x 720 needs 1382400 bytes and exceeds the 640 x 480 pool in both directions, so the
    // second pool is chosen.
    ASSERT_EQ(sdk_layer0_get_vb_pool_id(1280, 720, 1280 * 720 * 3 / 2, &id, &size), SDK_LAYER0_OK);
    EXPECT_EQ(id, mgr.pool[1].pool_id);
    // The size handed back is that of the whole block, 1920 * 1088 * 3 / 2, and not the 1382400
    // bytes requested.
    EXPECT_EQ(size, 3133440u);
    EXPECT_EQ(sdk_layer0_get_vb_pool_id(3840, 2160, 3840 * 2160 * 3 / 2, &id, &size), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(sdk_layer0_get_vb_pool_id(640, 480, 1, nullptr, &size), SDK_LAYER0_ERR_PARAM);
    sdk_layer0_vb_pool_mgr_deinit();
}

// The picture rule and the block rule differ in height: 1080 lines count as 1080 for a picture but
// as 1088 for a pool block. The block is therefore 23040 bytes larger for the same 1920 x 1080.
TEST(PictureBuffer, SizesOfTheTwoRules) {
    EXPECT_EQ(sdk_layer0_picture_buffer_size(1920, 1080, 16, nullptr), 3110400u);
    EXPECT_EQ(sdk_layer0_vb_pool_block_size(1920, 1080), 3133440u);
    uint32_t stride = 0;
    // The width rounds up to the given alignment, 641 to 656, and the height only to an even
    // number, 481 to 482, as 4:2:0 chroma has one row for two luma rows.
    EXPECT_EQ(sdk_layer0_picture_buffer_size(641, 481, 16, &stride), 656u * 482 * 3 / 2);
    EXPECT_EQ(stride, 656u);
}

// Gives each test two fresh pools: two blocks of 256 x 256 and three of 640 x 480. Tests count on
// these numbers, so changing them changes which pool an image lands in and when that pool runs
// dry.
class VbImage : public ::testing::Test {
protected:
    void SetUp() override {
        SDK_LAYER0_VB_POOL_CFG_ST cfg = config({{256, 256, 2}, {640, 480, 3}}, 2);
        ASSERT_EQ(sdk_layer0_vb_pool_mgr_init(&cfg), SDK_LAYER0_OK);
        // Keeps a copy of the table so that tests can look up pool ids for the busy counts.
        sdk_layer0_vb_pool_mgr_get(&mgr_);
    }
    // Also runs when the init in SetUp fails, as GoogleTest calls TearDown after a fatal failure
    // there.
    void TearDown() override { sdk_layer0_vb_pool_mgr_deinit(); }
    SDK_LAYER0_VB_POOL_CFG_ST mgr_{};
};

TEST_F(VbImage, DescribesTheBlockResetsWithinItAndReleases) {
    COMMON_IMAGE img{};
    ASSERT_EQ(sdk_layer0_malloc_common_image(&img, 600, 400, SDK_LAYER0_KIND_VB), SDK_LAYER0_OK);
    EXPECT_EQ(img.kind, SDK_LAYER0_KIND_VB);
    EXPECT_EQ(img.info.allocated, 1u);
    // The recorded size is the whole 640 x 480 block, because 600 x 400 does not fit the 256 x 256
    // pool.
    EXPECT_EQ(img.info.size, 640u * 480 * 3 / 2);
    // References, not copies: the checks after the reset below read the updated frame through
    // them.
    const SDK_LAYER0_VB_IMAGE_ST &vb = img.body.vb;
    const VIDEO_FRAME_S &f = vb.frame.stVFrame;
    EXPECT_EQ(vb.vb_size, 640u * 480 * 3 / 2);
    EXPECT_EQ(vb.frame.u32PoolId, mgr_.pool[1].pool_id);
    EXPECT_EQ(static_cast<int>(vb.frame.enModId), 45);
    EXPECT_EQ(f.u32Width, 600u);
    EXPECT_EQ(f.u32Height, 400u);
    EXPECT_EQ(f.enPixelFormat, PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    EXPECT_EQ(f.enField, VIDEO_FIELD_FRAME);
    EXPECT_EQ(f.enColorGamut, COLOR_GAMUT_BT709);
    EXPECT_EQ(f.u32MaxLuminance, 1200u);
    EXPECT_EQ(f.u32MinLuminance, 200u);
    // 600 rounds up to 608, and the plane offsets that follow are built on this stride and not on
    // the width.
    EXPECT_EQ(f.u32Stride[0], 608u);
    EXPECT_EQ(f.u64PhyAddr[0], f.u64HeaderPhyAddr[0]);
    EXPECT_EQ(f.u64PhyAddr[1], f.u64PhyAddr[0] + 608u * 400);
    // V and U are interleaved in one plane, so the third address repeats the second.
    EXPECT_EQ(f.u64PhyAddr[2], f.u64PhyAddr[1]);
    // The extension area begins behind the whole picture, 608 * 400 * 3 / 2 = 364800 bytes into
    // the block.
    EXPECT_EQ(f.u64ExtPhyAddr[0], f.u64PhyAddr[0] + 608u * 400 * 3 / 2);
    // The physical and virtual chroma addresses must name the same byte, otherwise the CPU and the
    // engines would work on different data.
    EXPECT_EQ(mpp_host_mmz_phys_to_virt(f.u64PhyAddr[1], 1),
              reinterpret_cast<void *>(static_cast<uintptr_t>(f.u64VirAddr[1])));
    EXPECT_EQ(mpp_host_vb_busy_blocks(mgr_.pool[1].pool_id), 1);

    // Larger than the block: refused, image unchanged.
    SDK_LAYER0_VB_IMAGE_ST before = vb;
    EXPECT_EQ(sdk_layer0_reset_common_image(&img, 1280, 720), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(std::memcmp(&before, &vb, sizeof vb), 0);
    // Any size that fits the block can be set without a new allocation; planes and strides are
    // recomputed, here with chroma at offset 76800.
    ASSERT_EQ(sdk_layer0_reset_common_image(&img, 320, 240), SDK_LAYER0_OK);
    EXPECT_EQ(f.u32Width, 320u);
    EXPECT_EQ(f.u32Stride[0], 320u);
    EXPECT_EQ(f.u64PhyAddr[1], f.u64PhyAddr[0] + 320u * 240);
    // An unchanged header address shows that the image still sits in the same block.
    EXPECT_EQ(f.u64HeaderPhyAddr[0], before.frame.stVFrame.u64HeaderPhyAddr[0]);

    // The counter is read just before the call, so only the flush made by that call is measured.
    const HI_S64 flushes = mpp_host_mmz_flush_count(f.u64PhyAddr[0]);
    EXPECT_EQ(sdk_layer0_flush_common_image(&img), SDK_LAYER0_OK);
    EXPECT_EQ(mpp_host_mmz_flush_count(f.u64PhyAddr[0]), flushes + 1);
    EXPECT_EQ(sdk_layer0_free_common_image(&img), SDK_LAYER0_OK);
    // Back to zero busy blocks: the reset took no second block, and the free returned the first
    // one.
    EXPECT_EQ(mpp_host_vb_busy_blocks(mgr_.pool[1].pool_id), 0);

    SDK_LAYER0_VB_IMAGE_ST none{};
    // Zero-initialising does not mark the handle as invalid, so the marker is set by hand.
    none.vb_handle = VB_INVALID_HANDLE;
    EXPECT_EQ(sdk_layer0_reset_vb_image(&none, 64, 64), SDK_LAYER0_ERR_PARAM);
    // A request no pool serves.
    COMMON_IMAGE big{};
    EXPECT_EQ(sdk_layer0_malloc_common_image(&big, 1920, 1080, SDK_LAYER0_KIND_VB), SDK_LAYER0_ERR_PARAM);
    // A failed allocation leaves the kind and the allocated flag untouched, so the caller does not
    // mistake the image for a live one.
    EXPECT_EQ(big.kind, 0u);
    EXPECT_EQ(big.info.allocated, 0u);
}

// The large pool has three blocks. The fourth request fails as a chip error, unlike the parameter
// error for a size that no pool can serve.
TEST_F(VbImage, PoolRunsDryAndRecovers) {
    COMMON_IMAGE imgs[4]{};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sdk_layer0_malloc_vb_image(&imgs[i].body.vb, 640, 480, nullptr), SDK_LAYER0_OK);
    EXPECT_EQ(sdk_layer0_malloc_vb_image(&imgs[3].body.vb, 640, 480, nullptr), SDK_LAYER0_ERR_CHIP);
    // The handle is set to the invalid marker on failure; the image had been zeroed before.
    EXPECT_EQ(imgs[3].body.vb.vb_handle, VB_INVALID_HANDLE);
    // One returned block is enough for the next request to succeed. Image 0 is therefore left out
    // of the final release loop.
    ASSERT_EQ(sdk_layer0_free_vb_image(&imgs[0].body.vb), SDK_LAYER0_OK);
    ASSERT_EQ(sdk_layer0_malloc_vb_image(&imgs[3].body.vb, 640, 480, nullptr), SDK_LAYER0_OK);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(sdk_layer0_free_vb_image(&imgs[i].body.vb), SDK_LAYER0_OK);
}

// Writes a flat colour through the CPU mapping. Rows are stepped by stride, so padding bytes stay
// as they were. Width and height must be even, because the chroma loop writes bytes in pairs and
// covers half the rows.
void fill_nv21(COMMON_IMAGE &img, uint8_t y, uint8_t v, uint8_t u) {
    const VIDEO_FRAME_S &f = img.body.vb.frame.stVFrame;
    auto *luma = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(f.u64VirAddr[0]));
    auto *chroma = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(f.u64VirAddr[1]));
    for (uint32_t r = 0; r < f.u32Height; ++r)
        std::memset(luma + r * f.u32Stride[0], y, f.u32Width);
    for (uint32_t r = 0; r < f.u32Height / 2; ++r)
        for (uint32_t x = 0; x < f.u32Width; x += 2) {
            // NV21 stores V before U; swapping the two would exchange the colours.
            chroma[r * f.u32Stride[1] + x] = v;
            chroma[r * f.u32Stride[1] + x + 1] = u;
        }
}

// The three 640 x 480 blocks go to src, dst and small, which leaves that pool full until the
// release at the end.
TEST_F(VbImage, ScaleRotateFillAndPaste) {
    COMMON_IMAGE src{}, dst{};
    ASSERT_EQ(sdk_layer0_malloc_common_image(&src, 640, 480, SDK_LAYER0_KIND_VB), SDK_LAYER0_OK);
    ASSERT_EQ(sdk_layer0_malloc_common_image(&dst, 640, 480, SDK_LAYER0_KIND_VB), SDK_LAYER0_OK);
    fill_nv21(src, 90, 200, 60);
    // The destination's own size sets the scale, so shrinking dst turns the copy into a 640 x 480
    // to 240 x 180 resize.
    ASSERT_EQ(sdk_layer0_reset_common_image(&dst, 240, 180), SDK_LAYER0_OK);
    const HI_S64 flushes = mpp_host_mmz_flush_count(dst.body.vb.frame.stVFrame.u64PhyAddr[0]);
    ASSERT_EQ(sdk_layer0_resize_vb_image(&dst.body.vb, &src.body.vb), SDK_LAYER0_OK);
    EXPECT_EQ(mpp_host_mmz_flush_count(dst.body.vb.frame.stVFrame.u64PhyAddr[0]), flushes + 1);
    const VIDEO_FRAME_S &f = dst.body.vb.frame.stVFrame;
    auto *luma = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(f.u64VirAddr[0]));
    auto *chroma = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(f.u64VirAddr[1]));
    // Checks the last pixel of the last row, since a job that stops short or uses a wrong stride
    // would miss it first.
    EXPECT_EQ(luma[179 * f.u32Stride[0] + 239], 90);
    EXPECT_EQ(chroma[89 * f.u32Stride[1] + 238], 200);
    EXPECT_EQ(chroma[89 * f.u32Stride[1] + 239], 60);

    const HI_U64 done = mpp_host_vgs_jobs_done();
    // An angle that is not supported is refused before a job is opened, which the two counters
    // below confirm.
    EXPECT_EQ(sdk_layer0_rotate_vb_image(&dst.body.vb, &src.body.vb, 45), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(mpp_host_vgs_jobs_open(), 0u);
    EXPECT_EQ(mpp_host_vgs_jobs_done(), done);
    // A rotation whose output is not the turned size is refused by the engine.
    EXPECT_EQ(sdk_layer0_rotate_vb_image(&dst.body.vb, &src.body.vb, 90), SDK_LAYER0_ERR_CHIP);
    // The job had already begun when the engine refused it, so the error path must close it or
    // open jobs would pile up.
    EXPECT_EQ(mpp_host_vgs_jobs_open(), 0u);
    // 320 x 240 turned by 90 degrees is 240 x 320. The luma pointer stays valid because the luma
    // plane keeps its place at the start of the block.
    ASSERT_EQ(sdk_layer0_reset_common_image(&dst, 240, 320), SDK_LAYER0_OK);
    COMMON_IMAGE small{};
    ASSERT_EQ(sdk_layer0_malloc_common_image(&small, 320, 240, SDK_LAYER0_KIND_VB), SDK_LAYER0_OK);
    fill_nv21(small, 10, 20, 30);
    ASSERT_EQ(sdk_layer0_rotate_vb_image(&dst.body.vb, &small.body.vb, 90), SDK_LAYER0_OK);
    // The reset moved the chroma plane.
    chroma = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(f.u64VirAddr[1]));
    EXPECT_EQ(luma[319 * f.u32Stride[0] + 239], 10);

    // Fill black, then paste a 100 x 60 NV21 picture into the corner.
    ASSERT_EQ(sdk_layer0_fill_image_black(&dst), SDK_LAYER0_OK);
    EXPECT_EQ(luma[0], 0);
    EXPECT_EQ(chroma[0], 128);
    // The rows are 128 bytes apart but only 100 are picture, so a paste that ignored the stride or
    // copied the padding would show.
    std::vector<uint8_t> pic(128 * 60 * 3 / 2);
    // The values run from 1 to 250 and skip 0, so a pasted luma byte cannot be mistaken for the
    // black canvas.
    for (size_t i = 0; i < pic.size(); ++i)
        pic[i] = static_cast<uint8_t>(i % 250 + 1);
    SDK_LAYER0_IMAGE_ST in{};
    in.layout_flag = 1;
    in.width = 100;
    in.height = 60;
    in.stride[0] = in.stride[1] = 128;
    // Only virtual addresses are set, as the source is ordinary process memory and not a chip
    // buffer.
    in.vir_addr[0] = pic.data();
    in.vir_addr[1] = pic.data() + 128 * 60;
    ASSERT_EQ(sdk_layer0_paste_nv21_image(&in, &dst), SDK_LAYER0_OK);
    // Last pasted pixel; the next two checks show that column 100 and row 60 stay black.
    EXPECT_EQ(luma[59 * f.u32Stride[0] + 99], pic[59 * 128 + 99]);
    EXPECT_EQ(luma[59 * f.u32Stride[0] + 100], 0);
    EXPECT_EQ(luma[60 * f.u32Stride[0]], 0);
    EXPECT_EQ(chroma[29 * f.u32Stride[1] + 99], pic[128 * 60 + 29 * 128 + 99]);
    // 60 luma rows bring 30 chroma rows, so chroma row 30 is the first that must keep the neutral
    // 128.
    EXPECT_EQ(chroma[30 * f.u32Stride[1]], 128);

    // SVP images are left alone by fill and paste.
    COMMON_IMAGE svp{};
    ASSERT_EQ(sdk_layer0_malloc_common_image(&svp, 64, 64, SDK_LAYER0_KIND_SVP), SDK_LAYER0_OK);
    auto *rgb = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(svp.body.svp.au64VirAddr[0]));
    std::memset(rgb, 7, 64 * 64 * 3);
    // The result is OK although nothing is written, so success alone does not mean that the image
    // is black.
    EXPECT_EQ(sdk_layer0_fill_image_black(&svp), SDK_LAYER0_OK);
    EXPECT_EQ(sdk_layer0_paste_nv21_image(&in, &svp), SDK_LAYER0_OK);
    EXPECT_EQ(rgb[0], 7);
    EXPECT_EQ(rgb[64 * 64 * 3 - 1], 7);
    for (COMMON_IMAGE *img : {&src, &dst, &small, &svp})
        EXPECT_EQ(sdk_layer0_free_common_image(img), SDK_LAYER0_OK);
}

// Both dimensions must be multiples of 32: 1080 is refused while 1088 = 34 * 32 is taken. Unlike
// the VB pools, this allocator does not round up for the caller.
TEST(Nv21Image, AlignmentAndPlanes) {
    SDK_LAYER0_IMAGE_ST img{};
    EXPECT_EQ(sdk_layer0_malloc_image(&img, 1920, 1080, nullptr), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(sdk_layer0_malloc_image(&img, 0, 64, nullptr), SDK_LAYER0_ERR_PARAM);
    SDK_LAYER0_IMAGE_INFO_ST info{};
    ASSERT_EQ(sdk_layer0_malloc_image(&img, 1920, 1088, &info), SDK_LAYER0_OK);
    EXPECT_EQ(info.allocated, 1u);
    EXPECT_EQ(img.size, 1920u * 1088 * 3 / 2);
    EXPECT_EQ(img.phy_addr[1], img.phy_addr[0] + 1920u * 1088);
    // The third plane lies a quarter of the luma size behind the second.
    EXPECT_EQ(img.phy_addr[2], img.phy_addr[0] + 1920u * 1088 * 5 / 4);
    EXPECT_EQ(static_cast<uint8_t *>(img.vir_addr[1]), static_cast<uint8_t *>(img.vir_addr[0]) + 1920 * 1088);
    EXPECT_EQ(img.stride[0], 1920u);
    EXPECT_EQ(sdk_layer0_flush_image(&img), SDK_LAYER0_OK);
    EXPECT_EQ(sdk_layer0_free_image(&img), SDK_LAYER0_OK);
    COMMON_IMAGE bad{};
    // An unknown kind is refused when allocating, and also by free and flush, which choose their
    // branch by it.
    EXPECT_EQ(sdk_layer0_malloc_common_image(&bad, 64, 64, 3), SDK_LAYER0_ERR_PARAM);
    bad.kind = 9;
    EXPECT_EQ(sdk_layer0_free_common_image(&bad), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(sdk_layer0_flush_common_image(&bad), SDK_LAYER0_ERR_PARAM);
}

TEST(IveJobs, ColourConversionSizesAndTimeouts) {
    SDK_LAYER0_IMAGE_ST nv{};
    ASSERT_EQ(sdk_layer0_malloc_image(&nv, 128, 64, nullptr), SDK_LAYER0_OK);
    // With neutral chroma, all three colour planes must get the same value, (126 - 16) * 255 /
    // 219, about 128.
    std::memset(nv.vir_addr[0], 126, 128 * 64);  // limited-range mid grey
    std::memset(nv.vir_addr[1], 128, 128 * 32);
    SVP_IMAGE_S svp{};
    ASSERT_EQ(sdk_layer0_malloc_svp_image(&svp, 128, 64, nullptr), SDK_LAYER0_OK);

    // Shares the buffers of nv and only claims a larger size. It must be refused before any job
    // starts, and it must not be freed.
    SDK_LAYER0_IMAGE_ST tall = nv;
    tall.width = 1920;
    tall.height = 1081;
    const HI_U64 jobs = mpp_host_ive_job_count();
    EXPECT_EQ(sdk_layer0_ive_csc_svp_image(&tall, &svp), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(mpp_host_ive_job_count(), jobs);

    // Four time-outs of the query are ridden out; the fifth, tested below, makes the call give up
    // as busy.
    mpp_host_ive_inject_query_timeouts(4);
    ASSERT_EQ(sdk_layer0_ive_csc_svp_image(&nv, &svp), SDK_LAYER0_OK);
    EXPECT_EQ(svp.enType, SVP_IMAGE_TYPE_U8C3_PLANAR);
    auto *rgb = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(svp.au64VirAddr[0]));
    for (int p = 0; p < 3; ++p)
        EXPECT_NEAR(rgb[p * 128 * 64 + 77], (126 - 16) * 255.0 / 219.0, 1.0);
    mpp_host_ive_inject_query_timeouts(5);
    EXPECT_EQ(sdk_layer0_ive_csc_svp_image(&nv, &svp), SDK_LAYER0_ERR_BUSY);
    // Clears the injected time-outs so that the conversions below run normally.
    mpp_host_ive_inject_query_timeouts(0);

    SVP_IMAGE_S *alg = nullptr;
    // Taken after nv and svp exist, so a later difference is a leak of the calls under test.
    const HI_U32 blocks = mpp_host_mmz_block_count();
    ASSERT_EQ(sdk_layer0_make_alg_image(&nv, &alg), SDK_LAYER0_OK);
    ASSERT_NE(alg, nullptr);
    EXPECT_EQ(alg->u32Width, 128u);
    // The same source must give the same bytes whether the caller supplies the target or the call
    // allocates it.
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(static_cast<uintptr_t>(alg->au64VirAddr[0])), rgb, 128 * 64 * 3), 0);
    EXPECT_EQ(sdk_layer0_free_alg_image(&alg), SDK_LAYER0_OK);
    // Free clears the caller's pointer, so a second free meets null and reports an error, as the
    // last call on alg shows.
    EXPECT_EQ(alg, nullptr);
    EXPECT_EQ(sdk_layer0_make_alg_image(&tall, &alg), SDK_LAYER0_ERR_FAIL);
    // The target allocated for the refused conversion has been given back.
    EXPECT_EQ(mpp_host_mmz_block_count(), blocks);
    EXPECT_EQ(sdk_layer0_free_alg_image(&alg), SDK_LAYER0_ERR_NOMEM);

    // The engine takes no semi-planar resize: the job fails and the assist
    // area goes back.
    SVP_IMAGE_S out = svp;
    EXPECT_EQ(sdk_layer0_ive_resize_svp_image(&nv, &out), SDK_LAYER0_ERR_CHIP);
    EXPECT_EQ(mpp_host_mmz_block_count(), blocks);
    out.u32Width = 32;
    EXPECT_EQ(sdk_layer0_ive_resize_svp_image(&nv, &out), SDK_LAYER0_ERR_PARAM);
    // Also releases the memory behind out, which was only a copy of the descriptor.
    EXPECT_EQ(sdk_layer0_free_svp_image(&svp), SDK_LAYER0_OK);
    EXPECT_EQ(sdk_layer0_free_image(&nv), SDK_LAYER0_OK);
}

// Each row sets exactly one of the two function pointers. The smallest and largest sizes pass; one
// step outside gives 2. Colour conversion takes odd sizes such as 65 x 65, whereas the VGS checks
// refuse 33 x 32 and 30 x 13.
TEST(SizeChecks, InclusiveBoundsAndEvenSizes) {
    struct Case {
        int (*svp_check)(const SVP_IMAGE_S *);
        int (*vb_check)(const SDK_LAYER0_VB_IMAGE_ST *);
        uint32_t w, h;
        int want;
    } cases[] = {
        {sdk_layer0_check_ive_csc_image, nullptr, 64, 64, 0}, {sdk_layer0_check_ive_csc_image, nullptr, 1920, 1080, 0},
        {sdk_layer0_check_ive_csc_image, nullptr, 63, 64, 2}, {sdk_layer0_check_ive_csc_image, nullptr, 1920, 1081, 2},
        {sdk_layer0_check_ive_csc_image, nullptr, 65, 65, 0}, {sdk_layer0_check_ive_resize_image, nullptr, 32, 12, 0},
        {sdk_layer0_check_ive_resize_image, nullptr, 31, 12, 2}, {sdk_layer0_check_ive_resize_image, nullptr, 32, 11, 2},
        {nullptr, sdk_layer0_check_vgs_srcimage, 32, 32, 0}, {nullptr, sdk_layer0_check_vgs_srcimage, 16384, 16384, 0},
        {nullptr, sdk_layer0_check_vgs_srcimage, 33, 32, 2}, {nullptr, sdk_layer0_check_vgs_srcimage, 30, 32, 2},
        {nullptr, sdk_layer0_check_vgs_dstimage, 30, 12, 0}, {nullptr, sdk_layer0_check_vgs_dstimage, 28, 12, 2},
        {nullptr, sdk_layer0_check_vgs_dstimage, 30, 13, 2}, {nullptr, sdk_layer0_check_vgs_dstimage, 16386, 64, 2},
    };
    for (const auto &c : cases) {
        // Only width and height are filled in, so the result rests on the size and not on
        // addresses or types.
        SVP_IMAGE_S svp{};
        svp.u32Width = c.w;
        svp.u32Height = c.h;
        SDK_LAYER0_VB_IMAGE_ST vb{};
        vb.frame.stVFrame.u32Width = c.w;
        vb.frame.stVFrame.u32Height = c.h;
        int got = c.svp_check ? c.svp_check(&svp) : c.vb_check(&vb);
        EXPECT_EQ(got, c.want) << c.w << "x" << c.h;
    }
}

}  // namespace

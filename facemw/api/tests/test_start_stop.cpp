// Start and stop of the API against a recording engine: the test program
// defines the engine, face-library, search and pool calls libfacemw makes,
// so each build variant shows what dqvl1_init_sdk passes on and in which
// order dqvl1_deinit_sdk stops the parts.
#include "dqvl1_config.h"
#include "dqvl1_handle.h"
#include "hi3559_capture.h"
#include "iva_group.h"
#include "iva_search.h"
#include "sdk_layer0_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if !defined(EXPECT_VIDEO_CHANNELS) || !defined(EXPECT_TABLE_SIZE)
#error "EXPECT_VIDEO_CHANNELS and EXPECT_TABLE_SIZE describe the variant under test"
#endif

namespace {

struct Recorder {
    int32_t image_mode = 5;
    std::vector<std::string> events;  // each stop call, with "+table" while the table exists
    int capture_count = -1;
    int32_t table_at_capture_init = -1;
    HI3559_CAPTURE_INIT_ST init{};
    int pool_inits = 0;
    SDK_LAYER0_VB_POOL_CFG_ST pools{};
};

Recorder rec;

void note(const char *what) {
    std::string e = what;
    if (g_dqvl1_handle_mgr.table != nullptr)
        e += "+table";
    rec.events.push_back(e);
}

}  // namespace

extern "C" {

int32_t dqvl1_deployed_image_mode(void) { return rec.image_mode; }

int hi3559_capture_init(int count, const HI3559_CAPTURE_INIT_ST *init) {
    rec.capture_count = count;
    rec.table_at_capture_init = g_dqvl1_handle_mgr.table_size;
    rec.init = *init;
    return 0;
}

int hi3559_capture_deinit(void) {
    note("capture");
    return 0;
}

int iva_group_interface_deinit(void) {
    note("group");
    return 0;
}

int iva_search_group_deinit(void) {
    note("search");
    return 0;
}

int sdk_layer0_vb_pool_mgr_init(const SDK_LAYER0_VB_POOL_CFG_ST *cfg) {
    rec.pool_inits++;
    rec.pools = *cfg;
    return 0;
}

void sdk_layer0_vb_pool_mgr_deinit(void) { note("pools"); }

}  // extern "C"

namespace {

TEST(StartStop, InitArgumentsPoolsAndStopOrder) {
    const uint32_t v = EXPECT_VIDEO_CHANNELS;
    ASSERT_EQ(dqvl1_video_capacity(), v);
    const uint32_t s = dqvl1_still_capacity();
    ASSERT_EQ(s, 1u);  // one still channel in every variant
    const int32_t table = EXPECT_TABLE_SIZE;  // one entry more than the larger capacity

    struct Case {
        int32_t mode;
        DQVL1_SDK_PARAM_ST param;
        uint32_t feat_size_mode, ds_mode;
        int pool_inits;
        uint32_t work_blocks;
    } cases[] = {
        {5, {0, 1, 0, 0}, 0, 0, 1, 128},
        {5, {0, 3, 1, 1}, 2, 1, 1, 150},
        {4, {0, 2, 0, 1}, 0, 1, 0, 0},
        {4, {0, 0, 1, 0}, 2, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " select " + std::to_string(c.param.feature_select));
        rec = Recorder{};
        rec.image_mode = c.mode;
        ASSERT_EQ(dqvl1_init_sdk(&c.param), 0);
        EXPECT_EQ(g_dqvl1_handle_mgr.table_size, table);
        EXPECT_EQ(rec.table_at_capture_init, table);  // the table comes before the engine
        EXPECT_EQ(rec.capture_count, table);
        EXPECT_EQ(rec.init.bind_cpu_num, static_cast<uint32_t>(c.param.feature_select));
        EXPECT_EQ(rec.init.feat_size_mode, c.feat_size_mode);
        EXPECT_EQ(rec.init.ds_mode, c.ds_mode);
        EXPECT_EQ(rec.init.video_chn_num, v);
        EXPECT_EQ(rec.init.static_chn_num, s);
        EXPECT_EQ(g_dqvl1_image_config.image_mode, c.mode);
        ASSERT_EQ(rec.pool_inits, c.pool_inits);
        if (c.pool_inits != 0) {
            const DQVL1_IMAGE_CONFIG_ST &ic = g_dqvl1_image_config;
            EXPECT_EQ(rec.pools.pool_count, 2u);
            EXPECT_EQ(rec.pools.pool[0].width, static_cast<uint32_t>(ic.work_width));
            EXPECT_EQ(rec.pools.pool[0].height, static_cast<uint32_t>(ic.work_height));
            EXPECT_EQ(rec.pools.pool[0].block_count, c.work_blocks);
            EXPECT_EQ(rec.pools.pool[1].width, static_cast<uint32_t>(ic.static_max_width));
            EXPECT_EQ(rec.pools.pool[1].height, static_cast<uint32_t>(ic.static_max_height));
            EXPECT_EQ(rec.pools.pool[1].block_count, 8u);
            EXPECT_GT(ic.work_width, 0);
            EXPECT_GT(ic.static_max_height, 0);
        }
        ASSERT_EQ(dqvl1_deinit_sdk(), 0);
        std::vector<std::string> want = {"group+table", "search+table", "capture+table"};
        if (c.mode == 5)
            want.push_back("pools");  // the table is gone before the pools
        EXPECT_EQ(rec.events, want);
        EXPECT_EQ(g_dqvl1_handle_mgr.table, nullptr);
    }
}

TEST(StartStop, RefusedParametersReachNoEngine) {
    struct Case {
        DQVL1_SDK_PARAM_ST param;
    } cases[] = {{{0, 1, 2, 0}}, {{0, 1, -1, 0}}};
    for (const auto &c : cases) {
        rec = Recorder{};
        EXPECT_EQ(dqvl1_init_sdk(&c.param), -4) << c.param.feature_mode;
        EXPECT_EQ(rec.capture_count, -1);
        EXPECT_EQ(rec.pool_inits, 0);
    }
    rec = Recorder{};
    EXPECT_EQ(dqvl1_init_sdk(nullptr), -4);
    EXPECT_EQ(rec.capture_count, -1);
}

}  // namespace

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

#include <pthread.h>

#include <mutex>
#include <string>
#include <thread>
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
    std::mutex mutex;                       // the engine's calls may come from two threads
    std::vector<const void *> init_tables;  // the table each engine start saw
};

Recorder rec;

void reset_recorder() {
    rec.image_mode = 5;
    rec.events.clear();
    rec.capture_count = -1;
    rec.table_at_capture_init = -1;
    rec.init = {};
    rec.pool_inits = 0;
    rec.pools = {};
    rec.init_tables.clear();
}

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
    std::lock_guard<std::mutex> hold(rec.mutex);
    rec.init_tables.push_back(g_dqvl1_handle_mgr.table);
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
        reset_recorder();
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

// A stop refused because a handle is still taken changes nothing: no part
// is stopped, and the stop succeeds once the handle is given back.
TEST(StartStop, StopRefusedWhileAHandleIsTakenChangesNothing) {
    reset_recorder();
    DQVL1_SDK_PARAM_ST p{0, 1, 0, 0};
    ASSERT_EQ(dqvl1_init_sdk(&p), 0);
    DQVL1_HANDLE_INFO *h = dqvl1_malloc_handle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dqvl1_deinit_sdk(), -1);
    EXPECT_EQ(dqvl1_deinit_sdk(), -1) << "twice";
    EXPECT_TRUE(rec.events.empty());
    EXPECT_NE(g_dqvl1_handle_mgr.table, nullptr);
    EXPECT_EQ(dqvl1_check_type_handle(h, DQVL1_HANDLE_FREE), h) << "the table still answers";
    ASSERT_EQ(dqvl1_free_handle(h), 0);
    ASSERT_EQ(dqvl1_deinit_sdk(), 0);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"group+table", "search+table", "capture+table", "pools"}));
    EXPECT_EQ(dqvl1_deinit_sdk(), 0) << "a stopped library stops again";
}

// Two threads starting the library at once: both succeed, one after the
// other, and the second start finds the first one's table (nothing built
// twice, nothing leaked); the stop then stops it once.
TEST(StartStop, TwoThreadsStartingAtOnceAreSerialised) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        reset_recorder();
        pthread_barrier_t together;
        ASSERT_EQ(pthread_barrier_init(&together, nullptr, 2), 0);
        int results[2] = {-9, -9};
        auto start = [&](int i) {
            DQVL1_SDK_PARAM_ST p{0, 1, 0, 0};
            pthread_barrier_wait(&together);
            results[i] = dqvl1_init_sdk(&p);
        };
        std::thread a(start, 0), b(start, 1);
        a.join();
        b.join();
        pthread_barrier_destroy(&together);
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
        ASSERT_EQ(rec.init_tables.size(), 2u);
        EXPECT_EQ(rec.init_tables[0], rec.init_tables[1]);
        EXPECT_EQ(static_cast<const void *>(g_dqvl1_handle_mgr.table), rec.init_tables[0]);
        ASSERT_EQ(dqvl1_deinit_sdk(), 0);
        EXPECT_EQ(rec.events, (std::vector<std::string>{"group+table", "search+table", "capture+table", "pools"}));
    }
}

TEST(StartStop, RefusedParametersReachNoEngine) {
    struct Case {
        DQVL1_SDK_PARAM_ST param;
    } cases[] = {{{0, 1, 2, 0}}, {{0, 1, -1, 0}}};
    for (const auto &c : cases) {
        reset_recorder();
        EXPECT_EQ(dqvl1_init_sdk(&c.param), -4) << c.param.feature_mode;
        EXPECT_EQ(rec.capture_count, -1);
        EXPECT_EQ(rec.pool_inits, 0);
    }
    reset_recorder();
    EXPECT_EQ(dqvl1_init_sdk(nullptr), -4);
    EXPECT_EQ(rec.capture_count, -1);
}

}  // namespace

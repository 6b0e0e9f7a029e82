// The API spine over the scripted pipeline: start and stop, the handle
// table and its checks (addresses inside an entry, freed and wrong-type
// entries), result blocks, getters and frame-size checks.
#include "dqvl1_handle.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Drives the start and stop calls, the getters, handle creation and release, and result blocks,
// and compares exact return codes. The fixture starts the library before each of its cases and
// requires a clean stop after it, so every handle a case opens is released within that case.
// Handles are entries of one global table, which the cases read directly to see what a call
// changed. The last case uses no fixture because it needs a library that is not started.
class Api : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::write_file(model_, "model");
        DQVL1_SDK_PARAM_ST p{0, 1, 0, 1};
        ASSERT_EQ(dqvl1_init_sdk(&p), 0);
    }
    void TearDown() override { EXPECT_EQ(dqvl1_deinit_sdk(), 0); }
    DQVL1_CAPTURE_CFG_ST video_cfg() {
        DQVL1_CAPTURE_CFG_ST c{};
        c.min_face = 40;
        c.yaw_th = 90;
        c.pitch_th = 90;
        c.blur_th = 0.5f;
        c.crop_scale = 1;
        // The record borrows the text of model_, so it must not be used after the fixture is gone.
        c.model_path = model_.c_str();
        c.no_crop = 1;
        c.frame_width = 1920;
        c.frame_height = 1080;
        return c;
    }
    // Must stay declared before model_, whose initialiser calls it; members are built in
    // declaration order.
    testsupport::TempDir dir_{"dqvl1_api"};
    std::string model_ = dir_.file("feature.model");
};

TEST_F(Api, StartTableAndGetters) {
    // A reference, not a copy, so the later check of m.table sees the pointer as it is after the
    // second start.
    const DQVL1_HANDLE_MGR &m = g_dqvl1_handle_mgr;
    const uint32_t v = dqvl1_video_capacity(), s = dqvl1_still_capacity();
    EXPECT_EQ(m.table_size, static_cast<int32_t>((v > s ? v : s) + 1));
    DQVL1_HANDLE_INFO *table = m.table;
    DQVL1_SDK_PARAM_ST p{0, 1, 0, 0};
    EXPECT_EQ(dqvl1_init_sdk(&p), 0);  // already started: the table stays
    EXPECT_EQ(m.table, table);
    const char *version = nullptr;
    ASSERT_EQ(dqvl1_get_version(&version), 0);
    EXPECT_STREQ(version, FACEMW_MODEL_PACK);
    DQVL1_IMAGE_SIZE_ST size{};
    ASSERT_EQ(dqvl1_get_input_image_size(&size), 0);
    EXPECT_EQ(size.video_max_width, 1920u);
    EXPECT_EQ(size.static_max_height, 576u);
    EXPECT_EQ(dqvl1_get_input_image_size(nullptr), -4);
    DQVL1_ALG_THRESHOLD_ST *th = nullptr;
    ASSERT_EQ(dqvl1_get_alg_threshold(&th), 0);
    EXPECT_EQ(th->detect[0], 0.5f);
    EXPECT_EQ(th->compare[1], 72.5f);
    DQVL1_CAPACITY_ST *cap = nullptr;
    ASSERT_EQ(dqvl1_get_common_capacity(&cap), 0);
    EXPECT_EQ(*cap->video_channels, v);
    // Before any handle the feature version leaves the record alone.
    DQVL1_FEATURE_VERSION_ST fv{};
    fv.feature_size = 77;
    ASSERT_EQ(dqvl1_get_feature_version(&fv), 0);
    EXPECT_EQ(fv.feature_size, 77);
    // Either orientation in mode 5: each side 576 .. 1920.
    struct Size {
        // The bounds are tried one pixel out: 575 fails on the low side and 1921 on the high side,
        // while 576 and 1920 pass.
        int w, h, want;
    } sizes[] = {{1920, 1080, 0}, {1080, 1920, 0}, {576, 576, 0}, {575, 1080, -1}, {2000, 1000, -1}, {1920, 1921, -1}};
    for (const auto &z : sizes)
        EXPECT_EQ(dqvl1_check_image_size(z.w, z.h), z.want) << z.w << "x" << z.h;
    EXPECT_EQ(dqvl1_translate_imgtype_iva2interface(6), 0);
    EXPECT_EQ(dqvl1_translate_imgtype_iva2interface(3), 1);
    EXPECT_EQ(dqvl1_translate_imgtype_iva2interface(9), 1);
}

TEST_F(Api, HandleChecksRefuseWhatIsNoHandle) {
    int32_t mode = 1;
    DQVL1_CAPTURE_CFG_ST cfg = video_cfg();
    DQVL1_HANDLE_INFO *video = nullptr;
    // The mode decides the kind of handle and must match the record passed: 1 goes with the
    // capture record, 2 with the detect record below.
    ASSERT_EQ(dqvl1_init_handle(&mode, &cfg, &video), 0);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->type, DQVL1_HANDLE_VIDEO);
    EXPECT_EQ(video->capture_word, 1u);
    EXPECT_GT(g_dqvl1_handle_mgr.feature_size, 0);
    // The configuration copy owns its texts.
    DQVL1_CAPTURE_CFG_ST back{};
    dqvl1_load_handle_config(DQVL1_HANDLE_VIDEO, &video->config, &back);
    EXPECT_STREQ(back.model_path, model_.c_str());
    EXPECT_NE(back.model_path, cfg.model_path);

    int32_t still_mode = 2;
    DQVL1_DETECT_CFG_ST dcfg{};
    dcfg.model_path = model_.c_str();
    DQVL1_HANDLE_INFO *still = nullptr;
    ASSERT_EQ(dqvl1_init_handle(&still_mode, &dcfg, &still), 0);
    EXPECT_EQ(still->type, DQVL1_HANDLE_DETECT);

    // Four bytes into a live entry the address is still within the table, so a range check alone
    // would accept it; it must also be the start of an entry. Mask 7 includes the release mask 3,
    // so the type is not what refuses it.
    auto *inside = reinterpret_cast<DQVL1_HANDLE_INFO *>(reinterpret_cast<uint8_t *>(video) + 4);
    EXPECT_EQ(dqvl1_multicheck_handletype(inside, 7), nullptr);
    EXPECT_EQ(dqvl1_release_handle(inside), -4);
    EXPECT_EQ(dqvl1_check_type_handle(video, DQVL1_HANDLE_DETECT), nullptr);  // wrong type
    EXPECT_EQ(dqvl1_check_type_handle(video, DQVL1_HANDLE_VIDEO), video);
    DQVL1_HANDLE_INFO outside{};
    EXPECT_EQ(dqvl1_release_handle(&outside), -4);
    // A handle of type 4 is refused by the release mask 3.
    const uint32_t saved = still->type;
    // Types are tested as bits: 4 & 3 is 0. The saved type has to be put back, or the real release
    // below would be refused too.
    still->type = PBN1_SDK_HANDLE_TYPE_DETECT;
    EXPECT_EQ(dqvl1_release_handle(still), -4);
    still->type = saved;

    EXPECT_EQ(dqvl1_release_handle(video), 0);
    // The table outlives the handle, so the stale pointer can still be checked and is refused by
    // the entry's state.
    EXPECT_EQ(dqvl1_release_handle(video), -4);  // freed entry
    EXPECT_EQ(dqvl1_release_handle(still), 0);

    // Refused records.
    cfg.model_path = nullptr;
    DQVL1_HANDLE_INFO *h = nullptr;
    EXPECT_EQ(dqvl1_init_handle(&mode, &cfg, &h), -5);
    cfg = video_cfg();
    cfg.frame_width = 4000;
    EXPECT_EQ(dqvl1_init_handle(&mode, &cfg, &h), -4);
    // Put back to a valid width so that min_face alone causes the next refusal.
    cfg.frame_width = 1920;
    cfg.min_face = 400;
    EXPECT_EQ(dqvl1_init_handle(&mode, &cfg, &h), -4);
    EXPECT_EQ(dqvl1_init_handle(nullptr, &cfg, &h), -4);
}

TEST_F(Api, ResultBlocks) {
    void *block = nullptr;
    ASSERT_EQ(dqvl1_malloc_point(&block, 100), 0);
    uint32_t marker = 0;
    // The block starts with an 8-byte head whose second word is the marker. The data follows, so
    // for 100 bytes the last one is at offset 8 + 99 = 107.
    std::memcpy(&marker, static_cast<uint8_t *>(block) + 4, 4);
    EXPECT_EQ(marker, DQVL1_POINT_MARKER);
    EXPECT_EQ(static_cast<uint8_t *>(block)[8 + 99], 0);
    // Takes the block's start, as handed out, not the address of the data.
    EXPECT_EQ(dqvl1_free_point(block), 0);
    EXPECT_EQ(dqvl1_free_point(nullptr), -1);
    EXPECT_EQ(dqvl1_malloc_point(nullptr, 4), -1);
}

TEST(ApiStart, RefusedParameters) {
    EXPECT_EQ(dqvl1_init_sdk(nullptr), -4);
    DQVL1_SDK_PARAM_ST p{0, 0, 2, 0};
    EXPECT_EQ(dqvl1_init_sdk(&p), -4);
    const char *v = nullptr;
    // Relies on both starts above having failed; a start that succeeded would also leave the
    // library running for later tests.
    EXPECT_EQ(dqvl1_get_version(&v), -1);  // not started
    DQVL1_CAPACITY_ST *cap = nullptr;
    EXPECT_EQ(dqvl1_get_common_capacity(&cap), 0);  // needs no start
}

}  // namespace

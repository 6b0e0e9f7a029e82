// Handle configuration: the check table, the fills against their values bit
// for bit in float, both image modes, and the image configuration.
#include "dqvl1_config.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies the float's bytes into an integer, so EXPECT_EQ on the results allows no rounding
// tolerance and tells 0.0 from -0.0; 0.5f gives 0x3F000000. The memcpy avoids the undefined
// behaviour of reading a float through a uint32_t pointer.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A model file that exists on disk, since the check answers -1 for a path with no file behind it.
// dir has to stay declared before path: members are initialised in declaration order and path is
// built from dir.
struct Model {
    testsupport::TempDir dir{"dqvl1_cfg"};
    std::string path = dir.file("feature.model");
    Model() { testsupport::write_file(path, "model"); }
};

// Runs each row through both record types and expects the same code from each. A null model path
// gives -5, other refusals -1. The last row breaks two rules at once and expects -1, which pins
// the range checks ahead of the path check.
TEST(CheckHandleConfig, Table) {
    Model model;
    struct Case {
        const char *name;
        int32_t min_face;
        float roll, pitch, yaw, blur;
        const char *path;
        int want;
    } cases[] = {
        {"all zero", 0, 0, 0, 0, 0, model.path.c_str(), 0},
        {"upper bounds", 380, 180, 180, 180, 1, model.path.c_str(), 0},
        {"min_face 381", 381, 0, 0, 0, 0, model.path.c_str(), -1},
        {"min_face -1", -1, 0, 0, 0, 0, model.path.c_str(), -1},
        {"roll 180.5", 0, 180.5f, 0, 0, 0, model.path.c_str(), -1},
        {"pitch -0.1", 0, 0, -0.1f, 0, 0, model.path.c_str(), -1},
        {"yaw 181", 0, 0, 0, 181, 0, model.path.c_str(), -1},
        {"blur 1.01", 0, 0, 0, 0, 1.01f, model.path.c_str(), -1},
        {"no model path", 0, 0, 0, 0, 0, nullptr, -5},
        {"missing model file", 0, 0, 0, 0, 0, "/nonexistent/feature.model", -1},
        {"range before path", 381, 0, 0, 0, 0, nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DQVL1_CAPTURE_CFG_ST v{};
        v.min_face = c.min_face;
        v.roll_th = c.roll;
        v.pitch_th = c.pitch;
        v.yaw_th = c.yaw;
        v.blur_th = c.blur;
        v.model_path = c.path;
        // The first argument tells the check which record the pointer leads to: 1 for the capture
        // record, 2 for the detect record. The two must be changed together.
        EXPECT_EQ(dqvl1_check_handleconfigU(1, &v), c.want);
        DQVL1_DETECT_CFG_ST d{};
        d.min_face = c.min_face;
        d.roll_th = c.roll;
        d.pitch_th = c.pitch;
        d.yaw_th = c.yaw;
        d.blur_th = c.blur;
        d.model_path = c.path;
        EXPECT_EQ(dqvl1_check_handleconfigU(2, &d), c.want);
    }
    // A missing record is -1, not the -5 of a missing model path.
    EXPECT_EQ(dqvl1_check_handleconfigU(1, nullptr), -1);
}

TEST(FillCaptureCfg, VideoFillBitForBitInBothModes) {
    for (int mode : {4, 5}) {
        SCOPED_TRACE(mode);
        // The fill takes its mode from this global rather than from its arguments, so it has to be
        // set before the call.
        g_dqvl1_image_config.image_mode = mode;
        uint64_t mask = 5;
        DQVL1_CAPTURE_CFG_ST in{};
        in.min_face = 40;
        in.pitch_th = 30;
        in.yaw_th = 90;
        in.blur_th = 0.7f;
        in.crop_scale = 2.5f;
        in.model_path = "/m";
        // Any nonzero value will do here: 7 must come out as 1 below.
        in.fast = 7;
        in.face_sum = 3;
        in.frame_interval = 4;
        in.top_k = 2;
        in.max_cached_frames = 33;
        in.attr_mask = &mask;
        HI3559_CAPTURE_CFG_ST out;
        // Starts from a nonzero pattern so that a field the fill forgets shows up: the null
        // det_path and zero reserved word below would read as 0xAB bytes.
        std::memset(&out, 0xAB, sizeof out);
        ASSERT_EQ(dqvl1_fill_capture_cfg(&out, &out, &in), 0);
        EXPECT_EQ(out.capture_mode, 1);
        EXPECT_EQ(bits(out.crop_scale), bits(2.5f));
        EXPECT_EQ(out.frame_hold, 33);
        EXPECT_EQ(bits(out.det_config.detect_threshold), bits(0.5f));
        EXPECT_EQ(bits(out.det_config.postfilter_threshold), bits(mode == 4 ? 0.6f : 0.7f));
        EXPECT_EQ(bits(out.det_config.gender_threshold), bits(0.6f));
        EXPECT_EQ(out.det_config.dev_type, mode == 4 ? 1 : 0);
        EXPECT_EQ(out.det_config.use_face_head, mode);
        EXPECT_EQ(out.det_config.use_fine_landmark, 1);
        EXPECT_EQ(out.det_config.det_path, nullptr);
        EXPECT_EQ(out.det_config.reserved[0], 0u);
        EXPECT_EQ(out.feat_config.dev_type, 1);
        EXPECT_EQ(out.feat_config.feature_size, 512);
        EXPECT_EQ(out.feat_config.model_type, 1);
        EXPECT_EQ(out.feat_config.model_path, in.model_path);  // the pointer itself
        EXPECT_EQ(out.feat_config.encrypt, 1);
        EXPECT_EQ(bits(out.iou_track_config.score_threshold), bits(0.8f));
        EXPECT_EQ(bits(out.iou_track_config.cost_threshold), bits(0.95f));
        EXPECT_EQ(out.iou_track_config.t_min_head, 4);
        EXPECT_EQ(out.iou_track_config.t_min_face, 4);
        EXPECT_EQ(out.iou_track_config.m_tolerance, 8);
        EXPECT_EQ(out.iou_track_config.max_history_len, 6);
        EXPECT_EQ(bits(out.iou_track_config.smooth_factor), bits(mode == 4 ? 0.3f : 0.5f));
        EXPECT_EQ(bits(out.opt_config.min_face), bits(40.0f));
        // 90 degrees is 90 / 180 * 3.141592 = 1.570796 radians. The short value of pi is part of
        // the expectation, as a more exact one changes the float's bits.
        EXPECT_EQ(bits(out.opt_config.yaw_th), bits(1.570796f));
        // Dividing before multiplying matters: 30 / 180 is already rounded in float, so another
        // order may end in different bits.
        EXPECT_EQ(bits(out.opt_config.pitch_th), bits(30.0f / 180.0f * 3.141592f));
        EXPECT_EQ(bits(out.opt_config.blur_th), bits(0.7f));
        EXPECT_GE(out.opt_config.channel_num, 1);
        EXPECT_EQ(out.opt_config.do_ioutrack, 1);
        EXPECT_EQ(out.opt_config.do_poseblur, 1);
        EXPECT_EQ(out.opt_config.do_feature, 1);
        EXPECT_EQ(out.opt_config.do_search, 0);
        EXPECT_EQ(out.opt_config.dsp_enable, mode == 4 ? 1 : 0);
        // The mask of 5 has bit 2 (value 4) set, which is what turns liveness on.
        EXPECT_EQ(out.opt_config.do_liveness, 1);
        EXPECT_EQ(out.opt_config.feature_frame_interval, 30);
        EXPECT_EQ(out.opt_config.top_k, 2);
        EXPECT_EQ(out.opt_config.frame_interval, 4);
        EXPECT_EQ(out.opt_config.face_sum, 3);
        EXPECT_EQ(out.opt_config.fast, 1);
        EXPECT_EQ(out.face_attr_config.dev_type, 0);
        EXPECT_EQ(out.face_attr_config.model_path, nullptr);
    }
    // Liveness by mask; presets stay zero before the image configuration.
    struct Mask {
        const uint64_t *mask;
        int live;
    };
    uint64_t m3 = 3, m4 = 4;
    // Bit 2 alone decides: 3 sets only bits 0 and 1 and gives 0, 4 gives 1, and a null mask counts
    // as no bits. These fills still run in mode 5, left in the global by the loop above.
    for (Mask m : {Mask{nullptr, 0}, Mask{&m3, 0}, Mask{&m4, 1}}) {
        DQVL1_CAPTURE_CFG_ST in{};
        in.attr_mask = m.mask;
        HI3559_CAPTURE_CFG_ST out{};
        ASSERT_EQ(dqvl1_fill_capture_cfg(&out, &out, &in), 0);
        EXPECT_EQ(out.opt_config.do_liveness, m.live);
    }
    // Mode 0 matches neither 4 nor 5, so no preset applies.
    g_dqvl1_image_config.image_mode = 0;
    DQVL1_CAPTURE_CFG_ST in{};
    HI3559_CAPTURE_CFG_ST out{};
    ASSERT_EQ(dqvl1_fill_capture_cfg(&out, &out, &in), 0);
    EXPECT_EQ(out.det_config.use_face_head, 0);
    EXPECT_EQ(bits(out.iou_track_config.smooth_factor), 0u);
    EXPECT_EQ(dqvl1_fill_capture_cfg(&out, nullptr, &in), -1);
}

// The still fill differs from the video one in capture_mode, 2 instead of 1, and in the fixed
// top_k, frame_interval, face_sum and fast values, none of which the input here sets.
TEST(FillDetectCfg, StillFillAndThresholds) {
    g_dqvl1_image_config.image_mode = 5;
    DQVL1_DETECT_CFG_ST in{};
    in.min_face = 20;
    in.yaw_th = 45;
    in.crop_scale = 1.5f;
    in.model_path = "/x";
    HI3559_CAPTURE_CFG_ST out{};
    ASSERT_EQ(dqvl1_fill_detect_cfg(&out, &out, &in), 0);
    EXPECT_EQ(out.capture_mode, 2);
    EXPECT_EQ(out.frame_hold, 0);
    EXPECT_EQ(out.opt_config.top_k, 1);
    EXPECT_EQ(out.opt_config.frame_interval, 25);
    EXPECT_EQ(out.opt_config.face_sum, 0);
    EXPECT_EQ(out.opt_config.fast, 0);
    // 45 / 180 is exactly 0.25, so the result is a quarter of 3.141592, about 0.785398.
    EXPECT_EQ(bits(out.opt_config.yaw_th), bits(45.0f / 180.0f * 3.141592f));
    EXPECT_EQ(out.feat_config.model_path, in.model_path);
    HI3559_THRESHOLD_CFG_ST th;
    // The nonzero pattern makes the zeros expected below prove that the fill wrote them.
    std::memset(&th, 0x55, sizeof th);
    ASSERT_EQ(dqvl1_fill_threshold_cfg(&th), 0);
    // Compared as raw memory, so this also fixes the order and width of the record's first 28
    // bytes; moving a field breaks it even if the values stay right.
    const int32_t want[7] = {0, 0, 5000, 12, 0, 0, 1000};
    EXPECT_EQ(std::memcmp(&th, want, sizeof want), 0);
    EXPECT_EQ(dqvl1_fill_threshold_cfg(nullptr), -1);
}

// Fills a local record, leaving the global configuration alone. The deployed mode picks the
// expected table; the two differ in the first two words and in the fourth size pair, 1024 x 576
// for mode 4 against 1920 x 1080 for mode 5. Both hold 13 words, so one sizeof serves either.
TEST(FillImageConfig, DeployedMode) {
    DQVL1_IMAGE_CONFIG_ST cfg{};
    ASSERT_EQ(dqvl1_fill_sdk_image_config(&cfg), 0);
    const int mode = dqvl1_deployed_image_mode();
    EXPECT_EQ(cfg.image_mode, mode);
    const int32_t m4[13] = {4, 0, 1024, 576, 1024, 576, 1024, 576, 0, 0, 0, 1024, 576};
    const int32_t m5[13] = {5, 1, 1024, 576, 1024, 576, 1920, 1080, 0, 0, 0, 1024, 576};
    EXPECT_EQ(std::memcmp(&cfg, mode == 4 ? m4 : m5, sizeof m5), 0);
}

}  // namespace

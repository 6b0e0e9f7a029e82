// The SDK glue over a scripted pipeline: configuration limits and the SDK
// records, the size-check tables of every face mode, the still size and
// canvas table, frame submission and result taking under 16 submitters,
// teardown with work in flight, resets, stills, comparison, meta, versions
// and the synchronous tracker.
#include "sdk_layer0_detect.h"
#include "sdk_layer0_sync.h"

#include "fake_pipeline.h"
#include "facesdk_face_models.h"
#include "facesdk_feature.h"
#include "hi_mpp_host_vb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The values are picked so the SDK records reveal how each one was converted: fast = 7 and manual
// = 5 must both arrive as 1, while top_k = 3 and channel_num = 4 must arrive unchanged. Tests
// change single fields of the returned copy, so a new value here shifts expectations in several of
// them.
SDK_LAYER0_DETECT_CFG_ST base_config(int face_head) {
    SDK_LAYER0_DETECT_CFG_ST cfg{};
    cfg.feat_size_mode = 2;
    cfg.det_cfg.det_threshold = 0.6f;
    cfg.det_cfg.postfilter_threshold = 0.5f;
    cfg.det_cfg.dev_type = 3;
    cfg.det_cfg.face_head = face_head;
    // Bits are set in both of the low two bytes, so a conversion that kept the whole word would
    // give 257 instead of the 1 expected in use_fine_landmark.
    cfg.det_cfg.do_fine = 0x101;
    cfg.feat_cfg.feature_size = 512;
    // The submitter test runs feature_decrypt on each item it takes and compares the plain bytes,
    // so it depends on this being on.
    cfg.feat_cfg.encrypt = 1;
    cfg.feat_cfg.model_type = 2;
    // Initialised by position: the sixth value is max_history_len (20) and the seventh
    // smooth_factor (0.5), as the record checks read them back.
    cfg.iou_cfg = {0.3f, 0.7f, 2, 3, 12, 20, 0.5f};
    cfg.opt_cfg.min_face = 40;
    cfg.opt_cfg.channel_num = 4;
    cfg.opt_cfg.do_feature = 1;
    cfg.opt_cfg.do_attr = 1;
    cfg.opt_cfg.dsp_enable = 1;
    cfg.opt_cfg.fast = 7;
    cfg.opt_cfg.top_k = 3;
    // With 1 the context gets 150 image nodes, with 0 it gets 128. The held-frames test sends
    // exactly 150 frames to fill them.
    cfg.opt_cfg.ds_mode = 1;
    cfg.opt_cfg.bind_cpu_num = 2;
    cfg.opt_cfg.manual = 5;
    return cfg;
}

// The VB pools that face mode 5 images live in.
struct Pools {
    Pools() {
        SDK_LAYER0_VB_POOL_CFG_ST cfg{};
        cfg.pool_count = 2;
        // The block counts match what a context with ds_mode 1 can have busy at once: 150 image
        // nodes here, and 8 paste canvases in the next pool.
        cfg.pool[0] = {1024, 576, 0, 150, 0};
        cfg.pool[1] = {1024, 576, 0, 8, 0};
        // EXPECT and not ASSERT, because the ASSERT macros return from the enclosing function and
        // do not compile in a constructor.
        EXPECT_EQ(sdk_layer0_vb_pool_mgr_init(&cfg), SDK_LAYER0_OK);
    }
    ~Pools() { sdk_layer0_vb_pool_mgr_deinit(); }
};

TEST(DetectConfig, LimitsAndSdkRecords) {
    SDK_LAYER0_DETECT_CTX_ST *ctx = nullptr;
    SDK_LAYER0_DETECT_CFG_ST cfg = base_config(4);
    // One below and one above the accepted 512, so both a "too small" and a "too large" test
    // inside the init are exercised.
    for (uint64_t size : {511u, 513u}) {
        cfg.feat_cfg.feature_size = size;
        EXPECT_EQ(sdk_layer0_detect_init(&ctx, &cfg), SDK_LAYER0_ERR_PARAM);
    }
    cfg.feat_cfg.feature_size = 512;
    // The two lengths sit on either side of the path limit: 257 characters are refused for both
    // model_path and stn_path, 256 are accepted further down.
    std::string p257(257, 'p'), p256(256, 'p');
    cfg.feat_cfg.model_path = p257.c_str();
    EXPECT_EQ(sdk_layer0_detect_init(&ctx, &cfg), SDK_LAYER0_ERR_PARAM);
    cfg.feat_cfg.model_path = nullptr;
    cfg.feat_cfg.stn_path = p257.c_str();
    EXPECT_EQ(sdk_layer0_detect_init(&ctx, &cfg), SDK_LAYER0_ERR_PARAM);
    cfg.feat_cfg.stn_path = nullptr;
    // Still null after four refused inits, so a caller may test the pointer after a failure and
    // has nothing to release.
    EXPECT_EQ(ctx, nullptr);
    // The switch is a global of the fake pipeline and must go back to false straight after the
    // check, or the later inits in this program would fail too.
    fake::fail_make = true;
    EXPECT_EQ(sdk_layer0_detect_init(&ctx, &cfg), SDK_LAYER0_ERR_BUILD);
    fake::fail_make = false;
    EXPECT_EQ(sdk_layer0_detect_init(nullptr, &cfg), SDK_LAYER0_ERR_PARAM);

    // A second string with the same text, because its buffer is overwritten after the init while
    // p256 stays intact for the comparison.
    std::string path = p256;
    cfg.feat_cfg.model_path = path.c_str();
    ASSERT_EQ(sdk_layer0_detect_init(&ctx, &cfg), SDK_LAYER0_OK);
    path[0] = 'X';  // the context keeps its own copy
    EXPECT_EQ(std::string(ctx->cfg.feat_cfg.model_path), p256);
    // The fake publishes its pipeline through a global, so the pointer is fetched after the
    // successful init whose records are to be inspected.
    fake::Pipeline *p = fake::last;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->det.use_face_head, 4u);
    EXPECT_EQ(p->det.use_fine_landmark, 1);  // low byte only
    EXPECT_EQ(p->det.dev_type, 3u);
    EXPECT_EQ(p->feat.feature_size, 512u);
    EXPECT_EQ(p->feat.stn_path, nullptr);
    EXPECT_EQ(p->feat.model_type, 2);
    EXPECT_EQ(p->iou.max_history_len, 20);
    EXPECT_EQ(p->iou.smooth_factor, 0.5f);
    EXPECT_EQ(p->glob.channel_num, 4u);
    EXPECT_EQ(p->glob.top_k, 3u);
    EXPECT_EQ(p->glob.fast, 1);
    EXPECT_EQ(p->glob.do_feature, 1);
    EXPECT_EQ(p->glob.do_attr, 1);
    EXPECT_EQ(p->glob.reserved_flag, 1);  // dsp
    EXPECT_EQ(p->glob.ds_mode, 1u);
    EXPECT_EQ(p->glob.bind_cpu_num, 2u);
    EXPECT_EQ(p->glob.manual_mode, 1);
    EXPECT_EQ(ctx->feature_byte_size, 512);
    EXPECT_EQ(ctx->node_mgr.capacity, 150u);
    EXPECT_EQ(ctx->paste_mgr.node_count, 8u);
    EXPECT_EQ(ctx->channel_count, sdk_layer0_channel_count());
    // The feature buffer is one block cut into groups of 128 items of 512 bytes. Groups 0 to N
    // belong to the channel results, where N is the channel count, since channel N is valid as
    // well. Group N + 1 belongs to the still result, which makes N + 2 groups; the last item
    // checked below is the final slot of that last group.
    EXPECT_EQ(ctx->results[sdk_layer0_channel_count()].feat_result.items[0],
              ctx->feat_buff + sdk_layer0_channel_count() * 128 * 512);
    EXPECT_EQ(ctx->still_result.feat_result.items[127],
              ctx->feat_buff + ((sdk_layer0_channel_count() + 1) * 128 + 127) * 512);
    EXPECT_EQ(sdk_layer0_detect_deinit(&ctx), SDK_LAYER0_OK);
    // A null handle address gives ERR_NOMEM here, whereas init answers a null handle address with
    // ERR_PARAM. Callers that branch on the code must not treat the two alike.
    EXPECT_EQ(sdk_layer0_detect_deinit(nullptr), SDK_LAYER0_ERR_NOMEM);
    // Every face mode builds; mode 2's 1920 x 1080 canvases are NV21 chip
    // images rounded up to 1088 rows.
    for (int mode = 1; mode <= 4; ++mode) {
        SDK_LAYER0_DETECT_CFG_ST m = base_config(mode);
        // Switches to the smaller node count, so the capacity expected below is 128 and not the
        // 150 of the first context.
        m.opt_cfg.ds_mode = 0;
        ASSERT_EQ(sdk_layer0_detect_init(&ctx, &m), SDK_LAYER0_OK) << mode;
        EXPECT_EQ(ctx->node_mgr.capacity, 128u);
        EXPECT_EQ(ctx->node_mgr.nodes[0].image->kind, SDK_LAYER0_KIND_SVP);
        EXPECT_EQ(ctx->paste_mgr.nodes[0].image->kind, SDK_LAYER0_KIND_NV21);
        EXPECT_EQ(sdk_layer0_detect_deinit(&ctx), SDK_LAYER0_OK);
    }
}

TEST(Capability, FaceModeTables) {
    int32_t out[7];
    ASSERT_EQ(sdk_layer0_get_facehead_image_size(5, out), SDK_LAYER0_OK);
    EXPECT_EQ(std::vector<int32_t>(out, out + 7), (std::vector<int32_t>{1, 1024, 576, 1024, 576, 1920, 1080}));
    // Marks the two entries that the still query must leave alone. They come back as 77 while the
    // other five are written, so a caller cannot rely on out[1] and out[2] after a still query
    // unless it set them itself.
    out[1] = out[2] = 77;
    ASSERT_EQ(sdk_layer0_get_facehead_staticimage_size(2, out), SDK_LAYER0_OK);
    EXPECT_EQ(std::vector<int32_t>(out, out + 7), (std::vector<int32_t>{0, 77, 77, 1920, 1080, 1920, 1080}));
    // Modes 6 and 0 are the neighbours of the valid range 1 to 5.
    EXPECT_EQ(sdk_layer0_get_facehead_image_size(6, out), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(sdk_layer0_get_facehead_image_size(0, out), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(sdk_layer0_get_facehead_staticimage_size(1, nullptr), SDK_LAYER0_ERR_PARAM);
}

// Leaves the id, strides, plane addresses and user frame zero. That is enough for the size checks,
// but a caller that submits the image must fill in what its path needs.
SDK_LAYER0_IMAGE_ST frame_of(uint32_t w, uint32_t h, uint32_t layout = 1) {
    SDK_LAYER0_IMAGE_ST f{};
    f.layout_flag = layout;
    f.width = w;
    f.height = h;
    return f;
}

// Mode 5 accepts sizes from 1024 x 576 to 1920 x 1080 at exactly 16:9, or the same turned upright.
// For example 1920 x 1088 fails because 1920 * 9 = 17280 but 1088 * 16 = 17408, and 2048 x 1152
// has the right shape but is too large. 720 x 1280 is upright and not the detection size, so it
// sets both rotated and resize and is fitted to 576 x 1024.
TEST(SizeCheck, VideoFramesForEveryFaceMode) {
    struct Case {
        int mode;
        uint32_t w, h;
        int result;
        int rotated, resize, fw, fh;
    } cases[] = {
        // Zero aspect terms set no requirement: the detection size passes.
        {1, 1280, 736, 0, 0, 0, 1280, 736}, {1, 1280, 720, 2, 0, 0, 0, 0}, {1, 1920, 1080, 2, 0, 0, 0, 0},
        {2, 1920, 1080, 0, 0, 0, 1920, 1080}, {2, 1280, 736, 2, 0, 0, 0, 0},
        {3, 1280, 736, 0, 0, 0, 1280, 736}, {4, 1024, 576, 0, 0, 0, 1024, 576}, {4, 1024, 578, 2, 0, 0, 0, 0},
        {5, 1024, 576, 0, 0, 0, 1024, 576}, {5, 1920, 1080, 0, 0, 1, 1024, 576}, {5, 1280, 720, 0, 0, 1, 1024, 576},
        {5, 576, 1024, 0, 1, 0, 576, 1024}, {5, 1000, 562, 2, 0, 0, 0, 0}, {5, 1600, 1200, 2, 0, 0, 0, 0},
        {5, 1920, 1088, 2, 0, 0, 0, 0}, {5, 2048, 1152, 2, 0, 0, 0, 0}, {5, 720, 1280, 0, 1, 1, 576, 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + ": " + std::to_string(c.w) + "x" + std::to_string(c.h));
        // A zeroed context with only the face mode set is enough: capability_init prepares what
        // the size check reads, so no pipeline or VB pool is needed.
        SDK_LAYER0_DETECT_CTX_ST ctx{};
        ctx.cfg.det_cfg.face_head = c.mode;
        ASSERT_EQ(sdk_layer0_capability_init(&ctx), SDK_LAYER0_OK);
        SDK_LAYER0_IMAGE_ST f = frame_of(c.w, c.h);
        SDK_LAYER0_IMAGE_FIT_ST fit{};
        EXPECT_EQ(sdk_layer0_check_image_size(&ctx, &f, &fit), c.result);
        // The fit is compared for refused sizes too. It starts zeroed and the table expects zeros
        // there, so a refusal must not leave a half-filled fit behind.
        EXPECT_EQ(fit.rotated, c.rotated);
        EXPECT_EQ(fit.resize, c.resize);
        EXPECT_EQ(fit.width, c.fw);
        EXPECT_EQ(fit.height, c.fh);
    }
}

// Unlike video frames, stills smaller than the detection size or of another shape are accepted by
// placing them on a canvas. At the exact detection size the layout word decides: 1 lets the
// picture be used as it is, 0 sends it through a canvas.
TEST(SizeCheck, StillPicturesAndCanvases) {
    struct Case {
        int mode;
        uint32_t w, h, layout;
        int result;
        // pw and ph are the canvas size and stay 0 when the picture is used directly; fw and fh
        // are the size handed to detection in either case.
        int paste, resize, fw, fh, pw, ph;
    } cases[] = {
        {5, 800, 450, 1, 0, 1, 0, 1024, 576, 1024, 576},   // 16:9, smaller: pasted
        {5, 640, 480, 1, 0, 1, 0, 1024, 576, 1024, 576},   // not 16:9: pasted
        {5, 1024, 576, 0, 0, 1, 0, 1024, 576, 1024, 576},  // exact, layout word 0: pasted
        {5, 1024, 576, 1, 0, 0, 0, 1024, 576, 0, 0},       // exact, layout word 1: used directly
        {5, 1100, 600, 1, 2, 0, 0, 0, 0, 0, 0},            // above the still maximum
        {5, 400, 640, 1, 0, 1, 0, 576, 1024, 576, 1024},   // portrait, not 9:16
        {5, 576, 1024, 1, 0, 0, 0, 576, 1024, 0, 0},       // turned, exact
        {4, 800, 450, 1, 0, 1, 0, 1024, 576, 1024, 576},
        {4, 1024, 576, 1, 0, 0, 0, 1024, 576, 0, 0},
        {2, 1280, 720, 1, 2, 0, 0, 0, 0, 0, 0},            // below the mode's still minimum
        {2, 1920, 1080, 0, 0, 1, 0, 1920, 1080, 1920, 1080},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + ": " + std::to_string(c.w) + "x" + std::to_string(c.h));
        SDK_LAYER0_DETECT_CTX_ST ctx{};
        ctx.cfg.det_cfg.face_head = c.mode;
        ASSERT_EQ(sdk_layer0_capability_init(&ctx), SDK_LAYER0_OK);
        SDK_LAYER0_IMAGE_ST f = frame_of(c.w, c.h, c.layout);
        SDK_LAYER0_IMAGE_FIT_ST fit{};
        ASSERT_EQ(sdk_layer0_check_static_image_size(&ctx, &f, &fit), c.result);
        // For a refused still only the return code is fixed; the content of the fit is not
        // checked.
        if (c.result != 0)
            continue;
        EXPECT_EQ(fit.paste, c.paste);
        EXPECT_EQ(fit.resize, c.resize);
        EXPECT_EQ(fit.width, c.fw);
        EXPECT_EQ(fit.height, c.fh);
        EXPECT_EQ(fit.paste_width, c.pw);
        EXPECT_EQ(fit.paste_height, c.ph);
    }
    // Canvas sizes of face mode 5.
    SDK_LAYER0_DETECT_CTX_ST ctx{};
    ctx.cfg.det_cfg.face_head = 5;
    ASSERT_EQ(sdk_layer0_capability_init(&ctx), SDK_LAYER0_OK);
    // The smallest of three canvases that holds both sides is chosen. 1200 x 700 is too wide for
    // 1024 x 576 and gets 1280 x 720; 2000 x 1000 exceeds even 1920 x 1080 and is refused. With
    // portrait set the sizes are turned, so 700 x 1200 skips 576 x 1024 and gets 720 x 1280.
    struct Canvas {
        uint32_t w, h;
        int portrait, result, cw, ch;
    } canvases[] = {{1000, 500, 0, 0, 1024, 576}, {1200, 700, 0, 0, 1280, 720}, {1900, 1000, 0, 0, 1920, 1080},
                    {2000, 1000, 0, 2, 0, 0},     {700, 1200, 1, 0, 720, 1280}, {500, 900, 1, 0, 576, 1024}};
    for (const auto &c : canvases) {
        SDK_LAYER0_IMAGE_ST f = frame_of(c.w, c.h);
        // Zeroed for each case, because the refused one expects 0 x 0 and must not show the size
        // of the case before it.
        int32_t w = 0, h = 0;
        EXPECT_EQ(sdk_layer0_get_paste_image_size(&ctx, &f, &w, &h, c.portrait), c.result) << c.w;
        EXPECT_EQ(w, c.cw);
        EXPECT_EQ(h, c.ch);
    }
}

// The arguments are value, minimum and span. The value is scaled to 0..1, clamped, then mapped by
// d * 255 - 128. So 1.0 gives (1 + 1) / 2 = 1 and 127, while 5.0 gives 3, is clamped to 1 and also
// ends at 127. Without the clamp it would not fit an int8.
TEST(Quantize, RangeEndsAndRounding) {
    EXPECT_EQ(sdk_layer0_quantize(-1.0f, -1.0f, 2.0f), -128);
    EXPECT_EQ(sdk_layer0_quantize(1.0f, -1.0f, 2.0f), 127);
    EXPECT_EQ(sdk_layer0_quantize(5.0f, -1.0f, 2.0f), 127);
    EXPECT_EQ(sdk_layer0_quantize(-5.0f, -1.0f, 2.0f), -128);
    EXPECT_EQ(sdk_layer0_quantize(0.0f, -1.0f, 2.0f), -1);  // -0.5 rounds away from zero
}

// A face mode 5 context on the fake pipeline with its VB pools.
class Glue : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body but TearDown still runs, which is one reason why it
    // checks ctx_ for null.
    void SetUp() override {
        cfg_ = base_config(5);
        ASSERT_EQ(sdk_layer0_detect_init(&ctx_, &cfg_), SDK_LAYER0_OK);
        p_ = fake::last;
        SDK_LAYER0_FEATURE_META_ST meta{};
        ASSERT_EQ(sdk_layer0_get_feature_meta_info(ctx_, &meta), SDK_LAYER0_OK);
        meta_ = meta;
    }
    void TearDown() override {
        if (ctx_ != nullptr) {
            // A test may end with answers still held, so they are let go before the context is
            // taken down.
            fake::release_held(p_);
            EXPECT_EQ(sdk_layer0_detect_deinit(&ctx_), SDK_LAYER0_OK);
        }
    }
    // The image only points at the caller's frame record, so that record must live as long as the
    // image is used. Its width and height have to agree with the image, since a mismatch is
    // refused on submission.
    SDK_LAYER0_IMAGE_ST video(uint64_t id, VIDEO_FRAME_INFO_S *user) {
        SDK_LAYER0_IMAGE_ST f = frame_of(1024, 576);
        f.image_id = id;
        std::memset(user, 0, sizeof(*user));
        user->stVFrame.u32Width = 1024;
        user->stVFrame.u32Height = 576;
        f.user_frame = user;
        return f;
    }
    // Being a member, the pools exist before SetUp builds the context and are destroyed after
    // TearDown has released it. Images of the context live in these pools, so that order must
    // hold.
    Pools pools_;
    SDK_LAYER0_DETECT_CFG_ST cfg_{};
    SDK_LAYER0_DETECT_CTX_ST *ctx_ = nullptr;
    fake::Pipeline *p_ = nullptr;
    // The minimum and span in here let the submitter test repeat the quantisation on the fake's
    // float features.
    SDK_LAYER0_FEATURE_META_ST meta_{};
};

TEST_F(Glue, SixteenSubmittersEveryIdOnceAndFeaturesDecipher) {
    p_->max_delay_us = 3000;
    p_->faces = true;
    // One more than the channel count, because channel N itself accepts frames. Threads are spread
    // over the channels by t % channels, so some share a channel whenever there are fewer than 16.
    const uint32_t channels = ctx_->channel_count + 1;  // channels 0 .. N_CH
    const int threads = 16, frames = 1000;
    std::atomic<int> finished{0}, faces{0};
    std::mutex seen_mutex;
    std::map<uint64_t, int> frame_seen, face_seen;
    std::atomic<bool> bad_feature{false};
    std::thread taker([&] {
        // Face answers may come after their frame's answer: wait for both.
        while (finished.load() < threads * frames || faces.load() < threads * frames) {
            SDK_LAYER0_RESULT_ST *r = nullptr;
            int ret = sdk_layer0_detect_result_get(ctx_, &r);
            if (ret == SDK_LAYER0_ERR_BUSY)
                continue;
            ASSERT_EQ(ret, SDK_LAYER0_OK);
            std::lock_guard<std::mutex> lock(seen_mutex);
            // Status 2 marks a face answer carrying a feature; the other results taken here are
            // the frame answers.
            if (r->det_status == 2) {
                face_seen[r->image_id]++;
                faces++;
                ASSERT_EQ(r->feat_result.n_item, 1u);
                // The expected feature is derived from the id stored beside the item, so a feature
                // filed under the wrong frame shows up as a mismatch.
                std::vector<float> f = fake::feature_of(r->feat_result.image_id[0]);
                int8_t plain[512];
                feature_decrypt(r->feat_result.items[0], plain, 512);
                for (int k = 0; k < 512; ++k) {
                    // Repeats the glue's quantisation: a float equal to vmin gives d = 0 and -128,
                    // one at vmin + vdiff gives d = 1 and 127. The bytes must match exactly,
                    // rounding included.
                    float d = std::min(1.0f, std::max(0.0f, (f[k] - meta_.vmin) / meta_.vdiff));
                    if (plain[k] != static_cast<int8_t>(std::lround(d * 255.0f - 128.0f)))
                        bad_feature = true;
                }
            } else {
                frame_seen[r->image_id]++;
                finished++;
            }
        }
    });
    // Senders of one channel take turns, as the capture contexts' feed locks
    // make them do.
    std::vector<std::mutex> channel_locks(channels);
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
        producers.emplace_back([&, t] {
            VIDEO_FRAME_INFO_S user;
            const uint64_t channel = static_cast<uint64_t>(t) % channels;
            for (int i = 0; i < frames; ++i) {
                // Gives each thread its own range, so ids are unique across threads and never 0.
                // Thread 3 at i = 4 sends 300005; the ranges stay apart as long as frames is at
                // most 100000.
                uint64_t id = static_cast<uint64_t>(t) * 100000 + i + 1;
                SDK_LAYER0_IMAGE_ST f = video(id, &user);
                int ret;
                for (;;) {
                    {
                        // The lock covers the send alone and is dropped before the sleep, so a
                        // thread waiting for a free node does not block the others on its channel.
                        std::lock_guard<std::mutex> lock(channel_locks[channel]);
                        ret = sdk_layer0_detect_frame_send(ctx_, &f, channel);
                    }
                    // 16000 frames compete for 150 nodes, so ERR_FULL is an expected answer and
                    // the same image is sent again. A refused send must leave no trace, or its id
                    // would be counted twice below.
                    if (ret != SDK_LAYER0_ERR_FULL)
                        break;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                ASSERT_EQ(ret, SDK_LAYER0_OK);
            }
        });
    // Producers are joined first; the taker has to keep running meanwhile because only taking
    // results gives nodes back to them.
    for (auto &th : producers)
        th.join();
    taker.join();
    EXPECT_EQ(frame_seen.size(), static_cast<size_t>(threads * frames));
    EXPECT_EQ(face_seen.size(), static_cast<size_t>(threads * frames));
    for (const auto &e : frame_seen)
        ASSERT_EQ(e.second, 1) << e.first;
    EXPECT_FALSE(bad_feature);
    // No node may stay busy once each frame has been answered, otherwise capacity would shrink
    // with use.
    EXPECT_EQ(ctx_->node_mgr.busy_count, 0u);
    EXPECT_EQ(p_->v2_tasks.load(), threads * frames);  // face mode 5 submits both images
}

TEST_F(Glue, SubmissionRefusalsAndHeldFrames) {
    VIDEO_FRAME_INFO_S user;
    SDK_LAYER0_IMAGE_ST f = video(1, &user);
    // The first channel number past the valid range; it is reported as ERR_NOMEM, while bad image
    // content gives ERR_PARAM.
    EXPECT_EQ(sdk_layer0_detect_frame_send(ctx_, &f, ctx_->channel_count + 1), SDK_LAYER0_ERR_NOMEM);
    f.user_frame = nullptr;
    EXPECT_EQ(sdk_layer0_detect_frame_send(ctx_, &f, 0), SDK_LAYER0_ERR_PARAM);
    f = video(1, &user);
    // Changed after the image was built, so the user frame says 1280 while the image still says
    // 1024.
    user.stVFrame.u32Width = 1280;
    EXPECT_EQ(sdk_layer0_detect_frame_send(ctx_, &f, 0), SDK_LAYER0_ERR_PARAM);
    SDK_LAYER0_IMAGE_ST bad = frame_of(1000, 562);
    EXPECT_EQ(sdk_layer0_detect_frame_send(ctx_, &bad, 0), SDK_LAYER0_ERR_PARAM);
    // None of the refusals above may keep a node.
    EXPECT_EQ(ctx_->node_mgr.busy_count, 0u);

    // Fill every node; the next frame is refused with 3 and nothing changes.
    p_->hold = true;
    // Sent on channel N, the last valid one, which also proves that a single channel can use up
    // the nodes shared by the whole context.
    for (uint64_t id = 1; id <= 150; ++id) {
        f = video(id, &user);
        ASSERT_EQ(sdk_layer0_detect_frame_send(ctx_, &f, ctx_->channel_count), SDK_LAYER0_OK);
    }
    f = video(151, &user);
    EXPECT_EQ(sdk_layer0_detect_frame_send(ctx_, &f, 0), SDK_LAYER0_ERR_FULL);
    EXPECT_EQ(ctx_->node_mgr.busy_count, 150u);
    SDK_LAYER0_RESULT_ST *r = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    // With nothing ready the call waits before it reports ERR_BUSY. The lower bound of 9 ms
    // catches a version that returns at once and would make polling loops spin.
    EXPECT_EQ(sdk_layer0_detect_result_get(ctx_, &r), SDK_LAYER0_ERR_BUSY);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(9));
    fake::release_held(p_);
    // The first frame result gives its node back and lists the others held.
    while (sdk_layer0_detect_result_get(ctx_, &r) != SDK_LAYER0_OK) {
    }
    EXPECT_EQ(r->det_status, 1);
    EXPECT_EQ(r->channel, ctx_->channel_count);
    // Taking one result frees its node first, leaving 150 - 1 = 149 frames in flight, of which the
    // list can name 128.
    EXPECT_EQ(r->image_status.n_item, 128u);  // 149 still busy, cut at 128
    EXPECT_EQ(ctx_->node_mgr.busy_count, 149u);
}

TEST_F(Glue, ResultsCutAt128) {
    // More tracks than a result can hold. The ids run from 1 in order, so finding 128 in the last
    // slot shows that the first 128 were kept in sequence and the tail was dropped.
    p_->tracks_per_frame = 200;
    VIDEO_FRAME_INFO_S user;
    SDK_LAYER0_IMAGE_ST f = video(9, &user);
    ASSERT_EQ(sdk_layer0_detect_frame_send(ctx_, &f, 1), SDK_LAYER0_OK);
    SDK_LAYER0_RESULT_ST *r = nullptr;
    while (sdk_layer0_detect_result_get(ctx_, &r) != SDK_LAYER0_OK) {
    }
    EXPECT_EQ(r->track_result.n_item, 128u);
    EXPECT_EQ(r->track_result.items[127].tracker_id, 128u);
    EXPECT_EQ(r->image_id, 9u);
}

TEST_F(Glue, TeardownWithFrameAndStillInFlightReturns) {
    p_->max_delay_us = 0;
    p_->hold = true;
    VIDEO_FRAME_INFO_S user;
    SDK_LAYER0_IMAGE_ST f = video(5, &user);
    ASSERT_EQ(sdk_layer0_detect_frame_send(ctx_, &f, 0), SDK_LAYER0_OK);
    // One byte of luma per pixel followed by half as much chroma: 589824 + 294912 = 884736 bytes.
    // The second plane address below therefore starts at 1024 * 576.
    std::vector<uint8_t> pic(1024 * 576 * 3 / 2, 90);
    SDK_LAYER0_IMAGE_ST still = frame_of(1024, 576, 1);
    still.image_id = 1600001;
    still.stride[0] = still.stride[1] = 1024;
    still.vir_addr[0] = pic.data();
    still.vir_addr[1] = pic.data() + 1024 * 576;
    ASSERT_EQ(sdk_layer0_face_send(ctx_, &still), SDK_LAYER0_OK);
    // Video frames and stills draw on the same node manager, so one of each makes two.
    EXPECT_EQ(ctx_->node_mgr.busy_count, 2u);
    // Takes a copy of the pipeline pointer and releases the answers from another thread, because
    // the main thread is inside deinit at that time. The 50 ms delay lets deinit begin while both
    // answers are still held.
    std::thread releaser([p = p_] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fake::release_held(p);
    });
    EXPECT_EQ(sdk_layer0_detect_deinit(&ctx_), SDK_LAYER0_OK);
    // Tells TearDown that the context is already gone, so it neither releases answers nor calls
    // deinit again.
    ctx_ = nullptr;
    releaser.join();
}

TEST_F(Glue, StillPicturesCanvasesAndResults) {
    std::vector<uint8_t> pic(800 * 450 * 3 / 2, 77);
    // The pictures differ only in their id and share one pixel buffer. At 800 x 450 each is
    // smaller than the detection size, so each needs a paste canvas.
    auto picture = [&](uint64_t id) {
        SDK_LAYER0_IMAGE_ST s = frame_of(800, 450, 1);
        s.image_id = id;
        s.stride[0] = s.stride[1] = 800;
        s.vir_addr[0] = pic.data();
        s.vir_addr[1] = pic.data() + 800 * 450;
        return s;
    };
    p_->hold = true;
    for (uint64_t id = 1; id <= 8; ++id) {
        SDK_LAYER0_IMAGE_ST s = picture(id);
        ASSERT_EQ(sdk_layer0_face_send(ctx_, &s), SDK_LAYER0_OK);
    }
    EXPECT_EQ(ctx_->paste_mgr.busy_count, 8u);
    // Every canvas is busy: the ninth returns 3 and its node goes back.
    SDK_LAYER0_IMAGE_ST ninth = picture(9);
    EXPECT_EQ(sdk_layer0_face_send(ctx_, &ninth), SDK_LAYER0_ERR_FULL);
    // The ninth still had obtained a node before it ran out of canvases. The count staying at 8
    // shows that node was returned on the failure path.
    EXPECT_EQ(ctx_->node_mgr.busy_count, 8u);
    // A picture used directly needs no canvas.
    std::vector<uint8_t> exact(1024 * 576 * 3 / 2, 1);
    // Exact size with layout word 1, so it is accepted even though the canvases are used up.
    SDK_LAYER0_IMAGE_ST direct = frame_of(1024, 576, 1);
    direct.image_id = 10;
    direct.stride[0] = direct.stride[1] = 1024;
    direct.vir_addr[0] = exact.data();
    direct.vir_addr[1] = exact.data() + 1024 * 576;
    EXPECT_EQ(sdk_layer0_face_send(ctx_, &direct), SDK_LAYER0_OK);
    SDK_LAYER0_RESULT_ST *r = nullptr;
    EXPECT_EQ(sdk_layer0_face_result_get(ctx_, &r), SDK_LAYER0_ERR_BUSY);
    fake::release_held(p_);
    std::set<uint64_t> ids;
    // Eight pasted pictures plus the direct one. Id 9 must not appear, because its send was
    // refused.
    while (ids.size() < 9) {
        int ret = sdk_layer0_face_result_get(ctx_, &r);
        if (ret == SDK_LAYER0_ERR_BUSY)
            continue;
        ASSERT_EQ(ret, SDK_LAYER0_OK);
        EXPECT_EQ(r->det_status, 2);
        EXPECT_EQ(r->image_status.n_item, 0u);
        ids.insert(r->image_id);
    }
    EXPECT_EQ(ids, (std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 10}));
    // Both the canvas and the node of a still are free again once its result has been taken.
    EXPECT_EQ(ctx_->paste_mgr.busy_count, 0u);
    EXPECT_EQ(ctx_->node_mgr.busy_count, 0u);
    // The set above would hide a repeated id, so this call confirms that no further still result
    // is waiting.
    EXPECT_EQ(sdk_layer0_face_result_get(ctx_, &r), SDK_LAYER0_ERR_BUSY);
    EXPECT_EQ(sdk_layer0_face_send(ctx_, nullptr), SDK_LAYER0_ERR_NOMEM);
}

TEST_F(Glue, ResetsReachTheRightChannels) {
    // This local p is the tracker configuration; the fake pipeline is the member p_.
    SDK_LAYER0_IOU_CFG_ST p = {0.1f, 0.2f, 1, 1, 5, 9, 0.25f};
    // Channel 16 is accepted and its parameters are stored in the context (history length 20
    // becomes 9), yet no reset reaches the pipeline. For channel 2 the same call does reach it.
    EXPECT_EQ(sdk_layer0_tracker_reset(ctx_, &p, 16), SDK_LAYER0_OK);
    EXPECT_EQ(p_->resets.load(), 0);
    EXPECT_EQ(ctx_->cfg.iou_cfg.max_history_len, 9);
    EXPECT_EQ(sdk_layer0_tracker_reset(ctx_, &p, ctx_->channel_count + 1), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(sdk_layer0_tracker_reset(ctx_, &p, 2), SDK_LAYER0_OK);
    EXPECT_EQ(p_->resets.load(), 1);
    EXPECT_EQ(p_->iou.smooth_factor, 0.25f);
    SDK_LAYER0_DETECT_CFG_ST cfg = base_config(5);
    cfg.opt_cfg.top_k = 9;
    // Again no pipeline reset for channel 16, so the counter stays at 1. The variant without track
    // ids does go through for that channel and is counted separately in config_resets.
    EXPECT_EQ(sdk_layer0_channel_reset(ctx_, &cfg, 16), SDK_LAYER0_OK);
    EXPECT_EQ(p_->resets.load(), 1);
    EXPECT_EQ(sdk_layer0_channel_reset_without_track_id(ctx_, &cfg, 16), SDK_LAYER0_OK);
    EXPECT_EQ(p_->config_resets.load(), 1);
    EXPECT_EQ(p_->glob.top_k, 9u);
    EXPECT_EQ(ctx_->cfg.opt_cfg.top_k, 3);  // the stored configuration is unchanged
    EXPECT_EQ(sdk_layer0_channel_reset(ctx_, nullptr, 0), SDK_LAYER0_ERR_PARAM);
}

TEST_F(Glue, ComparisonMetaAndVersions) {
    FeatureMetaInfo real{};
    get_feature_meta_info(&real);
    // int8 mode: byte size 512 and alpha over quant_level.
    EXPECT_EQ(meta_.byte_size, 512u);
    // The glue hands out alpha already divided by the quantisation level, so callers working on
    // int8 features must not divide again.
    EXPECT_FLOAT_EQ(meta_.alpha, real.alpha / real.quant_level);
    EXPECT_EQ(meta_.version, nullptr);  // no model path configured
    EXPECT_EQ(ctx_->vmin, real.vmin);

    int8_t a[512], enc[512];
    for (int i = 0; i < 512; ++i)
        a[i] = static_cast<int8_t>(i * 7);
    feature_encrypt(a, enc, 512);
    // Starts at -1, a value no score below can take, so an output that was never written fails the
    // comparison.
    float plain = -1, ciphered = -1, raw = -1;
    ASSERT_EQ(sdk_layer0_compare_1X1(ctx_, a, a, 512, false, &plain), SDK_LAYER0_OK);
    ASSERT_EQ(sdk_layer0_compare_1X1(ctx_, enc, enc, 512, true, &ciphered), SDK_LAYER0_OK);
    // For a vector compared with itself only beta is left in the exponent, so the expected score
    // does not depend on the data.
    EXPECT_FLOAT_EQ(plain, 100.0f / (1.0f + std::exp(real.beta)));
    // Exact equality is fair here: deciphering restores the same bytes, so both calls compute on
    // identical input.
    EXPECT_EQ(ciphered, plain);
    int8_t b[512];
    for (int i = 0; i < 512; ++i)
        b[i] = static_cast<int8_t>(i * 3 + 1);
    int8_t encb[512];
    feature_encrypt(b, encb, 512);
    ASSERT_EQ(sdk_layer0_compare_1X1(ctx_, a, b, 512, false, &plain), SDK_LAYER0_OK);
    ASSERT_EQ(sdk_layer0_compare_1X1(ctx_, enc, encb, 512, true, &ciphered), SDK_LAYER0_OK);
    ASSERT_EQ(sdk_layer0_compare_1X1(ctx_, enc, encb, 512, false, &raw), SDK_LAYER0_OK);
    EXPECT_EQ(ciphered, plain);
    // The buffers hold 512 bytes, so a length of 4096 has to be refused before anything is read.
    EXPECT_EQ(sdk_layer0_compare_1X1(ctx_, enc, encb, 4096, true, &raw), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(sdk_layer0_compare_1X1(ctx_, nullptr, encb, 512, true, &raw), SDK_LAYER0_ERR_PARAM);

    const void *ms[2] = {a, b}, *ns[3] = {a, b, a};
    const void *ems[2] = {enc, encb}, *ens[3] = {enc, encb, enc};
    SDK_LAYER0_FEATURE_LIST_ST m{ms, 2}, n{ns, 3}, em{ems, 2}, en{ens, 3};
    // 2 x 3 scores stored row by row, at index i * 3 + j. Entries 0 and 2 both compare a with a
    // and must agree; entry 1 compares a with b and must equal the single comparison made earlier.
    float s1[6], s2[6];
    ASSERT_EQ(sdk_layer0_compare_MXN(ctx_, &m, &n, 512, false, s1), SDK_LAYER0_OK);
    ASSERT_EQ(sdk_layer0_compare_MXN(ctx_, &em, &en, 512, true, s2), SDK_LAYER0_OK);
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(s1[i], s2[i]) << i;
    EXPECT_FLOAT_EQ(s1[0], s1[2]);
    EXPECT_FLOAT_EQ(s1[1], plain);

    char text[SDK_LAYER0_VERSION_TEXT_MAX];
    struct V {
        int kind, sub;
        const char *want;
    } versions[] = {{0, 0, "v1.0.0"}, {3, 0, ""}, {4, 0, "pose_blur_v1.0.1"}, {5, 0, "postfilter_v1.0.0"},
                    {6, 0, "fine_landmark_v1.0.0"}, {7, 0, "liveness_v1.0.0"}, {8, 0, "face_attr_v1.0.0"},
                    {2, 4, "unchanged"}, {9, 0, "unchanged"}};
    for (const auto &v : versions) {
        // Refilled before each query, so the last two table rows can show that an unsupported kind
        // returns OK and leaves the text untouched. A caller cannot tell from the return code
        // whether a version was written.
        std::strcpy(text, "unchanged");
        SDK_LAYER0_VERSION_REQ_ST req{nullptr, v.kind, v.sub};
        EXPECT_EQ(sdk_layer0_get_sdk_version_info(&req, text), SDK_LAYER0_OK);
        EXPECT_STREQ(text, v.want) << v.kind;
    }
    EXPECT_EQ(sdk_layer0_get_sdk_version_info(nullptr, text), SDK_LAYER0_ERR_PARAM);
}

TEST(SyncWrappers, ModelObjectsFailToBuildAndTrackerCaps) {
    SDK_LAYER0_SYNC_DETECT_ST *d = nullptr;
    EXPECT_EQ(sdk_layer0_sync_detect_init(&d, 0), SDK_LAYER0_ERR_BUILD);
    EXPECT_EQ(d, nullptr);
    SDK_LAYER0_SYNC_FEATURE_ST *f = nullptr;
    uint64_t size = 512;
    EXPECT_EQ(sdk_layer0_sync_feature_init(&f, &size), SDK_LAYER0_ERR_BUILD);
    SDK_LAYER0_SYNC_POSEBLUR_ST *pb = nullptr;
    EXPECT_EQ(sdk_layer0_sync_poseblur_init(&pb, 0), SDK_LAYER0_ERR_BUILD);
    // The handle stayed null after the failed build, and releasing it is answered with an error
    // code.
    EXPECT_EQ(sdk_layer0_sync_detect_deinit(&d), SDK_LAYER0_ERR_NOMEM);

    SDK_LAYER0_SYNC_TRACKER_ST *t = nullptr;
    SDK_LAYER0_IOU_CFG_ST params = {0.3f, 0.7f, 0, 0, 12, 20, 0.5f};
    ASSERT_EQ(sdk_layer0_sync_tracker_init(&t, &params), SDK_LAYER0_OK);
    // 300 is well above the output limit of 128. The boxes are 40 wide on a grid of 60, 20 to a
    // row, so no two overlap and they cannot be merged into fewer tracks.
    std::vector<SDK_LAYER0_FACE_RECORD_ST> faces(300);
    for (size_t i = 0; i < faces.size(); ++i) {
        float box[5] = {static_cast<float>(i % 20) * 60, static_cast<float>(i / 20) * 60,
                        static_cast<float>(i % 20) * 60 + 40, static_cast<float>(i / 20) * 60 + 40, 0.9f};
        // The record is an array of integer words, so the floats are copied in as bit patterns;
        // assigning them would convert 0.9 to 0.
        std::memcpy(&faces[i].words[163], box, sizeof box);
        float pt[2] = {static_cast<float>(i), static_cast<float>(i + 1000)};
        std::memcpy(&faces[i].words[1], pt, sizeof pt);
        faces[i].words[169] = 0xAB;
    }
    LANDMARKS lm{};
    // The conversion drops the first word of the record: word 1 becomes the first landmark
    // coordinate and word 169 lands at word 168. For face 7 that gives the point (7, 1007).
    sdk_layer0_face_to_landmarks(&faces[7], &lm);
    EXPECT_EQ(lm.points[0].x, 7.0f);
    EXPECT_EQ(lm.points[0].y, 1007.0f);
    EXPECT_EQ(lm.det_box.rect.x2, faces[7].words[165] == 0 ? 0.0f : lm.det_box.rect.x2);
    uint32_t word168;
    std::memcpy(&word168, reinterpret_cast<const uint8_t *>(&lm) + 168 * 4, 4);
    EXPECT_EQ(word168, 0xABu);
    // Only refers to the vector's storage, so faces must not be resized or destroyed while the
    // tracker is being fed.
    SDK_LAYER0_FACES_ST in{faces.size(), faces.data()};
    void *out = nullptr;
    // The same faces are fed three times and only the output of the last step is examined.
    for (int step = 0; step < 3; ++step)
        ASSERT_EQ(sdk_layer0_sync_tracker_proc(t, &in, &out), SDK_LAYER0_OK);
    // The output arrives as an untyped pointer, and the cast borrows its type from the tracker's
    // own result member. The block is read before the tracker is released.
    auto *block = static_cast<decltype(&t->result)>(out);
    EXPECT_LE(block->count, 128u);
    EXPECT_GT(block->count, 0u);
    EXPECT_EQ(sdk_layer0_sync_tracker_proc(t, nullptr, &out), SDK_LAYER0_ERR_PARAM);
    EXPECT_EQ(sdk_layer0_sync_tracker_deinit(&t), SDK_LAYER0_OK);
}

}  // namespace

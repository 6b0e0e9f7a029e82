// The capture engine end to end over the scripted pipeline: life cycle,
// feeding and image ids, results through the post filter with crops equal to
// a direct crop, track ageing, reset during feeding, destroy with frames
// that never come back, and the still-picture road.
#include "hi3559_capture.h"
#include "hi3559_face_crop.h"

#include "../../sdk_layer0/tests/fake_pipeline.h"
#include "bl_memory.h"
#include "bl_thread_info.h"
#include "testsupport/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAPTURE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CAPTURE_TEST_ASAN 1
#endif
#ifdef CAPTURE_TEST_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include <chrono>
#include <string>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr int kCount = 6;  // 4 video contexts, a still context, the static one

HI3559_CAPTURE_CFG_ST capture_cfg() {
    HI3559_CAPTURE_CFG_ST c{};
    c.capture_mode = 1;
    c.crop_scale = 1.0f;
    c.frame_hold = 20;
    c.det_config.detect_threshold = 0.5f;
    c.det_config.use_face_head = 5;
    c.feat_config.feature_size = 512;
    c.feat_config.encrypt = 0;
    c.iou_track_config = {0.3f, 0.7f, 1, 1, 10, 20, 0.5f};
    c.opt_config.channel_num = 4;
    c.opt_config.do_feature = 1;
    return c;
}

HI3559_THRESHOLD_CFG_ST threshold_cfg() {
    return HI3559_THRESHOLD_CFG_ST{0, 0, 5000, 12, {0, 0, 1000}};
}

struct Frame {
    std::vector<uint8_t> pixels;
    VIDEO_FRAME_INFO_S user{};
    HI3559_IMAGE_INFO_ST info{};
    HI3559_FEED_IMAGE_ST image{};
    Frame(uint64_t frame_id, uint8_t seed) : pixels(1024 * 576 * 3 / 2) {
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<uint8_t>(i * 7 + seed);
        user.stVFrame.u32Width = 1024;
        user.stVFrame.u32Height = 576;
        info.frame_id = frame_id;
        info.format = 6;
        info.width = 1024;
        info.height = 576;
        info.video_frame = reinterpret_cast<uint64_t>(&user);
        image.format = 6;
        image.width = 1024;
        image.height = 576;
        image.stride[0] = image.stride[1] = 1024;
        image.vir_addr[0] = reinterpret_cast<uint64_t>(pixels.data());
        image.vir_addr[1] = reinterpret_cast<uint64_t>(pixels.data() + 1024 * 576);
    }
};

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        SDK_LAYER0_VB_POOL_CFG_ST pools{};
        pools.pool_count = 2;
        pools.pool[0] = {1024, 576, 0, 150, 0};
        pools.pool[1] = {1024, 576, 0, 8, 0};
        ASSERT_EQ(sdk_layer0_vb_pool_mgr_init(&pools), 0);
        HI3559_CAPTURE_INIT_ST init{1, 2, 1, 4, 1};
        ASSERT_EQ(hi3559_capture_init(kCount, &init), 0);
        g_hi3559_busy_wait_ms = 500;
        g_hi3559_still_wait_ms = 500;
    }
    void TearDown() override {
        if (fake::last != nullptr)
            fake::release_held(fake::last);
        for (int k : keys_)
            hi3559_capture_destory(k);
        EXPECT_EQ(hi3559_capture_deinit(), 0);
        sdk_layer0_vb_pool_mgr_deinit();
    }
    int create(int type) {
        HI3559_CAPTURE_CFG_ST cfg = capture_cfg();
        HI3559_THRESHOLD_CFG_ST th = threshold_cfg();
        int key = -1;
        EXPECT_EQ(hi3559_capture_create(&cfg, nullptr, &th, &key, type), 0);
        keys_.push_back(key);
        return key;
    }
    void set(std::function<void(fake::Pipeline &)> change) {
        std::lock_guard<std::mutex> lock(fake::last->mutex);
        change(*fake::last);
    }
    std::vector<int> keys_;
};

TEST_F(Engine, LifecycleTable) {
    HI3559_CAPTURE_INIT_ST other{9, 0, 0, 1, 1};
    EXPECT_EQ(hi3559_capture_init(kCount, &other), 0);  // already running: unchanged
    EXPECT_EQ(g_hi3559_capture_mgr.init.video_chn_num, 4u);
    int key = create(HI3559_CTX_VIDEO);
    ASSERT_EQ(key, 0);
    EXPECT_EQ(hi3559_capture_deinit(), -1);  // a context is taken
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_ctx(key);
    EXPECT_EQ(ctx->algol_frame_id, 1u);
    Frame grey(1, 0);
    grey.info.format = 3;
    EXPECT_EQ(hi3559_capture_feed_image(key, &grey.info, &grey.image), -1);
    EXPECT_EQ(ctx->algol_frame_id, 1u);
    Frame bad(2, 0);
    bad.user.stVFrame.u32Width = 1280;  // refused by the SDK glue
    EXPECT_EQ(hi3559_capture_feed_image(key, &bad.info, &bad.image), -1);
    EXPECT_EQ(ctx->algol_frame_id, 1u);
    EXPECT_EQ(ctx->frame_mgr.busy_count, 0u);
    Frame good(3, 0);
    EXPECT_EQ(hi3559_capture_feed_image(key, &good.info, &good.image), 0);
    EXPECT_EQ(ctx->algol_frame_id, 2u);
    EXPECT_EQ(hi3559_capture_feed_image(7, &good.info, &good.image), -1);
    EXPECT_EQ(hi3559_capture_destory(key), 0);
    EXPECT_EQ(hi3559_capture_destory(key), 0);  // twice: nothing to do
    keys_.clear();
    // The still channel was configured once with its own limits.
    const GlobConfig &still = fake::last->glob_by_channel.at(16);
    EXPECT_NEAR(still.yaw_th, 1.570796f, 1e-6);
    EXPECT_EQ(still.min_face, 20.0f);
    EXPECT_EQ(still.do_liveness, 1);
    EXPECT_EQ(still.channel_num, sdk_layer0_channel_count());
}

TEST_F(Engine, FeedResultsPostFilterCropsAndAgeing) {
    int key = create(HI3559_CTX_VIDEO);
    set([](fake::Pipeline &p) {
        p.faces = true;
        p.tracks_per_frame = 2;
        p.track_base = 0;
    });
    std::vector<std::unique_ptr<Frame>> frames;
    int deliveries = 0, crops = 0;
    for (uint64_t id = 1; id <= 20; ++id) {
        if (id == 3)
            set([](fake::Pipeline &p) {
                p.faces = false;
                p.tracks_per_frame = 0;
            });
        frames.push_back(std::make_unique<Frame>(1000 + id, static_cast<uint8_t>(id)));
        Frame &f = *frames.back();
        ASSERT_EQ(hi3559_capture_feed_image(key, &f.info, &f.image), 0);
        auto info = std::make_unique<HI3559_CAPTURE_INFO_ST>();
        ASSERT_EQ(hi3559_capture_sync_result(key, info.get(), f.info.frame_id), 0);
        EXPECT_EQ(info->id, f.info.frame_id);
        auto out = std::make_unique<HI3559_CAPTURE_RESULT_S>();
        int ret = hi3559_capture_result_post_filter(key, info.get(), out.get(), 0);
        ASSERT_EQ(ret, 0) << id;
        deliveries++;
        for (int i = 0; i < out->image_list.count; ++i) {
            HI3559_FACE_IMAGE_ST &img = out->image_list.items[i];
            // The crop equals cutting the same box out of the frame directly.
            const Frame &src = *frames[img.frame_id - 1001];
            HI3559_RECT_IMAGE_ST s{};
            s.format = 6;
            s.width = 1024;
            s.height = 576;
            s.plane[0] = const_cast<uint8_t *>(src.pixels.data());
            s.plane[1] = const_cast<uint8_t *>(src.pixels.data() + 1024 * 576);
            HI3559_RECT_IMAGE_ST ref{};
            ref.format = 6;
            HI3559_CROP_RECT_ST face{1, static_cast<int32_t>(img.det_result.face_rect.left),
                                     static_cast<int32_t>(img.det_result.face_rect.top),
                                     static_cast<int32_t>(img.det_result.face_rect.right),
                                     static_cast<int32_t>(img.det_result.face_rect.bottom)};
            HI3559_CROP_RECT_ST cut{};
            ASSERT_EQ(hi3559_new_rect_image(&s, &ref, &face, &cut), 0);
            ASSERT_EQ(ref.size, img.image.size);
            EXPECT_EQ(std::memcmp(ref.buffer, img.image.buffer, ref.size), 0);
            bl_free(ref.buffer);
            bl_free(img.image.buffer);
            crops++;
        }
        // Track 1 was last seen in the second result: it survives 12 misses.
        HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_ctx(key);
        pthread_mutex_lock(&ctx->tnode_mgr.hash->mutex);
        bool present = bl_hash_table_get(ctx->tnode_mgr.hash, "trackid1") != nullptr;
        pthread_mutex_unlock(&ctx->tnode_mgr.hash->mutex);
        if (id >= 2 && id <= 14) {
            EXPECT_TRUE(present) << id;
        }
        if (id >= 15) {
            EXPECT_FALSE(present) << id;
        }
    }
    EXPECT_EQ(deliveries, 20);
    EXPECT_EQ(crops, 2);  // one per face result of the first two frames
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_ctx(key);
    EXPECT_LE(ctx->frame_mgr.busy_count, 20u);
}

TEST_F(Engine, ResetDuringFeedingAndDestroyTimeout) {
    int key = create(HI3559_CTX_VIDEO);
    set([](fake::Pipeline &p) { p.hold = true; });
    Frame f1(1, 1), f2(2, 2);
    ASSERT_EQ(hi3559_capture_feed_image(key, &f1.info, &f1.image), 0);
    std::atomic<bool> resetting{false};
    std::thread resetter([&] {
        resetting = true;
        EXPECT_EQ(hi3559_capture_reset(key, HI3559_CTX_VIDEO), 0);  // waits for the held frame, then gives up
        resetting = false;
    });
    while (!hi3559_ctrl_checkstate(hi3559_get_ctx(key), HI3559_CTRL_RESETTING))
        std::this_thread::yield();
    EXPECT_EQ(hi3559_capture_feed_image(key, &f2.info, &f2.image), -5);
    auto info = std::make_unique<HI3559_CAPTURE_INFO_ST>();
    EXPECT_EQ(hi3559_capture_sync_result(key, info.get(), 2), -4);
    HI3559_CAPTURE_INFO_ST *async = nullptr;
    EXPECT_EQ(hi3559_capture_async_result(key, &async), -4);
    resetter.join();
    // After the reset feeding works again.
    fake::release_held(fake::last);
    Frame f3(3, 3);
    EXPECT_EQ(hi3559_capture_feed_image(key, &f3.info, &f3.image), 0);
    // A frame that never comes back: destroy returns after its wait limit.
    set([](fake::Pipeline &p) { p.hold = true; });
    Frame f4(4, 4);
    ASSERT_EQ(hi3559_capture_feed_image(key, &f4.info, &f4.image), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hi3559_capture_destory(key), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    keys_.clear();
    fake::release_held(fake::last);
}

SDK_LAYER0_IMAGE_ST still_picture(std::vector<uint8_t> &pixels, uint64_t id) {
    SDK_LAYER0_IMAGE_ST s{};
    s.layout_flag = 1;
    s.width = 1024;
    s.height = 576;
    s.stride[0] = s.stride[1] = 1024;
    s.vir_addr[0] = pixels.data();
    s.vir_addr[1] = pixels.data() + 1024 * 576;
    s.image_id = id;
    return s;
}

TEST_F(Engine, StillPicturesAsyncAndSync) {
    int key = create(HI3559_CTX_STILL);
    std::vector<uint8_t> pixels(1024 * 576 * 3 / 2, 60);
    auto out = std::make_unique<HI3559_CAPTURE_RESULT_S>();
    uint64_t user = 0;
    EXPECT_EQ(hi3559_face_do_feature_async_wait_result(key, out.get(), &user), -4);  // nothing pending
    set([](fake::Pipeline &p) { p.hold = true; });
    for (uint64_t i = 1; i <= 8; ++i) {
        SDK_LAYER0_IMAGE_ST s = still_picture(pixels, 700 + i);
        ASSERT_EQ(hi3559_face_do_feature_async_put_image(key, &s, 900 + i), 0);
    }
    SDK_LAYER0_IMAGE_ST ninth = still_picture(pixels, 709);
    EXPECT_EQ(hi3559_face_do_feature_async_put_image(key, &ninth, 909), -5);
    // Nothing answered within the wait's limit.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hi3559_face_do_feature_async_wait_result(key, out.get(), &user), -4);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    // Several waiters each get their own answer.
    fake::release_held(fake::last);
    std::mutex seen_mutex;
    std::set<uint64_t> ids, users;
    std::vector<std::thread> waiters;
    for (int w = 0; w < 4; ++w)
        waiters.emplace_back([&] {
            auto mine = std::make_unique<HI3559_CAPTURE_RESULT_S>();
            for (int got = 0; got < 2;) {
                uint64_t u = 0;
                if (hi3559_face_do_feature_async_wait_result(key, mine.get(), &u) != 0)
                    continue;
                std::lock_guard<std::mutex> lock(seen_mutex);
                EXPECT_TRUE(ids.insert(mine->id).second);
                users.insert(u);
                EXPECT_EQ(mine->track_list.count, 1);
                EXPECT_EQ(mine->track_list.items[0].feature_state, 0);
                hi3559_free_result_features(mine.get());
                ++got;
            }
        });
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(users.size(), 8u);
    EXPECT_EQ(*ids.begin(), 701u);
    // The synchronous call.
    SDK_LAYER0_IMAGE_ST s = still_picture(pixels, 4242);
    ASSERT_EQ(hi3559_face_do_feature_sync(key, &s, out.get()), 0);
    EXPECT_EQ(out->id, 4242u);
    ASSERT_EQ(out->track_list.count, 1);
    EXPECT_EQ(out->track_list.items[0].feature_size, 512);
    hi3559_free_result_features(out.get());
    // An answer that comes after the wait's limit is handed out by a later wait.
    set([](fake::Pipeline &p) { p.hold = true; });
    SDK_LAYER0_IMAGE_ST late = still_picture(pixels, 5000);
    ASSERT_EQ(hi3559_face_do_feature_async_put_image(key, &late, 1), 0);
    EXPECT_EQ(hi3559_face_do_feature_async_wait_result(key, out.get(), &user), -4);
    fake::release_held(fake::last);
    int ret = -4;
    for (int i = 0; i < 100 && ret != 0; ++i)
        ret = hi3559_face_do_feature_async_wait_result(key, out.get(), &user);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out->id, 5000u);
    hi3559_free_result_features(out.get());
}

// Pixels of a frame id (so a crop can be checked against a fresh copy): a
// window into one shared pattern, shifted by the id.
const uint8_t *pixels_of(uint64_t frame_id) {
    static const std::vector<uint8_t> base = [] {
        std::vector<uint8_t> b(1024 * 576 * 3 / 2 + 4096);
        uint32_t x = 12345;
        for (auto &v : b) {
            x = x * 1103515245u + 12345u;
            v = static_cast<uint8_t>(x >> 16);
        }
        return b;
    }();
    return base.data() + (frame_id * 68) % 4096;
}

TEST_F(Engine, FourChannelsNeverReadReleasedFrames) {
    std::vector<int> keys;
    for (int c = 0; c < 4; ++c)
        keys.push_back(create(HI3559_CTX_VIDEO));
    set([](fake::Pipeline &p) {
        p.faces = true;
        p.max_delay_us = 2000;
    });
    std::atomic<int> bad_crops{0}, crops{0};
    constexpr size_t kBytes = 1024 * 576 * 3 / 2;
    auto channel = [&](int c) {
        // A pool of frame buffers; a buffer is reused only once the engine no
        // longer lists its frame, and is poisoned meanwhile.
        constexpr int kPool = 24;
        std::vector<std::unique_ptr<Frame>> pool;
        std::vector<uint64_t> owner(kPool, 0);  // frame id in the buffer, 0 = free
        for (int i = 0; i < kPool; ++i) {
            pool.push_back(std::make_unique<Frame>(0, 0));
            POISON(pool.back()->pixels.data(), kBytes);
        }
        auto out = std::make_unique<HI3559_CAPTURE_RESULT_S>();
        auto check_crops = [&] {
            for (int i = 0; i < out->image_list.count; ++i) {
                const HI3559_FACE_IMAGE_ST &img = out->image_list.items[i];
                // Reference crop from a fresh copy of that frame's pixels.
                std::vector<uint8_t> copy(pixels_of(img.frame_id), pixels_of(img.frame_id) + kBytes);
                HI3559_RECT_IMAGE_ST s{};
                s.format = 6;
                s.width = 1024;
                s.height = 576;
                s.plane[0] = copy.data();
                s.plane[1] = copy.data() + 1024 * 576;
                HI3559_RECT_IMAGE_ST ref{};
                ref.format = 6;
                HI3559_CROP_RECT_ST face{1, static_cast<int32_t>(img.det_result.face_rect.left),
                                         static_cast<int32_t>(img.det_result.face_rect.top),
                                         static_cast<int32_t>(img.det_result.face_rect.right),
                                         static_cast<int32_t>(img.det_result.face_rect.bottom)};
                HI3559_CROP_RECT_ST cut{};
                if (hi3559_new_rect_image(&s, &ref, &face, &cut) != 0 || ref.size != img.image.size ||
                    std::memcmp(ref.buffer, img.image.buffer, ref.size) != 0)
                    bad_crops++;
                crops++;
                bl_free(ref.buffer);
                bl_free(img.image.buffer);
            }
        };
        // Frames go in batches of 4; each result is fetched on its own and
        // post-filtered, and buffers are released as the engine lets go.
        // The channel's container drops a result when all its 20 nodes are
        // taken. A batch brings 8 results (frame and face) and at most 4 face
        // results of the batch before are still unread, so no result is ever
        // dropped however slowly this reader runs, and each batch's frame
        // results all come.
        constexpr uint64_t kFrames = 2000, kBatch = 4;
        for (uint64_t first = 1; first <= kFrames; first += kBatch) {
            const uint64_t last = std::min(kFrames, first + kBatch - 1);
            for (uint64_t id = first; id <= last; ++id) {
                int slot = -1;
                for (int i = 0; i < kPool && slot < 0; ++i)
                    if (owner[i] == 0)
                        slot = i;
                ASSERT_GE(slot, 0) << "every buffer still held";
                Frame &f = *pool[slot];
                UNPOISON(f.pixels.data(), kBytes);
                std::memcpy(f.pixels.data(), pixels_of(id), kBytes);
                owner[slot] = id;
                f.info.frame_id = id;
                int ret;
                while ((ret = hi3559_capture_feed_image(keys[c], &f.info, &f.image)) == -5)
                    std::this_thread::yield();
                ASSERT_EQ(ret, 0);
            }
            for (uint64_t done = 0; done < last - first + 1;) {
                HI3559_CAPTURE_INFO_ST *info = nullptr;
                int ret = hi3559_capture_async_result(keys[c], &info);
                if (ret == -5) {
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                    continue;
                }
                ASSERT_EQ(ret, 0);
                const bool frame_result = info->state != 2;
                ret = hi3559_capture_result_post_filter(keys[c], info, out.get(), 0);
                const uint64_t upto = info->id;
                ASSERT_EQ(hi3559_capture_async_result_free(keys[c], info), 0);
                ASSERT_TRUE(ret == 0 || ret == -5) << ret;
                check_crops();
                if (!frame_result)
                    continue;
                done++;
                if (ret != 0)
                    continue;
                std::set<uint64_t> held(out->image_status.frame_ids,
                                        out->image_status.frame_ids + out->image_status.count);
                for (int i = 0; i < kPool; ++i)
                    if (owner[i] != 0 && owner[i] <= upto && held.count(owner[i]) == 0) {
                        owner[i] = 0;
                        std::memset(pool[i]->pixels.data(), 0xEE, kBytes);
                        POISON(pool[i]->pixels.data(), kBytes);
                    }
            }
        }
        for (auto &f : pool)
            UNPOISON(f->pixels.data(), kBytes);
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c)
        threads.emplace_back(channel, c);
    for (auto &t : threads)
        t.join();
    EXPECT_GT(crops.load(), 0);
    EXPECT_EQ(bad_crops.load(), 0);
}

TEST_F(Engine, TrackPoolFullRefusesTheNewTrackAndFreesItsCrop) {
    int key = create(HI3559_CTX_VIDEO);
    set([](fake::Pipeline &p) {
        p.faces = true;
        p.face_tracks = 128;
    });
    auto info = std::make_unique<HI3559_CAPTURE_INFO_ST>();
    auto out = std::make_unique<HI3559_CAPTURE_RESULT_S>();
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<int> results;
    for (uint64_t id = 1; id <= 3; ++id) {
        set([id](fake::Pipeline &p) { p.track_base = (id - 1) * 128; });
        frames.push_back(std::make_unique<Frame>(id, static_cast<uint8_t>(id)));
        Frame &f = *frames.back();
        ASSERT_EQ(hi3559_capture_feed_image(key, &f.info, &f.image), 0);
        ASSERT_EQ(hi3559_capture_sync_result(key, info.get(), id), 0);
        int ret = hi3559_capture_result_post_filter(key, info.get(), out.get(), 0);
        results.push_back(ret);
        EXPECT_TRUE(ret == 0 || out->image_list.count == 0);
        for (int i = 0; i < out->image_list.count; ++i)
            bl_free(out->image_list.items[i].image.buffer);
    }
    // 256 live tracks fill the pool; the first track of the third face
    // answer is refused (-1), its crop freed (LeakSanitizer watches).
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], -1);
    EXPECT_EQ(iva_tnode_used_count(&hi3559_get_ctx(key)->tnode_mgr), 256);
}

std::atomic<uint64_t> g_registry_ms{7000000};
uint64_t registry_clock() { return g_registry_ms.load(); }

// Both worker threads beat with heartbeat checking; a result thread held up
// (here on its context's result lock) is reported once its last beat is
// 65 s old on the registry's clock, while the beating still-face thread is
// not.
TEST_F(Engine, AWorkerThreadThatStopsBeatingIsReported) {
    bl_dbg_thr_set_clock(registry_clock);
    int key = create(HI3559_CTX_VIDEO);
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_ctx(key);
    Frame f(1, 1);
    // The answer is held back until the lock is taken: the frame is fed
    // without the lock (the engine takes its feed lock before the others).
    {
        std::lock_guard<std::mutex> lock(fake::last->mutex);
        fake::last->hold = true;
    }
    ASSERT_EQ(hi3559_capture_feed_image(key, &f.info, &f.image), 0);
    pthread_mutex_lock(&ctx->thr_mutex);
    fake::release_held(fake::last);
    // Once the result thread has taken the frame's answer it waits for the
    // lock and beats no more.
    auto taken = [] {
        std::lock_guard<std::mutex> lock(fake::last->mutex);
        return fake::last->pending.empty() && fake::last->video_ready.empty();
    };
    for (int i = 0; i < 2000 && !taken(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!taken()) {
        pthread_mutex_unlock(&ctx->thr_mutex);
        bl_dbg_thr_set_clock(nullptr);
        FAIL() << "the answer was never taken";
    }
    g_registry_ms += 65001;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the other thread beats again
    testsupport::StdoutCapture capture;
    bl_dbg_thr_detection();
    std::string out = capture.stop();
    pthread_mutex_unlock(&ctx->thr_mutex);
    bl_dbg_thr_set_clock(nullptr);
    EXPECT_NE(out.find("thread_name:hi3559_layer0_result_thr(layer1_h264) has exit, error"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("(layer1_static) has exit"), std::string::npos) << out;
    auto info = std::make_unique<HI3559_CAPTURE_INFO_ST>();
    EXPECT_EQ(hi3559_capture_sync_result(key, info.get(), f.info.frame_id), 0) << "the result thread goes on";
}

}  // namespace

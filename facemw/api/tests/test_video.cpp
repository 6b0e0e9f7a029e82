// The video path over the scripted pipeline: frame checks and codes,
// feed_frame answering its own frame, a producer and a consumer on four
// channels with frames poisoned only when the held-frame rules allow and
// crops matching their frames, configuration round trip, reset and delete.
#include "dqvl1_capture.h"
#include "hi3559_face_crop.h"

#include "../../sdk_layer0/tests/fake_pipeline.h"
#include "bl_memory.h"
#include "hi_comm_video.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr uint32_t kW = 1024, kH = 576;
constexpr size_t kBytes = kW * kH * 3 / 2;

const uint8_t *pixels_of(uint64_t id) {
    static const std::vector<uint8_t> base = [] {
        std::vector<uint8_t> b(kBytes + 4096);
        uint32_t x = 99;
        for (auto &v : b) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<uint8_t>(x >> 24);
        }
        return b;
    }();
    return base.data() + (id * 36) % 4096;
}

struct HostFrame {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kBytes);
    VIDEO_FRAME_INFO_S user{};
    uint64_t user_addr = 0;
    DQVL1_FRAME_ST frame{};
    explicit HostFrame(uint64_t id) {
        user.stVFrame.u32Width = kW;
        user.stVFrame.u32Height = kH;
        user_addr = reinterpret_cast<uint64_t>(&user);
        frame.video_frame = &user_addr;
        frame.addr_type = 0;
        frame.u.pitch[0] = frame.u.pitch[1] = kW;
        frame.vir_addr[0] = reinterpret_cast<uint64_t>(pixels.data());
        frame.vir_addr[1] = reinterpret_cast<uint64_t>(pixels.data() + kW * kH);
        frame.width = kW;
        frame.height = kH;
        frame.image_type = DQVL1_IMAGE_NV21;
        set_id(id);
    }
    void set_id(uint64_t id) {
        std::memcpy(pixels.data(), pixels_of(id), kBytes);
        frame.frame_id = id;
    }
};

class Video : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::write_file(model_, "model");
        DQVL1_SDK_PARAM_ST p{0, 1, 0, 1};
        ASSERT_EQ(dqvl1_init_sdk(&p), 0);
    }
    void TearDown() override {
        if (fake::last != nullptr)
            fake::release_held(fake::last);
        for (auto *h : handles_)
            dqvl1_release_handle(h);
        EXPECT_EQ(dqvl1_deinit_sdk(), 0);
    }
    DQVL1_HANDLE_INFO *open(int no_crop = 0) {
        DQVL1_CAPTURE_CFG_ST c{};
        c.min_face = 20;
        c.yaw_th = 90;
        c.pitch_th = 90;
        c.blur_th = 1;
        c.crop_scale = 1;
        c.model_path = model_.c_str();
        c.no_crop = no_crop;
        c.frame_width = kW;
        c.frame_height = kH;
        c.max_cached_frames = 20;
        int32_t mode = 1;
        DQVL1_HANDLE_INFO *h = nullptr;
        EXPECT_EQ(dqvl1_init_handle(&mode, &c, &h), 0);
        handles_.push_back(h);
        return h;
    }
    void set(std::function<void(fake::Pipeline &)> change) {
        std::lock_guard<std::mutex> lock(fake::last->mutex);
        change(*fake::last);
    }
    testsupport::TempDir dir_{"dqvl1_video"};
    std::string model_ = dir_.file("feature.model");
    std::vector<DQVL1_HANDLE_INFO *> handles_;
};

TEST_F(Video, FrameChecksAndCodes) {
    DQVL1_HANDLE_INFO *h = open();
    HostFrame f(1);
    DQVL1_CAPTURE_RESULT_ST *r = reinterpret_cast<DQVL1_CAPTURE_RESULT_ST *>(1);
    EXPECT_EQ(dqvl1_wait_result(h, &r), -11);  // nothing pending
    EXPECT_EQ(r, nullptr);
    DQVL1_FRAME_ST bad = f.frame;
    bad.addr_type = 1;
    EXPECT_EQ(dqvl1_put_frame(h, &bad), -4);
    bad = f.frame;
    bad.u.data = 0;
    EXPECT_EQ(dqvl1_put_frame(h, &bad), -4);
    bad = f.frame;
    bad.width = 575;  // one below the minimum of either side
    EXPECT_EQ(dqvl1_put_frame(h, &bad), -4);
    bad = f.frame;
    bad.image_type = DQVL1_IMAGE_GRAY;
    EXPECT_EQ(dqvl1_put_frame(h, &bad), -1);
    bad.image_type = 2;
    EXPECT_EQ(dqvl1_put_frame(h, &bad), -1);
    EXPECT_EQ(dqvl1_put_frame(reinterpret_cast<DQVL1_HANDLE_INFO *>(reinterpret_cast<uint8_t *>(h) + 4), &f.frame),
              -4);
    EXPECT_EQ(dqvl1_reset(h), 0);  // no frame taken yet: the engine is not touched
    // No room: while the pipeline holds them, two channels of 64 frames take
    // all 128 image nodes, and the next frame is refused with -10.
    DQVL1_HANDLE_INFO *h2 = open();
    set([](fake::Pipeline &p) { p.hold = true; });
    std::vector<std::unique_ptr<HostFrame>> frames;
    for (uint64_t id = 1; id <= 64; ++id)
        for (DQVL1_HANDLE_INFO *each : {h, h2}) {
            frames.push_back(std::make_unique<HostFrame>(id));
            ASSERT_EQ(dqvl1_put_frame(each, &frames.back()->frame), 0) << id;
        }
    frames.push_back(std::make_unique<HostFrame>(65));
    EXPECT_EQ(dqvl1_put_frame(h, &frames.back()->frame), -10);
    fake::release_held(fake::last);
    int got = 0;
    for (int spins = 0; spins < 5000 && got < 128; ++spins) {
        for (DQVL1_HANDLE_INFO *each : {h, h2}) {
            DQVL1_CAPTURE_RESULT_ST *res = nullptr;
            if (dqvl1_wait_result(each, &res) == 0) {
                got++;
                EXPECT_EQ(dqvl1_delete(res), 0);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_GT(got, 0);  // results beyond a container's 20 nodes are dropped by the engine
    EXPECT_EQ(dqvl1_reset(h), 0);
    EXPECT_EQ(h->frame_counter, 0);
    // dqvl1_delete refuses what is no result block.
    uint8_t raw[64] = {0};
    EXPECT_EQ(dqvl1_delete(raw + 8), -1);
    // The record of dqvl1_get_config is no result block (kept inside a larger
    // buffer here, so that reading the 8 bytes before it stays defined).
    DQVL1_CONFIG_UN cfg = dqvl1_get_config(h);
    std::vector<uint8_t> holder(sizeof cfg + 16, 0);
    std::memcpy(holder.data() + 16, &cfg, sizeof cfg);
    EXPECT_EQ(dqvl1_delete(holder.data() + 16), -1);
    EXPECT_EQ(dqvl1_delete(nullptr), -1);
}

TEST_F(Video, FeedFrameAnswersItsOwnFrameAndConfigRoundTrip) {
    DQVL1_HANDLE_INFO *h = open();
    set([](fake::Pipeline &p) {
        p.faces = true;
        p.max_delay_us = 1500;
    });
    HostFrame f(1);
    for (uint64_t id = 1; id <= 20; ++id) {
        f.set_id(id);
        DQVL1_CAPTURE_RESULT_ST *r = nullptr;
        ASSERT_EQ(dqvl1_feed_frame(h, &f.frame, &r), 0) << id;
        EXPECT_EQ(r->frame_id, id);
        for (int i = 0; i < r->feature_count; ++i) {
            EXPECT_EQ(r->feature_list[i].feature_length, 2048);  // feature mode 0: float features
            EXPECT_EQ(r->feature_list[i].item_word, 1);
            EXPECT_EQ(r->feature_list[i].head->count, 7);
        }
        EXPECT_EQ(dqvl1_delete(r), 0);
    }
    DQVL1_CAPTURE_CFG_ST c{};
    c.min_face = 30;
    c.blur_th = 0.5f;
    c.model_path = model_.c_str();
    std::string aux = "aux-path";
    c.aux_model_path = aux.c_str();
    uint64_t mask = 4;
    c.attr_mask = &mask;
    c.no_crop = 1;
    ASSERT_EQ(dqvl1_set_config(h, &c), 0);
    EXPECT_EQ(h->capture_word, 1u);
    aux[0] = 'X';
    DQVL1_CONFIG_UN back = dqvl1_get_config(h);
    EXPECT_EQ(back.capture.min_face, 30);
    EXPECT_STREQ(back.capture.aux_model_path, "aux-path");
    ASSERT_NE(back.capture.attr_mask, nullptr);
    EXPECT_EQ(*back.capture.attr_mask, 4u);
    c.model_path = nullptr;
    EXPECT_EQ(dqvl1_set_config(h, &c), -1);
}

TEST_F(Video, ProducerAndConsumerOnFourChannels) {
    std::vector<DQVL1_HANDLE_INFO *> hs;
    for (int c = 0; c < 4; ++c)
        hs.push_back(open());
    set([](fake::Pipeline &p) {
        p.faces = true;
        p.max_delay_us = 2000;
    });
    constexpr uint64_t kFrames = 2000;
    constexpr int kPool = 40;
    std::atomic<int> bad_crops{0}, crops{0}, reads_after_release{0};
    auto channel = [&](int c) {
        std::mutex pool_mutex;
        std::vector<std::unique_ptr<HostFrame>> pool;
        std::vector<uint64_t> owner(kPool, 0);
        for (int i = 0; i < kPool; ++i) {
            pool.push_back(std::make_unique<HostFrame>(0));
            POISON(pool.back()->pixels.data(), kBytes);
        }
        std::atomic<bool> produced{false};
        std::thread consumer([&] {
            // Until the producer is done and nothing more arrives for a while
            // (results beyond a full container are dropped by the engine).
            auto last = std::chrono::steady_clock::now();
            for (;;) {
                DQVL1_CAPTURE_RESULT_ST *r = nullptr;
                int ret = dqvl1_wait_result(hs[c], &r);
                if (ret == -11) {
                    if (produced && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(300))
                        break;
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                    continue;
                }
                last = std::chrono::steady_clock::now();
                ASSERT_EQ(ret, 0);
                for (int i = 0; i < r->image_count; ++i) {
                    const DQVL1_FACE_IMAGE_ST &img = r->image_list[i];
                    std::vector<uint8_t> copy(pixels_of(img.frame_id), pixels_of(img.frame_id) + kBytes);
                    HI3559_RECT_IMAGE_ST s{};
                    s.format = 6;
                    s.width = kW;
                    s.height = kH;
                    s.plane[0] = copy.data();
                    s.plane[1] = copy.data() + kW * kH;
                    HI3559_RECT_IMAGE_ST ref{};
                    ref.format = 6;
                    HI3559_CROP_RECT_ST face{1, img.rect.left, img.rect.top, img.rect.right, img.rect.bottom};
                    HI3559_CROP_RECT_ST cut{};
                    if (hi3559_new_rect_image(&s, &ref, &face, &cut) != 0 || ref.width != img.width ||
                        std::memcmp(ref.buffer, img.pixels, ref.size) != 0)
                        bad_crops++;
                    crops++;
                    bl_free(ref.buffer);
                }
                if (r->frame_id != UINT64_MAX) {
                    std::set<uint64_t> held;
                    for (int i = 0; i < r->cached_count; ++i)
                        held.insert(r->cached_list[i].frame_id);
                    std::lock_guard<std::mutex> lock(pool_mutex);
                    for (int i = 0; i < kPool; ++i)
                        if (owner[i] != 0 && owner[i] <= r->frame_id && held.count(owner[i]) == 0) {
                            owner[i] = 0;
                            std::memset(pool[i]->pixels.data(), 0xEE, kBytes);
                            POISON(pool[i]->pixels.data(), kBytes);
                        }
                }
                EXPECT_EQ(dqvl1_delete(r), 0);
            }
        });
        for (uint64_t id = 1; id <= kFrames; ++id) {
            int slot = -1;
            for (int spins = 0; slot < 0; ++spins) {
                ASSERT_LT(spins, 20000) << "no buffer released";
                {
                    std::lock_guard<std::mutex> lock(pool_mutex);
                    for (int i = 0; i < kPool && slot < 0; ++i)
                        if (owner[i] == 0) {
                            slot = i;
                            owner[i] = id;
                            UNPOISON(pool[i]->pixels.data(), kBytes);
                            pool[i]->set_id(id);
                        }
                }
                if (slot < 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            int ret;
            while ((ret = dqvl1_put_frame(hs[c], &pool[slot]->frame)) == -10)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            ASSERT_EQ(ret, 0);
        }
        produced = true;
        consumer.join();
        for (auto &f : pool)
            UNPOISON(f->pixels.data(), kBytes);
        (void)reads_after_release;
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c)
        threads.emplace_back(channel, c);
    for (auto &t : threads)
        t.join();
    EXPECT_GT(crops.load(), 0);
    EXPECT_EQ(bad_crops.load(), 0);
}

}  // namespace

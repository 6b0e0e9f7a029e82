// Stopping the pipeline under its result calls: free_threadpool ends the
// waits of get_threadpool_result and get_static_result (-1) and frees only
// once they have left, after the results still in flight were taken; and
// several threads taking results at once get each result exactly once.
#include "test_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace pipeline_test;

ThreadPool *make_pool(DetectorScript &script, const Configs &c) {
    return new ThreadPool(c.det, c.feat, c.attr, c.params, c.glob, c.liveness, scripted_factory(script));
}

// Waits until n calls are inside the pipeline (each of them then waits, as
// nothing is left to take).
bool calls_inside(ThreadPool *pool, int n) {
    return eventually([&] { return pool->calls_inside() == n; });
}

TEST(ThreadPoolStop, FreeEndsTheWaitsOfTheResultCalls) {
    for (bool with_frame : {false, true}) {
        SCOPED_TRACE(with_frame ? "a frame in flight first" : "nothing submitted");
        DetectorScript script;
        Configs c = channels(1);
        ThreadPool *pool = make_pool(script, c);
        ChipFrame frame(320, 240);
        std::atomic<int> dynamic_taken{0};
        int dynamic_rc = 0, static_rc = 0;
        std::thread dynamic([&] {
            ThreadPoolResult r{};
            while ((dynamic_rc = get_threadpool_result(pool, &r)) == 1)
                ++dynamic_taken;
        });
        std::thread pictures([&] {
            ThreadPoolResult r{};
            static_rc = get_static_result(pool, &r);
        });
        if (with_frame) {
            // The frame is held at the detector while free begins: free
            // waits for its result, which the waiting thread takes.
            script.close(0);
            ASSERT_EQ(add_threadpool_task(pool, &frame.image(), 0, 1), 0);
        }
        ASSERT_TRUE(calls_inside(pool, 2));
        std::thread opener([&] {
            if (with_frame)
                script.open(0);
        });
        free_threadpool(pool);
        opener.join();
        dynamic.join();
        pictures.join();
        EXPECT_EQ(dynamic_rc, -1);
        EXPECT_EQ(static_rc, -1);
        EXPECT_EQ(dynamic_taken.load(), with_frame ? 1 : 0);
    }
}

TEST(ThreadPoolStop, SeveralResultThreadsTakeEveryResultOnce) {
    constexpr uint64_t kChannels = 4, kFrames = 300;
    DetectorScript script;
    script.keep_history = false;
    ThreadPool *pool = make_pool(script, channels(kChannels));
    std::vector<std::unique_ptr<ChipFrame>> frames;
    for (uint64_t ch = 0; ch < kChannels; ++ch) {
        frames.emplace_back(new ChipFrame(320, 240));
        std::vector<Rect> boxes;
        for (uint64_t k = 0; k < ch % 3; ++k)
            boxes.push_back(Rect{40.0f + 120 * k, 60, 100.0f + 120 * k, 120, 0});
        frames.back()->set_boxes(boxes, uint16_t(ch));
    }
    std::mutex mutex;
    std::map<uint64_t, int> frame_results;  // frame id -> times taken
    std::atomic<int> faces{0}, bad_faces{0};
    auto take = [&](int *rc) {
        ThreadPoolResult r{};
        while ((*rc = get_threadpool_result(pool, &r)) == 1) {
            // Only the result's own words are read: its arrays belong to the
            // staging area the other thread's next call refills.
            if (r.kind == 2) {
                ++faces;
                if (r.frame_id / 100000 != r.channel || r.track_num != 1)
                    ++bad_faces;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++frame_results[r.frame_id];
        }
    };
    std::atomic<bool> stop_tracks{false};
    std::thread tracks([&] {
        ThreadPoolTrackerResult t{};
        while (!stop_tracks)
            if (get_threadpool_track_result(pool, &t) == 0) {
                std::lock_guard<std::mutex> lock(mutex);
                ++frame_results[t.frame_id];
            }
    });
    int rc[2] = {0, 0};
    std::thread first(take, &rc[0]), second(take, &rc[1]);
    std::vector<std::thread> submitters;
    for (uint64_t ch = 0; ch < kChannels; ++ch)
        submitters.emplace_back([&, ch] {
            for (uint64_t f = 0; f < kFrames; ++f)
                ASSERT_EQ(add_threadpool_task(pool, &frames[ch]->image(), ch, ch * 100000 + f), 0);
        });
    for (auto &t : submitters)
        t.join();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return frame_results.size() == kChannels * kFrames && pool->in_flight() == 0;
    }));
    stop_tracks = true;
    tracks.join();
    ASSERT_TRUE(calls_inside(pool, 2));
    free_threadpool(pool);
    first.join();
    second.join();
    EXPECT_EQ(rc[0], -1);
    EXPECT_EQ(rc[1], -1);
    EXPECT_GT(faces.load(), 0);
    EXPECT_EQ(bad_faces.load(), 0);
    int twice = 0;
    for (const auto &entry : frame_results)
        twice += entry.second != 1;
    EXPECT_EQ(twice, 0);
    for (uint64_t ch = 0; ch < kChannels; ++ch)
        for (uint64_t f = 0; f < kFrames; ++f)
            EXPECT_EQ(frame_results.count(ch * 100000 + f), 1u) << ch << "/" << f;
}

// A pipeline that is being freed refuses the calls that reach it while it
// waits for the calls inside to leave; nothing is queued or counted.
TEST(ThreadPoolStop, CallsDuringTheStopAreRefused) {
    DetectorScript script;
    ThreadPool *pool = make_pool(script, channels(1, 0, true));
    ChipFrame frame(320, 240);
    // A call of our own stays inside, so the memory stays while we probe.
    ASSERT_TRUE(pool->enter());
    std::thread freeing([&] { free_threadpool(pool); });
    ASSERT_TRUE(eventually([&] {
        const bool running = pool->enter();
        pool->leave();
        return !running;
    }));
    Rect box{10, 10, 80, 80, 0.9f};
    ThreadPoolResult r{};
    ThreadPoolTrackerResult t{};
    ThreadPoolAttrResult a{};
    EXPECT_EQ(add_threadpool_track_task(pool, &frame.image(), &frame.image(), 0, 1), -1);
    EXPECT_EQ(add_static_task(pool, &frame.image(), 2), -1);
    EXPECT_EQ(add_threadpool_attr_task(pool, &frame.image(), &box, 1, 0, 3, 0, 5), -1);
    EXPECT_EQ(get_threadpool_result(pool, &r), -1);
    EXPECT_EQ(get_static_result(pool, &r), -1);
    EXPECT_EQ(get_threadpool_track_result(pool, &t), -1);
    EXPECT_EQ(get_threadpool_attr_result(pool, &a), -1);
    EXPECT_EQ(threadpool_empty(pool), 1);
    EXPECT_EQ(pool->in_flight(), 0);
    pool->leave();
    freeing.join();
}

}  // namespace

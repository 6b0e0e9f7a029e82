// Stopping the pipeline under its calls: free_threadpool ends the waits of
// get_threadpool_result and get_static_result (-1) and frees only once they
// have left, after the results still in flight were taken; several threads
// taking results at once get each result exactly once; submissions made once
// the free has begun are refused while the earlier ones still come; and
// submissions and configuration resets racing a free at random moments, each
// trial in a child of its own under a time limit, are answered or refused
// and never keep the free from returning.
#include "test_pipeline.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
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

// Once free_threadpool has begun it refuses submissions while it still
// waits for the results of those accepted before, which all come.
TEST(ThreadPoolStop, SubmissionsAreRefusedFromTheFreesStart) {
    DetectorScript script;
    ThreadPool *pool = make_pool(script, channels(1));
    ChipFrame picture(320, 240);
    constexpr size_t kHeldResults = 100;  // below the 128 picture records
    constexpr uint64_t kMostSubmissions = 2000;
    std::vector<uint64_t> accepted, taken;
    ThreadPoolResult r{};
    auto take_one = [&] {
        if (get_static_result(pool, &r) != 0)
            return false;
        taken.push_back(r.frame_id);
        return true;
    };
    ASSERT_EQ(add_static_task(pool, &picture.image(), 0), 0);
    accepted.push_back(0);
    // A call of our own keeps the memory for our calls after the last result.
    ASSERT_TRUE(pool->enter());
    std::thread freeing([&] { free_threadpool(pool); });
    // Untaken results keep the free from stopping; submissions go on until
    // it refuses one.
    int refusal = 0;
    for (uint64_t id = 1; id < kMostSubmissions && refusal == 0; ++id) {
        refusal = add_static_task(pool, &picture.image(), id);
        if (refusal != 0)
            break;
        accepted.push_back(id);
        if (accepted.size() - taken.size() >= kHeldResults && !take_one())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(refusal, -1) << "no submission refused beside the free";
    EXPECT_LT(taken.size(), accepted.size()) << "the free stopped before every result was taken";
    while (taken.size() < accepted.size() && take_one()) {
    }
    EXPECT_EQ(get_static_result(pool, &r), -1);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, accepted);
    EXPECT_EQ(pool->in_flight(), 0);
    pool->leave();
    freeing.join();
}

// ---- Submissions and resets racing the free ----------------------------------

// The submission entry points; what each submits comes back through the
// result call of its kind.
enum class Entry { kVideo, kVideoV2, kVideoExtraWord, kPicture, kPictureV2, kTracking, kAttribute };

struct RaceCase {
    const char *name;
    std::vector<Entry> entries;  // a submitting thread and a result thread each
    uint64_t ds_mode;
    bool manual;
    int resetters;      // threads looping reset_threadpool_config
    unsigned pause_us;  // between two submissions of a thread
    int trials;
};

void PrintTo(const RaceCase &c, std::ostream *os) { *os << c.name; }

constexpr unsigned kTrialSeconds = 30;
constexpr unsigned kLatestFreeUs = 20000;
constexpr int kMaxSubmissions = 5000;
constexpr uint64_t kIdsPerEntry = 1000000;

// A call of the trial's own keeps the pipeline's memory while the trial's
// threads still call it after the free has begun.
bool stopping(ThreadPool *pool) {
    const bool running = pool->enter();
    pool->leave();
    return !running;
}

int submit(Entry entry, ThreadPool *pool, ChipFrame &frame, uint64_t id) {
    SVP_IMAGE_S *image = &frame.image();
    Rect box{100, 60, 180, 140, 0.9f};
    switch (entry) {
    case Entry::kVideo: return add_threadpool_task(pool, image, 0, id);
    case Entry::kVideoV2: return add_threadpool_task_v2(pool, image, image, 0, id);
    case Entry::kVideoExtraWord: return add_dqv_threadpool_task(pool, image, 0, id, 7);
    case Entry::kPicture: return add_static_task(pool, image, id);
    case Entry::kPictureV2: return add_static_task_v2(pool, image, image, id);
    case Entry::kTracking: return add_threadpool_track_task(pool, image, image, 0, id);
    case Entry::kAttribute: return add_threadpool_attr_task(pool, image, &box, 1, 0, id, 0, 5);
    }
    return -2;
}

// Takes the entry's results until the pipeline stops, handing got() the
// frame id of each. The calls that do not wait are polled.
void take_results(Entry entry, ThreadPool *pool, const std::function<void(uint64_t)> &got) {
    ThreadPoolResult r{};
    ThreadPoolTrackerResult t{};
    ThreadPoolAttrResult a{};
    switch (entry) {
    case Entry::kVideo:
    case Entry::kVideoV2:
    case Entry::kVideoExtraWord:
        // The frames carry no boxes: every result is a frame's.
        while (get_threadpool_result(pool, &r) == 1)
            got(r.frame_id);
        return;
    case Entry::kPicture:
    case Entry::kPictureV2:
        while (get_static_result(pool, &r) == 0)
            got(r.frame_id);
        return;
    case Entry::kTracking:
    case Entry::kAttribute:
        while (!stopping(pool)) {
            const bool taken = entry == Entry::kTracking ? get_threadpool_track_result(pool, &t) == 0
                                                         : get_threadpool_attr_result(pool, &a) == 0;
            if (taken)
                got(entry == Entry::kTracking ? t.frame_id : a.frame_id);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return;
    }
}

// One trial: submitters until refused, result threads, resets in a loop and
// free_threadpool after free_after_us. Returns what went wrong ("" if
// nothing): an accepted submission whose result did not come once, a
// refused one that came, or anything still counted in flight.
std::string race_trial(const RaceCase &c, unsigned free_after_us) {
    DetectorScript script;
    script.keep_history = false;
    Configs configs = channels(1, c.ds_mode, c.manual);
    ThreadPool *pool = make_pool(script, configs);
    ChipFrame frame(320, 240);
    const size_t entries = c.entries.size();
    std::vector<std::vector<int>> answers(entries);  // index: id % kIdsPerEntry
    std::vector<std::map<uint64_t, int>> taken(entries);
    std::mutex taken_mutex;
    if (!pool->enter())
        return "the new pipeline refused a call";
    std::vector<std::thread> threads;
    for (size_t k = 0; k < entries; ++k) {
        const Entry entry = c.entries[k];
        threads.emplace_back([&, k, entry] {
            take_results(entry, pool, [&](uint64_t id) {
                std::lock_guard<std::mutex> lock(taken_mutex);
                ++taken[k][id];
            });
        });
        threads.emplace_back([&, k, entry] {
            for (int i = 0; i < kMaxSubmissions; ++i) {
                const int rc = submit(entry, pool, frame, k * kIdsPerEntry + i);
                answers[k].push_back(rc);
                if (rc != 0 && stopping(pool))
                    return;
                // After a refusal for want of a free record, taken results
                // give one back.
                const unsigned pause_us = rc == 0 ? c.pause_us : std::max(c.pause_us, 100u);
                if (pause_us > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            }
        });
    }
    for (int k = 0; k < c.resetters; ++k)
        threads.emplace_back([&] {
            while (reset_threadpool_config(pool, &configs.det, &configs.feat, &configs.glob, &configs.params) == 0) {
            }
        });
    std::thread freeing([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(free_after_us));
        free_threadpool(pool);
    });
    for (auto &thread : threads)
        thread.join();
    std::string faults;
    for (size_t k = 0; k < entries; ++k) {
        for (size_t i = 0; i < answers[k].size(); ++i) {
            const uint64_t id = k * kIdsPerEntry + i;
            const auto found = taken[k].find(id);
            const int times = found == taken[k].end() ? 0 : found->second;
            if (times != (answers[k][i] == 0 ? 1 : 0))
                faults += "submission " + std::to_string(id) + " answered " + std::to_string(answers[k][i]) +
                          ", its result taken " + std::to_string(times) + " times; ";
        }
        for (const auto &result : taken[k])
            if (result.first - k * kIdsPerEntry >= answers[k].size())
                faults += "a result of " + std::to_string(result.first) + ", never submitted; ";
    }
    if (pool->in_flight() != 0)
        faults += std::to_string(pool->in_flight()) + " still counted in flight after the stop; ";
    pool->leave();
    freeing.join();
    return faults;
}

[[noreturn]] void run_race_trial(const RaceCase &c, unsigned free_after_us) {
    // A hang ends the child (killed by SIGALRM) and fails the trial.
    alarm(kTrialSeconds);
    // The pipeline's lines (dispatch mode 1 prints one per submission) stay
    // out of the test's output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::_Exit(3);
    const std::string faults = race_trial(c, free_after_us);
    if (!faults.empty())
        std::fprintf(stderr, "free after %u us: %s\n", free_after_us, faults.c_str());
    std::exit(faults.empty() ? 0 : 1);
}

class ThreadPoolStopRace : public ::testing::TestWithParam<RaceCase> {
protected:
    // The pipeline's and the chip stand-in's threads run: each child starts
    // afresh.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ThreadPoolStopRace, SubmissionsAreAnsweredOrRefusedAndTheFreeReturns) {
    const RaceCase &c = GetParam();
    // The same moments in the parent and in each child, which runs the loop
    // again up to its own trial.
    std::mt19937 moments(20261228u);
    std::uniform_int_distribution<unsigned> moment(0, kLatestFreeUs);
    const ::testing::TestResult &result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int trial = 0; trial < c.trials; ++trial) {
        const unsigned free_after_us = moment(moments);
        const int parts = result.total_part_count();
        EXPECT_EXIT(run_race_trial(c, free_after_us), ::testing::ExitedWithCode(0), "")
            << "trial " << trial << ", free after " << free_after_us << " us";
        failed += result.total_part_count() != parts;
    }
    EXPECT_EQ(failed, 0) << failed << " of " << c.trials << " trials failed";
}

const RaceCase kRaceCases[] = {
    {"VideoBesideAReset", {Entry::kVideo}, 0, false, 1, 0, 20},
    {"VideoBesideTwoResets", {Entry::kVideo}, 0, false, 2, 0, 10},
    {"VideoV2", {Entry::kVideoV2}, 0, false, 1, 0, 6},
    {"VideoWithExtraWord", {Entry::kVideoExtraWord}, 0, false, 1, 0, 6},
    // Paced below the dispatch thread's one task a millisecond, so that the
    // pipeline falls idle between tasks.
    {"VideoDispatched", {Entry::kVideo}, 1, false, 1, 3000, 6},
    {"Pictures", {Entry::kPicture}, 0, false, 1, 0, 6},
    {"PicturesV2", {Entry::kPictureV2}, 0, false, 1, 0, 6},
    {"Attributes", {Entry::kAttribute}, 0, false, 1, 0, 6},
    {"ManualTrackingAndPictures", {Entry::kTracking, Entry::kPicture}, 0, true, 1, 0, 6},
    {"VideoAndPicturesBesideTwoResets", {Entry::kVideo, Entry::kPicture}, 0, false, 2, 0, 10},
};

INSTANTIATE_TEST_SUITE_P(Submissions, ThreadPoolStopRace, ::testing::ValuesIn(kRaceCases),
                         [](const ::testing::TestParamInfo<RaceCase> &info) { return std::string(info.param.name); });

}  // namespace

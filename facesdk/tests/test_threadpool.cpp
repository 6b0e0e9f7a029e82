// The pipeline object through its C interface, with scripted detectors: frame
// results exactly once under 16 submitters, held frame ids, blocking of a full
// channel, the detector split, pictures, the tracker's choice of faces,
// result order, resets, refusals and teardown.
#include "test_pipeline.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace pipeline_test;

TEST(ThreadPool, RefusesMoreThan16Channels) {
    Configs c(17);
    testing::internal::CaptureStderr();
    void *handle = make_threadpool(&c.det, &c.feat, &c.attr, &c.params, &c.glob, c.liveness);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handle, nullptr);
    EXPECT_NE(printed.find("error at src/common/threadpool:"), std::string::npos);
    DetectorScript script;
    ThreadPool pool(c.det, c.feat, c.attr, c.params, c.glob, c.liveness, scripted_factory(script));
    EXPECT_FALSE(pool.ok());
    free_threadpool(nullptr);  // ignored
}

TEST(ThreadPool, SixteenSubmittersEveryFrameResultExactlyOnce) {
    constexpr uint64_t kChannels = 16, kFrames = 2000;
    const uint64_t mmz_before = mpp_host_mmz_bytes_in_use();
    {
        Pipeline p(channels(kChannels));
        std::vector<std::unique_ptr<ChipFrame>> frames;
        for (uint64_t ch = 0; ch < kChannels; ++ch) {
            frames.emplace_back(new ChipFrame(320, 240));
            std::vector<Rect> boxes;
            for (uint64_t k = 0; k < ch % 3; ++k)
                boxes.push_back(Rect{40.0f + 120 * k, 60, 100.0f + 120 * k, 120, 0});
            frames.back()->set_boxes(boxes, uint16_t(ch));
        }
        std::map<uint64_t, std::vector<uint64_t>> seen;  // channel -> frame ids in result order
        std::map<uint64_t, uint64_t> faces;              // channel -> face results
        std::vector<std::string> faults;
        auto held_ids_fault = [&](const ThreadPoolResult &r) {
            for (uint64_t i = 0; i < r.held_frame_num; ++i)
                if (r.held_frame_ids[i] / 100000 != r.channel || (i && r.held_frame_ids[i] <= r.held_frame_ids[i - 1]))
                    faults.push_back("held frame ids not the channel's, ascending");
        };
        auto on_frame = [&](const ThreadPoolResult &r) {
            seen[r.channel].push_back(r.frame_id);
            if (r.feature_num != 0 || r.features != nullptr)
                faults.push_back("frame result with features");
            if (r.kind != ((r.channel % 3) ? 1u : 0u))
                faults.push_back("kind " + std::to_string(r.kind) + " on channel " + std::to_string(r.channel));
            if (r.track_num != r.channel % 3 || r.poseblur_num != r.track_num)
                faults.push_back("track count");
            held_ids_fault(r);
        };
        auto on_face = [&](const ThreadPoolResult &r) {
            ++faces[r.channel];
            if (r.channel % 3 == 0 || r.frame_id / 100000 != r.channel)
                faults.push_back("face result of a channel without faces");
            if (r.track_num != 1 || r.feature_num != 1 || r.features == nullptr || r.features[0] == nullptr ||
                r.feature_image_ids == nullptr || r.feature_image_ids[0] != r.frame_id)
                faults.push_back("face result without its track, feature or image id");
            held_ids_fault(r);
        };
        std::thread results([&] { take_frames(p.pool, kChannels * kFrames, on_frame, on_face); });
        std::vector<std::thread> submitters;
        for (uint64_t ch = 0; ch < kChannels; ++ch)
            submitters.emplace_back([&, ch] {
                for (uint64_t f = 0; f < kFrames; ++f)
                    ASSERT_EQ(add_threadpool_task(p.pool, &frames[ch]->image(), ch, ch * 100000 + f), 0);
            });
        for (auto &t : submitters)
            t.join();
        results.join();
        EXPECT_TRUE(drain_faces(p.pool, on_face));
        EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
        for (uint64_t ch = 0; ch < kChannels; ++ch) {
            std::vector<uint64_t> expected(kFrames);
            for (uint64_t f = 0; f < kFrames; ++f)
                expected[f] = ch * 100000 + f;
            EXPECT_EQ(seen[ch], expected) << "channel " << ch;
            // Each track's best face leaves once its interval has passed;
            // later faces wait in the top-k buffer for the track's end.
            EXPECT_GE(faces[ch], ch % 3) << "channel " << ch;
            // What stays held is the crops of the tracks still alive.
            EXPECT_LE(p.pool->manager(ch).get_buffer_frame().size(), 2 * (ch % 3)) << "channel " << ch;
        }
        EXPECT_EQ(threadpool_empty(p.pool), 1);
        EXPECT_EQ(p.pool->in_flight(), 0);
        EXPECT_LE(p.script.largest_batch, ThreadPool::kDetectBatch);
    }
    EXPECT_EQ(mpp_host_mmz_bytes_in_use(), mmz_before);
}

TEST(ThreadPool, NinthFrameOfAFullChannelWaitsForAFrameResult) {
    Pipeline p(channels(1));
    ChipFrame frame(320, 240);
    p.script.close(1);
    for (uint64_t f = 0; f < 8; ++f)
        ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), 0, f), 0);
    std::atomic<bool> ninth_done{false};
    std::thread ninth([&] {
        add_threadpool_task(p.pool, &frame.image(), 0, 8);
        ninth_done = true;
    });
    p.script.open(1);
    ASSERT_TRUE(eventually([&] { return p.script.images.load() == 8 && threadpool_dynamic_empty(p.pool) == 0; }));
    // All eight are finished and waiting; the ninth still has no record.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(ninth_done.load());
    ThreadPoolResult r{};
    ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
    EXPECT_EQ(r.frame_id, 0u);
    ninth.join();
    EXPECT_TRUE(ninth_done.load());
    for (uint64_t f = 1; f <= 8; ++f) {
        ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
        EXPECT_EQ(r.frame_id, f);
    }
}

TEST(ThreadPool, OneChannelDetectorZeroServesPicturesOnly) {
    Pipeline p(channels(1));
    std::vector<std::unique_ptr<ChipFrame>> pictures;
    ChipFrame frame(320, 240);
    frame.set_boxes({}, 7);
    for (int i = 0; i < 6; ++i) {
        pictures.emplace_back(new ChipFrame(320, 240));
        pictures.back()->set_boxes({}, uint16_t(1000 + i));
    }
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(add_static_task(p.pool, &pictures[round % 6]->image(), round), 0);
        ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), 0, round), 0);
        ThreadPoolResult r{};
        ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
        ASSERT_EQ(get_static_result(p.pool, &r), 0);
    }
    const std::vector<uint16_t> zero = p.script.seen_by(0), one = p.script.seen_by(1);
    EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](uint16_t t) { return t >= 1000; }));
    EXPECT_EQ(std::count(one.begin(), one.end(), 7), 20);
    EXPECT_EQ(zero.size() + one.size(), 40u);
}

TEST(ThreadPool, SixteenChannelsWithFramesWaitingTakeNoPictures) {
    Pipeline p(channels(16));
    std::vector<std::unique_ptr<ChipFrame>> frames, pictures;
    for (uint16_t ch = 0; ch < 8; ++ch) {
        frames.emplace_back(new ChipFrame(320, 240));
        frames.back()->set_boxes({}, ch);
    }
    for (uint16_t i = 0; i < 20; ++i) {
        pictures.emplace_back(new ChipFrame(320, 240));
        pictures.back()->set_boxes({}, uint16_t(1000 + i));
    }
    p.script.close(0);
    p.script.close(1);
    for (uint64_t f = 0; f < 8; ++f)
        for (uint64_t ch = 0; ch < 8; ++ch)
            ASSERT_EQ(add_threadpool_task(p.pool, &frames[ch]->image(), ch, ch * 100000 + f), 0);
    for (uint64_t i = 0; i < 20; ++i)
        ASSERT_EQ(add_static_task(p.pool, &pictures[i]->image(), i), 0);
    p.script.open(0);
    ThreadPoolResult r{};
    for (int n = 0; n < 64; ++n)
        ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
    p.script.open(1);
    for (int n = 0; n < 20; ++n)
        ASSERT_EQ(get_static_result(p.pool, &r), 0);
    const auto batches = p.script.batches_of(0);
    // The batch collected before the gate opened may be partial; the next
    // seven find a frame waiting on each of the eight channels.
    ASSERT_GE(batches.size(), 8u);
    for (size_t b = 1; b < 8; ++b) {
        EXPECT_EQ(batches[b].size(), 8u) << "batch " << b;
        EXPECT_TRUE(std::all_of(batches[b].begin(), batches[b].end(), [](uint16_t t) { return t < 8; }))
            << "batch " << b;
    }
    for (const auto &batch : p.script.batches_of(1))
        EXPECT_TRUE(std::all_of(batch.begin(), batch.end(), [](uint16_t t) { return t >= 1000; }));
}

TEST(ThreadPool, ChannelResetsDuringTraffic) {
    Pipeline p(channels(2));
    ChipFrame frame(320, 240);
    frame.set_boxes({{100, 80, 160, 140, 0}}, 0);
    constexpr int kFrames = 400;
    std::atomic<bool> done{false};
    std::thread resets([&] {
        Configs c = p.configs;
        for (int i = 0; !done; ++i) {
            EXPECT_EQ((i % 2 ? reset_channel : reset_channel_config)(p.pool, &c.glob, &c.params, i % 2), 0);
            std::this_thread::yield();
        }
    });
    std::thread results([&] { take_frames(p.pool, 2 * kFrames, nullptr); });
    for (int f = 0; f < kFrames; ++f)
        for (uint64_t ch = 0; ch < 2; ++ch)
            ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), ch, ch * 100000 + f), 0);
    results.join();
    done = true;
    resets.join();
    EXPECT_TRUE(drain_faces(p.pool, nullptr));
}

TEST(ThreadPool, PictureResults) {
    Pipeline p(channels(2));
    struct Case {
        const char *name;
        std::vector<Rect> boxes;
        uint64_t kind, faces;
    } cases[] = {
        {"no faces", {}, 0, 0},
        {"all below min_face", {{10, 10, 25, 40, 0}, {100, 100, 119, 160, 0}}, 0, 0},
        {"exactly min_face is kept", {{100, 100, 120, 120, 0}}, 2, 1},
        {"one small, two kept", {{10, 10, 20, 20, 0}, {50, 50, 110, 110, 0}, {150, 40, 230, 120, 0}}, 2, 2},
    };
    uint64_t id = 500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChipFrame picture(320, 240);
        picture.set_boxes(c.boxes, 1);
        ASSERT_EQ(add_static_task(p.pool, &picture.image(), id), 0);
        ThreadPoolResult r{};
        ASSERT_EQ(get_static_result(p.pool, &r), 0);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.channel, 16u);
        EXPECT_EQ(r.frame_id, id);
        EXPECT_EQ(r.track_num, c.faces);
        EXPECT_EQ(r.poseblur_num, c.faces);
        EXPECT_EQ(r.held_frame_ids, nullptr);
        EXPECT_EQ(r.feature_image_ids, nullptr);
        for (uint64_t i = 0; i < r.track_num; ++i)
            EXPECT_EQ(r.tracks[i].tracker_id, int64_t(i));
        if (c.faces == 2) {
            EXPECT_FLOAT_EQ(r.tracks[0].rect.x1, 50.0f);
        }
        ++id;
    }
    EXPECT_EQ(threadpool_static_empty(p.pool), 1);
}

TEST(ThreadPool, PictureFacesCarryFeaturesAndLivenessAndAttributesWhereEnabled) {
    for (const StageFlags &c : kStageFlags) {
        SCOPED_TRACE(c.name());
        Pipeline p(with_stages(channels(1), c));
        ChipFrame picture(320, 240);
        picture.set_boxes({{50, 50, 110, 110, 0}, {150, 40, 230, 120, 0}, {240, 130, 300, 190, 0}}, 1);
        ASSERT_EQ(add_static_task(p.pool, &picture.image(), 31), 0);
        ThreadPoolResult r{};
        ASSERT_EQ(get_static_result(p.pool, &r), 0);
        EXPECT_EQ(r.kind, 2u);
        EXPECT_EQ(r.track_num, 3u);
        EXPECT_EQ(r.liveness_num, c.liveness ? 3u : 0u);
        EXPECT_EQ(r.attr_num, c.attr ? 3u : 0u);
        // Every face's feature, made by whichever feature thread took it.
        ASSERT_EQ(r.feature_num, 3u);
        for (uint64_t i = 0; i < r.feature_num; ++i) {
            ASSERT_NE(r.features[i], nullptr);
            EXPECT_NE(r.features[i][0], r.features[i][3]) << "a feature of the constant network";
            EXPECT_EQ(std::vector<float>(r.features[i], r.features[i] + 512),
                      std::vector<float>(r.features[0], r.features[0] + 512));
        }
        EXPECT_EQ(p.pool->in_flight(), 0);
        EXPECT_EQ(threadpool_static_empty(p.pool), 1);
    }
}

TEST(ThreadPool, TrackerChoosesFacesInsideTheFrame) {
    struct Case {
        const char *name;
        std::vector<Rect> boxes;
        uint64_t kind, tracks;
    } cases[] = {
        {"no detection", {}, 0, 0},
        {"face in the middle", {{100, 80, 160, 140, 0}}, 1, 1},
        {"face touching the left edge", {{0, 80, 60, 140, 0}}, 0, 1},
        {"smaller side equal to min_face", {{100, 80, 120, 140, 0}}, 0, 1},
        {"one at the edge, one inside", {{260, 80, 320, 140, 0}, {100, 80, 160, 140, 0}}, 1, 2},
    };
    uint64_t ch = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p(channels(1));
        ChipFrame frame(320, 240);
        frame.set_boxes(c.boxes, 0);
        ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), ch, 42), 0);
        ThreadPoolResult r{};
        ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.track_num, c.tracks);
        EXPECT_EQ(r.poseblur_num, c.tracks);
        // A chosen face's crop is kept as its track's best face and holds
        // the frame; nothing else does once the frame result is taken.
        ASSERT_EQ(r.held_frame_num, c.kind);
        if (c.kind) {
            EXPECT_EQ(r.held_frame_ids[0], 42u);
        }
    }
}

TEST(ThreadPool, TrackResultsReportWhereANormalModeFrameEnded) {
    struct Case {
        const char *name;
        std::vector<Rect> boxes;
        int64_t status;  // mapped: 0 graded, 2 the tracker kept no face
    } cases[] = {
        {"no detection", {}, 2},
        {"only a face below min_face", {{100, 80, 115, 140, 0}}, 2},
        {"a face graded", {{100, 80, 160, 140, 0}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p(channels(1));
        ChipFrame frame(320, 240);
        frame.set_boxes(c.boxes, 0);
        ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), 0, 7), 0);
        ThreadPoolTrackerResult t{};
        ASSERT_TRUE(eventually([&] { return get_threadpool_track_result(p.pool, &t) == 0; }));
        EXPECT_EQ(t.frame_id, 7u);
        EXPECT_EQ(t.status, c.status);
    }
}

TEST(ThreadPool, ResultsLeaveInFinishOrderAndHeldIdsTrackFramesInFlight) {
    Pipeline p(channels(2));
    ChipFrame frame(320, 240);
    p.script.close(0);  // detector 0 serves channel 0
    ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), 0, 1), 0);
    ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), 0, 2), 0);
    // Submitted frames still in the stages are not waiting results.
    EXPECT_EQ(threadpool_dynamic_empty(p.pool), 1);
    EXPECT_EQ(threadpool_empty(p.pool), 1);
    ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), 1, 100001), 0);
    ThreadPoolResult r{};
    ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
    EXPECT_EQ(r.channel, 1u);
    EXPECT_EQ(r.frame_id, 100001u);
    EXPECT_EQ(r.held_frame_num, 0u);
    EXPECT_EQ(p.pool->manager(0).get_buffer_frame(), (std::vector<uint64_t>{1, 2}));
    p.script.open(0);
    ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
    EXPECT_EQ(r.frame_id, 1u);
    ASSERT_EQ(r.held_frame_num, 1u);
    EXPECT_EQ(r.held_frame_ids[0], 2u);
    ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
    EXPECT_EQ(r.frame_id, 2u);
    EXPECT_EQ(r.held_frame_num, 0u);
}

TEST(ThreadPool, FreeWaitsForUntakenResultsAndReturnsOnceDrained) {
    DetectorScript script;
    Configs c = channels(1);
    ThreadPool *pool = new ThreadPool(c.det, c.feat, c.attr, c.params, c.glob, c.liveness, scripted_factory(script));
    ChipFrame frame(320, 240);
    ASSERT_EQ(add_threadpool_task(pool, &frame.image(), 0, 5), 0);
    ASSERT_TRUE(eventually([&] { return threadpool_dynamic_empty(pool) == 0; }));
    std::atomic<bool> freed{false};
    auto done = std::async(std::launch::async, [&] {
        free_threadpool(pool);
        freed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(freed.load());
    ThreadPoolResult r{};
    ASSERT_EQ(get_threadpool_result(pool, &r), 1);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ThreadPool, DispatchModeOneSubmitsThroughTheDispatchThread) {
    Pipeline p(channels(2, 1));
    ChipFrame frame(320, 240);
    frame.set_boxes({{100, 80, 160, 140, 0}}, 0);
    testing::internal::CaptureStdout();
    for (uint64_t f = 0; f < 20; ++f)
        ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), f % 2, f), 0);
    std::set<uint64_t> ids;
    ThreadPoolResult r{};
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
        ids.insert(r.frame_id);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ids.size(), 20u);
    EXPECT_NE(printed.find("Vvalid DS Mode"), std::string::npos);
}

TEST(ThreadPool, ManualModeTrackResults) {
    Pipeline p(channels(1, 0, true));
    ChipFrame with_face(320, 240), elsewhere(320, 240), empty(320, 240);
    with_face.set_boxes({{100, 80, 160, 140, 0}}, 0);
    elsewhere.set_boxes({{220, 80, 280, 140, 0}}, 0);
    ThreadPoolTrackerResult t{};
    EXPECT_EQ(get_threadpool_track_result(p.pool, &t), -1);
    auto run = [&](ChipFrame &frame, uint64_t f) {
        EXPECT_EQ(add_threadpool_track_task(p.pool, &frame.image(), &frame.image(), 0, f), 0);
        EXPECT_TRUE(eventually([&] { return get_threadpool_track_result(p.pool, &t) == 0; }));
        EXPECT_EQ(t.frame_id, f);
        EXPECT_EQ(t.channel, 0u);
    };
    run(with_face, 1);
    EXPECT_EQ(t.status, 0);
    ASSERT_EQ(t.track_num, 1u);
    const uint64_t id = uint64_t(t.tracks[0].tracker_id);
    // A frame without detections goes from the detector to the results:
    // status -4 maps to 1, and the tracker is not stepped.
    run(empty, 2);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.track_num, 0u);
    // The face moves away: its track misses and ends after the tolerance.
    std::vector<uint64_t> ended;
    for (uint64_t f = 3; f < 7; ++f) {
        run(elsewhere, f);
        EXPECT_EQ(t.status, 0);
        ended.insert(ended.end(), t.end_track_ids, t.end_track_ids + t.end_track_num);
    }
    EXPECT_EQ(ended, (std::vector<uint64_t>{id}));
}

TEST(ThreadPool, TrackSubmissionReturnsMinusOneWhenTheChannelIsFull) {
    Pipeline p(channels(1, 0, true));
    ChipFrame frame(320, 240);
    frame.set_boxes({{100, 80, 160, 140, 0}}, 0);
    p.script.close(1);
    for (uint64_t f = 0; f < 8; ++f)
        ASSERT_EQ(add_threadpool_track_task(p.pool, &frame.image(), &frame.image(), 0, f), 0);
    EXPECT_EQ(add_threadpool_track_task(p.pool, &frame.image(), &frame.image(), 0, 8), -1);
    p.script.open(1);
    ThreadPoolTrackerResult t{};
    for (uint64_t f = 0; f < 8; ++f)
        ASSERT_TRUE(eventually([&] { return get_threadpool_track_result(p.pool, &t) == 0; }));
}

TEST(ThreadPool, RefusedCallsChangeNothing) {
    Pipeline p(channels(2));
    ChipFrame frame(320, 240);
    Configs c = p.configs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_threadpool_task(p.pool, &frame.image(), 2, 1), -1);
    EXPECT_EQ(add_threadpool_task_v2(p.pool, &frame.image(), &frame.image(), 7, 1), -1);
    EXPECT_EQ(add_threadpool_track_task(p.pool, &frame.image(), &frame.image(), 2, 1), -1);
    Rect box{10, 10, 80, 80, 0.9f};
    EXPECT_EQ(add_threadpool_attr_task(p.pool, &frame.image(), &box, 1, 2, 1, 0, 5), -1);
    EXPECT_EQ(reset_channel(p.pool, &c.glob, &c.params, 20), -1);
    GlobConfig wide = c.glob;
    wide.channel_num = 17;
    EXPECT_EQ(reset_channel_config(p.pool, &wide, &c.params, 0), -1);
    wide.channel_num = 3;  // above the channels the detectors were built for
    EXPECT_EQ(reset_threadpool_config(p.pool, &c.det, &c.feat, &wide, &c.params), -1);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("error at src/common/threadpool:"), std::string::npos);
    EXPECT_EQ(p.pool->channel_num(), 2u);
    EXPECT_EQ(p.pool->in_flight(), 0);
    EXPECT_EQ(threadpool_empty(p.pool), 1);
}

TEST(ThreadPool, ResetsApplyConfiguration) {
    Pipeline p(channels(2));
    Configs c = p.configs;
    ChipFrame frame(320, 240);
    frame.set_boxes({{100, 80, 160, 140, 0}}, 0);
    ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), 0, 1), 0);
    ThreadPoolResult r{};
    ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
    const int64_t first_id = r.tracks[0].tracker_id;
    // A light reset keeps the track; a full reset starts the ids again.
    c.glob.min_face = 10;
    EXPECT_EQ(reset_channel_config(p.pool, &c.glob, &c.params, 0), 0);
    EXPECT_FLOAT_EQ(p.pool->manager(0).min_face(), 10.0f);
    ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), 0, 2), 0);
    ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
    EXPECT_EQ(r.tracks[0].tracker_id, first_id);
    EXPECT_EQ(reset_channel(p.pool, &c.glob, &c.params, 0), 0);
    c.det.detect_threshold = 0.75f;
    c.glob.channel_num = 1;
    EXPECT_EQ(reset_threadpool_config(p.pool, &c.det, &c.feat, &c.glob, &c.params), 0);
    EXPECT_FLOAT_EQ(p.script.threshold, 0.75f);
    EXPECT_EQ(p.pool->channel_num(), 1u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_threadpool_task(p.pool, &frame.image(), 1, 3), -1);
    testing::internal::GetCapturedStderr();
}

std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *entry = dir ? readdir(dir) : nullptr)
        if (entry->d_name[0] != '.')
            ids.insert(entry->d_name);
    if (dir)
        closedir(dir);
    return ids;
}

// Names of the stage threads, leaving out threads that were running before
// (worker threads a library started from a stage thread inherit its name).
std::multiset<std::string> thread_names(const std::set<std::string> &before) {
    std::multiset<std::string> names;
    for (const std::string &id : thread_ids()) {
        if (before.count(id))
            continue;
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.find("dqf_thr") != std::string::npos)
            names.insert(name);
    }
    return names;
}

TEST(ThreadPool, StageThreadsNameThemselves) {
    struct Case {
        bool manual;
        std::multiset<std::string> names;
    } cases[] = {
        {false, {"dqf_thread1", "dqf_thread1", "dqf_thread2", "dqf_thread3", "dqf_thread4", "dqf_thread5",
                 "dqf_thread6", "dqf_thread7", "dqf_thread8", "dqf_thread8", "dqf_thread8", "dqf_thread8",
                 "dqf_thread8", "dqf_thread8"}},
        // The kernel keeps the first 15 characters.
        {true, [] {
             const std::vector<std::string> all(12, "manual_dqf_thre");
             return std::multiset<std::string>(all.begin(), all.end());
         }()},
    };
    for (const Case &c : cases) {
        const std::set<std::string> before = thread_ids();
        Pipeline p(channels(2, 0, c.manual));
        EXPECT_TRUE(eventually([&] { return thread_names(before) == c.names; }))
            << c.manual << ": " << testing::PrintToString(thread_names(before));
    }
}

TEST(ThreadPool, StatusMaps) {
    const int32_t statuses[] = {0, -1, -2, -3, -4, 7};
    const int64_t track[] = {0, -1, 3, 2, 1, -1};
    const int64_t attr[] = {0, 1, -1, -1, -1, -1};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(track_result_status(statuses[i]), track[i]) << statuses[i];
        EXPECT_EQ(attr_result_status(statuses[i]), attr[i]) << statuses[i];
    }
}

}  // namespace

// Result buffers hand records out in finish order and block when full;
// staging areas own their arrays, copy deeply and empty on move.
#include "pipeline/result_buffers.h"

#include "pipeline/buffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Finished {
    uint64_t sequence;
};

TEST(SequenceResultBuffer, HandsOutInFinishOrderNotSubmissionOrder) {
    SequenceResultBuffer<Finished, 128> b;
    for (uint64_t id : {1, 2, 3})
        b.record_sequuence_id(id);
    EXPECT_EQ(b.sequence_count(), 3);
    for (uint64_t id : {2, 3, 1})
        b.producer(std::make_unique<Finished>(Finished{id}));
    EXPECT_EQ(b.size(), 3);
    std::vector<uint64_t> out;
    std::vector<int> counts;
    out.push_back(b.consume_sequuence()->sequence);
    counts.push_back(b.sequence_count());
    out.push_back(b.consume_sequuence_noblock(true)->sequence);
    counts.push_back(b.sequence_count());
    out.push_back(b.consume_sequuence_noblock(false)->sequence);
    counts.push_back(b.sequence_count());
    EXPECT_EQ(out, (std::vector<uint64_t>{2, 3, 1}));
    EXPECT_EQ(counts, (std::vector<int>{2, 1, 0}));
    EXPECT_TRUE(b.is_empty());
    EXPECT_EQ(b.consume_sequuence_noblock(true), nullptr);
    EXPECT_EQ(b.consume_sequuence_noblock(false), nullptr);
    // More records than recorded ids: the id list simply stays empty.
    b.producer(std::make_unique<Finished>(Finished{9}));
    EXPECT_EQ(b.consume_sequuence()->sequence, 9u);
    EXPECT_EQ(b.sequence_count(), 0);
}

TEST(SequenceResultBuffer, BlockingConsumeWaitsThenRunOutEndsIt) {
    SequenceResultBuffer<Finished, 4> b;
    std::thread consumer([&] {
        auto r = b.consume_sequuence();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->sequence, 7u);
        EXPECT_EQ(b.consume_sequuence(), nullptr);  // ended by run-out
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    b.producer(std::make_unique<Finished>(Finished{7}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    b.set_runout();
    b.invoke_all();
    consumer.join();
    EXPECT_EQ(b.consume_sequuence(), nullptr) << "run out and empty returns at once";
}

TEST(SequenceResultBuffer, RunOutStillDrainsHeldRecords) {
    SequenceResultBuffer<Finished, 4> b;
    b.producer(std::make_unique<Finished>(Finished{1}));
    b.set_runout();
    b.invoke_all();
    ASSERT_NE(b.consume_sequuence(), nullptr);
    EXPECT_EQ(b.consume_sequuence(), nullptr);
}

TEST(SequenceResultBuffer, FullBufferBlocksTheNextProducer) {
    SequenceResultBuffer<Finished, 128> b;
    for (uint64_t i = 0; i < 128; ++i)
        b.producer(std::make_unique<Finished>(Finished{i}));
    std::atomic<bool> done{false};
    std::thread producer([&] {
        b.producer(std::make_unique<Finished>(Finished{128}));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done);
    EXPECT_EQ(b.consume_sequuence()->sequence, 0u);
    producer.join();
    EXPECT_EQ(b.size(), 128);
    for (uint64_t i = 1; i <= 128; ++i)
        EXPECT_EQ(b.consume_sequuence_noblock(false)->sequence, i);
}

TEST(SequenceResultBuffer, ConcurrentStagesAndReaders) {
    SequenceResultBuffer<Finished, 16> b;
    constexpr int kStages = 4, kPerStage = 5000;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    std::vector<std::vector<uint8_t>> seen(kStages, std::vector<uint8_t>(kPerStage, 0));
    std::mutex seen_mutex;
    for (int s = 0; s < kStages; ++s)
        threads.emplace_back([&, s] {
            for (int i = 0; i < kPerStage; ++i) {
                b.record_sequuence_id(static_cast<uint64_t>(s) * kPerStage + i);
                b.producer(std::make_unique<Finished>(Finished{static_cast<uint64_t>(s) * kPerStage + i}));
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            while (taken < kStages * kPerStage) {
                auto rec = r ? b.consume_sequuence_noblock(false) : b.consume_sequuence();
                if (!rec)
                    continue;
                std::lock_guard<std::mutex> lock(seen_mutex);
                ++seen[rec->sequence / kPerStage][rec->sequence % kPerStage];
                if (++taken == kStages * kPerStage) {
                    b.set_runout();
                    b.invoke_all();
                }
            }
        });
    for (auto &t : threads)
        t.join();
    for (const auto &stage : seen)
        for (uint8_t n : stage)
            ASSERT_EQ(n, 1);
    EXPECT_EQ(b.sequence_count(), 0);
}

ThreadPool_Result filled_area() {
    ThreadPool_Result r;
    const float a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    r.add_feature(a, 3, 100001);
    r.add_feature(b, 3, 100002);
    IouTrackerResult t{};
    t.tracker_id = 17;
    r.tracks.push_back(t);
    r.poseblurs.push_back(PoseBlurResult{0.1f, 0.2f, 0.3f, 0.4f, 0});
    r.held_frame_ids = {100001, 100002};
    r.attrs.push_back(FaceAttrResult{});
    r.liveness_scores = {0.9f};
    r.channel = 1;
    r.frame_id = 100002;
    return r;
}

TEST(ThreadPoolResult, CopiesAreIndependentAndPointIntoThemselves) {
    ThreadPool_Result a = filled_area();
    ThreadPool_Result b(a);
    ASSERT_EQ(b.float_feature_pointers.size(), 2u);
    EXPECT_EQ(b.float_feature_pointers[1], b.float_features[1].data());
    EXPECT_NE(b.float_feature_pointers[1], a.float_feature_pointers[1]);
    a.float_features[1][0] = -1.0f;
    a.tracks[0].tracker_id = 99;
    EXPECT_EQ(b.float_feature_pointers[1][0], 4.0f);
    EXPECT_EQ(b.tracks[0].tracker_id, 17);
    EXPECT_EQ(b.channel, 1u);
    EXPECT_EQ(b.frame_id, 100002u);

    ThreadPool_Result c;
    c = b;
    EXPECT_EQ(c.float_feature_pointers[0], c.float_features[0].data());
    c = c;  // self-assignment keeps everything
    EXPECT_EQ(c.float_feature_pointers[0][2], 3.0f);
}

TEST(ThreadPoolResult, MoveTakesArraysAndEmptiesTheSource) {
    ThreadPool_Result a = filled_area();
    const float *feature = a.float_feature_pointers[0];
    ThreadPool_Result b(std::move(a));
    EXPECT_EQ(b.float_feature_pointers[0], feature);
    EXPECT_EQ(b.float_feature_pointers[0][1], 2.0f);
    EXPECT_TRUE(a.float_features.empty());
    EXPECT_TRUE(a.float_feature_pointers.empty());
    EXPECT_TRUE(a.tracks.empty());
    EXPECT_TRUE(a.held_frame_ids.empty());
    EXPECT_TRUE(a.liveness_scores.empty());
    ThreadPool_Result c;
    c = std::move(b);
    EXPECT_EQ(c.float_feature_pointers[0], feature);
    EXPECT_TRUE(b.poseblurs.empty());
}

TEST(ThreadPoolResult, ExportedArraysStayValidUntilTheSameAreaIsRefilled) {
    ThreadPool_Result dynamic_area, picture_area;
    dynamic_area = filled_area();
    ThreadPoolResult first{};
    dynamic_area.export_to(first);
    ASSERT_EQ(first.feature_num, 2u);
    EXPECT_EQ(first.features[1][2], 6.0f);
    EXPECT_EQ(first.feature_image_ids[0], 100001u);
    EXPECT_EQ(first.track_num, 1u);
    EXPECT_EQ(first.tracks[0].tracker_id, 17);
    EXPECT_EQ(first.held_frame_num, 2u);
    EXPECT_EQ(first.int8_features, nullptr);
    EXPECT_EQ(first.channel, 1u);

    // Filling another area leaves the first result's arrays untouched.
    picture_area = filled_area();
    picture_area.float_features[0][0] = 42.0f;
    picture_area.clear();
    const float more[2] = {7, 8};
    picture_area.add_feature(more, 2, 5);
    ThreadPoolResult picture{};
    picture_area.export_to(picture);
    EXPECT_EQ(picture.feature_num, 1u);
    EXPECT_EQ(picture.track_num, 0u);
    EXPECT_EQ(picture.tracks, nullptr);
    EXPECT_EQ(first.features[0][0], 1.0f);
    EXPECT_EQ(first.tracks[0].tracker_id, 17);
}

TEST(ThreadPoolResult, StaticBufferHandsOutCopiesThatOwnTheirArrays) {
    StaticBuffer<ThreadPool_Result, 64> ring;
    ring.producer(filled_area());
    ThreadPool_Result first = ring.consumer();
    ASSERT_EQ(first.float_feature_pointers.size(), 2u);
    EXPECT_EQ(first.float_feature_pointers[0], first.float_features[0].data());
    EXPECT_EQ(first.float_feature_pointers[1][1], 5.0f);
    // Refilling the ring's slots does not touch the copy handed out before.
    for (int i = 0; i < 64; ++i) {
        ThreadPool_Result r;
        const float v = static_cast<float>(i);
        r.add_feature(&v, 1, static_cast<uint64_t>(i));
        ring.producer(std::move(r));
    }
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(ring.consumer_nonblock().float_feature_pointers[0][0], static_cast<float>(i));
    EXPECT_EQ(first.float_feature_pointers[1][2], 6.0f);
    EXPECT_TRUE(ring.consumer_nonblock().float_features.empty()) << "a miss is an empty area";
}

}  // namespace

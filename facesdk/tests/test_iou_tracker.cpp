// IoU tracker scenarios step by step (matching, smoothing, track end after
// misses, id wrap), its C interface, and a reset racing with steps.
#include "facesdk.h"
#include "iou_track/iou_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

using iouTracker::IouTracker;

namespace {

IouTrackerParams params(float cost_threshold = 0.7f, int t_min = 1, int m_tolerance = 5,
                        int max_history = 10, float smooth = 0.3f, float score_threshold = 0.5f) {
    IouTrackerParams p{};
    p.score_threshold = score_threshold;
    p.cost_threshold = cost_threshold;
    p.t_min_head = t_min;
    p.t_min_face = t_min;
    p.m_tolerance = m_tolerance;
    p.max_history_len = max_history;
    p.smooth_factor = smooth;
    return p;
}

DetectionResult det(float x1, float y1, float x2, float y2, bool face = true, float score = 0.9f) {
    DetectionResult d{};
    d.rect = {x1, y1, x2, y2, score};
    d.head_rect = {x1 - 5, y1 - 5, x2 + 5, y2 + 5, score};
    d.face_rect = {x1, y1, x2, y2, score};
    d.has_face = face ? 1 : 0;
    return d;
}

struct Report {
    int64_t id;
    Rect box;  // expected reported (smoothed) rect
};

struct Step {
    std::vector<DetectionResult> detections;
    std::vector<Report> reported;
    std::vector<int32_t> ended;
};

struct Scenario {
    const char *name;
    IouTrackerParams params;
    std::vector<Step> steps;
};

Rect box(float x1, float y1, float x2, float y2) { return {x1, y1, x2, y2, 0.9f}; }

void run(const Scenario &s) {
    IouTracker tracker(s.params);
    for (size_t i = 0; i < s.steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << s.name << ", step " << i + 1);
        const Step &step = s.steps[i];
        tracker.track(step.detections);
        const std::vector<IouTrackerResult> &got = tracker.get_result();
        ASSERT_EQ(got.size(), step.reported.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].tracker_id, step.reported[k].id);
            EXPECT_FLOAT_EQ(got[k].rect.x1, step.reported[k].box.x1);
            EXPECT_FLOAT_EQ(got[k].rect.y1, step.reported[k].box.y1);
            EXPECT_FLOAT_EQ(got[k].rect.x2, step.reported[k].box.x2);
            EXPECT_FLOAT_EQ(got[k].rect.y2, step.reported[k].box.y2);
            EXPECT_EQ(got[k].has_face, 1);
        }
        EXPECT_EQ(tracker.end_track_ids, step.ended);
    }
}

TEST(IouTracker, Scenarios) {
    const DetectionResult a = det(0, 0, 9, 9), b = det(100, 100, 119, 119);
    const float at_third = 1.0f - 50.0f / 150.0f;  // cost of (0,0,9,9) against (5,0,14,9)
    const std::vector<Scenario> scenarios = {
        {"two faces start tracks 1 and 2",
         params(),
         {{{a, b}, {{1, box(0, 0, 9, 9)}, {2, box(100, 100, 119, 119)}}, {}}}},
        {"low score is never reported",
         params(),
         {{{det(0, 0, 9, 9, true, 0.3f)}, {}, {}}, {{det(0, 0, 9, 9, true, 0.3f)}, {}, {}}}},
        {"score reached later makes the track reportable",
         params(0.7f, 1, 5, 10, 0.0f),
         {{{det(0, 0, 9, 9, true, 0.3f)}, {}, {}}, {{det(0, 0, 9, 9, true, 0.8f)}, {{1, box(0, 0, 9, 9)}}, {}}}},
        {"reported only after t_min matches",
         params(0.7f, 3),
         {{{a}, {}, {}}, {{a}, {}, {}}, {{a}, {{1, box(0, 0, 9, 9)}}, {}}}},
        {"track ends in the sixth step without a match",
         params(0.7f, 1, 5),
         {{{a}, {{1, box(0, 0, 9, 9)}}, {}}, {{}, {}, {}}, {{}, {}, {}}, {{}, {}, {}}, {{}, {}, {}}, {{}, {}, {}},
          {{}, {}, {1}}, {{}, {}, {}}}},
        {"ended ids in decreasing list position",
         params(0.7f, 1, 0),
         {{{a, b, det(300, 300, 309, 309)}, {{1, box(0, 0, 9, 9)}, {2, box(100, 100, 119, 119)}, {3, box(300, 300, 309, 309)}}, {}},
          {{}, {}, {3, 2, 1}}}},
        {"headless detection extends but is not reported; unmatched it starts nothing",
         params(0.7f, 1, 5, 10, 0.0f),
         {{{a}, {{1, box(0, 0, 9, 9)}}, {}}, {{det(0, 0, 9, 9, false), det(200, 200, 209, 209, false)}, {}, {}},
          {{a}, {{1, box(0, 0, 9, 9)}}, {}}}},
        {"smoothing blends the previous raw face box",
         params(0.99f, 1, 5, 10, 0.3f),
         {{{det(0, 0, 10, 10)}, {{1, box(0, 0, 10, 10)}}, {}}, {{det(10, 0, 20, 10)}, {{1, box(7, 0, 17, 10)}}, {}}}},
        {"no smoothing after a missed step",
         params(0.99f, 1, 5, 10, 0.3f),
         {{{det(0, 0, 10, 10)}, {{1, box(0, 0, 10, 10)}}, {}}, {{}, {}, {}}, {{det(2, 0, 12, 10)}, {{1, box(2, 0, 12, 10)}}, {}}}},
        {"cost equal to the threshold matches",
         params(at_third, 1, 5, 10, 0.0f),
         {{{a}, {{1, box(0, 0, 9, 9)}}, {}}, {{det(5, 0, 14, 9)}, {{1, box(5, 0, 14, 9)}}, {}}}},
        {"cost just above the threshold starts a new track",
         params(std::nextafter(at_third, 0.0f), 1, 5, 10, 0.0f),
         {{{a}, {{1, box(0, 0, 9, 9)}}, {}}, {{det(5, 0, 14, 9)}, {{2, box(5, 0, 14, 9)}}, {}}}},
        {"no overlap matches only with threshold 1",
         params(1.0f, 1, 5, 10, 0.0f),
         {{{a}, {{1, box(0, 0, 9, 9)}}, {}}, {{det(500, 500, 509, 509)}, {{1, box(500, 500, 509, 509)}}, {}}}},
        {"no overlap below threshold 1 leaves the track unmatched",
         params(0.99f, 1, 0, 10, 0.0f),
         {{{a}, {{1, box(0, 0, 9, 9)}}, {}}, {{det(500, 500, 509, 509)}, {{2, box(500, 500, 509, 509)}}, {1}}}},
        {"moving face is followed through the prediction",
         params(0.7f, 1, 5, 10, 0.0f),
         {{{det(0, 0, 19, 19)}, {{1, box(0, 0, 19, 19)}}, {}},
          {{det(10, 0, 29, 19)}, {{1, box(10, 0, 29, 19)}}, {}},
          // Against the last box alone this one costs 0.857; against the
          // predicted (20, 0, 39, 19) it costs 0.4.
          {{det(25, 0, 44, 19)}, {{1, box(25, 0, 44, 19)}}, {}},
          {{det(37, 0, 56, 19)}, {{1, box(37, 0, 56, 19)}}, {}}}},
        {"the same path without motion history loses the face",
         params(0.7f, 1, 5, 1, 0.0f),
         {{{det(0, 0, 19, 19)}, {{1, box(0, 0, 19, 19)}}, {}},
          {{det(10, 0, 29, 19)}, {{1, box(10, 0, 29, 19)}}, {}},
          {{det(25, 0, 44, 19)}, {{2, box(25, 0, 44, 19)}}, {}}}},
        {"two tracks swap nothing when detections arrive in another order",
         params(),
         {{{a, b}, {{1, box(0, 0, 9, 9)}, {2, box(100, 100, 119, 119)}}, {}},
          {{b, a}, {{1, box(0, 0, 9, 9)}, {2, box(100, 100, 119, 119)}}, {}}}},
    };
    for (const auto &s : scenarios)
        run(s);
}

TEST(IouTracker, ReportCarriesTheLastDetection) {
    IouTracker tracker(params(0.99f, 1, 5, 10, 0.5f));
    DetectionResult d = det(0, 0, 10, 10);
    tracker.track({d});
    d = det(2, 2, 12, 12);
    d.face_rect = {3, 3, 11, 11, 0.77f};
    tracker.track({d});
    ASSERT_EQ(tracker.get_result().size(), 1u);
    const IouTrackerResult &r = tracker.get_result()[0];
    EXPECT_FLOAT_EQ(r.rect.x1, 1.5f);  // 0.5 * 0 + 0.5 * 3
    EXPECT_FLOAT_EQ(r.rect.x2, 10.5f);
    EXPECT_FLOAT_EQ(r.rect.score, 0.77f);
    EXPECT_FLOAT_EQ(r.face_rect.x1, 3.0f);
    EXPECT_FLOAT_EQ(r.head_rect.x1, d.head_rect.x1);
    EXPECT_EQ(tracker.get_result2().size(), 1u);
}

TEST(IouTracker, HistoryIsBoundedAndHeadlessMatchesCountHeadOnly) {
    IouTracker tracker(params(0.7f, 1, 5, 6));
    for (int i = 0; i < 10; ++i)
        tracker.track({det(0, 0, 9, 9, i % 2 == 0, 0.5f + 0.04f * i)});
    ASSERT_EQ(tracker.tracks().size(), 1u);
    const auto &t = tracker.tracks()[0];
    EXPECT_EQ(t.history.size(), 6u);
    EXPECT_EQ(t.times, (std::list<uint64_t>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(t.hits, 10);
    EXPECT_EQ(t.face_hits, 5);
    EXPECT_FLOAT_EQ(t.max_score, 0.5f + 0.04f * 9);

    IouTracker short_history(params(0.7f, 1, 5, 0));
    for (int i = 0; i < 3; ++i)
        short_history.track({det(0, 0, 9, 9)});
    EXPECT_EQ(short_history.tracks()[0].history.size(), 1u);
}

TEST(IouTracker, IdsWrapAt65535AndSkipLiveTracks) {
    IouTracker fresh(params());
    int32_t id = 0;
    for (int i = 0; i < 65534; ++i)
        id = fresh._get_next_tracker_id();
    EXPECT_EQ(id, 65534);
    EXPECT_EQ(fresh._get_next_tracker_id(), 0);  // the 65535th
    EXPECT_EQ(fresh._get_next_tracker_id(), 1);

    // Track 1 stays alive while the counter wraps: the next new track skips 1.
    IouTracker tracker(params(0.7f, 1, 100));
    tracker.track({det(0, 0, 9, 9)});
    while (tracker._get_next_tracker_id() != 65534) {
    }
    tracker.track({det(0, 0, 9, 9), det(200, 200, 209, 209)});  // new track gets 0
    tracker.track({det(0, 0, 9, 9), det(200, 200, 209, 209), det(400, 400, 409, 409)});
    std::vector<int64_t> ids;
    for (const auto &t : tracker.tracks())
        ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 0, 2}));
}

TEST(IouTracker, ResetAndCopy) {
    IouTracker tracker(params());
    tracker.track({det(0, 0, 9, 9)});
    tracker.track({det(0, 0, 9, 9), det(50, 50, 59, 59)});
    IouTracker copy(tracker);
    EXPECT_TRUE(copy.tracks().empty());
    EXPECT_EQ(copy.step_count(), 2u);
    copy.track({det(300, 300, 309, 309)});
    ASSERT_EQ(copy.get_result().size(), 1u);
    EXPECT_EQ(copy.get_result()[0].tracker_id, 3);

    // reset_lite: new thresholds from the next step, tracks kept.
    tracker.reset_lite(params(0.7f, 1, 5, 10, 0.3f, 0.95f));
    tracker.track({det(0, 0, 9, 9), det(50, 50, 59, 59)});
    EXPECT_EQ(tracker.tracks().size(), 2u);
    EXPECT_TRUE(tracker.get_result().empty());

    tracker.reset(params());
    EXPECT_TRUE(tracker.tracks().empty());
    EXPECT_TRUE(tracker.get_result().empty());
    EXPECT_EQ(tracker.step_count(), 0u);
    tracker.track({det(0, 0, 9, 9)});
    EXPECT_EQ(tracker.get_result()[0].tracker_id, 1);
}

TEST(IouTracker, NegativeToleranceAndHistoryActAsZero) {
    IouTracker tracker(params(0.7f, 1, -3, -2));
    tracker.track({det(0, 0, 9, 9)});
    tracker.track({det(0, 0, 9, 9)});
    EXPECT_EQ(tracker.tracks()[0].history.size(), 1u);
    tracker.track({});
    EXPECT_EQ(tracker.end_track_ids, std::vector<int32_t>{1});
}

LANDMARKS landmark(float x1, float y1, float x2, float y2) {
    LANDMARKS l{};
    l.det_box.rect = {x1, y1, x2, y2, 0.9f};
    l.det_box.head_rect = {x1 - 4, y1 - 4, x2 + 4, y2 + 4, 0.9f};
    return l;
}

TEST(IouTrackerC, StepsThroughTheCInterface) {
    const IouTrackerParams p = params();
    void *tracker = make_ioutracker(&p);
    ASSERT_NE(tracker, nullptr);
    std::vector<LANDMARKS> faces = {landmark(0, 0, 9, 9), landmark(40, 40, 59, 59)};
    LandmarkResults in{faces.data(), faces.size()};
    IouTrackerResults out{};
    cal_ioutracker(tracker, &in, &out);
    ASSERT_EQ(out.size, 2u);
    EXPECT_EQ(out.items[0].tracker_id, 1);
    EXPECT_EQ(out.items[1].tracker_id, 2);
    EXPECT_FLOAT_EQ(out.items[1].head_rect.x1, 36.0f);
    EXPECT_FLOAT_EQ(out.items[1].face_rect.x2, 59.0f);
    EXPECT_EQ(out.items[1].has_face, 1);

    LandmarkResults none{nullptr, 0};
    cal_ioutracker(tracker, &none, &out);
    EXPECT_EQ(out.size, 0u);

    testing::internal::CaptureStderr();
    LandmarkResults bad{nullptr, 3};
    out.size = 99;
    cal_ioutracker(tracker, &bad, &out);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(out.items, nullptr);
    cal_ioutracker(nullptr, &in, &out);
    cal_ioutracker(tracker, &in, nullptr);
    EXPECT_EQ(make_ioutracker(nullptr), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error at src/iou_track/iou_tracker"), std::string::npos);

    free_ioutracker(tracker);
    free_ioutracker(nullptr);
}

TEST(IouTracker, ResetDuringStepsIsSerialised) {
    IouTracker tracker(params(0.9f, 2, 3));
    std::atomic<bool> done{false};
    std::thread stepper([&] {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> pos(0, 500);
        for (int i = 0; i < 3000; ++i) {
            std::vector<DetectionResult> dets;
            for (int k = 0; k < static_cast<int>(rng() % 12); ++k) {
                const float x = pos(rng), y = pos(rng);
                dets.push_back(det(x, y, x + 30, y + 30, rng() % 4 != 0));
            }
            tracker.track(dets);
            (void)tracker.get_result2();
        }
        done = true;
    });
    int resets = 0;
    while (!done) {
        if (++resets % 2)
            tracker.reset(params(0.9f, 2, 3));
        else
            tracker.reset_lite(params(0.8f, 1, 2));
        std::this_thread::yield();
    }
    stepper.join();
    EXPECT_GT(resets, 0);
    EXPECT_LE(tracker.step_count(), 3000u);
}

}  // namespace

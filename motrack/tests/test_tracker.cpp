// Multi-object tracker scenarios through its C interface: confirmation and
// ids, crossing tracks, occlusion and removal counts, matching rules, row
// capacity and terminators, and a long run through the id wrap.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "iv_tracker.h"

namespace {

struct Det {
    float cls, x1, y1, x2, y2, score;
};

// A box of the given centre and size.
Det box(float cls, float cx, float cy, float w = 20.0f, float h = 20.0f, float score = 0.9f) {
    return {cls, cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, score};
}

struct Out {
    int id, cls;
    float x1, y1, x2, y2, score;
    int match_idx;
};

constexpr float kSentinel = 12345.0f;

struct Params {
    int nmaxobjs = 16;
    float euc = 1.0f, iou = 0.3f;
    int stable = 1, removal = 5, ignore_class = 0;
};

class Tracker {
  public:
    explicit Tracker(const Params &p) : params_(p) {
        handle_ = iv_tracker_create(1920, 1080, p.nmaxobjs, p.euc, p.iou, p.stable, p.removal,
                                    p.ignore_class);
        EXPECT_NE(handle_, nullptr);
        output_.assign(size_t(p.nmaxobjs) + 1, {});
    }
    ~Tracker() { iv_tracker_release(handle_); }
    Tracker(const Tracker &) = delete;
    Tracker &operator=(const Tracker &) = delete;

    // Runs one frame: the rows plus a class-0 terminator (unless told not to).
    std::vector<Out> frame(const std::vector<Det> &dets, bool terminate = true) {
        std::vector<float> in;
        for (const Det &d : dets)
            in.insert(in.end(), {d.cls, d.x1, d.y1, d.x2, d.y2, d.score});
        if (terminate)
            in.insert(in.end(), {0.0f, kSentinel, kSentinel, kSentinel, kSentinel, kSentinel});
        for (auto &row : output_)
            for (float &v : row)
                v = kSentinel;
        iv_tracker_process(handle_, in.empty() ? nullptr : reinterpret_cast<float(*)[6]>(in.data()),
                           reinterpret_cast<float(*)[8]>(output_.data()));
        std::vector<Out> rows;
        for (int r = 0; r < params_.nmaxobjs && output_[r][0] != -1.0f; ++r) {
            const auto &o = output_[r];
            rows.push_back({int(o[0]), int(o[1]), o[2], o[3], o[4], o[5], o[6], int(o[7])});
        }
        return rows;
    }
    const std::vector<std::array<float, 8>> &raw() const { return output_; }
    void *handle() const { return handle_; }

  private:
    Params params_;
    void *handle_ = nullptr;
    std::vector<std::array<float, 8>> output_;
};

std::map<int, Out> by_match(const std::vector<Out> &rows) {
    std::map<int, Out> m;
    for (const Out &o : rows)
        m[o.match_idx] = o;
    return m;
}

TEST(Tracker, StableOneReportsInTheFirstFrame) {
    Tracker t(Params{});
    const Det d{3.0f, 100.0f, 50.0f, 140.0f, 130.0f, 0.75f};
    auto out = t.frame({d});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 1);
    EXPECT_EQ(out[0].cls, 3);
    EXPECT_EQ(out[0].match_idx, 0);
    EXPECT_FLOAT_EQ(out[0].x1, d.x1);
    EXPECT_FLOAT_EQ(out[0].y1, d.y1);
    EXPECT_FLOAT_EQ(out[0].x2, d.x2);
    EXPECT_FLOAT_EQ(out[0].y2, d.y2);
    EXPECT_FLOAT_EQ(out[0].score, 0.75f);
    // The terminator row has only its first column written.
    EXPECT_EQ(t.raw()[1][0], -1.0f);
    EXPECT_EQ(t.raw()[1][1], kSentinel);
}

TEST(Tracker, ClassIsTruncatedTowardZero) {
    Tracker t(Params{});
    auto out = t.frame({box(2.9f, 100, 100), box(-1.7f, 500, 500)});
    auto m = by_match(out);
    EXPECT_EQ(m.at(0).cls, 2);
    EXPECT_EQ(m.at(1).cls, -1);
}

TEST(Tracker, ConfirmedAfterStableCountWithSequentialIds) {
    Params p;
    p.stable = 3;
    Tracker t(p);
    const std::vector<Det> objects = {box(1, 100, 100), box(1, 400, 100), box(1, 700, 100)};
    EXPECT_TRUE(t.frame(objects).empty());
    EXPECT_TRUE(t.frame(objects).empty());
    auto out = t.frame(objects);
    ASSERT_EQ(out.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(out[k].id, k + 1);
        EXPECT_EQ(out[k].match_idx, k);
    }
}

// Two objects crossing each other at constant speed, 6 px apart vertically.
TEST(Tracker, CrossingTracksKeepTheirIds) {
    Params p;
    p.stable = 2;
    Tracker t(p);
    int id_right = -1, id_left = -1;
    for (int f = 0; f < 60; ++f) {
        const float xr = 100.0f + 3.0f * f, xl = 280.0f - 3.0f * f;
        // Alternate the row order so that input order plays no part.
        std::vector<Det> dets = {box(1, xr, 200), box(1, xl, 206)};
        const int right_idx = f % 2 == 0 ? 0 : 1;
        if (right_idx == 1)
            std::swap(dets[0], dets[1]);
        auto m = by_match(t.frame(dets));
        if (f == 0) {
            EXPECT_TRUE(m.empty());
            continue;
        }
        ASSERT_EQ(m.size(), 2u) << "frame " << f;
        if (id_right < 0) {
            id_right = m.at(right_idx).id;
            id_left = m.at(1 - right_idx).id;
            EXPECT_NE(id_right, id_left);
        }
        EXPECT_EQ(m.at(right_idx).id, id_right) << "frame " << f;
        EXPECT_EQ(m.at(1 - right_idx).id, id_left) << "frame " << f;
    }
}

TEST(Tracker, OcclusionShorterThanRemovalKeepsTheId) {
    Params p;
    p.removal = 5;
    Tracker t(p);
    float x = 300.0f;
    auto out = t.frame({box(1, x, 300)});
    const int id = out.at(0).id;
    for (int f = 0; f < 5; ++f)
        t.frame({box(1, x += 1.0f, 300)});
    // Missed for five frames: reported with its last box for the first two.
    for (int miss = 1; miss <= 5; ++miss) {
        x += 1.0f;
        out = t.frame({});
        if (miss <= 2) {
            ASSERT_EQ(out.size(), 1u) << miss;
            EXPECT_EQ(out[0].id, id);
            EXPECT_EQ(out[0].match_idx, -1);
        } else {
            EXPECT_TRUE(out.empty()) << miss;
        }
    }
    out = t.frame({box(1, x += 1.0f, 300)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, id);
    EXPECT_EQ(out[0].match_idx, 0);
}

class RemovalCount : public ::testing::TestWithParam<int> {};

// A track survives fcnt_removal misses and is deleted at the next one: an
// object coming back at the same place then starts a new id.
TEST_P(RemovalCount, DeletedAtTheMissAfterTheCount) {
    const int removal = GetParam();
    for (int misses : {removal, removal + 1}) {
        Params p;
        p.removal = removal;
        Tracker t(p);
        t.frame({box(1, 500, 500)});
        for (int k = 0; k < misses; ++k)
            t.frame({});
        auto out = t.frame({box(1, 500, 500)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].id, misses > removal ? 2 : 1) << "misses " << misses;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, RemovalCount, ::testing::Values(1, 2, 3, 7, 12));

TEST(Tracker, TentativeTracksRestartAfterFourMissesAndDieAfterSix) {
    Params p;
    p.stable = 4;
    p.removal = 10;
    struct Case {
        int misses;      // gap after three matched frames
        int more_frames; // matched frames after the gap until the first report
        int id;
    };
    // 3 misses keep the count (one more match confirms); 4 and 5 restart it;
    // 6 delete the tentative track, so a new one needs four frames as well.
    for (Case c : {Case{3, 1, 1}, Case{4, 4, 1}, Case{5, 4, 1}, Case{6, 4, 1}}) {
        Tracker t(p);
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(t.frame({box(1, 50, 50)}).empty());
        for (int k = 0; k < c.misses; ++k)
            t.frame({});
        int frames = 0;
        std::vector<Out> out;
        while (out.empty() && frames < 10) {
            out = t.frame({box(1, 50, 50)});
            ++frames;
        }
        EXPECT_EQ(frames, c.more_frames) << "misses " << c.misses;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].id, c.id);
    }
}

TEST(Tracker, CloserDetectionTakesTheTrackWhateverItsOrder) {
    for (bool closer_first : {false, true}) {
        Params p;
        Tracker t(p);
        t.frame({box(1, 200, 200)});
        std::vector<Det> dets = {box(1, 204, 200), box(1, 201, 200)};
        if (closer_first)
            std::swap(dets[0], dets[1]);
        auto m = by_match(t.frame(dets));
        const int closer = closer_first ? 0 : 1;
        EXPECT_EQ(m.at(closer).id, 1);
        // The other one started a new track (confirmed at once with stable 1).
        EXPECT_EQ(m.at(1 - closer).id, 2);
    }
}

TEST(Tracker, EqualDistancesLeaveTheTrackWithTheEarlierDetection) {
    Tracker t(Params{});
    t.frame({box(1, 200, 200)});
    auto m = by_match(t.frame({box(1, 203, 200), box(1, 197, 200)}));
    EXPECT_EQ(m.at(0).id, 1);
    EXPECT_EQ(m.at(1).id, 2);
}

TEST(Tracker, EqualDistancesChooseTheOlderTrack) {
    Tracker t(Params{});
    t.frame({box(1, 200, 200), box(1, 208, 200)});
    auto m = by_match(t.frame({box(1, 204, 200)}));
    EXPECT_EQ(m.at(0).id, 1);
}

TEST(Tracker, FarOrOtherClassDetectionsStartNewTracks) {
    struct Case {
        float dx, cls;
        int id;
    };
    // A squared distance of exactly 100 is too far; just below it matches.
    for (Case c : {Case{10.0f, 1, 2}, Case{9.99f, 1, 1}, Case{0.0f, 2, 2}}) {
        Tracker t(Params{});
        t.frame({box(1, 200, 200)});
        auto out = t.frame({box(c.cls, 200 + c.dx, 200)});
        EXPECT_EQ(by_match(out).at(0).id, c.id) << c.dx << " class " << c.cls;
    }
}

TEST(Tracker, IgnoreClassLetsATrackChangeItsClass) {
    Params p;
    p.ignore_class = 1;
    Tracker t(p);
    t.frame({box(1, 200, 200)});
    auto out = t.frame({box(7, 201, 200)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 1);
    EXPECT_EQ(out[0].cls, 7);
}

TEST(Tracker, FullOverlapThresholdNeverMatches) {
    Params p;
    p.iou = 5.0f; // clamped to 1.0
    p.euc = 0.0f;
    Tracker t(p);
    t.frame({box(1, 200, 200)});
    auto out = t.frame({box(1, 200.5f, 200)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].id, 2);
    EXPECT_EQ(out[1].match_idx, 0);
    EXPECT_EQ(out[0].match_idx, -1);
}

TEST(Tracker, SetParamsStoresUnclampedValues) {
    // Point boxes never overlap, so only the distance test can match them.
    Params p;
    p.euc = 5.0f; // clamped to 1.0 at creation
    Tracker t(p);
    t.frame({box(1, 100, 100, 0, 0)});
    auto out = t.frame({box(1, 102, 100, 0, 0)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(by_match(out).at(0).id, 2);
    iv_tracker_set_params(t.handle(), 5.0f, 0.3f, 1, 5, 0);
    out = t.frame({box(1, 104, 100, 0, 0)});
    EXPECT_EQ(by_match(out).at(0).id, 2);
}

TEST(Tracker, BoxesWithoutAreaMatchOnlyByDistance) {
    Tracker t(Params{});
    // Even a negative overlap threshold does not let a zero-area union match.
    iv_tracker_set_params(t.handle(), 1.0f, -1.0f, 1, 5, 0);
    t.frame({box(1, 100, 100, 0, 0)});
    auto out = t.frame({box(1, 102, 100, 0, 0)});
    EXPECT_EQ(by_match(out).at(0).id, 2);
    out = t.frame({box(1, 102.5f, 100, 0, 0)}); // within the distance test
    EXPECT_EQ(by_match(out).at(0).id, 2);
}

TEST(Tracker, LoweringStableConfirmsTentativeTracksOnce) {
    Params p;
    p.stable = 5;
    Tracker t(p);
    t.frame({box(1, 100, 100)});
    t.frame({box(1, 100, 100)});
    t.frame({box(1, 100, 100)});
    iv_tracker_set_params(t.handle(), 1.0f, 0.3f, 2, 5, 0);
    auto out = t.frame({box(1, 100, 100)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 1);
    // Raising it again neither drops nor re-confirms the track.
    iv_tracker_set_params(t.handle(), 1.0f, 0.3f, 50, 5, 0);
    for (int k = 0; k < 3; ++k) {
        out = t.frame({box(1, 100, 100)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].id, 1);
    }
}

TEST(Tracker, EmptyFrameGivesOnlyTheTerminator) {
    Tracker t(Params{});
    t.frame({box(1, 100, 100)});
    auto out = t.frame({}); // first row has class 0.0
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].match_idx, -1);
    t.frame({});
    out = t.frame({});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(t.raw()[0][0], -1.0f);
    EXPECT_EQ(t.raw()[0][1], kSentinel);
}

TEST(Tracker, ZeroCapacityReadsAndWritesNothing) {
    Params p;
    p.nmaxobjs = 0;
    Tracker t(p);
    auto out = t.frame({box(1, 100, 100)});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(t.raw()[0][0], kSentinel);
}

TEST(Tracker, CapacityLimitsRowsReadTracksAndRowsWritten) {
    Params p;
    p.nmaxobjs = 3;
    Tracker t(p);
    // Exactly nmaxobjs rows and no terminator: nothing past them may be read
    // (the input vector ends there, which ASan checks).
    auto out = t.frame({box(1, 100, 100), box(1, 300, 100), box(1, 500, 100)}, false);
    ASSERT_EQ(out.size(), 3u);
    // Exactly nmaxobjs rows written: no terminator behind them.
    EXPECT_EQ(t.raw()[3][0], kSentinel);
    // More detections than capacity: the fourth row is never read.
    out = t.frame({box(1, 100, 100), box(1, 300, 100), box(1, 500, 100), box(1, 700, 100)});
    EXPECT_EQ(out.size(), 3u);
    for (const Out &o : out)
        EXPECT_LE(o.id, 3);
    // New objects find no room while the old tracks live.
    out = t.frame({box(1, 100, 600), box(1, 300, 600)});
    EXPECT_EQ(out.size(), 3u);
    for (const Out &o : out)
        EXPECT_EQ(o.match_idx, -1);
}

TEST(Tracker, NullInputIsAnEmptyFrameAndNullOutputWritesNothing) {
    void *h = iv_tracker_create(0, 0, 4, 1.0f, 0.3f, 1, 1, 0);
    ASSERT_NE(h, nullptr);
    float in[2][6] = {{1, 0, 0, 10, 10, 1}, {0}};
    iv_tracker_process(h, in, nullptr);
    float out[4][8];
    for (auto &row : out)
        for (float &v : row)
            v = kSentinel;
    iv_tracker_process(h, nullptr, out);
    EXPECT_EQ(out[0][0], 1.0f);
    EXPECT_EQ(out[0][7], -1.0f);
    EXPECT_EQ(out[1][0], -1.0f);
    iv_tracker_release(h);
    iv_tracker_process(nullptr, in, out);
    iv_tracker_set_params(nullptr, 0, 0, 0, 0, 0);
    iv_tracker_release(nullptr);
    EXPECT_EQ(iv_tracker_create(0, 0, -1, 1.0f, 0.3f, 1, 1, 0), nullptr);
}

TEST(Tracker, NonFiniteRowsDoNotMatchOrCrash) {
    Tracker t(Params{});
    const float nan = std::nanf("");
    auto out = t.frame({Det{nan, 0, 0, 10, 10, 1}, Det{1e30f, 0, 0, 10, 10, 1},
                        Det{1, nan, nan, nan, nan, 1}});
    EXPECT_EQ(out.size(), 3u);
    out = t.frame({Det{1, nan, nan, nan, nan, 1}});
    std::set<int> ids;
    for (const Out &o : out)
        ids.insert(o.id);
    EXPECT_EQ(ids.size(), out.size());
}

// Runs a scene of `objects` boxes drifting diagonally and returns every
// frame's output rows.
std::vector<std::vector<Out>> run_scene(int objects, int frames) {
    Params p;
    p.nmaxobjs = objects + 4;
    p.stable = 2;
    Tracker t(p);
    std::vector<std::vector<Out>> all;
    for (int f = 0; f < frames; ++f) {
        std::vector<Det> dets;
        for (int k = 0; k < objects; ++k)
            if ((f + k) % 7 != 0) // each object is missed now and then
                dets.push_back(box(1 + k % 3, 40.0f * k + 0.7f * f, 30.0f * k + 0.4f * f,
                                   20.0f + k % 5, 16.0f));
        all.push_back(t.frame(dets));
    }
    return all;
}

bool same_rows(const std::vector<std::vector<Out>> &a, const std::vector<std::vector<Out>> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t f = 0; f < a.size(); ++f) {
        if (a[f].size() != b[f].size())
            return false;
        for (size_t r = 0; r < a[f].size(); ++r)
            if (std::memcmp(&a[f][r], &b[f][r], sizeof(Out)) != 0)
                return false;
    }
    return true;
}

// Trackers in separate threads share nothing, the inverse's work area
// included: each gives the same rows as when run alone.
TEST(Tracker, TrackersInSeparateThreadsDoNotInterfere) {
    const auto alone = run_scene(12, 300);
    size_t rows = 0;
    for (const auto &frame : alone)
        rows += frame.size();
    ASSERT_GT(rows, 2000u);
    std::vector<std::vector<std::vector<Out>>> results(4);
    std::vector<std::thread> threads;
    for (auto &r : results)
        threads.emplace_back([&r] { r = run_scene(12, 300); });
    for (auto &th : threads)
        th.join();
    for (const auto &r : results)
        EXPECT_TRUE(same_rows(r, alone));
}

// Churn through the whole id range while `long_lived` stationary tracks
// live on: ids of live tracks must stay unique, and after the wrap the first
// new id is the lowest one not in use.
class IdWrap : public ::testing::TestWithParam<int> {};

TEST_P(IdWrap, IdsStayUniqueAmongLiveTracks) {
    const int long_lived = GetParam();
    constexpr int kPerFrame = 40;
    Params p;
    p.nmaxobjs = long_lived + 3 * kPerFrame;
    p.removal = 1;
    Tracker t(p);
    std::vector<Det> dets;
    int given = 0, frame = 0, first_after_wrap = 0;
    bool wrapped = false;
    while (!wrapped || frame % 3 != 0) {
        dets.clear();
        for (int k = 0; k < long_lived; ++k)
            dets.push_back(box(1, 50.0f + 100.0f * k, 50));
        // Short-lived class-2 objects in a band that is free again every
        // third frame (its earlier tracks are deleted after two misses).
        const float band = 5000.0f * float(frame % 3);
        for (int k = 0; k < kPerFrame; ++k)
            dets.push_back(box(2, band + 50.0f * k, 500, 10, 10));
        auto out = t.frame(dets);
        std::set<int> ids;
        for (const Out &o : out) {
            ASSERT_TRUE(ids.insert(o.id).second) << "duplicate id " << o.id << " frame " << frame;
            ASSERT_GE(o.id, 1);
            ASSERT_LE(o.id, IV_TRACKER_MAX_ID);
        }
        const auto matched = by_match(out);
        for (int k = 0; k < long_lived; ++k)
            ASSERT_EQ(matched.at(k).id, k + 1) << "frame " << frame;
        for (int k = long_lived; k < long_lived + kPerFrame; ++k) {
            const int id = matched.at(k).id;
            if (!wrapped && given + long_lived >= IV_TRACKER_MAX_ID) {
                wrapped = true;
                first_after_wrap = id;
            }
            ++given;
        }
        ++frame;
    }
    EXPECT_EQ(first_after_wrap, long_lived + 1);
}

INSTANTIATE_TEST_SUITE_P(LongLived, IdWrap, ::testing::Values(0, 3));

} // namespace

// Re-identification tracking: the gallery's matching and bounded storage on
// synthetic features, and whole tracker steps over generated frames with a
// test network whose feature is a column of the patch's pixels.
#include "chip/chip.h"
#include "mpi_sys.h"
#include "iou_track/reid_tracker.h"
#include "test_nnie_images.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <sstream>

using iouTracker::Reid;
using iouTracker::ReidGallery;
using iouTracker::ReidTracker;

namespace {

// A feature at squared distance `d` from the zero feature (whole units
// exactly: one value of 1 per unit).
Reid at_distance(float d) {
    Reid r{};
    int k = 0;
    for (; k + 1 <= d; ++k)
        r.value[k] = 1.0f;
    r.value[k] = std::sqrt(d - static_cast<float>(k));
    return r;
}

Reid filled(float v) {
    Reid r;
    std::fill(std::begin(r.value), std::end(r.value), v);
    return r;
}

}  // namespace

TEST(ReidGallery, MatchRules) {
    struct Case {
        const char *name;
        std::vector<float> entries;         // distance of each entry from the query
        std::unordered_set<int32_t> active;
        int32_t expected;
        bool reported;                      // "Found reid:" level (d < 10)
    };
    const std::vector<Case> cases = {
        {"distance 12 matches", {100, 100, 100, 12}, {}, 3, false},
        {"distance 8 matches closely", {100, 100, 100, 8}, {}, 3, true},
        {"18 is no match", {18}, {}, -1, false},
        {"just under 18", {17.9f}, {}, 0, false},
        {"live entry never matches", {0, 100}, {0}, -1, false},
        {"higher index wins", {1, 15, 100}, {}, 1, false},
        {"higher index wins over closer", {15, 1}, {1}, 0, false},
    };
    for (const Case &c : cases) {
        ReidGallery g;
        for (float d : c.entries) {
            Reid e = at_distance(d);
            g.add(&e, {});
        }
        std::ostringstream log;
        const ReidGallery::Match m = g.match(at_distance(0), c.active, 0, log);
        EXPECT_EQ(m.index, c.expected) << c.name;
        if (m.index >= 0) {
            EXPECT_EQ(m.distance < ReidGallery::kReportDistance, c.reported) << c.name;
        }
        // One distance line per compared entry.
        const std::string text = log.str();
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        EXPECT_EQ(lines, c.entries.size() - c.active.size()) << c.name;
    }
}

TEST(ReidGallery, PlaceholderNeverMatches) {
    ReidGallery g;
    EXPECT_EQ(g.add(nullptr, {}), 0);
    EXPECT_TRUE(g.featureless(0));
    std::ostringstream log;
    EXPECT_EQ(g.match(filled(0), {}, 0, log).index, -1);
    EXPECT_TRUE(log.str().empty());
}

TEST(ReidGallery, BoundedCapacityReusesOldestEndedEntry) {
    ReidGallery g(3);
    const Reid a = filled(1), b = filled(2), c = filled(3), d = filled(4), e = filled(5);
    EXPECT_EQ(g.add(&a, {}), 0);
    EXPECT_EQ(g.add(&b, {}), 1);
    EXPECT_EQ(g.add(nullptr, {}), 2);
    // Full: the oldest entry not held by a live track is overwritten.
    EXPECT_EQ(g.add(&c, {0}), 1);
    EXPECT_EQ(g.size(), 3u);
    EXPECT_EQ(g.entry(1).value[0], 3.0f);
    EXPECT_EQ(g.add(&d, {}), 2);
    EXPECT_FALSE(g.featureless(2));
    EXPECT_EQ(g.add(&e, {}), 0);
    // Every entry live: the gallery grows rather than hand out a live id.
    EXPECT_EQ(g.add(&a, {0, 1, 2}), 3);
    EXPECT_EQ(g.size(), 4u);
}

TEST(ReidGallery, IdsStayInRangeOverManyTracks) {
    ReidGallery g(100);
    std::unordered_set<int32_t> active;
    for (int n = 0; n < 1000; ++n) {
        const Reid f = filled(static_cast<float>(n));
        const int32_t id = g.add(&f, active);
        ASSERT_GE(id, 0);
        ASSERT_LT(id, 100);
        ASSERT_EQ(active.count(id), 0u);
        active.insert(id);
        if (active.size() > 10)
            active.erase(active.begin());
    }
    EXPECT_EQ(g.size(), 100u);
}

namespace {

// Feature of a patch: 512 pixels of its middle column (blue plane, green
// plane, then the red plane's top), one value per output row (kind 0: a
// 1 × 512 × 1 output) or per output channel (kind 1: 1 × 1 × 512).
mpp_host::NnieImageDescription column_network(int kind) {
    const uint32_t side = kind == 0 ? 224 : 192;
    mpp_host::NnieImageDescription d;
    d.inputs = {{SVP_BLOB_TYPE_U8, side, side, 3, "data"}};
    if (kind == 0)
        d.outputs = {{SVP_BLOB_TYPE_S32, 1, 512, 1, "feature"}};
    else
        d.outputs = {{SVP_BLOB_TYPE_S32, 1, 1, 512, "feature"}};
    for (uint32_t k = 0; k < 512; ++k) {
        const uint32_t c = k / side, y = k % side;
        if (kind == 0)
            d.op({MPP_NNIE_OP_COPY, 0, 0, c, y, side / 2, 0, k, 0, 1, 1, 1, 4096, 0});
        else
            d.op({MPP_NNIE_OP_COPY, 0, 0, c, y, side / 2, k, 0, 0, 1, 1, 1, 4096, 0});
    }
    return d;
}

IouTrackerParams params() {
    IouTrackerParams p{};
    p.score_threshold = 0.5f;
    p.cost_threshold = 0.7f;
    p.t_min_head = 1;
    p.t_min_face = 1;
    p.m_tolerance = 0;
    p.max_history_len = 5;
    p.smooth_factor = 0.0f;
    return p;
}

DetectionResult face_at(float x, float y, float side) {
    DetectionResult d{};
    d.rect = {x, y, x + side, y + side, 0.9f};
    d.head_rect = d.rect;
    d.face_rect = d.rect;
    d.has_face = 1;
    return d;
}

struct Face {
    cv::Rect box;
    cv::Scalar colour;
};

// A 640 × 480 frame with a gradient face in each box (the gradient makes the
// patch's middle column depend on the colour).
struct Frame {
    cv::Mat mat;
    hiSVP_IMAGE_S chip{};
    explicit Frame(const std::vector<Face> &faces) : mat(480, 640, CV_8UC3, cv::Scalar(20, 20, 20)) {
        for (const Face &f : faces) {
            cv::rectangle(mat, f.box, f.colour, cv::FILLED);
            for (int y = f.box.y; y < f.box.y + f.box.height; y += 8)
                cv::line(mat, {f.box.x, y}, {f.box.x + f.box.width - 1, y}, f.colour * 0.5, 2);
        }
        chip = cv2svp(mat, std::string("BGR"));
    }
    ~Frame() { destroy_svp_image(&chip); }
};

class ReidTrackerSteps : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS); }

    std::vector<int64_t> step(ReidTracker &t, const std::vector<Face> &faces) {
        std::vector<DetectionResult> dets;
        for (const Face &f : faces)
            dets.push_back(face_at(static_cast<float>(f.box.x), static_cast<float>(f.box.y),
                                   static_cast<float>(f.box.width)));
        Frame frame(faces);
        EXPECT_EQ(t.track_with_reid(dets, frame.chip, t.kind()), 0);
        std::vector<int64_t> ids;
        for (const IouTrackerResult &r : t.get_result())
            ids.push_back(r.tracker_id);
        return ids;
    }
    std::ostringstream log;
};

}  // namespace

TEST_F(ReidTrackerSteps, ReturningFaceGetsItsEarlierId) {
    for (int kind : {0, 1}) {
        SCOPED_TRACE(kind);
        log.str("");
        ReidTracker t(params(), kind, load_test_network(column_network(kind), 1));
        t.set_log(log);
        const Face red{{100, 100, 120, 120}, {40, 60, 200}}, blue{{400, 200, 120, 120}, {200, 90, 30}};

        EXPECT_EQ(step(t, {red}), (std::vector<int64_t>{0}));  // empty gallery: id 0
        EXPECT_EQ(t.gallery().size(), 1u);
        EXPECT_EQ(step(t, {red}), (std::vector<int64_t>{0}));
        EXPECT_EQ(step(t, {}), (std::vector<int64_t>{}));  // the track ends
        EXPECT_EQ(t.end_track_ids(), (std::vector<int32_t>{0}));
        EXPECT_TRUE(t.active_ids().empty());

        // A different face is no match; the same face elsewhere in the frame is.
        EXPECT_EQ(step(t, {blue}), (std::vector<int64_t>{1}));
        const Face red_moved{{300, 40, 120, 120}, red.colour};
        EXPECT_EQ(step(t, {red_moved}), (std::vector<int64_t>{0}));
        EXPECT_NE(log.str().find("Found reid:0  Type:" + std::to_string(kind)), std::string::npos);
        EXPECT_EQ(t.gallery().size(), 2u);
        // The feature holds the patch's pixels, not zeros.
        float sum = 0;
        for (float v : t.gallery().entry(1).value)
            sum += v;
        EXPECT_GT(sum, 512.0f);
    }
}

TEST_F(ReidTrackerSteps, LiveTrackIsNeverMatchedByItsTwin) {
    ReidTracker t(params(), 0, load_test_network(column_network(0), 1));
    t.set_log(log);
    const cv::Scalar grey(90, 90, 90);
    EXPECT_EQ(step(t, {{{100, 100, 100, 100}, grey}}), (std::vector<int64_t>{0}));
    // A second identical face while the first is live takes a new id.
    EXPECT_EQ(step(t, {{{100, 100, 100, 100}, grey}, {{400, 100, 100, 100}, grey}}),
              (std::vector<int64_t>{0, 1}));
}

TEST_F(ReidTrackerSteps, BorderDetectionTakesNewIdWithPlaceholder) {
    ReidTracker t(params(), 0, load_test_network(column_network(0), 1));
    t.set_log(log);
    const cv::Scalar green(30, 200, 30);
    EXPECT_EQ(step(t, {{{0, 100, 100, 100}, green}}), (std::vector<int64_t>{0}));
    EXPECT_NE(log.str().find("Position not meet reid requirements\n"), std::string::npos);
    EXPECT_TRUE(t.gallery().featureless(0));
    step(t, {});
    // The placeholder is never compared: the same face inside takes id 1.
    EXPECT_EQ(step(t, {{{50, 100, 100, 100}, green}}), (std::vector<int64_t>{1}));
    EXPECT_NE(log.str().find("Generating New ids1,1  Type:0"), std::string::npos);
}

TEST_F(ReidTrackerSteps, ResetKeepsGalleryAndFreesLiveIds) {
    ReidTracker t(params(), 0, load_test_network(column_network(0), 1));
    t.set_log(log);
    const Face face{{200, 200, 110, 110}, {10, 120, 240}};
    EXPECT_EQ(step(t, {face}), (std::vector<int64_t>{0}));
    t.reset(params());
    EXPECT_TRUE(t.active_ids().empty());
    EXPECT_EQ(t.gallery().size(), 1u);
    EXPECT_EQ(step(t, {face}), (std::vector<int64_t>{0}));
}

TEST_F(ReidTrackerSteps, WrongKindIsRefused) {
    ReidTracker t(params(), 0, load_test_network(column_network(0), 1));
    t.set_log(log);
    Frame frame({});
    EXPECT_EQ(t.track_with_reid({face_at(10, 10, 50)}, frame.chip, 1), -1);
    EXPECT_TRUE(t.get_result().empty());
    EXPECT_EQ(t.gallery().size(), 0u);
}

TEST_F(ReidTrackerSteps, BuiltInNetworksLoadAndShareOneHolder) {
    for (int kind : {0, 1}) {
        ReidTracker a(params(), kind), b(params(), kind);
        a.set_log(log);
        const std::shared_ptr<NNIEModel> &holder = kind == 0 ? ReidTracker::m_hreid_model : ReidTracker::m_vreid_model;
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->dst_num, 1u);
        EXPECT_EQ(step(a, {{{100, 100, 100, 100}, {50, 50, 200}}}), (std::vector<int64_t>{0}));
        EXPECT_EQ(a.gallery().size(), 1u);
    }
    // The last tracker of a kind unloads its network.
    EXPECT_FALSE(ReidTracker::m_hreid_model);
    EXPECT_FALSE(ReidTracker::m_vreid_model);
}

TEST_F(ReidTrackerSteps, TrackerWithoutNetworkTakesNewIds) {
    ReidTracker t(params(), 7);
    t.set_log(log);
    const Face face{{100, 100, 100, 100}, {50, 50, 50}};
    EXPECT_EQ(step(t, {face}), (std::vector<int64_t>{0}));
    step(t, {});
    EXPECT_EQ(step(t, {face}), (std::vector<int64_t>{1}));
}

// Face detector on generated networks: chosen outputs decode to the boxes
// computed by hand in both orientations, the threshold, NMS, the orientation
// split, the stand-alone entry points and the shared network holders.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "chip/chip.h"
#include "models/nnie_session.h"
#include "daxface/detect_hi3559a.h"
#include "model_network_fixture.h"

namespace {

const int kLandGrid[5][2] = {{8, 5}, {16, 9}, {32, 18}, {64, 36}, {128, 72}};

// Detector layout with the given extra statements.
std::string detector_net(bool portrait, const std::string &ops) {
    std::ostringstream d;
    d << "input u8 " << (portrait ? "576 1024" : "1024 576") << " 1 data\n";
    for (int l = 0; l < 5; ++l) {
        int w = kLandGrid[l][0], h = kLandGrid[l][1];
        if (portrait)
            std::swap(w, h);
        d << "output s32 " << w << " " << h << " 6\n";
        d << "output s32 " << w << " " << h << " 24\n";
        d << "output s32 " << w << " " << h << " 24\n";
    }
    d << ops;
    return d.str();
}

// One detection: score of anchor c at (y, x) of a level, box A and box B
// offsets (left, top, right, bottom) in Q12.
std::string detection(int level, int c, int y, int x, int32_t score, const int32_t a[4], const int32_t b[4]) {
    std::string s = testnet::set_element(3 * level, c, y, x, score);
    for (int p = 0; p < 4; ++p) {
        s += testnet::set_element(3 * level + 1, p * 6 + c, y, x, a[p]);
        s += testnet::set_element(3 * level + 2, p * 6 + c, y, x, b[p]);
    }
    return s;
}

DetectorConfig config(const char *path, float threshold = 0.5f) {
    DetectorConfig c{};
    c.detect_threshold = threshold;
    c.dev_type = 1;
    c.use_face_head = 1;
    c.det_path = path;
    return c;
}

struct Picture {
    hiSVP_IMAGE_S img;
    Picture(uint32_t w, uint32_t h) : img(create_svp_image(h, w, w, 1)) {}
    ~Picture() { destroy_svp_image(&img); }
};

void expect_rect(const Rect &r, float x1, float y1, float x2, float y2, float score) {
    EXPECT_FLOAT_EQ(r.x1, x1);
    EXPECT_FLOAT_EQ(r.y1, y1);
    EXPECT_FLOAT_EQ(r.x2, x2);
    EXPECT_FLOAT_EQ(r.y2, y2);
    EXPECT_FLOAT_EQ(r.score, score);
}

class Detector : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
        const int32_t a[4] = {4096, -2048, 8192, 0}, b[4] = {-3 * 4096, -4 * 4096, 3 * 4096, 2 * 4096};
        const int32_t zero[4] = {0, 0, 0, 0}, thin_head[4] = {0, 0, -134 * 4096, 0};  // 92 … 227 -> 92 … 93
        const int32_t pa[4] = {0, 0, 0, 0}, pb[4] = {-4096, -4096, 4096, 4096};
        land_path = testnet::make_model_file(
            "det_land", detector_net(false,
                                     detection(4, 0, 2, 3, 2048, a, b) +       // kept at the threshold
                                     detection(0, 3, 1, 2, 2047, zero, zero) + // one below
                                     detection(2, 1, 4, 5, 8192, zero, thin_head) +  // head too thin
                                     detection(4, 0, 2, 4, 1900, zero, zero) +  // under the threshold
                                     detection(3, 2, 10, 20, 3000, zero, zero) +   // overlapping pair:
                                     detection(3, 3, 10, 20, 2500, zero, zero))); // the weaker goes
        port_path = testnet::make_model_file(
            "det_port", detector_net(true, detection(3, 5, 40, 20, 3686, pa, pb)));
    }
    void SetUp() override {
        // Each test starts from empty holders.
        DQFDetector::_det_model.reset();
        DQFDetector::_det_model_vertical.reset();
    }
    void load_portrait() { DQFDetector::_det_model_vertical = NNIEModel::make_from_file(port_path.c_str(), 1, true); }
    static inline std::string land_path, port_path;
};

}  // namespace

TEST_F(Detector, LandscapeOutputsGiveHandComputedBoxes) {
    DQFDetector det(config(land_path.c_str()));
    Picture pic(1024, 576);
    std::vector<DenseBoxRect> out;
    face_head_rect_detect(&det, pic.img, out);
    ASSERT_EQ(out.size(), 2u);
    // Sorted by score: level stride 16 anchor 2 at (10, 20) first: centre
    // (320, 160), 32 × 32 -> edges 304.5 … 335.5 -> 304, 144, 335, 175.
    expect_rect(out[0].rect, 304, 144, 335, 175, 3000 / 4096.0f);
    // stride 8 anchor 0 at (2, 3): centre (24, 16), 24 × 16 -> 12, 8, 35, 23,
    // plus the offsets.
    expect_rect(out[1].rect, 13, 7.5f, 37, 23, 0.5f);
    expect_rect(out[1].head_rect, 9, 4, 38, 25, 0.5f);
}

TEST_F(Detector, PortraitOutputsGiveHandComputedBoxes) {
    load_portrait();
    DQFDetector det(config(land_path.c_str()));
    Picture pic(576, 1024);
    std::vector<DenseBoxRect> out;
    face_head_rect_detect(&det, pic.img, out);
    ASSERT_EQ(out.size(), 1u);
    // stride 16 anchor 5 at (40, 20): centre (320, 640), 22.63 × 45.25 ->
    // 309.19 … 330.81, 617.87 … 662.13
    expect_rect(out[0].rect, 309, 617, 330, 662, 3686 / 4096.0f);
    expect_rect(out[0].head_rect, 308, 616, 331, 663, 3686 / 4096.0f);
}

TEST_F(Detector, BatchSplitsByOrientationAndKeepsSlots) {
    load_portrait();
    DQFDetector det(config(land_path.c_str()));
    Picture land(1024, 576), port(576, 1024);
    std::vector<hiSVP_IMAGE_S> batch = {land.img, port.img, land.img};
    det.detect_pre(batch);
    EXPECT_EQ(det.landscape_slots(), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(det.portrait_slots(), (std::vector<uint64_t>{1}));
    det.detect_proc();
    det.detect_post(land.img);
    std::vector<DenseBoxRect> s0, s1, s2;
    det.get_rects(0, s0);
    det.get_rects(1, s1);
    det.get_rects(2, s2);
    EXPECT_EQ(s0.size(), 2u);
    EXPECT_EQ(s2.size(), 2u);
    ASSERT_EQ(s1.size(), 1u);
    EXPECT_FLOAT_EQ(s1[0].rect.x1, 309);
    // A square image counts as portrait.
    Picture square(64, 64);
    std::vector<hiSVP_IMAGE_S> one = {square.img};
    det.detect_pre(one);
    EXPECT_EQ(det.portrait_slots(), (std::vector<uint64_t>{0}));
    EXPECT_TRUE(det.landscape_slots().empty());
}

TEST_F(Detector, EightLandscapeImagesShareOneCore) {
    DQFDetector det(config(land_path.c_str()));
    Picture pic(1024, 576);
    std::vector<hiSVP_IMAGE_S> batch(8, pic.img);
    det.detect_pre(batch);
    det.detect_proc();
    det.detect_post(pic.img);
    for (int k = 1; k < 8; ++k)
        EXPECT_EQ(det.landscape_session(k).nnie_id, det.landscape_session(0).nnie_id);
    EXPECT_EQ(NNIESession::m_nnie0_queue_time, 0u);
    EXPECT_EQ(NNIESession::m_nnie1_queue_time, 0u);
    for (int k = 0; k < 8; ++k) {
        std::vector<DenseBoxRect> r;
        det.get_rects(k, r);
        EXPECT_EQ(r.size(), 2u) << "slot " << k;
    }
}

TEST_F(Detector, SlotBoundsOfGetAndSetRects) {
    DQFDetector det(config(land_path.c_str()));
    Picture pic(1024, 576);
    std::vector<DenseBoxRect> out;
    face_head_rect_detect(&det, pic.img, out);
    std::vector<DenseBoxRect> keep(3);
    keep[0].rect.x1 = 77;
    for (int slot : {-1, 1, 5}) {
        std::vector<DenseBoxRect> v = keep;
        det.get_rects(slot, v);
        ASSERT_EQ(v.size(), 3u);
        EXPECT_EQ(v[0].rect.x1, 77);
        det.set_rects(slot, v);
    }
    det.set_rects(0, keep);
    det.get_rects(0, out);
    EXPECT_EQ(out.size(), 3u);
}

TEST_F(Detector, StandAloneEntryPoints) {
    DetectorConfig c = config(land_path.c_str());
    c.use_face_head = 0;
    DQFDetector *det = make_detector_single(c);
    Picture pic(1024, 576);
    detect_single(det, &pic.img, true);
    std::vector<DenseBoxRect> out(1);
    det->get_rects(0, out);  // nothing ran: no result lists
    EXPECT_EQ(out.size(), 1u);
    free_detector_single(det);
    free_detector_single(nullptr);

    det = make_detector_single(config(land_path.c_str()));
    detect_single(det, &pic.img, false);
    det->get_rects(0, out);
    EXPECT_EQ(out.size(), 2u);
    // Detections scaled from the 1024 × 576 image to a 2048 × 1152 frame.
    Picture full(2048, 1152);
    detect_single_v2(det, &full.img, &pic.img, true);
    det->get_rects(0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[1].rect.x1, 26);
    EXPECT_FLOAT_EQ(out[1].rect.x2, 74);
    free_detector_single(det);
}

TEST_F(Detector, LastDetectorUnloadsNetworks) {
    {
        DQFDetector a(config(land_path.c_str()));
        DQFDetector b(&a);
        EXPECT_TRUE(DQFDetector::_det_model);
    }
    EXPECT_FALSE(DQFDetector::_det_model);
    EXPECT_FALSE(DQFDetector::_det_model_vertical);
    DQFDetector again(config(land_path.c_str()));
    EXPECT_TRUE(DQFDetector::_det_model);
}

using DetectorDeath = Detector;
TEST_F(DetectorDeath, FatalChecks) {
    // The NNIE stand-in runs worker threads: death tests re-run the program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DetectorConfig bad = config(land_path.c_str());
    bad.dev_type = 4;
    EXPECT_DEATH(DQFDetector d(bad), "src/daxface/detect_hi3559a:51 DQFDetector");
    DQFDetector det(config(land_path.c_str()));
    EXPECT_DEATH(
        {
            DQFDetector::_det_model.reset();  // det keeps its own reference
            DQFDetector copy(&det);
        },
        "src/daxface/detect_hi3559a:205 DQFDetector");
    Picture pic(1024, 576), odd(1000, 576);
    std::vector<hiSVP_IMAGE_S> nine(9, pic.img);
    EXPECT_DEATH(det.detect_pre(nine), "src/daxface/detect_hi3559a:393 detect_pre");
    EXPECT_DEATH(detect_single(nullptr, &pic.img, true), "src/daxface/detect_hi3559a:666 detect_single");
    EXPECT_DEATH(detect_single(&det, &odd.img, true), "src/daxface/detect_hi3559a:668 detect_single");
    EXPECT_DEATH(detect_single_v2(&det, &pic.img, &odd.img, true), "src/daxface/detect_hi3559a:688 detect_single_v2");
}

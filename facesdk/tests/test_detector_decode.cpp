// Detector decoding: level grids, anchor tables against the anchor rule and
// hand-computed boxes from chosen scores and offsets.
#include <gtest/gtest.h>

#include <vector>

#include "daxface/detector_decode.h"

using namespace dqf;

namespace {

// Output maps of one level with padded rows, filled cell by cell.
struct LevelMaps {
    LevelGrid g;
    size_t row;
    std::vector<int32_t> scores, a, b;
    explicit LevelMaps(const LevelGrid &grid)
        : g(grid), row(output_row_elems(grid.cols)),
          scores(6 * grid.rows * row, -100000), a(24 * grid.rows * row, 0), b(24 * grid.rows * row, 0) {}
    size_t at(int ch, int i, int j) const { return (static_cast<size_t>(ch) * g.rows + i) * row + j; }
    void set(int c, int i, int j, int32_t s, std::array<int32_t, 4> da, std::array<int32_t, 4> db) {
        scores[at(c, i, j)] = s;
        for (int p = 0; p < 4; ++p) {
            a[at(p * 6 + c, i, j)] = da[p];
            b[at(p * 6 + c, i, j)] = db[p];
        }
    }
};

}  // namespace

TEST(DetectorLevels, GridsOfBothOrientations) {
    const int land[5][2] = {{8, 5}, {16, 9}, {32, 18}, {64, 36}, {128, 72}};
    for (int l = 0; l < 5; ++l) {
        EXPECT_EQ(detector_levels(false)[l].cols, land[l][0]);
        EXPECT_EQ(detector_levels(false)[l].rows, land[l][1]);
        EXPECT_EQ(detector_levels(true)[l].cols, land[l][1]);
        EXPECT_EQ(detector_levels(true)[l].rows, land[l][0]);
        EXPECT_EQ(detector_levels(true)[l].stride, 128 >> l);
    }
}

TEST(DetectorAnchors, TablesFollowTheRule) {
    EXPECT_EQ(anchor_edges(8, 0, 0, 0), (std::array<int32_t, 4>{-11, -7, 11, 7}));
    // stride 16, anchor 1 (height 32·√2 = 45.25, width 67.88) at row 2, col 3:
    // 48 ∓ 33.44 and 32 ∓ 22.13, truncated toward zero
    EXPECT_EQ(anchor_edges(16, 1, 2, 3), (std::array<int32_t, 4>{14, 9, 81, 54}));
    // anchor 4: width half the height (64 × 32 at x 32): 32 ∓ 15.5, ∓31.5
    EXPECT_EQ(anchor_edges(32, 4, 0, 1), (std::array<int32_t, 4>{16, -31, 47, 31}));
    for (bool portrait : {false, true})
        for (int l = 0; l < 5; ++l) {
            const LevelGrid &g = detector_levels(portrait)[l];
            const auto &t = anchor_table(portrait, l);
            const size_t cells = static_cast<size_t>(g.rows) * g.cols;
            ASSERT_EQ(t.size(), 24 * cells);
            for (int c = 0; c < 6; ++c)
                for (int i = 0; i < g.rows; i += 3)
                    for (int j = 0; j < g.cols; j += 5) {
                        auto e = anchor_edges(g.stride, c, i, j);
                        for (int p = 0; p < 4; ++p)
                            ASSERT_EQ(t[(p * 6 + c) * cells + i * g.cols + j], e[p]);
                    }
        }
}

TEST(DetectorDecode, ChosenCellsGiveHandComputedBoxes) {
    for (bool portrait : {false, true}) {
        SCOPED_TRACE(portrait ? "portrait" : "landscape");
        const int level = 4;  // stride 8
        const LevelGrid &g = detector_levels(portrait)[level];
        LevelMaps m(g);
        const int32_t T = detection_threshold(0.5f);
        ASSERT_EQ(T, 2048);
        // kept: exactly at the threshold
        m.set(0, 0, 0, 2048, {8192, 4096, -2048, 0}, {-4096, -4096, 4096, 2048});
        // dropped: one below
        m.set(0, 1, 1, 2047, {0, 0, 0, 0}, {0, 0, 0, 0});
        // dropped: head box width 1 (anchor 2 at (3, 5): 32 wide)
        m.set(2, 3, 5, 4096, {0, 0, 0, 0}, {0, 0, -15 * 4096 - 2048, 0});
        // kept: anchor 5 at the last cell, fractional offsets
        m.set(5, g.rows - 1, g.cols - 1, 3000, {1, -1, 409, 4095}, {0, 0, 0, 0});
        std::vector<DenseBoxRect> out;
        decode_level(m.scores.data(), m.a.data(), m.b.data(), m.row, g,
                     anchor_table(portrait, level).data(), T, out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_FLOAT_EQ(out[0].rect.x1, -11 + 2.0f);
        EXPECT_FLOAT_EQ(out[0].rect.y1, -7 + 1.0f);
        EXPECT_FLOAT_EQ(out[0].rect.x2, 11 - 0.5f);
        EXPECT_FLOAT_EQ(out[0].rect.y2, 7);
        EXPECT_FLOAT_EQ(out[0].rect.score, 0.5f);
        EXPECT_FLOAT_EQ(out[0].head_rect.x1, -12);
        EXPECT_FLOAT_EQ(out[0].head_rect.y1, -8);
        EXPECT_FLOAT_EQ(out[0].head_rect.x2, 12);
        EXPECT_FLOAT_EQ(out[0].head_rect.y2, 7.5f);
        EXPECT_FLOAT_EQ(out[0].head_rect.score, 0.5f);
        auto e = anchor_edges(8, 5, g.rows - 1, g.cols - 1);
        EXPECT_FLOAT_EQ(out[1].rect.x1, e[0] + 1 / 4096.0f);
        EXPECT_FLOAT_EQ(out[1].rect.y1, e[1] - 1 / 4096.0f);
        EXPECT_FLOAT_EQ(out[1].rect.x2, e[2] + 409 / 4096.0f);
        EXPECT_FLOAT_EQ(out[1].rect.y2, e[3] + 4095 / 4096.0f);
        EXPECT_FLOAT_EQ(out[1].rect.score, 3000 / 4096.0f);
    }
}

TEST(DetectorDecode, NegativeThresholdIsSignedAndOrderIsAnchorRowColumn) {
    const LevelGrid &g = detector_levels(false)[0];
    LevelMaps m(g);
    std::fill(m.scores.begin(), m.scores.end(), -5000);
    m.scores[m.at(1, 0, 0)] = -4096;
    m.scores[m.at(0, 4, 7)] = -4095;
    m.scores[m.at(0, 0, 3)] = 10;
    std::vector<DenseBoxRect> out;
    decode_level(m.scores.data(), m.a.data(), m.b.data(), m.row, g, anchor_table(false, 0).data(),
                 detection_threshold(-1.0f), out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FLOAT_EQ(out[0].rect.score, 10 / 4096.0f);     // anchor 0, row 0
    EXPECT_FLOAT_EQ(out[1].rect.score, -4095 / 4096.0f);  // anchor 0, row 4
    EXPECT_FLOAT_EQ(out[2].rect.score, -1.0f);            // anchor 1
}

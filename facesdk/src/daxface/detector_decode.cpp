// Anchor tables and per-level decoding of the face detector's outputs.
#include "daxface/detector_decode.h"

#include <cmath>

namespace dqf {
namespace {

constexpr int kStrides[kDetLevels] = {128, 64, 32, 16, 8};

std::array<LevelGrid, kDetLevels> make_levels(int width, int height) {
    std::array<LevelGrid, kDetLevels> g{};
    for (int l = 0; l < kDetLevels; ++l) {
        const int s = kStrides[l];
        g[l] = {s, (width + s - 1) / s, (height + s - 1) / s};
    }
    return g;
}

std::vector<int32_t> make_table(const LevelGrid &g) {
    const size_t cells = static_cast<size_t>(g.rows) * g.cols;
    std::vector<int32_t> t(4 * kDetAnchors * cells);
    for (int c = 0; c < kDetAnchors; ++c)
        for (int i = 0; i < g.rows; ++i)
            for (int j = 0; j < g.cols; ++j) {
                const auto e = anchor_edges(g.stride, c, i, j);
                for (int p = 0; p < 4; ++p)
                    t[(static_cast<size_t>(p) * kDetAnchors + c) * cells + static_cast<size_t>(i) * g.cols + j] = e[p];
            }
    return t;
}

struct Tables {
    std::array<std::vector<int32_t>, kDetLevels> level[2];
    Tables() {
        for (int o = 0; o < 2; ++o)
            for (int l = 0; l < kDetLevels; ++l)
                level[o][l] = make_table(detector_levels(o == 1)[l]);
    }
};

const Tables g_tables;  // built at load

}  // namespace

const std::array<LevelGrid, kDetLevels> &detector_levels(bool portrait) {
    static const std::array<LevelGrid, kDetLevels> landscape = make_levels(1024, 576);
    static const std::array<LevelGrid, kDetLevels> upright = make_levels(576, 1024);
    return portrait ? upright : landscape;
}

std::array<int32_t, 4> anchor_edges(int stride, int anchor, int row, int col) {
    static const double kHeight[kDetAnchors] = {1, M_SQRT2, 1, M_SQRT2, 1, M_SQRT2};
    static const double kAspect[kDetAnchors] = {1.5, 1.5, 1, 1, 0.5, 0.5};
    const double h = 2.0 * stride * kHeight[anchor];
    const double w = h * kAspect[anchor];
    const double cx = static_cast<double>(stride) * col, cy = static_cast<double>(stride) * row;
    return {static_cast<int32_t>(cx - (w - 1) / 2), static_cast<int32_t>(cy - (h - 1) / 2),
            static_cast<int32_t>(cx + (w - 1) / 2), static_cast<int32_t>(cy + (h - 1) / 2)};
}

const std::vector<int32_t> &anchor_table(bool portrait, int level) {
    return g_tables.level[portrait ? 1 : 0][level];
}

int32_t detection_threshold(float detect_threshold) {
    return static_cast<int32_t>(detect_threshold * 4096.0f);
}

void decode_level(const int32_t *scores, const int32_t *box_a, const int32_t *box_b,
                  size_t row_elems, const LevelGrid &g, const int32_t *anchors, int32_t threshold,
                  std::vector<DenseBoxRect> &out) {
    const size_t rows = static_cast<size_t>(g.rows), cols = static_cast<size_t>(g.cols);
    const size_t cells = rows * cols, plane = rows * row_elems;
    const float q = 1.0f / 4096.0f;
    for (int c = 0; c < kDetAnchors; ++c) {
        for (size_t i = 0; i < rows; ++i) {
            const int32_t *srow = scores + c * plane + i * row_elems;
            for (size_t j = 0; j < cols; ++j) {
                const int32_t S = srow[j];
                if (S < threshold)
                    continue;
                const size_t cell = i * cols + j, at = i * row_elems + j;
                float edge[4], fa[4], fb[4];
                for (int p = 0; p < 4; ++p) {
                    edge[p] = static_cast<float>(anchors[(static_cast<size_t>(p) * kDetAnchors + c) * cells + cell]);
                    const size_t ch = static_cast<size_t>(p) * kDetAnchors + c;
                    fa[p] = std::fma(static_cast<float>(box_a[ch * plane + at]), q, edge[p]);
                    fb[p] = std::fma(static_cast<float>(box_b[ch * plane + at]), q, edge[p]);
                }
                if (!(fa[2] - fa[0] > 1 && fa[3] - fa[1] > 1 && fb[2] - fb[0] > 1 && fb[3] - fb[1] > 1))
                    continue;
                const float score = static_cast<float>(S) / 4096.0f;
                out.push_back({{fa[0], fa[1], fa[2], fa[3], score}, {fb[0], fb[1], fb[2], fb[3], score}});
            }
        }
    }
}

}  // namespace dqf

// Face detector output decoding: the five pyramid levels of both networks,
// their fixed anchor tables, and the decode of one level's score and box
// maps (Q12 fixed point) into face and head boxes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "facesdk_records.h"

namespace dqf {

constexpr int kDetLevels = 5;
constexpr int kDetAnchors = 6;
constexpr int kDetOutputs = 3 * kDetLevels;  // scores, box A, box B per level

struct LevelGrid {
    int stride;
    int cols;
    int rows;
};

// Levels in output order (strides 128, 64, 32, 16, 8) over 1024 × 576
// (landscape) or 576 × 1024 (portrait).
const std::array<LevelGrid, kDetLevels> &detector_levels(bool portrait);

// Edges (left, top, right, bottom) of anchor c at cell (row, col).
std::array<int32_t, 4> anchor_edges(int stride, int anchor, int row, int col);

// Table of a level: 4 planes (left, top, right, bottom) × 6 anchors × rows ×
// cols, built once at load.
const std::vector<int32_t> &anchor_table(bool portrait, int level);

// detect_threshold × 4096, truncated toward zero.
int32_t detection_threshold(float detect_threshold);

// Row stride in 32-bit elements of an output map `width` wide.
inline size_t output_row_elems(size_t width) { return (width + 7) / 8 * 8; }

// One level: score map (6 channels) and box maps A (face) and B (head), 24
// channels each, channel p·6 + c holding coordinate p of anchor c; every map
// has rows of `row_elems` values. Detections scoring at least `threshold`
// whose both boxes are wider and taller than 1 are appended in anchor, row,
// column order.
void decode_level(const int32_t *scores, const int32_t *box_a, const int32_t *box_b,
                  size_t row_elems, const LevelGrid &grid, const int32_t *anchors,
                  int32_t threshold, std::vector<DenseBoxRect> &out);

}  // namespace dqf

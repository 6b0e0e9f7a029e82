// Track cost: one minus the IoU between a detection and the box that the
// track's four fitted coordinate lines predict for the current step.
#pragma once

#include "facesdk_records.h"
#include "iou_track/interpolator.h"

#include <cstdint>
#include <list>
#include <vector>

namespace iouTracker {

// IoU of two boxes given as x1, y1, x2, y2; lengths count both end pixels and
// a union below 1 counts as 1. Boxes of fewer than four values give 0.
float get_iou(std::vector<float> a, std::vector<float> b);
// The same over two arrays of four values, without allocating.
float box_iou(const float *a, const float *b);

namespace costGenerator {

class CostGenerator {
public:
    // Fits the four lines to the history: x_k = times_k - times_0.
    void update(const std::list<uint64_t> &times, const std::list<DetectionResult> &history);
    // Predicted x1, y1, x2, y2 at time t (relative to the oldest entry).
    std::vector<float> _predict(const float &t);
    // 1 - IoU(d.rect, prediction) when the IoU is above 0, else exactly 1.
    float get_cost(const float &t, const DetectionResult &d);
    // The prediction at t into box[4], and the cost of d against such a box:
    // together the same as get_cost, for scoring many detections at one t.
    void predict_box(float t, float box[4]);
    static float cost_against(const float box[4], const DetectionResult &d);

    interpolator::LinearInterpolator lines[4];
};

}  // namespace costGenerator
}  // namespace iouTracker

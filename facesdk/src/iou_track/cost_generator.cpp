// IoU of two boxes and the per-track cost generator over four fitted lines.
#include "iou_track/cost_generator.h"

#include <algorithm>

namespace iouTracker {

float box_iou(const float *a, const float *b) {
    const float wa = a[2] - a[0] + 1.0f;
    const float ha = a[3] - a[1] + 1.0f;
    const float wb = b[2] - b[0] + 1.0f;
    const float hb = b[3] - b[1] + 1.0f;
    float iw = wa + wb - (std::max(a[2], b[2]) - std::min(a[0], b[0]) + 1.0f);
    float ih = ha + hb - (std::max(a[3], b[3]) - std::min(a[1], b[1]) + 1.0f);
    iw = std::max(iw, 0.0f);
    ih = std::max(ih, 0.0f);
    const float inter = iw * ih;
    float uni = wa * ha + wb * hb - inter;
    if (uni < 1.0f)
        uni = 1.0f;
    return inter / uni;
}

float get_iou(std::vector<float> a, std::vector<float> b) {
    if (a.size() < 4 || b.size() < 4)
        return 0.0f;
    return box_iou(a.data(), b.data());
}

namespace costGenerator {

void CostGenerator::update(const std::list<uint64_t> &times, const std::list<DetectionResult> &history) {
    std::vector<float> x;
    x.reserve(times.size());
    const uint64_t first = times.empty() ? 0 : times.front();
    for (uint64_t t : times)
        x.push_back(static_cast<float>(t - first));
    std::vector<float> coords[4];
    for (const DetectionResult &d : history) {
        coords[0].push_back(d.rect.x1);
        coords[1].push_back(d.rect.y1);
        coords[2].push_back(d.rect.x2);
        coords[3].push_back(d.rect.y2);
    }
    for (int i = 0; i < 4; ++i)
        lines[i].update(x, coords[i]);
}

std::vector<float> CostGenerator::_predict(const float &t) {
    float box[4];
    predict_box(t, box);
    return {box[0], box[1], box[2], box[3]};
}

void CostGenerator::predict_box(float t, float box[4]) {
    for (int i = 0; i < 4; ++i)
        box[i] = lines[i].predict(t);
}

float CostGenerator::cost_against(const float box[4], const DetectionResult &d) {
    const float detection[4] = {d.rect.x1, d.rect.y1, d.rect.x2, d.rect.y2};
    const float iou = box_iou(detection, box);
    return iou > 0.0f ? 1.0f - iou : 1.0f;
}

float CostGenerator::get_cost(const float &t, const DetectionResult &d) {
    float box[4];
    predict_box(t, box);
    return cost_against(box, d);
}

}  // namespace costGenerator
}  // namespace iouTracker

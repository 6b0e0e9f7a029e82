// Least-squares line fit in single precision, with the sums accumulated the
// way the tracker's predictions are defined (fused steps, float sums).
#include "iou_track/interpolator.h"

#include <cmath>
#include <cstdio>

namespace iouTracker {
namespace interpolator {

void LinearInterpolator::update(const std::vector<float> &x, const std::vector<float> &y) {
    if (x.size() != y.size()) {
        std::printf("LinearInterpolator input size mismatch (%ld v.s. %ld)\n",
                    static_cast<long>(x.size()), static_cast<long>(y.size()));
        return;
    }
    if (x.empty()) {
        std::puts("Empty input for LinearInterpolator, no update");
        return;
    }
    const size_t n = x.size();
    if (n == 1) {
        slope = 0.0f;
        intercept = y[0];
        return;
    }
    float sum_x = 0.0f;
    float sum_y = 0.0f;
    float sum_xy = 0.0f;
    float sum_xx = 0.0f;
    for (size_t k = 0; k < n; ++k) {
        sum_x += x[k];
        sum_y += y[k];
        sum_xy = std::fmaf(x[k], y[k], sum_xy);
        sum_xx = static_cast<float>(std::fma(static_cast<double>(x[k]), static_cast<double>(x[k]),
                                             static_cast<double>(sum_xx)));
    }
    const float count = static_cast<float>(n);
    const float mean_x = sum_x / count;
    const float mean_y = sum_y / count;
    const float denominator = static_cast<float>(
        static_cast<double>(sum_xx) -
        static_cast<double>(count) * static_cast<double>(mean_x) * static_cast<double>(mean_x));
    slope = (sum_xy - (count * mean_x) * mean_y) / denominator;
    intercept = mean_y - slope * mean_x;
}

float LinearInterpolator::predict(float x) { return std::fmaf(slope, x, intercept); }

}  // namespace interpolator
}  // namespace iouTracker

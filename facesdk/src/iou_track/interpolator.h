// Least-squares line over (time, coordinate) samples: the motion model that
// predicts one box coordinate of a track at the current step.
#pragma once

#include <vector>

namespace iouTracker {
namespace interpolator {

class LinearInterpolator {
public:
    virtual ~LinearInterpolator() = default;

    // Refits the line to the samples; mismatched or empty input prints a
    // message and leaves the line unchanged. One sample gives a constant line.
    virtual void update(const std::vector<float> &x, const std::vector<float> &y);
    // slope * x + intercept, as one fused multiply-add.
    virtual float predict(float x);

    float slope = 0.0f;
    float intercept = 0.0f;
};

}  // namespace interpolator
}  // namespace iouTracker

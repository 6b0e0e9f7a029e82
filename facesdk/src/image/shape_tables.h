// Process-wide constant tables of the face SDK: the 81-point mean face shape
// and the landmark index groups (contour, eyes, eyebrows, mouth, nose).
#pragma once

#include "facesdk_records.h"

#include <cstddef>
#include <vector>

namespace dqf {

constexpr size_t kLandmarkCount = 81;

// Point k of the layout: 0 chin, 1-9 and 10-18 contour (image-left, -right),
// 19-27 left eye (centre 23), 28-35 left eyebrow, 36-53 mouth (corners 36,
// 45), 54-63 nose (tip 63), 64-72 right eye (centre 68), 73-80 right eyebrow.
extern const Point2f kMeanShape81[kLandmarkCount];

extern const std::vector<size_t> all_indices;
extern const std::vector<size_t> left_eye_indices;
extern const std::vector<size_t> mouth_indices;
extern const std::vector<size_t> nose_indices;
extern const std::vector<size_t> right_eye_indices;
extern const std::vector<size_t> lower_contour_indices;

}  // namespace dqf

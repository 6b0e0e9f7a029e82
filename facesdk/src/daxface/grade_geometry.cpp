// Crop regions and output decoding of the pose/blur, post-filter and
// fine-landmark networks.
#include "daxface/grade_geometry.h"

#include <algorithm>
#include <cmath>

namespace dqf {
namespace {
constexpr float kQ12 = 1.0f / 4096.0f;
}

Rect poseblur_crop_region(const Rect &box, uint32_t W, uint32_t H) {
    const float bw = box.x2 - box.x1 + 1;
    const float bh = box.y2 - box.y1 + 1;
    const float S = static_cast<float>(1.2 * static_cast<double>(bh));
    float top = std::max(box.y2 - S + 1, 0.0f);
    float side, left, width;
    if (bw >= S) {
        side = bw;
        top = top - (bw - S) / 2;
        left = box.x1;
        width = bw;
    } else {
        side = S;
        left = box.x1 - (S - bw) / 2;
        width = S;
    }
    left = std::max(left, 0.0f);
    Rect r = box;
    r.x1 = std::max(0.0f, std::trunc(left));
    r.y1 = std::max(0.0f, std::trunc(top));
    r.x2 = std::min(static_cast<float>(W), std::trunc(left + width - 1));
    r.y2 = std::min(static_cast<float>(H), std::trunc(top + side - 1));
    return r;
}

void decode_poseblur(const int32_t *row, PoseBlurResult &out) {
    out.pitch = static_cast<float>(row[0]) / 4096.0f;
    out.yaw = static_cast<float>(row[1]) / 4096.0f;
    out.blurriness = static_cast<float>(row[2]) / 4096.0f;
}

void decode_postfilter(const int32_t *v, LANDMARKS &lm) {
    const Rect &b = lm.det_box.rect;
    const float sx = (b.x2 - b.x1) / 128.0f, sy = (b.y2 - b.y1) / 128.0f;
    lm.score = static_cast<float>(v[1]) / 4096.0f;
    for (int k = 0; k < FACESDK_LANDMARK_COUNT; ++k) {
        lm.points[k].x = std::fma(sx, static_cast<float>(v[2 + 2 * k]) * kQ12, b.x1);
        lm.points[k].y = std::fma(sy, static_cast<float>(v[3 + 2 * k]) * kQ12, b.y1);
    }
}

AffineMatrix fine_landmark_matrix(const LANDMARKS &lm, const Point2f *mean_shape, float e) {
    return AffineMatrix::make_81p_meanshape(lm, mean_shape) * e;
}

float fine_landmark_roll(const AffineMatrix &M, float e) {
    const AffineMatrix inv = M.invert();
    const Point2f a = inv.dot(Point2f{0, 0}), b = inv.dot(Point2f{e, 0});
    return -std::atan2(b.y - a.y, b.x - a.x);
}

void decode_fine_landmarks(const int32_t *row, const AffineMatrix &M, LANDMARKS &lm) {
    const AffineMatrix inv = M.invert();
    for (int j = 0; j < FACESDK_LANDMARK_COUNT; ++j) {
        const Point2f p{static_cast<float>(row[2 * j]) / 4096.0f * 128.0f,
                        static_cast<float>(row[2 * j + 1]) / 4096.0f * 128.0f};
        lm.points[j] = inv.dot(p);
    }
}

}  // namespace dqf

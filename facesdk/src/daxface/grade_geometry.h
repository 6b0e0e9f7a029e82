// Geometry of the grading models: the pose/blur crop region of a face box,
// and the decoding of pose/blur, post-filter and fine-landmark output rows
// (Q12 fixed point) into grades and landmark points.
#pragma once

#include <cstdint>

#include "image/alignment.h"
#include "facesdk_records.h"

namespace dqf {

// Square-ish region around a face box on an image of W × H used by the
// pose/blur network: 1.2 box heights high, reaching up from the box's bottom.
Rect poseblur_crop_region(const Rect &box, uint32_t W, uint32_t H);

// pitch, yaw, blurriness from the first three values of an output row.
void decode_poseblur(const int32_t *row, PoseBlurResult &out);

// score and 81 points placed in lm.det_box.rect (the unclamped box) from a
// 164-value output row.
void decode_postfilter(const int32_t *row, LANDMARKS &lm);

// The matrix that maps coarse landmarks onto the mean shape in an e × e crop,
// and the face's roll: minus the angle of the crop's top edge in the image.
AffineMatrix fine_landmark_matrix(const LANDMARKS &lm, const Point2f *mean_shape, float e);
float fine_landmark_roll(const AffineMatrix &M, float e);

// The 81 refined points: pair j of a 162-value row in the crop's 128-unit
// frame, mapped back through M⁻¹. score and det_box stay.
void decode_fine_landmarks(const int32_t *row, const AffineMatrix &M, LANDMARKS &lm);

}  // namespace dqf

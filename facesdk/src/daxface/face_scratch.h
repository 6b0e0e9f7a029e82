// The scratch image of the face cuts of the feature and liveness models: the
// aligned square around a face that it must hold, and its growth.
#pragma once

#include <cstdint>

#include "facesdk_records.h"
#include "hi_comm_svp.h"

namespace dqf {

// Grows scratch (a square image of side `side`) when the square of 1.5 times
// the box's larger side around its centre, aligned to the image with
// alignment 16, does not fit: the new side is that square's larger side
// rounded up to a multiple of 32.
void fit_scratch_to_face(hiSVP_IMAGE_S &scratch, uint32_t &side, const Rect &box, const hiSVP_IMAGE_S &image);

}  // namespace dqf

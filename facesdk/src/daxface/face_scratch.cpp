// Growth of the face cuts' scratch image.
#include "daxface/face_scratch.h"

#include <algorithm>

#include "chip/chip.h"
#include "chip/ive_jobs.h"

namespace dqf {

void fit_scratch_to_face(hiSVP_IMAGE_S &scratch, uint32_t &side, const Rect &box, const hiSVP_IMAGE_S &image) {
    const float s = std::max(box.x2 - box.x1, box.y2 - box.y1);
    const float cx = (box.x1 + box.x2) / 2, cy = (box.y1 + box.y2) / 2;
    Rect square{cx - 0.75f * s, cy - 0.75f * s, cx + 0.75f * s, cy + 0.75f * s, box.score};
    const Rect aligned = aligned_rect_kuan(square, image.u32Height, image.u32Width, 16);
    const float need = std::max(aligned.x2 - aligned.x1, aligned.y2 - aligned.y1);
    if (need <= static_cast<float>(side))
        return;
    side = round_up(static_cast<uint32_t>(need), 32);
    destroy_svp_image(&scratch);
    scratch = create_svp_image(side, side, side, 3);
}

}  // namespace dqf

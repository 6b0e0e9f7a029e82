// The face-library handle's configuration the tests and benchmarks open a
// library with: pose and blur checks wide open, crops at scale 1. The
// record points into model and folder, which the caller keeps alive.
#pragma once

#include "dqvl1_group.h"

#include <string>

inline DQVL1_DETECT_CFG_ST library_config(const std::string &model, const std::string &folder) {
    DQVL1_DETECT_CFG_ST c{};
    c.min_face = 40;
    c.yaw_th = c.pitch_th = 90;
    c.blur_th = 0.5f;
    c.crop_scale = 1;
    c.model_path = model.c_str();
    c.group_folder = folder.c_str();
    return c;
}

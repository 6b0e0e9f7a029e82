// Pose/blur model: pitch, yaw and blur of up to 16 faces per NNIE pass.
#include <algorithm>

#include "models/builtin_networks.h"
#include "chip/chip.h"
#include "image/crop_resize.h"
#include "support/fatal.h"
#include "models/nnie_session.h"
#include "daxface/grade_geometry.h"
#include "daxface/grading_models.h"

namespace {
constexpr const char *kSource = "src/daxface/pose_blur_hi3559a";
constexpr uint64_t kBatch = 16;
}  // namespace

std::shared_ptr<NNIEModel> DQFPoseBlur::_poseblur_model;

DQFPoseBlur::DQFPoseBlur(PoseBlurConfig c)
    : GradingModel(_poseblur_model, {kSource, "DQFPoseBlur", c.model_path, static_cast<int>(dqf::BuiltinNetwork::PoseBlur),
                                     kBatch, c.dev_type, 3, false, 0, 40, 49}),
      config(c) {}

DQFPoseBlur::DQFPoseBlur(DQFPoseBlur *other)
    : GradingModel(_poseblur_model, {kSource, "DQFPoseBlur", nullptr, 0, kBatch, other->config.dev_type,
                                     3, true, 76, 81, 89}),
      config(other->config), results(other->results) {
    faces = other->faces;
}

DQFPoseBlur::~DQFPoseBlur() = default;

void DQFPoseBlur::set_rects(LandmarkResults *sets) {
    if (!sets || sets->size == 0)
        dqf::fatal(kSource, 214, "set_rects");
    faces.clear();
    for (uint64_t i = 0; i < sets->size; ++i)
        faces.push_back(sets->items[i].det_box);
}

void DQFPoseBlur::filter_rects(std::vector<hiSVP_IMAGE_S> &images) {
    for (size_t k = 0; k < faces.size() && k < images.size(); ++k)
        faces[k].rect = dqf::poseblur_crop_region(faces[k].rect, images[k].u32Width, images[k].u32Height);
}

void DQFPoseBlur::poseblur_pre(hiSVP_IMAGE_S &image) {
    if (faces.empty())
        dqf::fatal(kSource, 124, "poseblur_pre");
    if (start > faces.size())
        dqf::fatal(kSource, 125, "poseblur_pre");
    if (start == 0)
        results.assign(faces.size(), PoseBlurResult{});
    const uint64_t end = std::min<uint64_t>(faces.size(), start + batch);
    batch_resize(input, image, faces, start, end, true, 1);
    cur_batch = 1;
    attach(static_cast<uint32_t>(end - start));
}

void DQFPoseBlur::poseblur_pre(std::vector<hiSVP_IMAGE_S> &images) {
    if (faces.empty())
        dqf::fatal(kSource, 145, "poseblur_pre");
    if (start > faces.size())
        dqf::fatal(kSource, 146, "poseblur_pre");
    if (start == 0)
        results.assign(faces.size(), PoseBlurResult{});
    filter_rects(images);
    batch_resize(input, images, faces, 0, images.size(), true, 1);
    cur_batch = images.size();
    attach(static_cast<uint32_t>(images.size()));
}

void DQFPoseBlur::poseblur_proc() { run_pass(); }

bool DQFPoseBlur::poseblur_post() {
    mmz_flush_blob(output);
    const uint64_t end = std::min<uint64_t>(faces.size(), start + batch);
    for (uint64_t f = start; f < end; ++f)
        dqf::decode_poseblur(output_row(f - start), results[f]);
    return advance();
}

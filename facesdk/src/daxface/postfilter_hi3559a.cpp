// Post-filter model: face score and 81 coarse landmarks, one face per pass.
#include <algorithm>

#include "models/builtin_networks.h"
#include "chip/chip.h"
#include "image/crop_resize.h"
#include "support/fatal.h"
#include "models/nnie_session.h"
#include "daxface/grade_geometry.h"
#include "daxface/grading_models.h"

namespace {
constexpr const char *kSource = "src/daxface/postfilter_hi3559a";
constexpr uint64_t kBatch = 1;
}  // namespace

std::shared_ptr<NNIEModel> DQFPostFilter::_postfilter_model;

DQFPostFilter::DQFPostFilter(PostFilterConfig c)
    : GradingModel(_postfilter_model, {kSource, "DQFPostFilter", c.model_path, static_cast<int>(dqf::BuiltinNetwork::PostFilter), kBatch, c.dev_type, 164, false, 0,
                                       38, 47}),
      config(c) {}

DQFPostFilter::DQFPostFilter(DQFPostFilter *other)
    : GradingModel(_postfilter_model, {kSource, "DQFPostFilter", nullptr, 0, kBatch, other->config.dev_type,
                                       164, true, 70, 75, 83}),
      config(other->config), landmarks(other->landmarks) {
    faces = other->faces;
}

DQFPostFilter::~DQFPostFilter() = default;

// At the first pass: one landmark record per face holding its unclamped box.
// False when the pass is empty.
bool DQFPostFilter::prepare() {
    if (start == 0) {
        landmarks.assign(faces.size(), LANDMARKS{});
        for (size_t i = 0; i < faces.size(); ++i)
            landmarks[i].det_box = faces[i];
    }
    pass_end_ = std::min<uint64_t>(faces.size(), start + batch);
    return pass_end_ > start;
}

void DQFPostFilter::postfilter_pre(hiSVP_IMAGE_S &image) {
    if (faces.empty())
        dqf::fatal(kSource, 115, "postfilter_pre");
    if (start > faces.size())
        dqf::fatal(kSource, 116, "postfilter_pre");
    if (prepare())
        batch_resize(input, image, faces, start, pass_end_, true, 1);
    finish_pre();
}

void DQFPostFilter::postfilter_pre(std::vector<hiSVP_IMAGE_S> &images) {
    if (faces.empty())
        dqf::fatal(kSource, 151, "postfilter_pre");
    if (start > faces.size())
        dqf::fatal(kSource, 152, "postfilter_pre");
    if (prepare())
        batch_resize(input, images, faces, start, pass_end_, true, 1);
    finish_pre();
}

void DQFPostFilter::finish_pre() {
    if (pass_end_ == start)
        return;
    cur_batch = 1;
    attach(static_cast<uint32_t>(pass_end_ - start));
}

void DQFPostFilter::postfilter_proc() { run_pass(); }

void DQFPostFilter::get_landmark_result(std::vector<LANDMARKS> &out, unsigned long from,
                                        unsigned long to) {
    mmz_flush_blob(output);
    for (unsigned long f = from; f < to && f < out.size(); ++f)
        dqf::decode_postfilter(output_row(f - from), out[f]);
}

bool DQFPostFilter::postfilter_post() {
    get_landmark_result(landmarks, start, pass_end_);
    return advance();
}

DQFPostFilter *make_postfilter(PostFilterConfig config) { return new DQFPostFilter(config); }

extern "C" void free_postfilter(DQFPostFilter *model) { delete model; }

// Fine-landmark model: 81 landmarks refined on a face crop aligned to the
// mean shape, and the face's roll, one face per pass.
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "models/builtin_networks.h"
#include "chip/chip.h"
#include "pipeline/face_handle.h"
#include "support/fatal.h"
#include "models/nnie_session.h"
#include "daxface/grade_geometry.h"
#include "daxface/grading_models.h"

namespace {
constexpr const char *kSource = "src/daxface/fine_landmark_hi3559a";
constexpr uint64_t kBatch = 1;
}  // namespace

std::shared_ptr<NNIEModel> DQFFineLandmark::_fine_landmark_model;

DQFFineLandmark::DQFFineLandmark(FineLandmarkConfig c)
    : GradingModel(_fine_landmark_model, {kSource, "DQFFineLandmark", c.model_path, static_cast<int>(dqf::BuiltinNetwork::FineLandmark), kBatch, c.dev_type, 162,
                                          false, 0, 41, 50}),
      config(c) {}

DQFFineLandmark::DQFFineLandmark(DQFFineLandmark *other)
    : GradingModel(_fine_landmark_model, {kSource, "DQFFineLandmark", nullptr, 0, kBatch,
                                          other->config.dev_type, 162, true, 68, 73, 81}),
      config(other->config), landmarks(other->landmarks), angles(other->angles) {
    faces = other->faces;
}

DQFFineLandmark::~DQFFineLandmark() = default;

// Warps plane 0 of the image (rows × cols, read with its own stride) into the
// e × e input with the face's mean-shape matrix.
void DQFFineLandmark::warp_face(const hiSVP_IMAGE_S &image, int rows, int cols) {
    if (start == 0) {
        landmarks.resize(faces.size());
        angles.resize(faces.size());
    }
    if (start < faces.size()) {
        const float e = static_cast<float>(input.unShape.stWhc.u32Width);
        matrix = AffineMatrix::make_81p_meanshape(landmarks[start]) * e;
        cv::Mat src(rows, cols, CV_8UC1, reinterpret_cast<void *>(static_cast<uintptr_t>(image.au64VirAddr[0])),
                    image.au32Stride[0]);
        const int side = static_cast<int>(e);
        cv::Mat dst(side, side, CV_8UC1, reinterpret_cast<void *>(static_cast<uintptr_t>(input.u64VirAddr)),
                    input.u32Stride);
        cv::warpAffine(src, dst, cv::Mat(2, 3, CV_32F, matrix.m), dst.size(), cv::INTER_LINEAR,
                       cv::BORDER_REPLICATE, 0);
        angles[start] = dqf::fine_landmark_roll(matrix, e);
    }
    // One face per pass on the batch-1 network, in either form.
    cur_batch = 1;
    attach(1);
}

void DQFFineLandmark::fine_landmark_pre(hiSVP_IMAGE_S &image) {
    warp_face(image, static_cast<int>(image.u32Height), static_cast<int>(image.u32Width));
}

void DQFFineLandmark::fine_landmark_pre(std::vector<hiSVP_IMAGE_S> &images, const Rect *crop_box) {
    if (start >= images.size()) {
        warp_face(hiSVP_IMAGE_S{}, 0, 0);  // nothing to warp
        return;
    }
    const hiSVP_IMAGE_S &img = images[start];
    int rows = static_cast<int>(img.u32Height), cols = static_cast<int>(img.u32Width);
    if (crop_box) {
        rows = static_cast<int>(crop_box->y2 - crop_box->y1);
        cols = static_cast<int>(crop_box->x2 - crop_box->x1);
    }
    warp_face(img, rows, cols);
}

void DQFFineLandmark::fine_landmark_pre(std::vector<hiSVP_IMAGE_S> &images,
                                        std::unique_ptr<FaceHandle> &face) {
    fine_landmark_pre(images, face ? &face->box : nullptr);
}

void DQFFineLandmark::fine_landmark_proc() { run_pass(); }

bool DQFFineLandmark::fine_landmark_post() {
    mmz_flush_blob(output);
    if (start < faces.size())
        dqf::decode_fine_landmarks(output_row(0), matrix, landmarks[start]);
    return advance();
}

DQFFineLandmark *make_fine_landmark(FineLandmarkConfig config) { return new DQFFineLandmark(config); }

extern "C" void free_fine_landmark(DQFFineLandmark *model) { delete model; }

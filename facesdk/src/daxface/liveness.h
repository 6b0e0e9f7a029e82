// Liveness model: an enlarged square around each face, resized into the
// network's input, and the mean first-class softmax probability over the
// network's two-class 7 x 7 output as the face's score.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "facesdk_face_models.h"
#include "facesdk_records.h"
#include "hi_comm_ive.h"
#include "hi_comm_svp.h"

class NNIEModel;
class NNIESession;
class FaceHandle;

// The crop every caller asks of liveness_pre: the network's 224 x 224 input,
// a square of twice the face's mean side at aspect 4/3, grown by at least
// 1.1 and to at least 12100 pixels of area for small faces.
namespace liveness_crop {
inline constexpr int kInputWidth = 224;
inline constexpr int kInputHeight = 224;
inline constexpr float kScale = 2.0f;
inline constexpr float kAspect = 1.3333334f;
inline constexpr float kMinGrowth = 1.1f;
inline constexpr int kMinArea = 12100;
}  // namespace liveness_crop

class Liveness {
public:
    explicit Liveness(LivenessConfig config);
    Liveness(const Liveness &) = delete;
    Liveness &operator=(const Liveness &) = delete;
    ~Liveness();

    void set_landmarks(std::vector<LANDMARKS> faces);
    // The next face of the run from the full frame, its face handle, or the
    // i-th handle for face i. The two int arguments are not used.
    void liveness_pre(hiSVP_IMAGE_S &frame, std::vector<LANDMARKS> &faces, int, int, float scale, float aspect,
                      float min_growth, int min_area);
    void liveness_pre(std::unique_ptr<FaceHandle> &handle, std::vector<LANDMARKS> &faces, int, int, float scale,
                      float aspect, float min_growth, int min_area);
    void liveness_pre(std::vector<std::unique_ptr<FaceHandle>> &handles, std::vector<LANDMARKS> &faces, int, int,
                      float scale, float aspect, float min_growth, int min_area);
    void liveness_proc();
    // True when the last face of the run has been scored.
    bool liveness_post();
    // liveness_pre with the crop of liveness_crop.
    template <typename Source>
    void liveness_pre_default(Source &source, std::vector<LANDMARKS> &faces) {
        liveness_pre(source, faces, liveness_crop::kInputWidth, liveness_crop::kInputHeight, liveness_crop::kScale,
                     liveness_crop::kAspect, liveness_crop::kMinGrowth, liveness_crop::kMinArea);
    }

    // The crop square around box: side (w + h) / 2 · k · aspect with k =
    // scale, grown by sqrt(max(min_growth, min_area / area)) for small boxes.
    static Rect crop_square(const Rect &box, float scale, float aspect, float min_growth, int min_area);
    // Mean over the 49 cells of the first class's softmax probability; the
    // two channels' rows lie row_bytes apart, channel 1 seven rows after 0.
    static float score_of(const int32_t *logits, uint64_t row_bytes);

    static std::shared_ptr<NNIEModel> _liveness_models;

    LivenessConfig config{};
    std::shared_ptr<NNIEModel> model;
    std::unique_ptr<NNIESession> session;
    hiSVP_BLOB_S output{}, input{};
    hiSVP_BLOB_S resize_buffer{};  // 3 x 144 x 144 at stride 144
    hiSVP_IMAGE_S face_image{}, scratch{};
    uint32_t scratch_side = 960;  // side of the scratch image's memory
    hiSVP_MEM_INFO_S work{};
    hiIVE_MEM_INFO_S work_ive{};
    std::vector<LANDMARKS> landmarks;
    std::vector<Rect> crops;
    std::vector<float> scores;
    uint64_t cursor = 0;

private:
    void begin(std::vector<LANDMARKS> &faces);
    void from_handle(FaceHandle &handle, float scale, float aspect, float min_growth, int min_area);
    void finish_input(hiSVP_IMAGE_S &image, const Rect &box, float scale, float aspect, float min_growth,
                      int min_area);
};

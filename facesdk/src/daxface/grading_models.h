// The grading networks after detection: pose/blur (pitch, yaw, blur of up to
// 16 faces per pass), post filter (face score and 81 coarse landmarks, one
// face per pass) and fine landmark (81 refined landmarks and the roll, one
// face per pass). Each shares one loaded network through its holder and
// runs rounds of pre-step, NNIE pass and post-step until the post-step
// reports the last face done.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/alignment.h"
#include "facesdk_iou_tracker.h"
#include "facesdk_records.h"
#include "hi_comm_svp.h"

class NNIEModel;
class NNIESession;
class FaceHandle;

struct PoseBlurConfig {
    const char *model_path;  // null: built-in network
    uint64_t dev_type;       // 1 … 3
};

struct PostFilterConfig {
    float threshold;  // kept, not read by the model
    uint64_t dev_type;
    const char *model_path;
};

struct FineLandmarkConfig {
    uint64_t dev_type;
    const char *model_path;
};

// Members every wrapper has: network reference, one timed session, input and
// output blobs for `batch` images, the faces and the pass position.
class GradingModel {
public:
    GradingModel(const GradingModel &) = delete;
    GradingModel &operator=(const GradingModel &) = delete;

    // faces = one DenseBoxRect per track (face_rect, head_rect).
    void set_rects(std::vector<IouTrackerResult> &tracks);

    std::vector<DenseBoxRect> faces;
    uint64_t start = 0;
    uint64_t batch;
    uint64_t cur_batch = 1;
    hiSVP_BLOB_S input{};
    hiSVP_BLOB_S output{};

protected:
    // Where a network comes from and the lines of the construction checks.
    struct Setup {
        const char *source;      // source name of the error reports
        const char *name;        // class name of the error reports
        const char *model_path;  // null: built-in image
        int builtin;             // dqf::BuiltinNetwork
        uint64_t batch;
        uint64_t dev_type;
        uint32_t output_width;
        bool copy;  // second constructor: the holder must be filled
        int holder_line, dev_line, inputs_line;  // outputs, width follow
    };
    explicit GradingModel(std::shared_ptr<NNIEModel> &holder, const Setup &setup);
    ~GradingModel();
    void run_pass();
    // Moves past the pass; true (and back to the first face) after the last.
    bool advance();
    void attach(uint32_t images);
    const int32_t *output_row(uint64_t item) const;

    std::shared_ptr<NNIEModel> model;
    std::unique_ptr<NNIESession> session;
    std::shared_ptr<NNIEModel> *holder_;
    const char *source_;
};

class DQFPoseBlur : public GradingModel {
public:
    explicit DQFPoseBlur(PoseBlurConfig config);
    explicit DQFPoseBlur(DQFPoseBlur *other);
    ~DQFPoseBlur();

    using GradingModel::set_rects;
    void set_rects(LandmarkResults *sets);
    void filter_rects(std::vector<hiSVP_IMAGE_S> &images);
    void poseblur_pre(hiSVP_IMAGE_S &image);
    void poseblur_pre(std::vector<hiSVP_IMAGE_S> &images);
    void poseblur_proc();
    bool poseblur_post();

    PoseBlurConfig config;
    std::vector<PoseBlurResult> results;
    static std::shared_ptr<NNIEModel> _poseblur_model;
};

class DQFPostFilter : public GradingModel {
public:
    explicit DQFPostFilter(PostFilterConfig config);
    explicit DQFPostFilter(DQFPostFilter *other);
    ~DQFPostFilter();

    void postfilter_pre(hiSVP_IMAGE_S &image);
    void postfilter_pre(std::vector<hiSVP_IMAGE_S> &images);
    void postfilter_proc();
    bool postfilter_post();
    void get_landmark_result(std::vector<LANDMARKS> &out, unsigned long from, unsigned long to);

    PostFilterConfig config;
    std::vector<LANDMARKS> landmarks;
    static std::shared_ptr<NNIEModel> _postfilter_model;

private:
    bool prepare();
    void finish_pre();
    uint64_t pass_end_ = 0;
};

class DQFFineLandmark : public GradingModel {
public:
    explicit DQFFineLandmark(FineLandmarkConfig config);
    explicit DQFFineLandmark(DQFFineLandmark *other);
    ~DQFFineLandmark();

    void fine_landmark_pre(hiSVP_IMAGE_S &image);
    // Per-face form: image i for face i; a crop box (the face handle's), when
    // given, sets the size of the source region.
    void fine_landmark_pre(std::vector<hiSVP_IMAGE_S> &images, const Rect *crop_box);
    // With the face's crop handle (may be empty): its box sets the size.
    void fine_landmark_pre(std::vector<hiSVP_IMAGE_S> &images, std::unique_ptr<FaceHandle> &face);
    void fine_landmark_proc();
    bool fine_landmark_post();

    FineLandmarkConfig config;
    std::vector<LANDMARKS> landmarks;
    std::vector<float> angles;
    AffineMatrix matrix;
    static std::shared_ptr<NNIEModel> _fine_landmark_model;

private:
    void warp_face(const hiSVP_IMAGE_S &image, int rows, int cols);
};

DQFPostFilter *make_postfilter(PostFilterConfig config);  // caller owns; free_postfilter
DQFFineLandmark *make_fine_landmark(FineLandmarkConfig config);  // caller owns; free_fine_landmark

extern "C" {
void free_postfilter(DQFPostFilter *model);       // null accepted
void free_fine_landmark(DQFFineLandmark *model);  // null accepted
}

// DQFDetector: the face and head detector on the NNIE. Two networks (1024 ×
// 576 landscape, 576 × 1024 portrait) shared by all detectors, eight batch-1
// sessions per network, outputs of every slot in five preallocated level
// buffers, decoded against fixed anchor tables and thinned by NMS.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "facesdk_records.h"
#include "hi_comm_svp.h"

class NNIEModel;
class NNIESession;

class DQFDetector {
public:
    explicit DQFDetector(DetectorConfig config);
    // Same configuration as `other`; both networks must already be loaded.
    explicit DQFDetector(DQFDetector *other);
    ~DQFDetector();
    DQFDetector(const DQFDetector &) = delete;
    DQFDetector &operator=(const DQFDetector &) = delete;

    void detect_pre(std::vector<hiSVP_IMAGE_S> &images);  // 1 … 8 images, slot k = image k
    void detect_pre(hiSVP_IMAGE_S &image);
    void detect_proc();
    void detect_post(hiSVP_IMAGE_S &image);  // the argument is not used

    // Out-of-range slots leave `out` (or the slot) unchanged.
    void get_rects(int slot, std::vector<DenseBoxRect> &out);
    void set_rects(int slot, std::vector<DenseBoxRect> &in);

    // Scales boxes by `ratio` into a height × width picture, then rounds them
    // to integers and drops degenerate ones.
    static void apply_ratio(std::vector<DenseBoxRect> &rects, float ratio, unsigned long height,
                            unsigned long width);

    const DetectorConfig &get_config() const { return config; }
    const std::vector<uint64_t> &landscape_slots() const { return landscape_idx; }
    const std::vector<uint64_t> &portrait_slots() const { return portrait_idx; }
    NNIESession &landscape_session(size_t k) { return *sessions[k]; }
    NNIESession &portrait_session(size_t k) { return *vertical_sessions[k]; }

    static std::shared_ptr<NNIEModel> _det_model;
    static std::shared_ptr<NNIEModel> _det_model_vertical;

private:
    void setup(int dev_line, int first_check_line);
    void run_group(std::vector<std::unique_ptr<NNIESession>> &group, const std::vector<uint64_t> &idx,
                   std::vector<hiSVP_BLOB_S> &inputs, std::vector<hiSVP_BLOB_S> &outputs);

    std::shared_ptr<NNIEModel> det_model, det_model_vertical;
    std::vector<std::unique_ptr<NNIESession>> sessions, vertical_sessions;
    DetectorConfig config;
    uint64_t session_batch = 1;
    uint64_t max_images = 8;
    uint64_t image_num = 0;
    std::vector<uint64_t> landscape_idx, portrait_idx;
    std::vector<hiSVP_BLOB_S> landscape_inputs, portrait_inputs;
    std::vector<hiSVP_BLOB_S> landscape_outputs, portrait_outputs;  // 8 × 15
    std::vector<std::vector<DenseBoxRect>> results;
    std::vector<hiSVP_BLOB_S> level_buffers;  // 5
    std::vector<uint64_t> level_bytes;        // u per level
};

// Runs pre, proc and post on one image and copies slot 0 into `out`.
void face_head_rect_detect(DQFDetector *detector, hiSVP_IMAGE_S &image,
                           std::vector<DenseBoxRect> &out);

// Stand-alone detector; the caller owns it (free_detector_single).
DQFDetector *make_detector_single(DetectorConfig config);

extern "C" {
void free_detector_single(DQFDetector *detector);  // null accepted
void detect_single(DQFDetector *detector, hiSVP_IMAGE_S *image, bool nnie_flag);
void detect_single_v2(DQFDetector *detector, hiSVP_IMAGE_S *full_image, hiSVP_IMAGE_S *image,
                      bool nnie_flag);
}

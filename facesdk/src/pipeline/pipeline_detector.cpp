// Binding of the face detector model (DQFDetector) for make_threadpool: one
// pre/proc/post round over the batch, then each slot's detections.
#include "pipeline/pipeline_detector.h"

#include "daxface/detect_hi3559a.h"

#include <mutex>

namespace {

// The settings the detector reads after its networks are loaded. The paths
// are not compared: the caller's strings need not outlive the call that
// handed them over, and the shared networks are loaded once.
bool same_settings(const DetectorConfig &a, const DetectorConfig &b) {
    return a.detect_threshold == b.detect_threshold && a.postfilter_threshold == b.postfilter_threshold &&
           a.dev_type == b.dev_type && a.use_face_head == b.use_face_head &&
           a.use_fine_landmark == b.use_fine_landmark;
}

class FaceDetectorStage : public PipelineDetector {
public:
    explicit FaceDetectorStage(const DetectorConfig &config) : detector_(new DQFDetector(config)), config_(config) {}

    // The model reads its configuration at construction only, so a changed
    // record gets a new detector over the same shared networks.
    void set_config(const DetectorConfig &config) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (same_settings(config, config_))
            return;
        config_ = config;
        // Built before the old one goes, so the shared networks stay held.
        std::unique_ptr<DQFDetector> fresh(new DQFDetector(config));
        detector_ = std::move(fresh);
    }

    void detect(std::vector<hiSVP_IMAGE_S> &images, std::vector<std::vector<DenseBoxRect>> &detections) override {
        std::lock_guard<std::mutex> lock(mutex_);
        detector_->detect_pre(images);
        detector_->detect_proc();
        detector_->detect_post(images.front());
        for (size_t i = 0; i < images.size(); ++i)
            detector_->get_rects(static_cast<int>(i), detections[i]);
    }

    void apply_ratio(std::vector<DenseBoxRect> &boxes, float ratio, uint64_t height, uint64_t width) override {
        DQFDetector::apply_ratio(boxes, ratio, height, width);
    }

private:
    std::unique_ptr<DQFDetector> detector_;
    DetectorConfig config_;
    std::mutex mutex_;
};

}  // namespace

DetectorFactory default_detector_factory() {
    return [](int, const DetectorConfig &config) -> std::unique_ptr<PipelineDetector> {
        return std::unique_ptr<PipelineDetector>(new FaceDetectorStage(config));
    };
}

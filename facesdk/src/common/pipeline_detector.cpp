// Binding of the face detector model (DQFDetector) for make_threadpool: one
// pre/proc/post round over the batch, then each slot's detections.
#include "common/pipeline_detector.h"

#include "daxface/detect_hi3559a.h"

#include <mutex>

namespace {

class FaceDetectorStage : public PipelineDetector {
public:
    explicit FaceDetectorStage(const DetectorConfig &config) : detector_(config), config_(config) {}

    // The model takes its configuration at construction only; the record is
    // kept with the stage.
    void set_config(const DetectorConfig &config) override {
        std::lock_guard<std::mutex> lock(mutex_);
        config_ = config;
    }

    void detect(std::vector<hiSVP_IMAGE_S> &images, std::vector<std::vector<DenseBoxRect>> &detections) override {
        detector_.detect_pre(images);
        detector_.detect_proc();
        detector_.detect_post(images.front());
        for (size_t i = 0; i < images.size(); ++i)
            detector_.get_rects(static_cast<int>(i), detections[i]);
    }

    void apply_ratio(std::vector<DenseBoxRect> &boxes, float ratio, uint64_t height, uint64_t width) override {
        DQFDetector::apply_ratio(boxes, ratio, height, width);
    }

private:
    DQFDetector detector_;
    DetectorConfig config_;
    std::mutex mutex_;
};

}  // namespace

DetectorFactory default_detector_factory() {
    return [](int, const DetectorConfig &config) -> std::unique_ptr<PipelineDetector> {
        return std::unique_ptr<PipelineDetector>(new FaceDetectorStage(config));
    };
}

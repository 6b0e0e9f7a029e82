// The detector as the pipeline's detector stage drives it: one network run
// over a batch of detection images, then each image's detections mapped to
// its full frame. The face detector model is bound behind this interface.
#pragma once

#include "facesdk_records.h"
#include "hi_comm_svp.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class PipelineDetector {
public:
    virtual ~PipelineDetector() = default;
    // The whole detector configuration, stored for the next runs.
    virtual void set_config(const DetectorConfig &config) = 0;
    // One run over at most 8 images; detections[i] receives image i's boxes
    // in detection-image coordinates.
    virtual void detect(std::vector<hiSVP_IMAGE_S> &images, std::vector<std::vector<DenseBoxRect>> &detections) = 0;
    // Maps boxes from the detection image to the full frame.
    virtual void apply_ratio(std::vector<DenseBoxRect> &boxes, float ratio, uint64_t height, uint64_t width) = 0;
};

// Builds detector `index` (0 or 1) from the whole configuration; null when
// it cannot be built.
using DetectorFactory = std::function<std::unique_ptr<PipelineDetector>(int index, const DetectorConfig &config)>;

// The factory that make_threadpool uses: the face detector model.
DetectorFactory default_detector_factory();

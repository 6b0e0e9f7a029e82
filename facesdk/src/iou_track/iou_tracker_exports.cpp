// C interface of the stand-alone IoU tracker.
#include "facesdk_iou_tracker.h"

#include "support/fatal.h"
#include "iou_track/iou_tracker.h"

#include <new>
#include <vector>

namespace {
constexpr const char *kSource = "src/iou_track/iou_tracker";
}

extern "C" void *make_ioutracker(const IouTrackerParams *params) {
    if (!params) {
        dqf::report_error(kSource, __LINE__, __func__);
        return nullptr;
    }
    return new (std::nothrow) iouTracker::IouTracker(*params);
}

extern "C" void cal_ioutracker(void *tracker, const LandmarkResults *input, IouTrackerResults *output) {
    if (output) {
        output->items = nullptr;
        output->size = 0;
    }
    if (!tracker || !input || !output || (input->size > 0 && !input->items)) {
        dqf::report_error(kSource, __LINE__, __func__);
        return;
    }
    auto *t = static_cast<iouTracker::IouTracker *>(tracker);
    std::vector<DetectionResult> detections;
    detections.reserve(input->size);
    for (uint64_t i = 0; i < input->size; ++i) {
        const DenseBoxRect &box = input->items[i].det_box;
        DetectionResult d{};
        d.rect = box.rect;
        d.head_rect = box.head_rect;
        d.face_rect = box.rect;
        d.has_face = 1;
        detections.push_back(d);
    }
    t->track(detections);
    const std::vector<IouTrackerResult> &results = t->get_result();
    output->items = results.empty() ? nullptr : const_cast<IouTrackerResult *>(results.data());
    output->size = results.size();
}

extern "C" void free_ioutracker(void *tracker) { delete static_cast<iouTracker::IouTracker *>(tracker); }

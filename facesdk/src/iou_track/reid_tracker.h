// IoU tracking with re-identification: an IouTracker whose new tracks take
// the id of a matching ended track. The detection's patch is cut from the
// frame, run through a built-in re-identification network on the NNIE and
// compared with the gallery of earlier tracks' features.
#pragma once

#include "models/nnie_model.h"
#include "facesdk_records.h"
#include "iou_track/iou_tracker.h"
#include "iou_track/reid_gallery.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

class NNIESession;

namespace iouTracker {

class ReidTracker {
public:
    // Kind 0: 224 x 224 patches, kind 1: 192 x 192; any other kind builds a
    // tracker without a network (its new tracks always take new ids).
    ReidTracker(const IouTrackerParams &params, int reid_kind,
                size_t gallery_capacity = ReidGallery::kDefaultCapacity);
    // As above with the caller's network in place of the built-in one.
    ReidTracker(const IouTrackerParams &params, int reid_kind, std::shared_ptr<NNIEModel> network,
                size_t gallery_capacity = ReidGallery::kDefaultCapacity);
    ReidTracker(const ReidTracker &) = delete;
    ReidTracker &operator=(const ReidTracker &) = delete;
    ~ReidTracker();

    // One step over the frame's detections (a colour chip image of type 11).
    // Returns -1 and changes nothing when reid_kind is not the tracker's.
    // Progress lines go to `log` (standard output by default).
    int track_with_reid(const std::vector<DetectionResult> &detections, hiSVP_IMAGE_S &frame, int reid_kind);

    // Reported tracks of the last step, ids being gallery ids.
    const std::vector<IouTrackerResult> &get_result() const { return results_; }
    // Gallery ids of the tracks removed in the last step.
    const std::vector<int32_t> &end_track_ids() const { return end_track_ids_; }

    // Tracker resets; the gallery and the live-id set stay.
    void reset(const IouTrackerParams &params);
    void reset_lite(const IouTrackerParams &params);

    void analyze_hreid_pre(hiSVP_IMAGE_S &patch) { analyze_pre(patch); }
    void analyze_vreid_pre(hiSVP_IMAGE_S &patch) { analyze_pre(patch); }
    void analyze_hreid_post(Reid &out) { analyze_post(out, 512); }
    void analyze_vreid_post(Reid &out);

    const ReidGallery &gallery() const { return gallery_; }
    const std::unordered_set<int32_t> &active_ids() const { return active_ids_; }
    int kind() const { return kind_; }
    void set_log(std::ostream &log) { log_ = &log; }

    static std::shared_ptr<NNIEModel> m_hreid_model;
    static std::shared_ptr<NNIEModel> m_vreid_model;

private:
    void build(std::shared_ptr<NNIEModel> network);
    void analyze_pre(hiSVP_IMAGE_S &patch);
    void analyze_post(Reid &out, uint32_t values);
    // The detection's feature; false when none can be computed.
    bool compute_feature(const DetectionResult &detection, hiSVP_IMAGE_S &frame, Reid &out);
    int32_t assign_id(const DetectionResult &detection, hiSVP_IMAGE_S &frame);

    int kind_;
    IouTracker tracker_;
    std::shared_ptr<NNIEModel> model_;
    std::shared_ptr<NNIEModel> *holder_ = nullptr;
    std::unique_ptr<NNIESession> session_;
    hiSVP_BLOB_S output_{};
    hiSVP_BLOB_S input_view_{};
    uint32_t patch_side_ = 0;

    ReidGallery gallery_;
    std::unordered_set<int32_t> active_ids_;
    std::map<int64_t, int32_t> gallery_id_of_;  // inner tracker id -> gallery id
    std::vector<IouTrackerResult> results_;
    std::vector<int32_t> end_track_ids_;
    std::ostream *log_;
};

}  // namespace iouTracker

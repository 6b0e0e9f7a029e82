// Re-identification tracking: IoU steps whose new tracks are named from the
// gallery, the patch cut and the NNIE pass of the re-identification network.
#include "iou_track/reid_tracker.h"

#include "models/builtin_networks.h"
#include "chip/chip.h"
#include "image/crop_resize.h"
#include "support/fatal.h"
#include "models/model_holders.h"
#include "models/nnie_session.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <iostream>

namespace iouTracker {

std::shared_ptr<NNIEModel> ReidTracker::m_hreid_model;
std::shared_ptr<NNIEModel> ReidTracker::m_vreid_model;

namespace {
constexpr const char *kTrackerSource = "src/iou_track/iou_tracker";
// Lines of the node checks, per kind (input, output = input + 1).
constexpr int kNodeCheckLine[2] = {127, 137};
constexpr uint32_t kPatchSide[2] = {224, 192};

// Kinds other than 0 and 1 all mean "no network".
int normal_kind(int kind) { return kind == 0 || kind == 1 ? kind : -1; }
}  // namespace

ReidTracker::ReidTracker(const IouTrackerParams &params, int reid_kind, size_t gallery_capacity)
    : kind_(normal_kind(reid_kind)), tracker_(params), gallery_(gallery_capacity), log_(&std::cout) {
    if (kind_ >= 0) {
        holder_ = kind_ == 0 ? &m_hreid_model : &m_vreid_model;
        const dqf::BuiltinNetwork which = kind_ == 0 ? dqf::BuiltinNetwork::ReidH : dqf::BuiltinNetwork::ReidV;
        build(dqf::take_model(*holder_, [which] { return dqf::load_builtin_network(which, 1); }));
    }
}

ReidTracker::ReidTracker(const IouTrackerParams &params, int reid_kind, std::shared_ptr<NNIEModel> network,
                         size_t gallery_capacity)
    : kind_(normal_kind(reid_kind)), tracker_(params), gallery_(gallery_capacity), log_(&std::cout) {
    if (kind_ >= 0 && network)
        build(std::move(network));
    else
        kind_ = -1;
}

void ReidTracker::build(std::shared_ptr<NNIEModel> network) {
    model_ = std::move(network);
    const int line = kNodeCheckLine[kind_];
    if (model_->src_num != 1)
        dqf::fatal(kTrackerSource, line, "IouTracker");
    if (model_->dst_num != 1)
        dqf::fatal(kTrackerSource, line + 1, "IouTracker");
    patch_side_ = kPatchSide[kind_];
    session_.reset(new NNIESession(model_.get(), 1, true));
    session_->set_nnie_id(1, SVP_NNIE_ID_0);
    output_ = create_blob(model_->model.astSeg[0].astDstNode[0], 1);
}

ReidTracker::~ReidTracker() {
    if (!model_)
        return;
    session_.reset();
    destroy_blob(output_);
    if (holder_)
        dqf::drop_model(*holder_, model_);
}

void ReidTracker::reset(const IouTrackerParams &params) {
    tracker_.reset(params);
    // The inner tracker starts its ids over and has dropped every track, so
    // their gallery entries become matchable again.
    for (const auto &entry : gallery_id_of_)
        active_ids_.erase(entry.second);
    gallery_id_of_.clear();
    results_.clear();
    end_track_ids_.clear();
}

void ReidTracker::reset_lite(const IouTrackerParams &params) { tracker_.reset_lite(params); }

void ReidTracker::analyze_pre(hiSVP_IMAGE_S &patch) {
    input_view_ = image2blob(patch, 3);
    mmz_flush_blob(input_view_);
    session_->src_blobs[0] = input_view_;
    session_->dst_blobs[0] = output_;
}

void ReidTracker::analyze_post(Reid &out, uint32_t values) {
    mmz_flush_blob(output_);
    const auto &shape = output_.unShape.stWhc;
    const uint64_t rows = static_cast<uint64_t>(shape.u32Height) * shape.u32Chn;
    const uint64_t n = std::min<uint64_t>({values, rows, 512});
    std::fill(std::begin(out.value), std::end(out.value), 0.0f);
    for (uint64_t k = 0; k < n; ++k) {
        const auto *row = reinterpret_cast<const int32_t *>(
            static_cast<uintptr_t>(output_.u64VirAddr + k * output_.u32Stride));
        out.value[k] = static_cast<float>(*row) / 4096.0f;
    }
}

void ReidTracker::analyze_vreid_post(Reid &out) { analyze_post(out, output_.unShape.stWhc.u32Chn); }

bool ReidTracker::compute_feature(const DetectionResult &detection, hiSVP_IMAGE_S &frame, Reid &out) {
    const Rect &r = detection.rect;
    if (!(r.x1 > 0 && r.y1 > 0 && r.x2 < static_cast<float>(frame.u32Width) &&
          r.y2 < static_cast<float>(frame.u32Height))) {
        *log_ << "Position not meet reid requirements\n";
        return false;
    }
    if (!model_)
        return false;
    cv::Mat image = svp2cv(frame);
    const cv::Rect_<int> roi(static_cast<int>(r.x1), static_cast<int>(r.y1), static_cast<int>(r.x2 - r.x1),
                             static_cast<int>(r.y2 - r.y1));
    const int side = static_cast<int>(patch_side_);
    cv::Mat patch;
    extract_patch_v2(roi, image, patch, side, side, true, false);
    cv::resize(patch, patch, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    hiSVP_IMAGE_S chip = cv2svp(patch, std::string("BGR"));
    analyze_pre(chip);
    session_->execute(true, false);
    session_->sync();
    if (kind_ == 0)
        analyze_hreid_post(out);
    else
        analyze_vreid_post(out);
    destroy_svp_image(&chip);
    return true;
}

int32_t ReidTracker::assign_id(const DetectionResult &detection, hiSVP_IMAGE_S &frame) {
    Reid feature;
    const bool computed = compute_feature(detection, frame, feature);
    if (computed && gallery_.size() > 0) {
        const ReidGallery::Match m = gallery_.match(feature, active_ids_, kind_, *log_);
        if (m.index >= 0) {
            if (m.distance < ReidGallery::kReportDistance)
                *log_ << "Found reid:" << m.index << "  Type:" << kind_ << "\n";
            return m.index;
        }
    }
    const size_t size_before = gallery_.size();
    const int32_t id = gallery_.add(computed ? &feature : nullptr, active_ids_);
    *log_ << "Generating New ids" << id << "," << size_before << "  Type:" << kind_ << "\n";
    return id;
}

int ReidTracker::track_with_reid(const std::vector<DetectionResult> &detections, hiSVP_IMAGE_S &frame,
                                 int reid_kind) {
    if (normal_kind(reid_kind) != kind_) {
        dqf::report_error(kTrackerSource, __LINE__, "track_with_reid");
        return -1;
    }
    tracker_.track(detections);
    end_track_ids_.clear();
    for (int32_t inner : tracker_.end_track_ids) {
        auto it = gallery_id_of_.find(inner);
        if (it == gallery_id_of_.end())
            continue;
        active_ids_.erase(it->second);
        end_track_ids_.push_back(it->second);
        gallery_id_of_.erase(it);
    }
    // New tracks are appended in the order of their detections.
    for (const IouTrackerState &t : tracker_.tracks()) {
        if (gallery_id_of_.count(t.id))
            continue;
        const int32_t id = assign_id(t.history.back(), frame);
        gallery_id_of_[t.id] = id;
        active_ids_.insert(id);
    }
    results_ = tracker_.get_result();
    for (IouTrackerResult &r : results_)
        r.tracker_id = gallery_id_of_.at(r.tracker_id);
    return 0;
}

}  // namespace iouTracker

// Face-stage decisions and picture-face bookkeeping.
#include "pipeline/face_stage_rules.h"

#include "chip/chip.h"
#include "pipeline/face_handle.h"
#include "support/fatal.h"

#include <cmath>

namespace face_stages {

namespace {
// Decides what happens to a face between the stages: whether it passes the pose, blur, score and
// limit gates, and which stage takes it next. The gates and routes are pure functions of their
// arguments. The picture functions work on a shared record map instead, where each finished or
// dropped face lowers its record's countdown and the last one takes the record out.
constexpr const char *kPoolSource = "src/common/threadpool";
}

bool poseblur_passes(const PoseBlurResult &grade, float yaw_th, float pitch_th, float blur_th) {
    // Only the magnitude of the angles counts: with yaw_th 30, a yaw of -30 passes and -31 fails.
    return !(std::fabs(grade.yaw) > yaw_th || std::fabs(grade.pitch) > pitch_th || grade.blurriness > blur_th);
}

Verdict limit_verdict(bool over_limit, uint64_t top_k) {
    return over_limit && top_k == 0 ? Verdict::DropLimit : Verdict::Pass;
}

Verdict postfilter_verdict(bool picture, bool manual, float score, float channel_threshold, bool over_limit,
                           uint64_t top_k) {
    if (picture || manual)
        return score >= kFixedPostFilterScore ? Verdict::Pass : Verdict::DropScore;
    // Written as a negated >= so that a NaN score is dropped too; a plain < would let it through.
    if (!(score >= channel_threshold))
        return Verdict::DropScore;
    return limit_verdict(over_limit, top_k);
}

Route after_fine_landmark(bool manual, bool do_liveness, bool do_attr) {
    if (manual)
        return Route::Features;
    if (do_liveness)
        return Route::Liveness;
    return after_liveness(do_attr);
}

Route after_liveness(bool do_attr) { return do_attr ? Route::Attributes : Route::Features; }

DqfTaskImage &picture_entry(RecordMap &map, uint64_t sequence_id, uint64_t index, const char *function) {
    auto it = map.find(sequence_id);
    if (it == map.end() || !it->second || index >= it->second->all_tracks.size())
        dqf::fatal(kPoolSource, __LINE__, function);
    return *it->second;
}

std::unique_ptr<DqfTaskImage> finish_picture_face(RecordMap &map, std::mutex &map_mutex, uint64_t sequence_id,
                                                  uint64_t index, bool dropped, const char *function) {
    // Held from the lookup to the erase, so the reference and the index check stay valid. The
    // countdown takes the record's own mutex inside this one, so code holding a record's mutex
    // must not then lock the map.
    std::lock_guard<std::mutex> lock(map_mutex);
    DqfTaskImage &record = picture_entry(map, sequence_id, index, function);
    const bool last = dropped ? record.drop_face(index) : record.decrease_unfinish_face_count();
    if (!last)
        return nullptr;
    auto it = map.find(sequence_id);
    // The record is moved out first, because erasing the entry would otherwise destroy it.
    std::unique_ptr<DqfTaskImage> out = std::move(it->second);
    map.erase(it);
    out->status = dropped ? -1 : 0;
    return out;
}

void prepare_crop_for_cpu(FaceHandle &handle) {
    // The wait must come before the flush, since a copy still running could change memory after
    // its cache lines were handled.
    if (handle.copy_started)
        handle.wait_copy();
    if (handle.valid())
        mmz_flush_blob(handle.crop_blob);
}

}  // namespace face_stages

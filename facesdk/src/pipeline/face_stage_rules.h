// Decisions shared by the face stages after tracking: the pose/blur gate,
// the post-filter and face-limit verdicts, the routing after fine landmark
// and liveness, the bookkeeping of picture faces in flight, and the wait that
// makes a face crop readable by the CPU.
#pragma once

#include "pipeline/task.h"
#include "facesdk_records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class FaceHandle;

namespace face_stages {

// Picture faces and manual-mode faces pass the post filter at this score.
constexpr float kFixedPostFilterScore = 0.4f;

// A face passes when |yaw| <= yaw_th, |pitch| <= pitch_th and
// blurriness <= blur_th (a value equal to its threshold passes).
bool poseblur_passes(const PoseBlurResult &grade, float yaw_th, float pitch_th, float blur_th);

enum class Verdict { Pass, DropScore, DropLimit };

// A face over its track's face limit is dropped only when top_k is 0.
Verdict limit_verdict(bool over_limit, uint64_t top_k);
// Picture and manual faces use the fixed score and no face limit; channel
// faces use the channel's threshold, then the face limit.
Verdict postfilter_verdict(bool picture, bool manual, float score, float channel_threshold, bool over_limit,
                           uint64_t top_k);

enum class Route { Liveness, Attributes, Features };

// Manual mode sends every face to the features.
Route after_fine_landmark(bool manual, bool do_liveness, bool do_attr);
Route after_liveness(bool do_attr);

using RecordMap = std::map<uint64_t, std::unique_ptr<DqfTaskImage>>;

// The picture record of a face, with the map's mutex held by the caller.
// A missing record or an index past its tracks is fatal (reported with the
// stage's function name).
DqfTaskImage &picture_entry(RecordMap &map, uint64_t sequence_id, uint64_t index, const char *function);

// Counts a picture face finished (dropped: its index goes to the dropped
// list). The face that finishes the picture takes the record out of the map
// with status 0, or -1 when that last face was dropped; the caller puts it
// into the picture results. Null while faces remain.
std::unique_ptr<DqfTaskImage> finish_picture_face(RecordMap &map, std::mutex &map_mutex, uint64_t sequence_id,
                                                  uint64_t index, bool dropped, const char *function);

// Waits for the crop's DMA copy and flushes the crop blob so the CPU reads
// the copied pixels, not stale cache lines.
void prepare_crop_for_cpu(FaceHandle &handle);

}  // namespace face_stages

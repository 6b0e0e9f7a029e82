// FaceHandleManager: selection of face crops per track (fast, best face per
// interval, top-k buffer, forced push), ended tracks and held frames.
#include "pipeline/face_handle_manager.h"

#include <algorithm>
#include <cstdio>

FaceHandleManager::FaceHandleManager(uint64_t top_k, bool fast, uint64_t frame_interval, uint64_t face_sum)
    : top_k_(top_k), fast_(fast), frame_interval_(frame_interval), face_sum_(face_sum) {
    // The limit is the sum of what each selection may contribute: top_k 1, fast off and face_sum 1
    // give 2, and turning fast on gives 3.
    face_limit_ = top_k_ + (fast_ ? 1 : 0) + face_sum_;
}

// Takes no lock itself; reset calls it with select_mutex_ held. face_limit_ is derived from three
// of the settings, so it has to be worked out again whenever one of them changes.
void FaceHandleManager::init(const GlobConfig &c) {
    top_k_ = c.top_k;
    fast_ = c.fast != 0;
    frame_interval_ = c.frame_interval;
    face_sum_ = c.face_sum;
    face_limit_ = top_k_ + (fast_ ? 1 : 0) + face_sum_;
    min_face_ = c.min_face;
    yaw_th_ = c.yaw_th;
    pitch_th_ = c.pitch_th;
    blur_th_ = c.blur_th;
    do_liveness_ = c.do_liveness != 0;
    do_attr_ = c.do_attr != 0;
    reserved_flag_ = c.reserved_flag != 0;
}

// The caller holds select_mutex_. Clearing buffered_ and best_ destroys their handles, and each
// destructor waits for its running chip jobs. The sent and graded counters are left alone, so
// frames still in grading keep matching up after a reset.
void FaceHandleManager::clear_tables() {
    pushed_.clear();
    fast_faces_.clear();
    buffered_.clear();
    best_.clear();
    ended_.clear();
    forced_.clear();
}

void FaceHandleManager::reset(const GlobConfig &c) {
    std::lock_guard<std::mutex> select(select_mutex_);
    init(c);
    clear_tables();
    // frame_mutex_ is taken inside select_mutex_, the same order as in update_facehandle; the
    // reverse order anywhere could deadlock. A later release of a frame cleared here finds no
    // entry and does nothing.
    std::lock_guard<std::mutex> frames(frame_mutex_);
    held_frames_.clear();
}

bool FaceHandleManager::need_do(int64_t track_id) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    auto it = pushed_.find(static_cast<uint64_t>(track_id));
    // A count equal to the limit still passes: with a limit of 2 the track is first held back at
    // 3, and then only when top_k_ is 0, because the top-k buffer goes on taking faces.
    if (it == pushed_.end() || it->second <= face_limit_)
        return true;
    return top_k_ != 0;
}

bool FaceHandleManager::over_face_limit(uint64_t track_id) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    auto it = pushed_.find(track_id);
    return it != pushed_.end() && it->second > face_limit_;
}

FaceHandlePtr FaceHandleManager::make_handle(const IouTrackerResult &track, const PoseBlurResult &poseblur,
                                             float quality, const hiSVP_IMAGE_S &full,
                                             const hiSVP_IMAGE_S &detection, uint64_t channel, uint64_t frame_id) {
    FaceHandlePtr handle(new FaceHandle(1));
    if (!handle->valid())
        return nullptr;
    handle->poseblur = poseblur;
    handle->channel = channel;
    handle->frame_id = frame_id;
    handle->track_id = static_cast<uint64_t>(track.tracker_id);
    handle->quality = quality;
    // Returning null destroys the handle and its chip memory. The caller still has the face's hold
    // on the frame and must see that it is given back.
    if (!handle->dynamic_crop(full, detection, track.face_rect))
        return nullptr;
    handle->box = track.face_rect;
    return handle;
}

void FaceHandleManager::release_frame(uint64_t frame_id) {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    auto it = held_frames_.find(frame_id);
    if (it == held_frames_.end())
        return;
    // The entry goes when the count falls below 1. The -1 set by enter_frame therefore disappears
    // at the first release, while a count of 3 needs three releases.
    if (--it->second < 1)
        held_frames_.erase(it);
}

void FaceHandleManager::update_facehandle(const std::vector<IouTrackerResult> &selected, const hiSVP_IMAGE_S &full,
                                          const hiSVP_IMAGE_S &detection, std::vector<FaceHandlePtr> &out,
                                          const std::vector<PoseBlurResult> &poseblurs, uint64_t channel,
                                          uint64_t frame_id) {
    // Held for the whole call, so that a reset or a finalised track cannot change the tables
    // between two faces of one frame.
    std::lock_guard<std::mutex> select(select_mutex_);
    std::vector<float> quality(selected.size());
    // A face without a pose and blur result gets quality 0, which ranks as best because lower is
    // better.
    for (size_t i = 0; i < selected.size(); ++i)
        quality[i] = i < poseblurs.size() ? face_quality(poseblurs[i]) : 0.0f;
    {
        std::lock_guard<std::mutex> frames(frame_mutex_);
        // Set before the selection, since refused faces release their holds during the loop. There
        // is one hold per face plus one that this function never gives back: three refused faces
        // take the count from 4 to 1, and the frame stays until reduce_buffer_track_map is called
        // for it.
        held_frames_[frame_id] = static_cast<int32_t>(selected.size() + 1);
    }
    for (size_t i = 0; i < selected.size(); ++i) {
        const Candidate face{selected[i], i < poseblurs.size() ? poseblurs[i] : PoseBlurResult{},
                             quality[i], full, detection, channel, frame_id};
        // Each face holds the frame once; a face that keeps no crop of it
        // gives its hold back here.
        if (!select_face_locked(face, out))
            release_frame(frame_id);
    }
    // Runs after the selection, so a best face improved by this very frame goes out in its
    // improved form.
    push_due_best_faces_locked(frame_id, out);
}

bool FaceHandleManager::select_face_locked(const Candidate &face, std::vector<FaceHandlePtr> &out) {
    const uint64_t t = static_cast<uint64_t>(face.track.tracker_id);
    // A fast attempt that fails does not fall through to the other selections. The track stays out
    // of fast_faces_, so its next face tries again.
    if (fast_ && fast_faces_.count(t) == 0)
        return select_fast_locked(face, out);
    auto pushed = pushed_.find(t);
    // Only best faces pushed at the end of an interval are counted here, not the fast one. With
    // face_sum_ 2, a track at count 0 or 1 collects best faces, and from 2 on it moves to the
    // top-k buffer.
    if (face_sum_ != 0 && (pushed == pushed_.end() || pushed->second < face_sum_))
        return select_best_locked(face);
    if (top_k_ == 0)
        return false;
    return select_top_k_locked(face);
}

FaceHandlePtr FaceHandleManager::make_handle(const Candidate &face) {
    return make_handle(face.track, face.poseblur, face.quality, face.full, face.detection, face.channel,
                       face.frame_id);
}

bool FaceHandleManager::select_fast_locked(const Candidate &face, std::vector<FaceHandlePtr> &out) {
    FaceHandlePtr handle = make_handle(face);
    if (!handle)
        return false;
    out.push_back(std::move(handle));
    fast_faces_.insert(static_cast<uint64_t>(face.track.tracker_id));
    return true;
}

bool FaceHandleManager::select_best_locked(const Candidate &face) {
    const uint64_t t = static_cast<uint64_t>(face.track.tracker_id);
    auto best = best_.find(t);
    if (best != best_.end() && best->second.handle) {
        FaceHandle &h = *best->second.handle;
        // Only a strictly better face replaces the kept one. Written as a negation, the test also
        // refuses a quality that is not a number.
        if (!(face.quality < h.quality))
            return false;
        // Saved because the handle's frame_id is overwritten below, while the hold to give back is
        // the one on the old frame.
        const uint64_t old_frame = h.frame_id;
        if (!h.dynamic_crop(face.full, face.detection, face.track.face_rect)) {
            // The old crop is lost with its memory: drop the entry.
            best->second.handle.reset();
            // Two holds end on this path: the old frame's here, and the new frame's in
            // update_facehandle because of the false result.
            release_frame(old_frame);
            return false;
        }
        release_frame(old_frame);
        // channel and track_id stay as they were, and so does the entry's created_frame_id: a
        // better face does not restart the interval.
        h.box = face.track.face_rect;
        h.poseblur = face.poseblur;
        h.frame_id = face.frame_id;
        h.quality = face.quality;
        return true;
    }
    FaceHandlePtr handle = make_handle(face);
    if (!handle)
        return false;
    // Also reached when the entry exists but its handle was pushed or dropped; the interval then
    // starts again from this frame.
    BestFace &entry = best_[t];
    entry.handle = std::move(handle);
    entry.created_frame_id = face.frame_id;
    return true;
}

bool FaceHandleManager::select_top_k_locked(const Candidate &face) {
    const uint64_t t = static_cast<uint64_t>(face.track.tracker_id);
    auto list = buffered_.find(t);
    if (list != buffered_.end()) {
        // The list is sorted best first, so back() is the worst. A face worse than that is refused
        // whatever the length of the list.
        if (!list->second.empty() && list->second.back()->quality < face.quality)
            return false;
        FaceHandlePtr handle = make_handle(face);
        if (!handle)
            return false;
        list->second.push_back(std::move(handle));
        // With top_k_ 2 and qualities 0.2 and 0.4, a face of 0.3 pushes out the 0.4. A second 0.4
        // sorts behind the first and is removed itself; its hold is released here, and the true
        // result keeps the caller from releasing it twice.
        std::stable_sort(list->second.begin(), list->second.end(), unique_less);
        if (list->second.size() > top_k_) {
            release_frame(list->second.back()->frame_id);
            list->second.pop_back();
        }
        return true;
    }
    // After a forced push the track may not start a new buffer until reduce_push_task_map is
    // called for it or the track is finalised.
    if (std::find(forced_.begin(), forced_.end(), t) != forced_.end())
        return false;
    FaceHandlePtr handle = make_handle(face);
    if (!handle)
        return false;
    buffered_[t].push_back(std::move(handle));
    return true;
}

void FaceHandleManager::push_due_best_faces_locked(uint64_t frame_id, std::vector<FaceHandlePtr> &out) {
    for (auto &entry : best_) {
        // Comparing first keeps the unsigned subtraction from wrapping. With an interval of 125,
        // an entry created at frame 10 goes out at 136, not at 135. Every track is checked,
        // including those with no face in this frame.
        if (entry.second.handle && frame_id > entry.second.created_frame_id &&
            frame_id - entry.second.created_frame_id > frame_interval_) {
            ++pushed_[entry.first];
            // The move leaves the entry with a null handle, which select_best_locked fills with
            // the track's next face. The hold on the face's frame is not released here.
            out.push_back(std::move(entry.second.handle));
        }
    }
}

void FaceHandleManager::update_end_faces(const std::vector<uint64_t> &ended, uint64_t frame_id) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    // frames_sent_ is noted for each track, so the wait covers frames sent to grading up to now
    // and not those sent later.
    for (uint64_t t : ended)
        ended_.push_back(EndedTrack{t, frame_id, frames_sent_});
    last_end_frame_id_ = frame_id;
    finalise_ended_locked(frame_id);
}

void FaceHandleManager::frame_to_grading() {
    std::lock_guard<std::mutex> lock(select_mutex_);
    ++frames_sent_;
}

void FaceHandleManager::frame_graded() {
    std::lock_guard<std::mutex> lock(select_mutex_);
    ++frames_graded_;
    // This call has no frame number of its own, so it uses the latest one given to
    // update_end_faces.
    finalise_ended_locked(last_end_frame_id_);
}

void FaceHandleManager::finalise_ended_locked(uint64_t frame_id) {
    // Only the front is tested, so a track that has to wait also holds up those behind it. One
    // that ended at frame 100 with 40 frames sent needs frame 105 and 40 graded frames.
    while (!ended_.empty() && ended_.front().frame_id + kEndDelay <= frame_id &&
           frames_graded_ >= ended_.front().sent_before) {
        const uint64_t t = ended_.front().track_id;
        ended_.pop_front();
        auto best = best_.find(t);
        if (best != best_.end()) {
            if (best->second.handle)
                ready_.push_back(std::move(best->second.handle));
            best_.erase(best);
        }
        auto list = buffered_.find(t);
        if (list != buffered_.end()) {
            for (auto &handle : list->second)
                ready_.push_back(std::move(handle));
            buffered_.erase(list);
        }
        auto forced = std::find(forced_.begin(), forced_.end(), t);
        if (forced != forced_.end())
            forced_.erase(forced);
        // With its count, fast mark and forced mark gone, the same track number would start again
        // as a new track.
        pushed_.erase(t);
        fast_faces_.erase(t);
    }
}

void FaceHandleManager::get_facehandle(std::vector<FaceHandlePtr> &out) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    for (auto it = ready_.rbegin(); it != ready_.rend(); ++it)
        out.push_back(std::move(*it));
    ready_.clear();
}

void FaceHandleManager::adjust_face_buf_frame_num(std::vector<FaceHandlePtr> &out) {
    {
        std::lock_guard<std::mutex> lock(select_mutex_);
        if (top_k_ == 0)
            return;
    }
    {
        // The two mutexes are taken one after the other, not nested, so the tables can change in
        // between; that is why buffered_ is tested for being empty under the second select_mutex_
        // lock.
        std::lock_guard<std::mutex> lock(frame_mutex_);
        if (held_frames_.size() < kHeldFrameLimit)
            return;
    }
    std::lock_guard<std::mutex> lock(select_mutex_);
    if (buffered_.empty())
        return;
    // The map is ordered by key, so the lowest track number gives up its whole buffer, one track
    // per call. The holds on its frames are not released here.
    auto first = buffered_.begin();
    const uint64_t t = first->first;
    for (auto &handle : first->second) {
        std::printf("force push track id = %d frame id = %d\n", static_cast<int>(t), static_cast<int>(handle->frame_id));
        out.push_back(std::move(handle));
    }
    buffered_.erase(first);
    forced_.push_back(t);
}

void FaceHandleManager::enter_frame(uint64_t frame_id) {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    // Marks the frame as held before its faces are known; update_facehandle replaces the value
    // with the real count.
    held_frames_[frame_id] = -1;
}

void FaceHandleManager::reduce_buffer_track_map(uint64_t frame_id) { release_frame(frame_id); }

std::vector<uint64_t> FaceHandleManager::get_buffer_frame() {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    std::vector<uint64_t> ids;
    ids.reserve(held_frames_.size());
    for (const auto &entry : held_frames_)
        ids.push_back(entry.first);
    return ids;
}

void FaceHandleManager::reduce_push_task_map(uint64_t track_id) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    auto it = std::find(forced_.begin(), forced_.end(), track_id);
    if (it != forced_.end())
        forced_.erase(it);
}

void FaceHandleManager::reduce_tt_map_count(uint64_t key) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    auto it = pushed_.find(key);
    if (it == pushed_.end())
        return;
    // Entries start at 1 and are erased on reaching 0, so a stored count is never 0 and the
    // decrement cannot wrap.
    if (--it->second == 0)
        pushed_.erase(it);
}

void FaceHandleManager::release_dropped_face(uint64_t track_id) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    auto it = pushed_.find(track_id);
    if (it != pushed_.end() && --it->second == 0)
        pushed_.erase(it);
    // Outside the fast set, the track's next face can go out at once again when fast_ is on. Its
    // best face and its buffer are not touched.
    fast_faces_.erase(track_id);
}

// The value is copied out while the lock is held. The last parameter may be an expression, as
// ready_count shows with ready_.size().
#define FHM_LOCKED_GETTER(type, name, field)               \
    type FaceHandleManager::name() {                       \
        std::lock_guard<std::mutex> lock(select_mutex_);   \
        return field;                                      \
    }
FHM_LOCKED_GETTER(uint64_t, top_k, top_k_)
FHM_LOCKED_GETTER(bool, fast, fast_)
FHM_LOCKED_GETTER(uint64_t, face_limit, face_limit_)
FHM_LOCKED_GETTER(float, min_face, min_face_)
FHM_LOCKED_GETTER(float, yaw_th, yaw_th_)
FHM_LOCKED_GETTER(float, pitch_th, pitch_th_)
FHM_LOCKED_GETTER(float, blur_th, blur_th_)
FHM_LOCKED_GETTER(bool, do_liveness, do_liveness_)
FHM_LOCKED_GETTER(bool, do_attr, do_attr_)
FHM_LOCKED_GETTER(size_t, ready_count, ready_.size())
#undef FHM_LOCKED_GETTER

uint64_t FaceHandleManager::pushed_count(uint64_t track_id) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    // find is used because operator[] would insert a zero count for an unknown track.
    auto it = pushed_.find(track_id);
    return it == pushed_.end() ? 0 : it->second;
}

size_t FaceHandleManager::buffered_count(uint64_t track_id) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    auto it = buffered_.find(track_id);
    return it == buffered_.end() ? 0 : it->second.size();
}

bool FaceHandleManager::has_best_face(uint64_t track_id) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    auto it = best_.find(track_id);
    // An entry outlives its pushed handle, so finding one is not enough.
    return it != best_.end() && it->second.handle != nullptr;
}

bool FaceHandleManager::in_forced_list(uint64_t track_id) {
    std::lock_guard<std::mutex> lock(select_mutex_);
    return std::find(forced_.begin(), forced_.end(), track_id) != forced_.end();
}

// FaceHandleManager: per-channel choice of the faces whose crops go on to the
// face stages (first face, best face per interval, top-k buffer per track)
// and the table of frames the pipeline still holds.
#pragma once

#include "pipeline/face_handle.h"
#include "facesdk_records.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

using FaceHandlePtr = std::unique_ptr<FaceHandle>;

class FaceHandleManager {
public:
    static constexpr uint64_t kEndDelay = 5;
    static constexpr size_t kHeldFrameLimit = 15;

    FaceHandleManager(uint64_t top_k = 1, bool fast = false, uint64_t frame_interval = 125, uint64_t face_sum = 1);
    FaceHandleManager(const FaceHandleManager &) = delete;
    FaceHandleManager &operator=(const FaceHandleManager &) = delete;

    void init(const GlobConfig &config);
    // init, then every table emptied (handles destroyed); the ready list stays.
    void reset(const GlobConfig &config);

    bool need_do(int64_t track_id);
    void update_facehandle(const std::vector<IouTrackerResult> &selected, const hiSVP_IMAGE_S &full,
                           const hiSVP_IMAGE_S &detection, std::vector<FaceHandlePtr> &out,
                           const std::vector<PoseBlurResult> &poseblurs, uint64_t channel, uint64_t frame_id);
    // Records the tracks that ended at frame_id and finalises those ended
    // kEndDelay frames before, once every frame sent to grading before they
    // ended has been graded (a lagging grading stage would otherwise bring a
    // finalised track's faces back, with nothing left to release them).
    void update_end_faces(const std::vector<uint64_t> &ended, uint64_t frame_id);
    // A frame's chosen faces went to grading; its grading is finished (after
    // update_facehandle), which may finalise tracks that waited for it.
    void frame_to_grading();
    void frame_graded();
    // Moves the ready handles into out, last first.
    void get_facehandle(std::vector<FaceHandlePtr> &out);
    void adjust_face_buf_frame_num(std::vector<FaceHandlePtr> &out);

    // Held-frame table.
    void enter_frame(uint64_t frame_id);
    void reduce_buffer_track_map(uint64_t frame_id);
    std::vector<uint64_t> get_buffer_frame();

    void reduce_push_task_map(uint64_t track_id);
    void reduce_tt_map_count(uint64_t key);
    // Undoes the selection bookkeeping of a channel face a stage drops: its
    // pushed-face count lowered, its track out of the fast-face set.
    void release_dropped_face(uint64_t track_id);
    // Whether a face of the track is over the face limit.
    bool over_face_limit(uint64_t track_id);

    static bool unique_less(const FaceHandlePtr &a, const FaceHandlePtr &b) { return a->quality < b->quality; }

    // Settings, read under the selection mutex (a reset may change them).
    uint64_t top_k();
    bool fast();
    uint64_t face_limit();
    float min_face();
    float yaw_th();
    float pitch_th();
    float blur_th();
    bool do_liveness();
    bool do_attr();

    // Read-only views for tests and diagnostics (taken under the mutexes).
    uint64_t pushed_count(uint64_t track_id);
    size_t buffered_count(uint64_t track_id);
    bool has_best_face(uint64_t track_id);
    bool in_forced_list(uint64_t track_id);
    size_t ready_count();

private:
    struct BestFace {
        FaceHandlePtr handle;
        uint64_t created_frame_id = 0;
    };

    // A new handle with its crop started; null when the crop failed.
    FaceHandlePtr make_handle(const IouTrackerResult &track, const PoseBlurResult &poseblur, float quality,
                              const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection, uint64_t channel,
                              uint64_t frame_id);
    // One face of a frame offered to the selections.
    struct Candidate {
        const IouTrackerResult &track;
        PoseBlurResult poseblur;
        float quality;
        const hiSVP_IMAGE_S &full;
        const hiSVP_IMAGE_S &detection;
        uint64_t channel;
        uint64_t frame_id;
    };
    FaceHandlePtr make_handle(const Candidate &face);

    // The *_locked functions run with select_mutex_ held by the caller.
    // Offers the face to the selection its track is in: the first face of a
    // track (fast), the best face of the interval, or the top-k buffer. True
    // when the face keeps its hold on the frame (its crop is kept).
    bool select_face_locked(const Candidate &face, std::vector<FaceHandlePtr> &out);
    bool select_fast_locked(const Candidate &face, std::vector<FaceHandlePtr> &out);
    bool select_best_locked(const Candidate &face);
    bool select_top_k_locked(const Candidate &face);
    // Best faces kept for longer than the interval go out.
    void push_due_best_faces_locked(uint64_t frame_id, std::vector<FaceHandlePtr> &out);
    void finalise_ended_locked(uint64_t frame_id);
    // Gives back one hold on a frame (takes frame_mutex_ itself).
    void release_frame(uint64_t frame_id);
    void clear_tables();

    std::map<uint64_t, uint64_t> pushed_;
    std::set<uint64_t> fast_faces_;
    std::map<uint64_t, std::vector<FaceHandlePtr>> buffered_;
    std::map<uint64_t, BestFace> best_;
    std::vector<FaceHandlePtr> ready_;
    struct EndedTrack {
        uint64_t track_id;
        uint64_t frame_id;
        uint64_t sent_before;  // frames sent to grading when it ended
    };
    std::deque<EndedTrack> ended_;
    uint64_t frames_sent_ = 0;
    uint64_t frames_graded_ = 0;
    uint64_t last_end_frame_id_ = 0;
    std::map<uint64_t, int32_t> held_frames_;
    std::deque<uint64_t> forced_;

    uint64_t top_k_ = 1;
    bool fast_ = false;
    uint64_t frame_interval_ = 125;
    uint64_t face_sum_ = 1;
    uint64_t face_limit_ = 2;
    float min_face_ = 20.0f;
    float yaw_th_ = 0.3f;
    float pitch_th_ = 0.5f;
    float blur_th_ = 0.7f;
    bool do_liveness_ = false;
    bool do_attr_ = false;
    bool reserved_flag_ = false;

    std::mutex select_mutex_;
    std::mutex frame_mutex_;
};

// IoU tracker of one video channel: predicts each track's box from its recent
// history, assigns detections by the Hungarian method on 1 - IoU, ages and
// ends unmatched tracks, starts tracks from unmatched faces, reports tracks.
#pragma once

#include "facesdk_records.h"
#include "iou_track/cost_generator.h"
#include "iou_track/hungarian.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

namespace iouTracker {

struct IouTrackerState {
    int64_t id = 0;
    std::list<DetectionResult> history;  // oldest first
    std::list<uint64_t> times;           // step number of each history entry
    costGenerator::CostGenerator cost_generator;
    float max_score = 0.0f;
    int32_t misses = 0;
    int32_t hits = 0;
    int32_t face_hits = 0;
};

class IouTracker {
public:
    explicit IouTracker(const IouTrackerParams &params);
    // The other's parameters and counters; no tracks or results.
    IouTracker(const IouTracker &other);
    IouTracker &operator=(const IouTracker &) = delete;
    ~IouTracker() = default;

    // One step over this frame's detections (under the tracker's mutex).
    void track(const std::vector<DetectionResult> &detections);

    // Reported tracks of the last step; valid and unchanged until the next
    // track or reset. Read on the thread that runs the steps.
    const std::vector<IouTrackerResult> &get_result() const { return results_; }
    // A copy taken under the mutex, so it may be read from any thread.
    std::vector<IouTrackerResult> get_result2() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }

    // New parameters, counters to 0, all tracks and results dropped.
    void reset(const IouTrackerParams &params);
    // New parameters only, from the next step on.
    void reset_lite(const IouTrackerParams &params);

    // Next id: (last + 1) mod 65535, skipping ids of live tracks.
    int32_t _get_next_tracker_id();
    Rect _smooth_box(const IouTrackerState *state) const;

    // Ids of the tracks removed in the last step, in order of removal.
    std::vector<int32_t> end_track_ids;

    // Read-only views for callers that inspect the state between steps.
    const std::vector<IouTrackerState> &tracks() const { return tracks_; }
    uint64_t step_count() const { return step_count_; }

private:
    void apply(const IouTrackerParams &params);
    bool id_in_use(int64_t id) const;

    float score_threshold_ = 0.0f;
    float cost_threshold_ = 0.0f;
    int32_t t_min_head_ = 0;
    int32_t t_min_face_ = 0;
    int32_t m_tolerance_ = 0;
    int32_t max_history_len_ = 0;
    float smooth_factor_ = 0.0f;

    uint64_t step_count_ = 0;
    uint64_t last_id_ = 0;
    const int32_t id_modulus_ = 65535;

    std::vector<IouTrackerState> tracks_;
    std::vector<IouTrackerResult> results_;
    hungarian::HungarianAlgorithm hungarian_;
    mutable std::mutex mutex_;
};

}  // namespace iouTracker

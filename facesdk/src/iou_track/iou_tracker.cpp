// One tracker step: cost matrix, assignment, history update, ageing, new
// tracks from unmatched faces, and the reported, lightly smoothed boxes.
#include "iou_track/iou_tracker.h"

#include <algorithm>
#include <cmath>

namespace iouTracker {

IouTracker::IouTracker(const IouTrackerParams &params) { apply(params); }

IouTracker::IouTracker(const IouTracker &other) {
    std::lock_guard<std::mutex> lock(other.mutex_);
    score_threshold_ = other.score_threshold_;
    cost_threshold_ = other.cost_threshold_;
    t_min_head_ = other.t_min_head_;
    t_min_face_ = other.t_min_face_;
    m_tolerance_ = other.m_tolerance_;
    max_history_len_ = other.max_history_len_;
    smooth_factor_ = other.smooth_factor_;
    step_count_ = other.step_count_;
    last_id_ = other.last_id_;
}

void IouTracker::apply(const IouTrackerParams &params) {
    score_threshold_ = params.score_threshold;
    cost_threshold_ = params.cost_threshold;
    t_min_head_ = params.t_min_head;
    t_min_face_ = params.t_min_face;
    // Negative tolerances and history lengths act as 0.
    m_tolerance_ = std::max(params.m_tolerance, 0);
    max_history_len_ = std::max(params.max_history_len, 0);
    smooth_factor_ = params.smooth_factor;
}

void IouTracker::reset(const IouTrackerParams &params) {
    std::lock_guard<std::mutex> lock(mutex_);
    apply(params);
    step_count_ = 0;
    last_id_ = 0;
    tracks_.clear();
    results_.clear();
    end_track_ids.clear();
}

void IouTracker::reset_lite(const IouTrackerParams &params) {
    std::lock_guard<std::mutex> lock(mutex_);
    apply(params);
}

bool IouTracker::id_in_use(int64_t id) const {
    for (const IouTrackerState &t : tracks_)
        if (t.id == id)
            return true;
    return false;
}

int32_t IouTracker::_get_next_tracker_id() {
    // After a wrap a live track may still hold the next id: skip it. At most
    // 65535 candidates exist, so the search ends even with every id taken.
    for (int32_t tries = 0; tries < id_modulus_; ++tries) {
        last_id_ = (last_id_ + 1) % static_cast<uint64_t>(id_modulus_);
        if (!id_in_use(static_cast<int64_t>(last_id_)))
            break;
    }
    return static_cast<int32_t>(last_id_);
}

Rect IouTracker::_smooth_box(const IouTrackerState *state) const {
    const DetectionResult &last = state->history.back();
    Rect box = last.face_rect;
    if (state->history.size() > 1) {
        const DetectionResult &prev = *std::prev(state->history.end(), 2);
        const float t_last = static_cast<float>(state->times.back());
        const float t_prev = static_cast<float>(*std::prev(state->times.end(), 2));
        if (t_last - t_prev <= 1.0f && prev.has_face && last.has_face) {
            const float s = smooth_factor_;
            box.x1 = std::fmaf(s, prev.face_rect.x1, (1.0f - s) * last.face_rect.x1);
            box.y1 = std::fmaf(s, prev.face_rect.y1, (1.0f - s) * last.face_rect.y1);
            box.x2 = std::fmaf(s, prev.face_rect.x2, (1.0f - s) * last.face_rect.x2);
            box.y2 = std::fmaf(s, prev.face_rect.y2, (1.0f - s) * last.face_rect.y2);
        }
    }
    return box;
}

void IouTracker::track(const std::vector<DetectionResult> &detections) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_track_ids.clear();
    const uint64_t step = ++step_count_;

    std::vector<int> assignment;
    std::vector<std::vector<float>> cost;
    if (!tracks_.empty()) {
        cost.resize(tracks_.size());
        for (size_t i = 0; i < tracks_.size(); ++i) {
            IouTrackerState &t = tracks_[i];
            const float age = static_cast<float>(step - t.times.front());
            float predicted[4];
            t.cost_generator.predict_box(age, predicted);  // get_cost, predicted once per track
            cost[i].reserve(detections.size());
            for (const DetectionResult &d : detections)
                cost[i].push_back(costGenerator::CostGenerator::cost_against(predicted, d));
        }
        hungarian_.Solve(cost, assignment);
    }

    std::vector<bool> used(detections.size(), false);
    std::vector<size_t> unmatched;
    for (size_t i = 0; i < tracks_.size(); ++i) {
        const int column = assignment[i];
        if (column < 0 || cost[i][column] > cost_threshold_) {
            unmatched.push_back(i);
            continue;
        }
        IouTrackerState &t = tracks_[i];
        const DetectionResult &d = detections[column];
        t.history.push_back(d);
        t.times.push_back(step);
        if (t.history.size() > static_cast<size_t>(max_history_len_)) {
            t.history.pop_front();
            t.times.pop_front();
        }
        t.cost_generator.update(t.times, t.history);
        t.misses = 0;
        t.hits += 1;
        if (d.has_face)
            t.face_hits += 1;
        t.max_score = std::max(t.max_score, d.rect.score);
        used[column] = true;
    }

    for (auto it = unmatched.rbegin(); it != unmatched.rend(); ++it) {
        IouTrackerState &t = tracks_[*it];
        t.misses += 1;
        if (t.misses > m_tolerance_) {
            end_track_ids.push_back(static_cast<int32_t>(t.id));
            tracks_.erase(tracks_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
    cost.clear();

    for (size_t j = 0; j < detections.size(); ++j) {
        const DetectionResult &d = detections[j];
        if (used[j] || !d.has_face)
            continue;
        IouTrackerState t;
        t.id = _get_next_tracker_id();
        t.history.push_back(d);
        t.times.push_back(step);
        t.cost_generator.update(t.times, t.history);
        t.max_score = d.rect.score;
        t.misses = 0;
        t.hits = 1;
        t.face_hits = 1;
        tracks_.push_back(std::move(t));
    }

    results_.clear();
    for (const IouTrackerState &t : tracks_) {
        const DetectionResult &last = t.history.back();
        if (t.max_score >= score_threshold_ && last.has_face && t.hits >= t_min_head_ &&
            t.face_hits >= t_min_face_ && t.misses <= 0) {
            IouTrackerResult r{};
            r.rect = _smooth_box(&t);
            r.head_rect = last.head_rect;
            r.face_rect = last.face_rect;
            r.has_face = last.has_face;
            r.tracker_id = t.id;
            results_.push_back(r);
        }
    }
}

}  // namespace iouTracker

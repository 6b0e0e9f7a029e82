// Re-identification gallery: matching and bounded storage of features.
#include "iou_track/reid_gallery.h"

#include <algorithm>
#include <ostream>

namespace iouTracker {

ReidGallery::ReidGallery(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

float ReidGallery::distance(const Reid &a, const Reid &b) {
    float d = 0.0f;
    for (int k = 0; k < 512; ++k) {
        const float diff = a.value[k] - b.value[k];
        d += diff * diff;
    }
    return d;
}

ReidGallery::Match ReidGallery::match(const Reid &feature, const std::unordered_set<int32_t> &active, int kind,
                                      std::ostream &log) const {
    Match best;
    for (size_t j = 0; j < entries_.size(); ++j) {
        const int32_t id = static_cast<int32_t>(j);
        if (active.count(id) || featureless_.count(id))
            continue;
        const float d = distance(entries_[j], feature);
        log << "tmp_sum: " << d << "  Type:" << kind << "\n";
        if (d < kMatchDistance) {
            best.index = id;
            best.distance = d;
        }
    }
    return best;
}

int32_t ReidGallery::add(const Reid *feature, const std::unordered_set<int32_t> &active) {
    size_t slot = entries_.size();
    if (entries_.size() >= capacity_) {
        // Reuse the oldest entry of an ended track, scanning on from the last
        // reuse so entries are recycled in the order they were written.
        for (size_t tries = 0; tries < entries_.size(); ++tries) {
            const size_t j = (next_reuse_ + tries) % entries_.size();
            if (!active.count(static_cast<int32_t>(j))) {
                slot = j;
                break;
            }
        }
        if (slot != entries_.size())
            next_reuse_ = (slot + 1) % entries_.size();
    }
    if (slot == entries_.size())
        entries_.emplace_back();
    const int32_t id = static_cast<int32_t>(slot);
    if (feature) {
        entries_[slot] = *feature;
        featureless_.erase(id);
    } else {
        std::fill(std::begin(entries_[slot].value), std::end(entries_[slot].value), 0.0f);
        featureless_.insert(id);
    }
    return id;
}

}  // namespace iouTracker

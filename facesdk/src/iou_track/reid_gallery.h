// Gallery of re-identification features: one 512-value entry per id (the id
// is the entry's index), the nearest-match rule against entries of ended
// tracks, and a fixed capacity past which the oldest ended entries are reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <unordered_set>
#include <vector>

namespace iouTracker {

struct Reid {
    float value[512];
};

class ReidGallery {
public:
    // Ids stay within 0 .. capacity - 1 (the tracker's id range by default).
    static constexpr size_t kDefaultCapacity = 65535;
    static constexpr float kMatchDistance = 18.0f;
    static constexpr float kReportDistance = 10.0f;

    explicit ReidGallery(size_t capacity = kDefaultCapacity);

    struct Match {
        int32_t index = -1;  // -1: nothing under kMatchDistance
        float distance = 0.0f;
    };
    // Highest-index entry under kMatchDistance among the entries that hold a
    // feature and are not in `active`; prints each distance to `log`.
    Match match(const Reid &feature, const std::unordered_set<int32_t> &active, int kind, std::ostream &log) const;

    // Stores the feature (null: a placeholder that is never matched) and
    // returns its id: a new entry while the gallery is below capacity, else
    // the oldest entry whose id is not in `active`. Only when every entry is
    // active does the gallery grow past its capacity.
    int32_t add(const Reid *feature, const std::unordered_set<int32_t> &active);

    size_t size() const { return entries_.size(); }
    size_t capacity() const { return capacity_; }
    bool featureless(int32_t id) const { return featureless_.count(id) != 0; }
    const Reid &entry(int32_t id) const { return entries_[static_cast<size_t>(id)]; }

    // Sum of squared differences over the 512 values.
    static float distance(const Reid &a, const Reid &b);

private:
    size_t capacity_;
    size_t next_reuse_ = 0;  // oldest entry once the gallery is full
    std::vector<Reid> entries_;
    std::unordered_set<int32_t> featureless_;
};

}  // namespace iouTracker

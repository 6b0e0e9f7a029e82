// Result staging area: copies that own their arrays, moves that empty the
// source, and the export of an area into a caller's result record.
#include "pipeline/result_buffers.h"

#include <utility>

// Keeps result arrays alive for callers that receive only raw pointers and counts. Feature vectors
// are stored by value next to a parallel list of their data addresses, and that list must follow
// every change to the vectors. Copying therefore rebuilds it against the new blocks, while moving
// carries both over together. Data enters through add_feature or the public vectors, and export_to
// then publishes their addresses, which hold only until the area is next changed.
ThreadPool_Result::ThreadPool_Result(const ThreadPool_Result &other)
    : float_features(other.float_features),
      int8_features(other.int8_features),
      feature_image_ids(other.feature_image_ids),
      tracks(other.tracks),
      poseblurs(other.poseblurs),
      held_frame_ids(other.held_frame_ids),
      attrs(other.attrs),
      liveness_scores(other.liveness_scores),
      channel(other.channel),
      frame_id(other.frame_id),
      reserved{other.reserved[0], other.reserved[1]} {
    rebuild_pointers();
}

ThreadPool_Result::ThreadPool_Result(ThreadPool_Result &&other) noexcept { take_from(other); }

ThreadPool_Result &ThreadPool_Result::operator=(const ThreadPool_Result &other) {
    if (this != &other) {
        // The copy is completed before this area is touched, so a failed allocation leaves the old
        // contents intact.
        ThreadPool_Result copy(other);
        take_from(copy);
    }
    return *this;
}

ThreadPool_Result &ThreadPool_Result::operator=(ThreadPool_Result &&other) noexcept {
    // Without this test a self-move would reach the clear calls in take_from and lose everything.
    if (this != &other)
        take_from(other);
    return *this;
}

void ThreadPool_Result::take_from(ThreadPool_Result &other) noexcept {
    // Moving a vector keeps its heap blocks, so the feature pointers stay
    // valid in their new owner.
    float_features = std::move(other.float_features);
    float_feature_pointers = std::move(other.float_feature_pointers);
    int8_features = std::move(other.int8_features);
    int8_feature_pointers = std::move(other.int8_feature_pointers);
    feature_image_ids = std::move(other.feature_image_ids);
    tracks = std::move(other.tracks);
    poseblurs = std::move(other.poseblurs);
    held_frame_ids = std::move(other.held_frame_ids);
    attrs = std::move(other.attrs);
    liveness_scores = std::move(other.liveness_scores);
    // The plain words are copied, so the source keeps its channel and frame id although its arrays
    // end up empty.
    channel = other.channel;
    frame_id = other.frame_id;
    reserved[0] = other.reserved[0];
    reserved[1] = other.reserved[1];
    // The standard leaves a moved-from vector in a valid but unspecified state; clearing makes the
    // source certain to be empty.
    other.float_features.clear();
    other.float_feature_pointers.clear();
    other.int8_features.clear();
    other.int8_feature_pointers.clear();
    other.feature_image_ids.clear();
    other.tracks.clear();
    other.poseblurs.clear();
    other.held_frame_ids.clear();
    other.attrs.clear();
    other.liveness_scores.clear();
}

// Derives both pointer lists from the vectors this object owns. Copying the lists instead would
// leave them aimed at the source's blocks, dangling once the source goes away.
void ThreadPool_Result::rebuild_pointers() {
    float_feature_pointers.clear();
    for (std::vector<float> &f : float_features)
        float_feature_pointers.push_back(f.data());
    int8_feature_pointers.clear();
    for (std::vector<int8_t> &f : int8_features)
        int8_feature_pointers.push_back(f.data());
}

// Frees the inner feature vectors, so feature pointers exported earlier must no longer be used.
void ThreadPool_Result::clear() {
    float_features.clear();
    float_feature_pointers.clear();
    int8_features.clear();
    int8_feature_pointers.clear();
    feature_image_ids.clear();
    tracks.clear();
    poseblurs.clear();
    held_frame_ids.clear();
    attrs.clear();
    liveness_scores.clear();
    channel = 0;
    frame_id = 0;
    reserved[0] = reserved[1] = 0;
}

void ThreadPool_Result::add_feature(const float *values, size_t count, uint64_t image_id) {
    float_features.emplace_back(values, values + count);
    // The new inner vector owns its own block; earlier blocks do not move.
    float_feature_pointers.push_back(float_features.back().data());
    // Keeps three lists in step: entry i of the vectors, of the pointers and of the image ids
    // describes the same feature.
    feature_image_ids.push_back(image_id);
}

namespace {
template <typename T>
T *data_or_null(std::vector<T> &v) {
    // A cleared vector can keep its capacity and return a non-null data(), so emptiness is tested
    // explicitly.
    return v.empty() ? nullptr : v.data();
}
}  // namespace

// Ownership stays here: out receives addresses only and must not free them or outlive the area.
void ThreadPool_Result::export_to(ThreadPoolResult &out) {
    out.tracks = data_or_null(tracks);
    out.track_num = tracks.size();
    // The int8 fields are set to null and zero without looking at the int8 vectors.
    out.int8_features = nullptr;
    out.int8_feature_num = 0;
    // This is an array of pointers, one per feature vector. Two add_feature calls of 512 values
    // each give feature_num 2; the length 512 is not exported.
    out.features = data_or_null(float_feature_pointers);
    out.feature_num = float_feature_pointers.size();
    out.poseblurs = data_or_null(poseblurs);
    out.poseblur_num = poseblurs.size();
    out.attrs = data_or_null(attrs);
    out.attr_num = attrs.size();
    out.liveness_scores = data_or_null(liveness_scores);
    out.liveness_num = liveness_scores.size();
    out.reserved[0] = out.reserved[1] = 0;
    // No count of its own is written; it has one id per feature, so feature_num covers it when
    // features come from add_feature.
    out.feature_image_ids = data_or_null(feature_image_ids);
    out.held_frame_ids = data_or_null(held_frame_ids);
    out.held_frame_num = held_frame_ids.size();
    out.channel = channel;
    out.frame_id = frame_id;
}

// A scriptable face pipeline for the SDK-glue tests. The test program
// defines the pipeline calls of libfacesdk's C interface itself, so the glue
// inside libfacemw binds to these (the executable's definitions come first);
// the feature cipher, comparison, meta and tracker stay libfacesdk's own.
#pragma once

#include "facesdk_records.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace fake {

struct Answer {
    uint64_t channel;
    uint64_t frame_id;
    uint64_t kind;
    bool still;
    std::vector<float> feature;  // empty: no feature
    uint64_t feature_frame;
    int tracks;
    Rect face{100.0f, 100.0f, 140.0f, 140.0f, 0.9f};  // the first track's face; the others beside it
};

// What a still picture is answered with.
struct StillAnswer {
    int faces = 1;                                  // each with a feature unless `feature` is false
    Rect face{100.0f, 100.0f, 140.0f, 140.0f, 0.9f};  // the first face's box; the others beside it
    bool feature = true;                            // false: the faces come without features
};

struct Pipeline {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<uint64_t, Answer>> pending;  // due time (us) -> answer
    std::deque<Answer> video_ready, still_ready;
    std::thread worker;
    bool stop = false;
    std::mt19937 rng{7};
    // Script.
    unsigned max_delay_us = 0;        // answers come after a random delay up to this
    bool hold = false;                // keep answers pending until released
    bool faces = false;               // a face answer with a feature before each frame answer
    int tracks_per_frame = 0;
    uint64_t track_base = 0;       // tracker ids are track_base + 1, + 2, ...
    int face_tracks = 1;           // tracks (each with a feature) of a face answer
    StillAnswer still;             // the answer of a still picture
    std::deque<StillAnswer> still_next;  // answers of the next still pictures, before `still`
    // Records seen.
    GlobConfig glob{};
    IouTrackerParams iou{};
    DetectorConfig det{};
    FeatureConfig feat{};
    std::atomic<int> resets{0}, config_resets{0}, video_tasks{0}, still_tasks{0}, v2_tasks{0};
    std::vector<uint64_t> reset_channels;
    std::map<uint64_t, GlobConfig> glob_by_channel;  // the last reset of each channel
    uint64_t last_still_id = 0;
    // Storage of the last result handed out (valid until the next call).
    std::vector<IouTrackerResult> tracks;
    std::vector<float *> feature_ptrs;
    std::vector<float> feature_data;
    std::vector<uint64_t> feature_ids, held;
};

extern bool fail_make;
extern Pipeline *last;

// The float feature the fake reports for a frame.
std::vector<float> feature_of(uint64_t frame_id);
void release_held(Pipeline *p);

}  // namespace fake

// The scriptable pipeline behind the SDK-glue tests (see fake_pipeline.h).
#include "fake_pipeline.h"

#include "facesdk_face_models.h"
#include "facesdk_threadpool.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace fake {

// While set, make_threadpool returns nullptr before it creates anything, and last keeps its value.
bool fail_make = false;
// Lets a test reach the pipeline behind the opaque handle. It does not own the object, and
// free_threadpool clears it only when it frees this very pipeline.
Pipeline *last = nullptr;

// Derives 512 values within -0.9 to 0.9 from the id alone, so a test can compute the expected
// feature again instead of storing it.
std::vector<float> feature_of(uint64_t frame_id) {
    std::vector<float> f(512);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<float>(std::sin(frame_id * 0.37 + i * 0.11) * 0.9);
    return f;
}

// The steady clock keeps delays unaffected by changes of the system time.
static uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Worker loop that moves due answers from pending to the still or video queue. It holds the mutex
// except while waiting. Answers due in the same pass keep their submission order, but a shorter
// delay can overtake an earlier submission. Whatever is pending at stop is dropped.
static void run(Pipeline *p) {
    std::unique_lock<std::mutex> lock(p->mutex);
    while (!p->stop) {
        uint64_t now = now_us();
        bool moved = false;
        for (auto it = p->pending.begin(); it != p->pending.end();) {
            if (!p->hold && it->first <= now) {
                (it->second.still ? p->still_ready : p->video_ready).push_back(it->second);
                // The answer was copied into its queue on the line before, as erase destroys it
                // here. The returned iterator carries the loop on.
                it = p->pending.erase(it);
                moved = true;
            } else {
                ++it;
            }
        }
        (void)moved;
        // Waiting releases the mutex so that others can submit and fetch. The timeout is needed
        // because nothing notifies when a delay runs out.
        p->cv.wait_for(lock, std::chrono::microseconds(200));
    }
}

// Delays keep running while answers are held, so the overdue ones all move in the worker's next
// pass.
void release_held(Pipeline *p) {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->hold = false;
    p->cv.notify_all();
}

static void queue(Pipeline *p, Answer a) {
    std::lock_guard<std::mutex> lock(p->mutex);
    // A maximum of 1000 gives delays from 0 to 999 microseconds, and 0 means none. The generator
    // is shared, so it is drawn under the mutex.
    uint64_t delay = p->max_delay_us ? p->rng() % p->max_delay_us : 0;
    p->pending.emplace_back(now_us() + delay, std::move(a));
    p->cv.notify_all();
}

// Blocks until an answer is there, checking every 300 microseconds because the worker does not
// notify after a move. The arrays in out belong to the pipeline, and the next take, video or
// still, overwrites them, so callers must copy what they keep.
static int take(Pipeline *p, std::deque<Answer> &from, ThreadPoolResult *out) {
    std::unique_lock<std::mutex> lock(p->mutex);
    while (from.empty())
        p->cv.wait_for(lock, std::chrono::microseconds(300));
    Answer a = from.front();
    from.pop_front();
    // An answer without a feature keeps the null pointers and zero counts set here.
    std::memset(out, 0, sizeof(*out));
    p->tracks.assign(static_cast<size_t>(a.tracks), IouTrackerResult{});
    for (int i = 0; i < a.tracks; ++i) {
        // Ids begin one above track_base: base 100 with 3 tracks gives 101, 102 and 103.
        p->tracks[i].tracker_id = p->track_base + i + 1;
        p->tracks[i].rect = Rect{1.0f * i, 2, 3, 4, 0.5f};
        const float w = a.face.x2 - a.face.x1, h = a.face.y2 - a.face.y1;
        // Lays the faces out edge to edge in 16 columns and 8 rows. Track 17 sits in column 1 of
        // row 1, and track 128 falls back onto the place of track 0.
        const float dx = w * static_cast<float>(i % 16), dy = h * static_cast<float>(i / 16 % 8);
        p->tracks[i].face_rect = Rect{a.face.x1 + dx, a.face.y1 + dy, a.face.x2 + dx, a.face.y2 + dy, a.face.score};
        p->tracks[i].has_face = 1;
    }
    out->tracks = p->tracks.data();
    out->track_num = p->tracks.size();
    if (!a.feature.empty()) {
        // Kind 2 has one feature entry for each track, other kinds a single one. All entries point
        // at the same data, so the tracks of one answer share their feature.
        const size_t n = a.kind == 2 ? static_cast<size_t>(a.tracks) : 1;
        p->feature_data = a.feature;
        p->feature_ptrs.assign(n, p->feature_data.data());
        p->feature_ids.assign(n, a.feature_frame);
        out->features = p->feature_ptrs.data();
        out->feature_num = n;
        out->feature_image_ids = p->feature_ids.data();
    }
    out->held_frame_ids = p->held.data();
    out->held_frame_num = 0;
    out->channel = a.channel;
    out->frame_id = a.frame_id;
    out->kind = a.kind;
    return 1;
}

}  // namespace fake

using fake::Pipeline;

extern "C" {

// Copies the configuration structs, so tests can inspect what was passed in through last.
void *make_threadpool(DetectorConfig *det, FeatureConfig *feat, FaceAttributeConfig *, IouTrackerParams *params,
                      GlobConfig *glob, LivenessConfig) {
    if (fake::fail_make)
        return nullptr;
    auto *p = new Pipeline();
    p->det = *det;
    p->feat = *feat;
    p->iou = *params;
    p->glob = *glob;
    // Started after the fields above are filled, since the worker runs on the pipeline at once.
    p->worker = std::thread(fake::run, p);
    fake::last = p;
    return p;
}

// Sets stop under the mutex but joins outside it: the worker must get the mutex back to leave its
// wait, and joining while holding it would deadlock. The delete has to follow the join.
void free_threadpool(void *pool) {
    auto *p = static_cast<Pipeline *>(pool);
    if (p == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->stop = true;
        p->cv.notify_all();
    }
    p->worker.join();
    if (fake::last == p)
        fake::last = nullptr;
    delete p;
}

// With faces on, one frame produces two answers: kind 2 with a feature and kind 1 without. Each
// draws its own delay, so they can arrive in either order.
static void submit_video(Pipeline *p, uint64_t channel, uint64_t frame_id) {
    if (p->faces) {
        fake::Answer face{channel, frame_id, 2, false, fake::feature_of(frame_id), frame_id, p->face_tracks};
        fake::queue(p, face);
    }
    fake::Answer frame{channel, frame_id, 1, false, {}, 0, p->tracks_per_frame};
    fake::queue(p, frame);
}

int add_threadpool_task(void *pool, SVP_IMAGE_S *, uint64_t channel, uint64_t frame_id) {
    auto *p = static_cast<Pipeline *>(pool);
    p->video_tasks++;
    submit_video(p, channel, frame_id);
    return 0;
}

int add_threadpool_task_v2(void *pool, SVP_IMAGE_S *, SVP_IMAGE_S *, uint64_t channel, uint64_t frame_id) {
    auto *p = static_cast<Pipeline *>(pool);
    p->video_tasks++;
    // A v2 task counts in both counters, so video_tasks is the total of the two kinds of
    // submission.
    p->v2_tasks++;
    submit_video(p, channel, frame_id);
    return 0;
}

// Answers with the next one-shot script from still_next, or with the standing script in still when
// that queue is empty. The inner block ends the lock before fake::queue takes the same mutex,
// which is not recursive.
static int submit_still(Pipeline *p, uint64_t task_id) {
    fake::StillAnswer script;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        script = p->still;
        if (!p->still_next.empty()) {
            script = p->still_next.front();
            p->still_next.pop_front();
        }
    }
    p->still_tasks++;
    p->last_still_id = task_id;
    std::vector<float> feature;
    if (script.feature)
        feature = fake::feature_of(task_id + 1000);
    fake::Answer a{16, task_id, 2, true, feature, task_id, script.faces, script.face};
    fake::queue(p, a);
    return 0;
}

int add_static_task(void *pool, SVP_IMAGE_S *, uint64_t frame_id) {
    return submit_still(static_cast<Pipeline *>(pool), frame_id);
}

int add_static_task_v2(void *pool, SVP_IMAGE_S *, SVP_IMAGE_S *, uint64_t frame_id) {
    return submit_still(static_cast<Pipeline *>(pool), frame_id);
}

int get_threadpool_result(void *pool, ThreadPoolResult *result) {
    auto *p = static_cast<Pipeline *>(pool);
    return fake::take(p, p->video_ready, result);
}

// Success is 0 here, whereas get_threadpool_result passes on the 1 from take.
int get_static_result(void *pool, ThreadPoolResult *result) {
    auto *p = static_cast<Pipeline *>(pool);
    fake::take(p, p->still_ready, result);
    return 0;
}

// Looks only at answers ready to fetch. One that is still delayed or held does not count, so 1
// does not mean that all work is done.
int threadpool_dynamic_empty(void *pool) {
    auto *p = static_cast<Pipeline *>(pool);
    std::lock_guard<std::mutex> lock(p->mutex);
    return p->video_ready.empty() ? 1 : 0;
}

int threadpool_static_empty(void *pool) {
    auto *p = static_cast<Pipeline *>(pool);
    std::lock_guard<std::mutex> lock(p->mutex);
    return p->still_ready.empty() ? 1 : 0;
}

// The two checks lock separately, so they describe two slightly different moments.
int threadpool_empty(void *pool) {
    return threadpool_dynamic_empty(pool) && threadpool_static_empty(pool) ? 1 : 0;
}

// Records the new settings both as the latest and for the channel. reset_channel_config does the
// same with its own counter, and both append to reset_channels, so only the counters tell the two
// calls apart.
int reset_channel(void *pool, GlobConfig *glob, IouTrackerParams *params, uint64_t channel) {
    auto *p = static_cast<Pipeline *>(pool);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->resets++;
    p->glob = *glob;
    p->iou = *params;
    p->reset_channels.push_back(channel);
    p->glob_by_channel[channel] = *glob;
    return 0;
}

int reset_channel_config(void *pool, GlobConfig *glob, IouTrackerParams *params, uint64_t channel) {
    auto *p = static_cast<Pipeline *>(pool);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->config_resets++;
    p->glob = *glob;
    p->iou = *params;
    p->reset_channels.push_back(channel);
    p->glob_by_channel[channel] = *glob;
    return 0;
}

// The version of the model file the configuration names; the scripted
// pipeline loads no model, so it names a version of its own.
const char *get_feature_version(FeatureConfig) {
    return "fake_feature_v1";
}

}  // extern "C"

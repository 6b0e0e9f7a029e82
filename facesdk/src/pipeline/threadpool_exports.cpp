// Exported C functions of the face pipeline over the ThreadPool object.
#include "support/fatal.h"
#include "pipeline/threadpool.h"
#include "facesdk_threadpool.h"

#include <atomic>

// Wraps ThreadPool in C functions that turn an opaque handle and raw pointers into checked method
// calls. make_threadpool builds a pool and hands its ownership to the caller, the add and get
// calls feed images in and take results out, and a free call ends the handle's life. The
// operations in between open a PoolCall first and test the pool together with their pointer
// arguments before they dereference them. A failed test gives -1, except in the empty queries,
// which answer 1. The flag below belongs to the process, not to a pool, and nothing here sets it
// back to false.
std::atomic<bool> _do_occlusion_filter{false};

namespace {
constexpr const char *kExportSource = "src/common/threadpool";

// A null handle is reported under the exported function's name and still comes back as null, so
// the caller must test the result. The cast checks nothing: the handle has to come from
// make_threadpool.
ThreadPool *pool_of(void *handle, const char *function) {
    if (!handle)
        dqf::report_error(kExportSource, __LINE__, function);
    return static_cast<ThreadPool *>(handle);
}

// One exported call on a pipeline, counted while it runs so that
// free_threadpool frees nothing under it. get() is null for a null handle
// and for a pipeline being freed (the call is refused).
class PoolCall {
public:
    PoolCall(void *handle, const char *function) : counted_(pool_of(handle, function)) {
        // On refusal pool_ stays null, so get() tells the export to give up, while counted_ still
        // remembers the pool for the destructor.
        if (counted_ && counted_->enter())
            pool_ = counted_;
    }
    ~PoolCall() {
        // leave() follows every enter(), a refused one included, so the count relies on enter()
        // counting the call even when it returns false.
        if (counted_)
            counted_->leave();
    }
    // A copy would call leave() a second time for a single enter() and unbalance the count.
    PoolCall(const PoolCall &) = delete;
    PoolCall &operator=(const PoolCall &) = delete;
    ThreadPool *get() const { return pool_; }

private:
    ThreadPool *counted_ = nullptr;
    ThreadPool *pool_ = nullptr;
};
}  // namespace

extern "C" {

void *make_threadpool(DetectorConfig *det, FeatureConfig *feat, FaceAttributeConfig *attr, IouTrackerParams *params,
                      GlobConfig *glob, LivenessConfig liveness) {
    // liveness is passed by value and so needs no null test; the other five are dereferenced
    // below.
    if (!det || !feat || !attr || !params || !glob) {
        dqf::report_error(kExportSource, __LINE__, "make_threadpool");
        return nullptr;
    }
    ThreadPool *pool = new ThreadPool(*det, *feat, *attr, *params, *glob, liveness, default_detector_factory());
    // A constructor has no return value, so ok() carries the outcome of the setup. A failed pool
    // is deleted here because the caller never receives a handle to free.
    if (!pool->ok()) {
        delete pool;
        return nullptr;
    }
    return pool;
}

// Opens no PoolCall: its destructor would call leave() on a pool already deleted. A null handle
// does nothing, as delete accepts null.
void free_threadpool(void *pool) { delete static_cast<ThreadPool *>(pool); }
void free_dqv_threadpool(void *pool) { delete static_cast<ThreadPool *>(pool); }

int add_threadpool_task(void *pool, SVP_IMAGE_S *image, uint64_t channel, uint64_t frame_id) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !image)
        return -1;
    // One image serves as both the full picture and the detection input. The last argument is the
    // extra value, which add_dqv_threadpool_task takes from its caller and the other add_task
    // calls leave at 0.
    return p->add_task(*image, *image, channel, frame_id, false, 0);
}

int add_threadpool_task_v2(void *pool, SVP_IMAGE_S *full, SVP_IMAGE_S *detection, uint64_t channel,
                           uint64_t frame_id) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !full || !detection)
        return -1;
    return p->add_task(*full, *detection, channel, frame_id, false, 0);
}

int add_dqv_threadpool_task(void *pool, SVP_IMAGE_S *image, uint64_t channel, uint64_t frame_id, uint64_t extra) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !image)
        return -1;
    return p->add_task(*image, *image, channel, frame_id, false, extra);
}

int add_static_task(void *pool, SVP_IMAGE_S *image, uint64_t frame_id) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !image)
        return -1;
    // A pool in manual mode takes the picture through its track task entry, which has no extra
    // argument; otherwise it goes in as an ordinary task on the picture channel.
    if (p->manual_mode())
        return p->add_track_task(*image, *image, ThreadPool::kPictureChannel, frame_id, true);
    return p->add_task(*image, *image, ThreadPool::kPictureChannel, frame_id, true, 0);
}

int add_static_task_v2(void *pool, SVP_IMAGE_S *full, SVP_IMAGE_S *detection, uint64_t frame_id) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !full || !detection)
        return -1;
    return p->add_task(*full, *detection, ThreadPool::kPictureChannel, frame_id, true, 0);
}

int add_threadpool_track_task(void *pool, SVP_IMAGE_S *full, SVP_IMAGE_S *detection, uint64_t channel,
                              uint64_t frame_id) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !full || !detection)
        return -1;
    return p->add_track_task(*full, *detection, channel, frame_id, false);
}

// The unnamed uint64_t is part of the C signature but is ignored, so its value has no effect.
int add_threadpool_attr_task(void *pool, SVP_IMAGE_S *image, Rect *rect, uint64_t track_id, uint64_t channel,
                             uint64_t frame_id, uint64_t, uint32_t tag) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !image || !rect)
        return -1;
    return p->add_attr_task(*image, *rect, track_id, channel, frame_id, tag);
}

int get_threadpool_result(void *pool, ThreadPoolResult *result) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !result)
        return -1;
    return p->get_result(*result);
}

int get_static_result(void *pool, ThreadPoolResult *result) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !result)
        return -1;
    return p->get_static_result(*result);
}

int get_threadpool_track_result(void *pool, ThreadPoolTrackerResult *result) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !result)
        return -1;
    return p->get_track_result(*result);
}

int get_threadpool_attr_result(void *pool, ThreadPoolAttrResult *result) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !result)
        return -1;
    return p->get_attr_result(*result);
}

int threadpool_empty(void *pool) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    // A null or refused handle counts as empty, so a caller polling until the pool drains stops
    // instead of waiting forever.
    return p ? p->empty() : 1;
}

int threadpool_dynamic_empty(void *pool) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    return p ? p->dynamic_empty() : 1;
}

int threadpool_static_empty(void *pool) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    return p ? p->static_empty() : 1;
}

int reset_channel(void *pool, GlobConfig *glob, IouTrackerParams *params, uint64_t channel) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !glob || !params)
        return -1;
    // The final flag is the sole difference from reset_channel_config, which passes true.
    return p->reset_channel(*glob, *params, channel, false);
}

int reset_channel_config(void *pool, GlobConfig *glob, IouTrackerParams *params, uint64_t channel) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !glob || !params)
        return -1;
    return p->reset_channel(*glob, *params, channel, true);
}

int reset_threadpool_config(void *pool, DetectorConfig *det, FeatureConfig *feat, GlobConfig *glob,
                            IouTrackerParams *params) {
    PoolCall call(pool, __func__);
    ThreadPool *p = call.get();
    if (!p || !det || !feat || !glob || !params)
        return -1;
    return p->reset_config(*det, *feat, *glob, *params);
}

void set_occ_filter(void) { _do_occlusion_filter = true; }

}  // extern "C"

/* C interface of the face pipeline: build it, submit video frames and still
 * pictures, take finished faces, frames and pictures, reset channels and
 * free it. Images are chip image descriptors copied by value; their pixels
 * stay the caller's and are read until the frame's id is no longer among the
 * held frame ids of the channel's results. */
#ifndef FACESDK_THREADPOOL_H
#define FACESDK_THREADPOOL_H

#include "facesdk_records.h"
#include "hi_comm_svp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies every record. Returns a pipeline owned by the caller (free it with
 * free_threadpool), or null when it cannot be built (channel_num above 16,
 * no detector model, memory exhausted). */
void *make_threadpool(DetectorConfig *det, FeatureConfig *feat, FaceAttributeConfig *attr,
                      IouTrackerParams *params, GlobConfig *glob, LivenessConfig liveness);
/* Refuses submissions from its start (-1, nothing queued), waits until every
 * result of those accepted before was taken, then stops: calls waiting in
 * the result calls and in reset_threadpool_config or made meanwhile return
 * -1, and the pipeline is freed once every call has left (the handle is
 * invalid afterwards). Null is ignored. */
void free_threadpool(void *pool);
void free_dqv_threadpool(void *pool);

/* Video submissions: 0, or -1 when the channel is not below channel_num or
 * the pipeline is being freed. Wait while the channel's 8 frame records are
 * all in flight. */
int add_threadpool_task(void *pool, SVP_IMAGE_S *image, uint64_t channel, uint64_t frame_id);
int add_threadpool_task_v2(void *pool, SVP_IMAGE_S *full, SVP_IMAGE_S *detection, uint64_t channel,
                           uint64_t frame_id);
int add_dqv_threadpool_task(void *pool, SVP_IMAGE_S *image, uint64_t channel, uint64_t frame_id,
                            uint64_t extra);
/* Picture submissions (channel 16): 0; in manual mode a tracking submission. */
int add_static_task(void *pool, SVP_IMAGE_S *image, uint64_t frame_id);
int add_static_task_v2(void *pool, SVP_IMAGE_S *full, SVP_IMAGE_S *detection, uint64_t frame_id);
/* Tracking submission (manual mode): 0, or -1 when no record is free. */
int add_threadpool_track_task(void *pool, SVP_IMAGE_S *full, SVP_IMAGE_S *detection, uint64_t channel,
                              uint64_t frame_id);
/* Attribute submission of one face box: 0, or -1 when refused or no face
 * record is free. */
int add_threadpool_attr_task(void *pool, SVP_IMAGE_S *image, Rect *rect, uint64_t track_id, uint64_t channel,
                             uint64_t frame_id, uint64_t unused, uint32_t tag);

/* Result calls. The arrays a result points at belong to the pipeline and
 * stay valid until the next call on the same staging area (get_threadpool_
 * result and get_threadpool_track_result share one, get_threadpool_attr_
 * result and get_static_result have one each). Use each area from one
 * thread at a time: calls of several threads are serialised, but each
 * call overwrites the arrays of the result the previous one handed out.
 * The waiting calls return -1 once free_threadpool has stopped the pipeline. */
int get_threadpool_result(void *pool, ThreadPoolResult *result);          /* waits; 1 */
int get_static_result(void *pool, ThreadPoolResult *result);              /* waits; 0 */
int get_threadpool_track_result(void *pool, ThreadPoolTrackerResult *r);  /* 0, or -1: none ready */
int get_threadpool_attr_result(void *pool, ThreadPoolAttrResult *r);      /* 0, or -1: none ready */

/* 1 when no result of the kind is waiting to be taken, else 0. */
int threadpool_empty(void *pool);
int threadpool_dynamic_empty(void *pool);
int threadpool_static_empty(void *pool);

/* Channel and pipeline resets: 0, or -1 when refused (channel not below 20,
 * channel_num above 16 or above the one the pipeline was built with, the
 * pipeline being freed). reset_threadpool_config waits until nothing is in
 * flight and holds the submissions meanwhile. */
int reset_channel(void *pool, GlobConfig *glob, IouTrackerParams *params, uint64_t channel);
int reset_channel_config(void *pool, GlobConfig *glob, IouTrackerParams *params, uint64_t channel);
int reset_threadpool_config(void *pool, DetectorConfig *det, FeatureConfig *feat, GlobConfig *glob,
                            IouTrackerParams *params);

/* Sets the process-wide occlusion-filter flag (no stage reads it). */
void set_occ_filter(void);

#ifdef __cplusplus
}
#endif

#endif /* FACESDK_THREADPOOL_H */

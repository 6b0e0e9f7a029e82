// ThreadPool: the face pipeline object. Owns the task-record pools, the
// buffers between the stage threads, the per-channel trackers and face-handle
// managers and the result staging areas; runs the dispatch, detector and
// tracker stages.
#pragma once

#include "pipeline/buffers.h"
#include "pipeline/face_handle_manager.h"
#include "pipeline/pipeline_detector.h"
#include "pipeline/result_buffers.h"
#include "pipeline/task.h"
#include "facesdk_records.h"
#include "iou_track/iou_tracker.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class DQFFineLandmark;
class DQFPoseBlur;
class DQFPostFilter;

class FaceAttribute;
class Feature;
class Liveness;

class ThreadPool {
public:
    static constexpr uint64_t kMaxChannels = 16;
    static constexpr uint64_t kPictureChannel = 16;
    static constexpr uint64_t kSlots = 20;
    static constexpr size_t kDetectBatch = 8;
    static constexpr size_t kPoseBlurBatch = 16;
    static constexpr int kFeatureThreads = 6;

    ThreadPool(const DetectorConfig &det, const FeatureConfig &feat, const FaceAttributeConfig &attr,
               const IouTrackerParams &params, const GlobConfig &glob, const LivenessConfig &liveness,
               DetectorFactory detectors);
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;
    // Waits until nothing is in flight, stops and joins every thread, then
    // waits until every call through the C interface has left.
    ~ThreadPool();

    // False when construction failed (the object holds no threads then).
    bool ok() const { return ok_; }

    // A call through the C interface is counted from enter() to leave();
    // enter() is false once the pipeline stops (the call is then refused,
    // and still leaves).
    bool enter();
    void leave() { --callers_; }
    // Calls through the C interface running now.
    int32_t calls_inside() const { return callers_.load(); }

    // Video (picture = false) and picture submissions; -1 when refused.
    int add_task(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection, uint64_t channel, uint64_t frame_id,
                 bool picture, uint64_t extra);
    int add_track_task(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection, uint64_t channel,
                       uint64_t frame_id, bool picture);
    int add_attr_task(const hiSVP_IMAGE_S &image, const Rect &box, uint64_t track_id, uint64_t channel,
                      uint64_t frame_id, uint32_t tag);

    int get_result(ThreadPoolResult &out);
    int get_static_result(ThreadPoolResult &out);
    int get_track_result(ThreadPoolTrackerResult &out);
    int get_attr_result(ThreadPoolAttrResult &out);

    int empty();
    int dynamic_empty();
    int static_empty();

    int reset_channel(const GlobConfig &glob, const IouTrackerParams &params, uint64_t channel, bool lite);
    int reset_config(const DetectorConfig &det, const FeatureConfig &feat, const GlobConfig &glob,
                     const IouTrackerParams &params);

    bool manual_mode() const { return manual_mode_; }
    uint64_t channel_num() const { return channel_num_.load(); }
    FaceHandleManager &manager(uint64_t channel) { return *managers_[channel]; }
    // Frames, pictures and faces in flight (submitted or created, not taken).
    int32_t in_flight() const;
    // Finished faces and video frames waiting to be taken.
    int32_t faces_waiting() const { return face_results_.size(); }
    bool frames_waiting() { return !frame_results_.is_empty(); }

    // Held by the dispatch buffer: what a submission carries.
    using InactiveTask = ThreadPool_Inactive_Task;

private:
    using FrameRecord = std::unique_ptr<DqfTaskImage>;
    using FaceRecord = std::unique_ptr<TaskParameter>;

    bool build(const GlobConfig &glob, const IouTrackerParams &params, const LivenessConfig &liveness);
    void apply_config(const DetectorConfig &det, const GlobConfig &glob, const IouTrackerParams &params);
    bool channel_num_acceptable(uint64_t value, const char *function, int line);
    // Polls until nothing is in flight (true) or the pipeline has stopped
    // (false); with_dispatch also counts tasks still waiting in the dispatch
    // buffer.
    bool wait_idle(bool with_dispatch);
    // Refuses new submissions, waits until what was accepted before is
    // taken, and clears the running flag.
    void stop_when_idle();
    void stop();
    // Counts one submission in counter while submissions are accepted; false
    // (and nothing counted) once the teardown has begun.
    bool count_submission(std::atomic<int32_t> &counter);
    std::atomic<int32_t> &pending_of(bool picture) { return picture ? pending_pictures_ : pending_frames_; }

    // The two steps of get_result (face-result mutex held): true when one
    // result was staged into out.
    bool take_face_result(ThreadPoolResult &out);
    bool take_frame_result(ThreadPoolResult &out);

    // dispatched: a task of the dispatch buffer, accepted when it was
    // handed to it.
    int submit(const InactiveTask &task, bool dispatched);
    FrameRecord take_free_record(uint64_t channel, bool picture);
    // Fills a counted record with the next sequence id and queues it
    // (submission mutex held); hold_frame enters it in the manager's
    // held-frame table.
    void enqueue_locked(FrameRecord record, const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection,
                        uint64_t channel, uint64_t frame_id, bool picture, bool hold_frame);
    void return_free_record(FrameRecord record);

    void ds_thread();
    void detector_thread(int index, uint64_t first, uint64_t count);
    void tracker_thread();
    void track_video(FrameRecord record);
    void track_picture(FrameRecord record);
    void finish_video(FrameRecord record, int32_t status);
    void finish_picture(FrameRecord record, int32_t status);
    void start_thread(void (ThreadPool::*body)());

    void poseblur_thread();
    void manual_poseblur_thread();
    void run_poseblur(bool manual);
    void grade_picture_face(FaceRecord face, const char *function);
    void grade_video_face(FaceRecord face, bool manual, const char *function);
    // A face task made of a released face handle, counted in flight.
    FaceRecord make_handle_task(std::unique_ptr<FaceHandle> handle);
    // Closes a dropped channel face: its frame hold, pushed-face count and
    // fast-face entry, and the in-flight count; failed_score also lowers
    // the track's pushed-task count. An attribute task (no face handle) held
    // none of these: only the in-flight count drops and its record goes back
    // to the free pool.
    void release_channel_face(FaceRecord face, bool failed_score);
    // Face tasks of every channel's ready face handles.
    void inner_get_topk_face_handle(std::vector<FaceRecord> &tasks);

    void postfilter_thread();
    void manual_postfilter_thread();
    void run_postfilter(bool manual);
    void filter_face(FaceRecord face, bool manual, const char *function);
    // Counts a picture face finished and completes its picture when last.
    void end_picture_face(const TaskParameter &face, bool dropped, const char *function);
    void fine_landmark_thread();
    void manual_fine_landmark_thread();
    void run_fine_landmark(bool manual);
    void route_face(FaceRecord face, bool manual);
    void liveness_thread();
    void attr_thread();
    void extra_feature_thread(int index);
    void manual_extra_feature_thread(int index);
    void run_features(int index, bool manual);
    // The feature extractors' configuration: the given model and device,
    // with the feature size, alignment stage and model type they are built for.
    static FeatureConfig extractor_config(const FeatureConfig &given);
    // A channel face over its track's face limit with top_k 0 is released
    // (face emptied, false); others are kept.
    bool keep_within_limit(FaceRecord &face);
    // Runs write on the in-flight record of a picture face, under the picture
    // mutex (defined in threadpool_internal.h).
    template <typename Write>
    void write_picture_record(const TaskParameter &face, const char *function, Write &&write);

    bool ok_ = false;
    std::atomic<bool> running_{false};
    bool manual_mode_ = false;
    bool do_attr_ = false;
    uint64_t ds_mode_ = 0;
    std::atomic<uint64_t> channel_num_{0};
    uint64_t built_channel_num_ = 0;
    DetectorConfig det_config_{};
    FeatureConfig feat_config_{};
    FaceAttributeConfig attr_config_{};
    LivenessConfig liveness_config_{};
    DetectorFactory detector_factory_;

    std::vector<std::thread> threads_;
    std::thread ds_thread_;
    std::array<std::unique_ptr<PipelineDetector>, 2> detectors_;
    std::unique_ptr<DQFPoseBlur> poseblur_;
    std::unique_ptr<DQFPostFilter> postfilter_;
    std::unique_ptr<DQFFineLandmark> fine_landmark_;
    std::unique_ptr<Liveness> liveness_;
    std::unique_ptr<FaceAttribute> attributes_;
    std::array<std::unique_ptr<Feature>, kFeatureThreads> features_;
    std::array<std::unique_ptr<iouTracker::IouTracker>, kSlots> trackers_;
    std::array<std::mutex, kSlots> tracker_mutex_;
    std::array<std::unique_ptr<FaceHandleManager>, kSlots> managers_;

    uint64_t picture_sequence_ = 1;
    uint64_t video_sequence_ = 1;
    std::atomic<int32_t> pending_pictures_{0};
    std::atomic<int32_t> pending_frames_{0};
    std::atomic<int32_t> faces_in_flight_{0};
    std::atomic<int32_t> pending_dispatch_{0};
    std::atomic<int32_t> callers_{0};

    // Buffers.
    Buffer<DqfTaskImage, 128> picture_pool_;
    Buffer<DqfTaskImage, 128> picture_input_;
    std::array<Buffer<DqfTaskImage, 8>, kMaxChannels> channel_pools_;
    std::array<Buffer<DqfTaskImage, 32>, kMaxChannels> channel_inputs_;
    Buffer<DqfTaskImage, 128> detector_to_tracker_;
    Buffer<TaskParameter, 256> tracker_to_poseblur_;
    Buffer<TaskParameter, 256> poseblur_to_postfilter_;
    Buffer<TaskParameter, 256> post_to_fine_;
    Buffer<TaskParameter, 256> to_liveness_;
    Buffer<TaskParameter, 256> to_attr_;
    Buffer<TaskParameter, 256> to_features_;
    Buffer<TaskParameter, 256> face_pool_;
    Buffer<TaskParameter, 256> face_results_;
    SequenceResultBuffer<DqfTaskImage, 128> frame_results_;
    SequenceResultBuffer<DqfTaskImage, 128> picture_results_;
    Buffer<InactiveTask, 128> dispatch_;

    // In-flight maps: sequence id -> frame record whose faces are in the
    // later stages.
    std::map<uint64_t, FrameRecord> video_in_flight_;
    std::map<uint64_t, FrameRecord> picture_in_flight_;
    std::mutex video_map_mutex_;
    std::mutex picture_map_mutex_;

    std::mutex submit_mutex_;
    std::mutex face_result_mutex_;
    std::mutex picture_result_mutex_;
    std::mutex config_mutex_;
    // Guards accepting_, which the teardown clears before it waits for what
    // is in flight: a submission counted before is waited for, one after is
    // refused. Taken inside the other mutexes.
    std::mutex stop_mutex_;
    bool accepting_ = true;

    ThreadPool_Result dynamic_staging_;
    ThreadPool_Result static_staging_;
    ThreadPool_Result attr_staging_;
    std::vector<uint64_t> end_track_staging_;
};

// Maps of a frame's or a face's status onto the tracking and attribute
// results' status words.
int64_t track_result_status(int32_t status);
int64_t attr_result_status(int32_t status);

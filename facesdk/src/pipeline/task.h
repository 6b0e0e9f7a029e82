// Task records of the face pipeline: DqfTaskImage (one submitted frame or
// picture) and TaskParameter (one face), moved between the stage threads by
// owning pointer and reused through the pipeline's free pools.
#pragma once

#include "pipeline/face_handle.h"
#include "facesdk_records.h"
#include "hi_comm_svp.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Frame status written by the stage that finishes a frame or picture.
enum : int32_t {
    kTaskFinished = 0,
    kTaskPostFilterDropped = -1,
    kTaskPoseBlurDropped = -2,
    kTaskNoTrackedFace = -3,
    kTaskNoDetection = -4,
};

class DqfTaskImage {
public:
    DqfTaskImage(bool owns_images, bool is_picture);
    DqfTaskImage(const DqfTaskImage &) = delete;
    DqfTaskImage &operator=(const DqfTaskImage &) = delete;
    ~DqfTaskImage();

    // Refills the record for a new submission; face handles left from the
    // previous use are destroyed. Status, attributes and liveness stay.
    void init(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection, uint64_t channel, uint64_t frame_id,
              bool is_picture, uint64_t sequence_id);

    void set_valid_face_num(int32_t n);
    // True for exactly the call that brings the count to 0.
    bool decrease_unfinish_face_count();
    int32_t get_unfinish_face_num();
    // Appends a dropped index and counts the face finished under the record's
    // lock; true when it was the last unfinished face.
    bool drop_face(uint64_t index);

    hiSVP_IMAGE_S full_image{};
    hiSVP_IMAGE_S detection_image{};
    float ratio = 1.0f;
    std::vector<DenseBoxRect> detections;
    std::vector<IouTrackerResult> selected_tracks;
    std::vector<IouTrackerResult> all_tracks;
    std::vector<PoseBlurResult> selected_poseblurs;
    std::vector<PoseBlurResult> all_poseblurs;
    std::vector<LANDMARKS> landmarks;
    std::vector<FaceAttrResult> attrs;
    std::vector<float> liveness_scores;
    std::vector<std::vector<float>> features;
    std::vector<std::unique_ptr<FaceHandle>> face_handles;
    uint64_t channel = 0;
    uint64_t frame_id = 0;
    uint64_t sequence_id = 0;
    int32_t status = 0;
    std::vector<uint64_t> dropped;
    std::vector<uint64_t> end_track_ids;
    bool owns_images = false;
    bool is_picture = false;

private:
    void free_owned_images();

    int32_t unfinished_ = 0;
    std::mutex mutex_;
};

class TaskParameter {
public:
    TaskParameter(bool owns_images, bool is_picture);
    TaskParameter(const TaskParameter &) = delete;
    TaskParameter &operator=(const TaskParameter &) = delete;
    ~TaskParameter();

    // A face of a frame: the frame's two images and its identity.
    void init(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection, uint64_t channel, uint64_t frame_id,
              bool is_picture, uint64_t sequence_id);
    // An attribute task: one box of the caller's image.
    void init(const hiSVP_IMAGE_S &image, const Rect &box, uint64_t track_id, uint64_t channel,
              uint64_t frame_id, uint32_t tag);
    // A tracked face made from a face crop; takes the handle over. A picture
    // record refuses it (internal error).
    void init(std::unique_ptr<FaceHandle> handle);

    bool owns_images = false;
    bool is_picture = false;
    std::unique_ptr<FaceHandle> face_handle;
    hiSVP_IMAGE_S image{};
    hiSVP_IMAGE_S second_image{};
    uint64_t channel = 0;
    uint64_t frame_id = 0;
    uint64_t track_id = 0;
    uint64_t sequence_id = 0;
    int32_t status = 0;
    uint64_t tag = 0;
    DenseBoxRect detection{};
    uint64_t index = 0;
    IouTrackerResult track{};
    PoseBlurResult poseblur{};
    LANDMARKS landmarks{};
    FaceAttrResult attrs{};
    std::vector<float> liveness;
    std::vector<float> feature;

private:
    void free_owned_images();
};

// Destroy and free a record; null is ignored.
void dqf_task_image_free(DqfTaskImage *record);
void task_parameter_free(TaskParameter *record);

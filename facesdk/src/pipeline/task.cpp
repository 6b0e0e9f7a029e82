// Task records: initialisation forms, the unfinished-face countdown and the
// face task made from a face crop.
#include "pipeline/task.h"

#include "chip/chip.h"
#include "support/fatal.h"

namespace {
// Fills and recycles the records that carry frames and faces through the pipeline. A record may
// own its images, in which case refilling it with a frame or box, or destroying it, first releases
// the previous pair. A picture record also counts its unfinished faces under its own mutex, so
// threads finishing faces in parallel agree on which one was last. A face record can instead be
// built from a face handle, which it then keeps, with its boxes derived from the crop size.
constexpr const char *kTaskSource = "src/common/task";

float frame_ratio(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection) {
    // A zero side would divide by zero, so an empty detection image counts as unscaled.
    if (detection.u32Width == 0 || detection.u32Height == 0)
        return 1.0f;
    const float rw = static_cast<float>(full.u32Width) / static_cast<float>(detection.u32Width);
    const float rh = static_cast<float>(full.u32Height) / static_cast<float>(detection.u32Height);
    // The larger ratio wins: 1920x1080 against 640x384 gives 3.0 and 2.8125, so 3.0 is returned.
    return rw > rh ? rw : rh;
}

void free_image_pair(hiSVP_IMAGE_S &a, hiSVP_IMAGE_S &b) {
    // Both descriptors may name the same memory, which must be released only once. The comparison
    // is made before the first release, so it does not depend on what that call does to a.
    const bool same = a.au64VirAddr[0] == b.au64VirAddr[0];
    if (a.au64VirAddr[0] != 0)
        destroy_svp_image(&a);
    if (!same && b.au64VirAddr[0] != 0)
        destroy_svp_image(&b);
    // Zeroed addresses make a second call harmless, for instance when the destructor runs after a
    // refill with empty images.
    a = hiSVP_IMAGE_S{};
    b = hiSVP_IMAGE_S{};
}
}  // namespace

DqfTaskImage::DqfTaskImage(bool owns, bool picture) : owns_images(owns), is_picture(picture) {}

DqfTaskImage::~DqfTaskImage() { free_owned_images(); }

void DqfTaskImage::free_owned_images() {
    if (owns_images)
        free_image_pair(full_image, detection_image);
}

void DqfTaskImage::init(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection, uint64_t ch, uint64_t fid,
                        bool picture, uint64_t seq) {
    // Must run before the descriptors are overwritten, or the old memory could no longer be
    // released. An owning record must therefore not be given the images it already holds.
    free_owned_images();
    full_image = full;
    detection_image = detection;
    channel = ch;
    frame_id = fid;
    is_picture = picture;
    sequence_id = seq;
    ratio = frame_ratio(full, detection);
    detections.clear();
    selected_tracks.clear();
    all_tracks.clear();
    selected_poseblurs.clear();
    all_poseblurs.clear();
    landmarks.clear();
    dropped.clear();
    end_track_ids.clear();
    features.clear();
    face_handles.clear();
}

// Set this before any face can finish. With n = 3 the third finish reports the last face; from 0
// the first one goes to -1 and never reports it.
void DqfTaskImage::set_valid_face_num(int32_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    unfinished_ = n;
}

bool DqfTaskImage::decrease_unfinish_face_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    --unfinished_;
    // Lowering and testing under one lock means just one caller sees the count reach zero.
    return unfinished_ == 0;
}

int32_t DqfTaskImage::get_unfinish_face_num() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unfinished_;
}

bool DqfTaskImage::drop_face(uint64_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index is stored in the same locked step as the countdown, so whoever sees zero finds the
    // list of dropped faces complete.
    dropped.push_back(index);
    --unfinished_;
    return unfinished_ == 0;
}

TaskParameter::TaskParameter(bool owns, bool picture) : owns_images(owns), is_picture(picture) {}

TaskParameter::~TaskParameter() { free_owned_images(); }

void TaskParameter::free_owned_images() {
    if (owns_images)
        free_image_pair(image, second_image);
}

void TaskParameter::init(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection_img, uint64_t ch, uint64_t fid,
                         bool picture, uint64_t seq) {
    free_owned_images();
    image = full;
    second_image = detection_img;
    channel = ch;
    frame_id = fid;
    is_picture = picture;
    sequence_id = seq;
    feature.clear();
}

void TaskParameter::init(const hiSVP_IMAGE_S &img, const Rect &box, uint64_t tid, uint64_t ch, uint64_t fid,
                         uint32_t tag_word) {
    free_owned_images();
    // Clearing this also lets the record accept a face handle later, since that form refuses
    // picture records.
    is_picture = false;
    image = img;
    // Only one image belongs to this form; an empty second descriptor leaves nothing extra to
    // release.
    second_image = hiSVP_IMAGE_S{};
    track_id = tid;
    channel = ch;
    frame_id = fid;
    tag = tag_word;
    status = 0;
    detection.rect = box;
    detection.head_rect = box;
    track = IouTrackerResult{};
    track.rect = box;
    track.head_rect = box;
    track.face_rect = box;
    track.has_face = 1;
    track.tracker_id = static_cast<int64_t>(tid);
    liveness.clear();
    feature.clear();
}

// Takes ownership of the handle. On refusal the record stays unchanged, but the handle passed in
// is still destroyed when the call ends.
void TaskParameter::init(std::unique_ptr<FaceHandle> handle) {
    if (is_picture || !handle) {
        dqf::report_error(kTaskSource, __LINE__, __func__);
        return;
    }
    face_handle = std::move(handle);
    image = face_handle->crop_image;
    // Both descriptors name the one crop, the shared case that free_image_pair checks for.
    second_image = face_handle->crop_image;
    channel = face_handle->channel;
    frame_id = face_handle->frame_id;
    track_id = face_handle->track_id;
    const float w = face_handle->crop_rect.x2 - face_handle->crop_rect.x1;
    const float h = face_handle->crop_rect.y2 - face_handle->crop_rect.y1;
    // Boxes are relative to the crop, not the frame. The face is taken as the middle two thirds,
    // with a sixth cut from each side and the results truncated to whole pixels: a 100x180 crop
    // gives x 16 to 83 and y 30 to 150.
    Rect face{static_cast<float>(static_cast<int>(w / 6)), static_cast<float>(static_cast<int>(h / 6)),
              static_cast<float>(static_cast<int>(5 * w / 6)), static_cast<float>(static_cast<int>(5 * h / 6)),
              1.0f};
    // The head box spans the whole crop up to its last pixel, so a width of 100 ends at x = 99.
    Rect whole{0.0f, 0.0f, static_cast<float>(static_cast<int>(w - 1)), static_cast<float>(static_cast<int>(h - 1)),
               1.0f};
    detection.rect = face;
    detection.head_rect = whole;
    track = IouTrackerResult{};
    track.rect = face;
    track.face_rect = face;
    track.head_rect = whole;
    track.has_face = 1;
    track.tracker_id = static_cast<int64_t>(track_id);
    poseblur = face_handle->poseblur;
    feature.clear();
}

void dqf_task_image_free(DqfTaskImage *record) { delete record; }

void task_parameter_free(TaskParameter *record) { delete record; }

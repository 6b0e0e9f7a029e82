// FaceHandle: the crop of one face in chip memory. A square around the face
// is copied out of the frame by IVE DMA while the frame is held, and later
// converted to planar RGB by an IVE colour conversion for the face networks.
#pragma once

#include "facesdk_records.h"
#include "hi_comm_svp.h"

#include <cstdint>

class FaceHandle {
public:
    // Crop blob side and the side of the enlarged blob for large faces.
    static constexpr uint32_t kCropSide = 144;
    static constexpr uint32_t kLargeSide = 640;

    // Allocates n x 144 x 144 x 3 bytes of chip memory; on exhaustion the
    // error is printed and valid() is false.
    explicit FaceHandle(uint64_t frame_count = 1);
    FaceHandle(const FaceHandle &) = delete;
    FaceHandle &operator=(const FaceHandle &) = delete;
    // Waits for a started copy, then frees the chip memory.
    ~FaceHandle();

    bool valid() const { return crop_blob.u64VirAddr != 0; }

    // Starts the copy of the square around box out of the full image (small
    // faces) or the detection image (large ones); returns the crop rectangle
    // in the source's coordinates. False when no copy could be started.
    bool dynamic_crop(const hiSVP_IMAGE_S &full, const hiSVP_IMAGE_S &detection, const Rect &box);
    // Starts the RGB conversion once the copy has finished; never blocks.
    void start_csc_if_ready();
    // Waits for the conversion; an internal error when none was started.
    void wait_csc();

    // Waits until a started copy has finished.
    void wait_copy();

    hiSVP_BLOB_S crop_blob{};
    hiSVP_BLOB_S rgb_blob{};
    hiSVP_IMAGE_S crop_image{};
    Rect box{};
    PoseBlurResult poseblur{};
    uint64_t channel = 0;
    uint64_t frame_id = 0;
    uint64_t track_id = 0;
    uint64_t frame_count = 1;
    float quality = 0.0f;
    Rect crop_rect{};
    uint32_t crop_word = 0;
    int32_t luma_handle = 0;
    int32_t chroma_handle = 0;
    int32_t csc_handle = 0;
    bool copy_started = false;
    bool csc_started = false;
    Rect csc_rect{};
    uint32_t csc_word = 0;

private:
    bool copy_done_ = false;

    bool allocate_crop(uint32_t side);
    void free_crop();
};

// 0.6 x max(|pitch|, |yaw|) + 0.4 x |blurriness| in double precision; lower is better.
float face_quality(const PoseBlurResult &poseblur);

// Destroys and frees a handle; null is ignored.
void face_handle_free(FaceHandle *handle);

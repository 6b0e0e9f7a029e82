/* Face-crop pictures of the capture engine: cutting an enlarged face box out
 * of a frame, saving NV21 as a JPEG file, rotating NV21, and the track-node
 * release callback that frees a crop. 0 on success, -1 on failure. */
#ifndef FACEMW_HI3559_FACE_CROP_H
#define FACEMW_HI3559_FACE_CROP_H

#include "hi3559_capture_records.h"

#ifdef __cplusplus
extern "C" {
#endif

int hi3559_new_rect_image(const HI3559_RECT_IMAGE_ST *src, HI3559_RECT_IMAGE_ST *dst, const HI3559_CROP_RECT_ST *face,
                          HI3559_CROP_RECT_ST *crop);
int hi3559_save_nv21_jpeg(const char *path, const char *nv21, int width, int height);
int hi3559_rotate_phy_image(const HI3559_PHY_IMAGE_ST *src, HI3559_PHY_IMAGE_ST *dst);
/* user_data: a HI3559_TRACK_CAPTURE_ST; word: passed through, unused. */
void hi3559_capture_image_free_cb(void *user_data, uint64_t word);

#ifdef __cplusplus
}
#endif

#endif

/* Still-picture detection of the API: one NV21 picture in, every face found
 * out with box, pose, attributes, liveness, feature and the filter code the
 * handle's thresholds give it; a blocking call and a put/wait pair. */
#ifndef FACEMW_DQVL1_DETECT_H
#define FACEMW_DQVL1_DETECT_H

#include <stdint.h>

#include "dqvl1_capture.h"
#include "dqvl1_faceattr.h"
#include "dqvl1_handle.h"
#include "hi3559_capture_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filter codes of a still face (other values: the engine's own status). */
#define DQVL1_FILTER_KEPT 0
#define DQVL1_FILTER_ROLL 1
#define DQVL1_FILTER_YAW 2
#define DQVL1_FILTER_PITCH 3
#define DQVL1_FILTER_BLUR 4
#define DQVL1_FILTER_SMALL 5

typedef struct DQVL1_CAPTURE_FACE_S {
    uint64_t frame_id;
    int32_t left, top, right, bottom;
    float roll, pitch, yaw; /* degrees */
    float blurriness;
    DQVL1_FACE_ATTR_ST attr;
    uint8_t reserved0[16];
    uint8_t *feature;
    int32_t feature_len;
    int32_t reserved1;
    int32_t filter_code;
    float *liveness;
    DQVL1_ATTR_V2_ST *attr_v2;
    uint8_t reserved2[80];
} DQVL1_CAPTURE_FACE_S;

typedef struct DQVL1_DETECT_RESULT_ST {
    DQVL1_CAPTURE_FACE_S *faces; /* NULL when count is 0 */
    int32_t count;
    uint64_t frame_id;
    uint64_t user_value;
} DQVL1_DETECT_RESULT_ST;

#define DQVL1_ERR_STILL_SIZE -1021

int dqvl1_detect_face(DQVL1_HANDLE_INFO *handle, const DQVL1_FRAME_ST *frame, DQVL1_DETECT_RESULT_ST **out);
int dqvl1_detect_face_put_frame(DQVL1_HANDLE_INFO *handle, const DQVL1_FRAME_ST *frame);
int dqvl1_detect_face_wait_result(DQVL1_HANDLE_INFO *handle, DQVL1_DETECT_RESULT_ST **out);

/* The quality verdict of one face with engine status 0 against a still
 * handle's thresholds: every test runs, the last failing one wins. */
int dqvl1_still_filter_code(const HI3559_FACE_ITEM_ST *face, const DQVL1_DETECT_CFG_ST *cfg);
/* Releases what a kind-10 result body holds (not the block itself). */
void dqvl1_detect_result_free(DQVL1_DETECT_RESULT_ST *r);

#ifdef __cplusplus
}
#endif

#endif

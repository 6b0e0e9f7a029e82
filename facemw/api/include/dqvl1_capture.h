/* The video path of the face middleware API: frames in without waiting,
 * results out without waiting or both in one blocking call, configuration,
 * reset, and dqvl1_delete, the release call of every result block. */
#ifndef FACEMW_DQVL1_CAPTURE_H
#define FACEMW_DQVL1_CAPTURE_H

#include <stdint.h>

#include "dqvl1_faceattr.h"
#include "dqvl1_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DQVL1_IMAGE_NV21 0
#define DQVL1_IMAGE_GRAY 1

typedef struct DQVL1_FRAME_ST {
    const uint64_t *video_frame; /* address of the chip's VIDEO_FRAME_INFO_S, or null */
    int32_t addr_type;           /* 0: planes below; 1: one NV21 buffer in data */
    /* Both members share storage: writing data overwrites pitch[0] and pitch[1], so addr_type must
       be set to match the member that was filled. */
    union {
        uint32_t pitch[3];
        uint64_t data;
    } u;
    uint64_t phy_addr[3];
    uint64_t vir_addr[3];
    uint32_t width;
    uint32_t height;
    uint32_t slot_word;
    int32_t image_type;
    uint64_t frame_id;
    uint64_t user;
} DQVL1_FRAME_ST;

typedef struct DQVL1_RECT_ST {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} DQVL1_RECT_ST;

typedef struct DQVL1_FACE_ST {
    uint64_t frame_id;
    uint64_t track_id;
    DQVL1_RECT_ST rect;
    uint32_t item_word;
    float roll, pitch, yaw;
    float blurriness;
    int32_t quality;
    uint8_t *feature;
    int32_t feature_length;
    DQVL1_FACE_ATTR_ST attr;
    float *value;
    DQVL1_ATTR_V2_ST *head;
    uint8_t reserved[80];
} DQVL1_FACE_ST;

/* Holds much the same values as DQVL1_FACE_ST but in another order: attr comes before feature
   here, and there is no quality field. The two cannot be cast into each other. */
typedef struct DQVL1_FEATURE_ST {
    uint64_t frame_id;
    uint64_t track_id;
    DQVL1_RECT_ST rect;
    int32_t item_word;
    float roll, pitch, yaw;
    float blurriness;
    DQVL1_FACE_ATTR_ST attr;
    uint8_t *feature;
    int32_t feature_length;
    float *value;
    DQVL1_ATTR_V2_ST *head;
    uint8_t reserved[44];
    int32_t group_num;
    void *group_list;
} DQVL1_FEATURE_ST;

typedef struct DQVL1_FACE_IMAGE_ST {
    uint8_t *pixels;
    uint32_t width;
    uint32_t height;
    uint32_t crop_word;
    int32_t image_type;
    uint64_t track_id;
    uint64_t frame_id;
    DQVL1_RECT_ST rect;
    int32_t quality;
    int32_t item_word;
    float roll, pitch, yaw;
    float blurriness;
    DQVL1_FACE_ATTR_ST attr;
    float *value;
    DQVL1_ATTR_V2_ST *head;
    uint8_t reserved[32];
} DQVL1_FACE_IMAGE_ST;

typedef struct DQVL1_CACHED_FRAME_ST {
    uint64_t track_word;
    uint64_t frame_id;
} DQVL1_CACHED_FRAME_ST;

/* Each list is a pointer with its own count, so the lists can differ in length. A plain copy of
   this record still shares them with the original. */
typedef struct DQVL1_CAPTURE_RESULT_ST {
    void *message;
    int32_t message_word;
    DQVL1_FACE_IMAGE_ST *image_list;
    int32_t image_count;
    DQVL1_FACE_ST *face_list;
    int32_t face_count;
    DQVL1_FEATURE_ST *feature_list;
    int32_t feature_count;
    DQVL1_CACHED_FRAME_ST *cached_list;
    int32_t cached_count;
    uint64_t frame_id;
    uint64_t reserved0;
    int32_t state;
    uint8_t reserved1[60];
} DQVL1_CAPTURE_RESULT_ST;

/* dqvl1_get_config's answer: large enough for either record. */
typedef union DQVL1_CONFIG_UN {
    /* Nothing in the union tells which member is valid; the caller has to know it from the kind of
       handle. Paths and the attribute mask are bare pointers, so returning the union by value does
       not duplicate what they refer to. */
    DQVL1_CAPTURE_CFG_ST capture;
    DQVL1_DETECT_CFG_ST detect;
} DQVL1_CONFIG_UN;

int dqvl1_put_frame(DQVL1_HANDLE_INFO *handle, const DQVL1_FRAME_ST *frame);
int dqvl1_wait_result(DQVL1_HANDLE_INFO *handle, DQVL1_CAPTURE_RESULT_ST **out);
int dqvl1_feed_frame(DQVL1_HANDLE_INFO *handle, const DQVL1_FRAME_ST *frame, DQVL1_CAPTURE_RESULT_ST **out);
/* The record arrives untyped, so the compiler will not notice a capture record passed where a
   detect record belongs, or the reverse. */
int dqvl1_set_config(DQVL1_HANDLE_INFO *handle, const void *config);
/* Returned by value, which leaves no room for an error code. */
DQVL1_CONFIG_UN dqvl1_get_config(DQVL1_HANDLE_INFO *handle);
int dqvl1_reset(DQVL1_HANDLE_INFO *handle);
/* Pass exactly the pointer a call handed out. The search and m-by-n compare results, for example,
   carry a kind word (11 and 13) 8 bytes before that address, so a pointer into the middle of a
   result does not work. */
int dqvl1_delete(void *result);

#ifdef __cplusplus
}
#endif

#endif

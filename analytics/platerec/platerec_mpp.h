/* C layer of pelu3.platerec: the accelerator record of one plate recognizer
 * and its adapter over the NNIE plate network (create, read the record's
 * objects, release). Touches no Python object. */
#ifndef PLATEREC_MPP_H
#define PLATEREC_MPP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLATEREC_MAX_OBJECTS 4
#define PLATEREC_TEXT_LEN 32
#define PLATEREC_PATH_LEN 200
#define PLATEREC_MIN_SCORE 40

#define PLATEREC_EXPORT __attribute__((visibility("default")))

/* One object to read: box in pixels and detection data written by the
 * Python step, results written by the C layer. Texts hold at most 32 bytes,
 * zero-terminated when shorter. */
typedef struct {
    int32_t s32X0;
    int32_t s32Y0;
    int32_t s32X1;
    int32_t s32Y1;
    int32_t tid;
    const char *class_name; /* borrowed, zero-terminated */
    int32_t s32Score;
    char result_text[PLATEREC_TEXT_LEN];
    char result_sub_text[PLATEREC_TEXT_LEN];
    int32_t corr;
    int32_t l_idx;
} PLATEREC_OBJECT_S;

typedef struct {
    void *hPlaterecnet;
    PLATEREC_OBJECT_S platerec_obj[PLATEREC_MAX_OBJECTS];
    int32_t numobj;
    char data_file[PLATEREC_PATH_LEN];
    char data_sub_file[PLATEREC_PATH_LEN];   /* empty without a count network */
    char ocr_weight_file[PLATEREC_PATH_LEN];
    char count_weight_file[PLATEREC_PATH_LEN]; /* empty: no count network */
} MPP_PLATEREC_S;

/* 0 when the network handle was created, -1 (and a line on stdout) when not. */
PLATEREC_EXPORT int32_t platerec_create_mpp(MPP_PLATEREC_S *rec);
/* Reads the plates of the first numobj entries; returns 0. */
PLATEREC_EXPORT int32_t platerec_process_mpp(MPP_PLATEREC_S *rec, uint64_t frame_addr);
/* Releases the network handle; returns 0. */
PLATEREC_EXPORT int32_t platerec_release_mpp(MPP_PLATEREC_S *rec);

#ifdef __cplusplus
}
#endif

#endif

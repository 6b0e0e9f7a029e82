/* Face attribute results of the API: the score-list record and the
 * second-form result of attribute items with labels (or, with SHOW_FACEATTR
 * set above 0, a debug form listing every class), built from the capture
 * engine's attribute scores. */
#ifndef FACEMW_DQVL1_FACEATTR_H
#define FACEMW_DQVL1_FACEATTR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DQVL1_ATTR_LIST_ST {
    float *values; /* its own allocation */
    int32_t count;
} DQVL1_ATTR_LIST_ST;

typedef struct DQVL1_FACE_ATTR_ST {
    float value_a;
    DQVL1_ATTR_LIST_ST gender;
    DQVL1_ATTR_LIST_ST empty1;
    DQVL1_ATTR_LIST_ST left_eyeocc;
    DQVL1_ATTR_LIST_ST right_eyeocc;
    DQVL1_ATTR_LIST_ST mouthocc;
    DQVL1_ATTR_LIST_ST headwear;
    DQVL1_ATTR_LIST_ST empty2;
    DQVL1_ATTR_LIST_ST group_g;
    int32_t words[2];
    int32_t filled;
    uint8_t reserved[76];
} DQVL1_FACE_ATTR_ST;

typedef struct DQVL1_ATTR_V2_LABEL_ST {
    int32_t id;
    uint8_t reserved0[4];
    float score;
    uint8_t reserved1[12];
} DQVL1_ATTR_V2_LABEL_ST;

typedef struct DQVL1_ATTR_V2_ITEM_ST {
    int32_t id;
    int32_t kind; /* 0, 1 or 2 */
    float value;
    uint8_t reserved[12];
    int32_t label_count;
    DQVL1_ATTR_V2_LABEL_ST *labels;
} DQVL1_ATTR_V2_ITEM_ST;

typedef struct DQVL1_ATTR_V2_ST {
    int32_t count;
    DQVL1_ATTR_V2_ITEM_ST *items; /* items, then all labels: one allocation */
} DQVL1_ATTR_V2_ST;

/* Number of engine attribute scores read (values 0 .. 34). */
#define DQVL1_ATTR_SCORES 35

int dqvl1_fill_faceattr_result(const float *scores, DQVL1_FACE_ATTR_ST *out);
void dqvl1_free_face_attr(DQVL1_FACE_ATTR_ST *attr);
int dqvl1_fill_faceattr_v2(const float *scores, DQVL1_ATTR_V2_ST *head);
int make_faceattr_debug_result(const float *scores, DQVL1_ATTR_V2_ST *head);
void dqvl1_free_faceattr_v2(DQVL1_ATTR_V2_ST *head);
int dqvl1_attr_argmax(const float *values, int n);
/* n items with label_counts[i] labels each, zeroed, in one allocation. */
DQVL1_ATTR_V2_ITEM_ST *dqvl1_attr_v2_alloc(int n, const int *label_counts);

#ifdef __cplusplus
}
#endif

#endif

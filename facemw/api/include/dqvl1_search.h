/* Stand-alone search of the API over the in-memory search index (features
 * the host keeps, under its own face and group ids) and direct feature
 * comparison, one pair or every pair of two lists with the best per row. */
#ifndef FACEMW_DQVL1_SEARCH_H
#define FACEMW_DQVL1_SEARCH_H

#include <stdint.h>

#include "dqvl1_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DQVL1_SEARCH_PARAM_ST {
    int32_t search_type; /* 0, or 2 with feature mode 0 */
    float alpha;
    float beta;
    int32_t feature_size;
} DQVL1_SEARCH_PARAM_ST;

typedef struct DQVL1_SEARCH_RESULT_ST {
    uint64_t batch_size;
    uint64_t k;
    float *scores;      /* percent, query-major */
    int64_t *face_ids;  /* -1: empty slot */
    void **user_values; /* NULL for an empty slot */
    void *engine_result;
} DQVL1_SEARCH_RESULT_ST;

typedef struct DQVL1_FEATURE_REF_ST {
    const void *data;
    int32_t len;
} DQVL1_FEATURE_REF_ST;

typedef struct DQVL1_COMPARE_ROW_ST {
    int64_t count;
    float *scores;    /* best first */
    int32_t *indices; /* column in the second list */
} DQVL1_COMPARE_ROW_ST;

typedef struct DQVL1_COMPARE_RESULT_ST {
    DQVL1_COMPARE_ROW_ST *rows;
    int32_t count;
} DQVL1_COMPARE_RESULT_ST;

int dqvl1_search_init(const DQVL1_SEARCH_PARAM_ST *param);
int dqvl1_search_deinit(void);
int dqvl1_search_create(const void *unused);
int dqvl1_search_destroy(uint64_t group_id);
int dqvl1_search_feature_insert(uint64_t group_id, uint64_t face_id, const void *feature, void *user_value);
int dqvl1_search_feature_insert_batch(uint64_t group_id, const uint64_t *face_ids, const void *features,
                                      void *const *user_values, int32_t n);
int dqvl1_search_feature_delete(uint64_t group_id, uint64_t face_id);
int dqvl1_search_face_delete_info(uint64_t face_id, void **user_value);
int dqvl1_search_face_delete(uint64_t face_id);
int dqvl1_search(uint64_t group_id, const void *features, int32_t batch_size, int32_t k,
                 DQVL1_SEARCH_RESULT_ST **out);

int dqvl1_compare_feature(DQVL1_HANDLE_INFO *handle, const DQVL1_FEATURE_REF_ST *a, const DQVL1_FEATURE_REF_ST *b,
                          float *score);
int dqvl1_compare_feature_mxn(DQVL1_HANDLE_INFO *handle, const DQVL1_FEATURE_REF_ST *m_list, int32_t m,
                              const DQVL1_FEATURE_REF_ST *n_list, int32_t n, int32_t top_n,
                              DQVL1_COMPARE_RESULT_ST **out);

/* Releases the index's block of a kind-11 result body (not the block). */
void dqvl1_search_result_free(DQVL1_SEARCH_RESULT_ST *r);

#ifdef __cplusplus
}
#endif

#endif

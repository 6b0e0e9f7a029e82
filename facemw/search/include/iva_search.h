/* Face search index of the face middleware (iva_search_*): faces bound to
 * groups are indexed by feature and searched top-k within one group. The
 * index lives in memory only. Results 0, -1 or a code of the search
 * library. */
#ifndef FACEMW_IVA_SEARCH_H
#define FACEMW_IVA_SEARCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t search_type; /* 0 or 3 */
    int32_t reserved;
    float alpha;
    float beta;
    int32_t feature_size;
    int32_t option;
} IVA_SEARCH_PARAM_ST;

/* 72 bytes; copied by value into the index and into result blocks. */
typedef struct {
    uint64_t face_id;
    char face_token[25];
    char image_token[25];
    void *user_ptr;
} IVA_SEARCH_FACE_INFO_ST;

/* One allocation of 40 + 84 x B x K bytes, K the top_k lowered to the
 * group's face count: header, then face ids (8 x B x K, UINT64_MAX for an
 * empty entry), scores (4 x B x K, 0..1) and face infos (72 x B x K). Each
 * array holds batch_size rows of k entries, entry (i, j) at i x k + j; k is
 * K unless faces were deleted between the count and the search, which sees
 * the group as it is then. The infos array is 4-byte aligned
 * only when B x K is odd: copy its records out with memcpy. Free it with
 * iva_search_group_result_free. */
typedef struct {
    uint64_t batch_size;
    uint64_t k;
    float *scores;
    uint64_t *face_ids;
    IVA_SEARCH_FACE_INFO_ST *infos;
} IVA_SEARCH_GROUP_RESULT_ST;

/* The first successful init makes the index with its configuration, which
 * stays for the process; a later one (also after a deinit) returns 0 and
 * keeps it, or -1 (nothing changed) when its feature size differs. A
 * feature size of 0 or below is refused with -1, nothing changed. */
int iva_search_group_init(const IVA_SEARCH_PARAM_ST *param);
int iva_search_group_deinit(void);
int iva_search_group_face_insert(uint64_t group_id, uint64_t face_id, const IVA_SEARCH_FACE_INFO_ST *info,
                                 const void *feature);
int iva_search_group_face_insert_batch(uint64_t group_id, const uint64_t *face_ids,
                                       const IVA_SEARCH_FACE_INFO_ST *infos, const void *features, int count);
int iva_search_group_face_delete(uint64_t group_id, uint64_t face_id);
int iva_search_group_face_delete_info(uint64_t group_id, uint64_t face_id, void **user);
/* Deletes every face of the group; the failure of a face that cannot be
 * deleted is returned. */
int iva_search_group_delete(uint64_t group_id);
int iva_search_face_delete(uint64_t face_id);
int iva_search_face_delete_info(uint64_t face_id, void **user);
/* *out receives a new block owned by the caller, or null on failure. */
int iva_search_group_do(uint64_t group_id, const void *features, int batch, int top_k,
                        IVA_SEARCH_GROUP_RESULT_ST **out);
int iva_search_group_result_free(IVA_SEARCH_GROUP_RESULT_ST *result);

#ifdef __cplusplus
}
#endif

#endif

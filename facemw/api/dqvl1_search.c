/* Stand-alone search (the host fills the in-memory index with its own
 * features) and feature comparison through a handle's capture context. */
#include "dqvl1_search.h"

#include <errno.h>
#include <math.h>
#include <string.h>

#include "bl_log.h"
#include "bl_memory.h"
#include "hi3559_capture.h"
#include "iva_search.h"

#define API_LOG(level, fmt, ...) BL_LOG(BL_MOD_API, (level), fmt, ##__VA_ARGS__)
#define API_ERR(fmt, ...) API_LOG(1, fmt, ##__VA_ARGS__)

/* The flag is read with acquire order, so a thread that sees it set also sees what was written
   before a matching release store. */
static int started(void)
{
    return __atomic_load_n(&g_dqvl1_handle_mgr.started, __ATOMIC_ACQUIRE) != 0;
}

/* Every search call but the first needs the started library in search mode. */
static int search_mode_ok(void)
{
    if (!started() || !g_dqvl1_handle_mgr.search_mode) {
        API_ERR("sdk not init or handle has inited for other mode !!!\n");
        return 0;
    }
    return 1;
}

/* Maps the caller's search type to the engine's: 0 stays 0, 2 becomes 3 but only while
   feature_mode is 0, and any other combination returns -4. Refused with -1 before the library is
   started or once group_mode is set. */
int dqvl1_search_init(const DQVL1_SEARCH_PARAM_ST *param)
{
    if (!started() || g_dqvl1_handle_mgr.group_mode) {
        API_ERR("sdk not init or handle has inited for other mode !!!\n");
        return -1;
    }
    if (param == NULL) {
        API_ERR("param is NULL !!!\n");
        return -1;
    }
    IVA_SEARCH_PARAM_ST p;
    /* Cleared first so that any field not assigned below reaches the engine as 0. */
    memset(&p, 0, sizeof(p));
    if (param->search_type == 0) {
        p.search_type = 0;
    } else if (param->search_type == 2 && g_dqvl1_handle_mgr.feature_mode == 0) {
        p.search_type = 3;
    } else {
        API_ERR("SEARCH_TYPE/FEATURE_TYPE is error !!!\n");
        return -4;
    }
    p.alpha = param->alpha;
    p.beta = param->beta;
    p.feature_size = param->feature_size;
    p.option = 1;
    if (iva_search_group_init(&p) != 0) {
        API_ERR("dqvl1_search_init error\n");
        return -1;
    }
    /* Set only after the engine accepted the parameters, because this flag is what lets every
       other search call pass search_mode_ok. */
    g_dqvl1_handle_mgr.search_mode = 1;
    return 0;
}

int dqvl1_search_deinit(void)
{
    if (!search_mode_ok())
        return -1;
    if (iva_search_group_deinit() != 0) {
        API_ERR("dqvl1_search_deinit error\n");
        return -1;
    }
    return 0;
}

/* Allocates nothing and hands out no id; the result only tells whether search mode is on. Group
   ids are chosen by the caller and passed to the insert, search and destroy calls. */
int dqvl1_search_create(const void *unused)
{
    (void)unused;
    return search_mode_ok() ? 0 : -1;
}

int dqvl1_search_destroy(uint64_t group_id)
{
    if (!search_mode_ok())
        return -1;
    if (iva_search_group_delete(group_id) != 0) {
        API_ERR("dqvl1_search_destroy error groupid=%lu \n", (unsigned long)group_id);
        return -1;
    }
    return 0;
}

/* Folds an engine insert error into the API's range: 1 to 19 become -3101 to -3119, so 5 gives
   -3105. Negative values and those from 20 up all become -1. */
static int insert_code(int e)
{
    return e > 0 && e < 20 ? -(3100 + e) : -1;
}

/* Stores the caller's pointer beside the face id; dqvl1_search later returns it in user_values. No
   length travels with the feature, so the size cannot be checked here. */
int dqvl1_search_feature_insert(uint64_t group_id, uint64_t face_id, const void *feature, void *user_value)
{
    if (!search_mode_ok())
        return -1;
    if (feature == NULL) {
        API_ERR("feature is NULL !!!\n");
        return -1;
    }
    IVA_SEARCH_FACE_INFO_ST info;
    memset(&info, 0, sizeof(info));
    info.face_id = face_id;
    info.user_ptr = user_value;
    int e = iva_search_group_face_insert(group_id, face_id, &info, feature);
    if (e != 0) {
        API_ERR("iva_search_group_face_insert error groupid=%lu faceid=%lu\n", (unsigned long)group_id,
                (unsigned long)face_id);
        return insert_code(e);
    }
    return 0;
}

/* Inserts n faces with one engine call, so a failure yields one code for the whole batch. The id
   array needs n entries, and user_values too unless it is NULL, in which case every face gets a
   NULL user pointer. */
int dqvl1_search_feature_insert_batch(uint64_t group_id, const uint64_t *face_ids, const void *features,
                                      void *const *user_values, int32_t n)
{
    if (!search_mode_ok())
        return -1;
    if (features == NULL || face_ids == NULL) {
        API_ERR("input param is NULL [%p|%p] !!!\n", features, (const void *)face_ids);
        return -1;
    }
    /* Must come before the cast to uint32_t in the allocation, where a negative n would turn into
       a huge count. */
    if (n < 1) {
        API_ERR("input param error !!!\n");
        return -1;
    }
    IVA_SEARCH_FACE_INFO_ST *infos = (IVA_SEARCH_FACE_INFO_ST *)bl_calloc((uint32_t)n, sizeof(*infos));
    if (infos == NULL) {
        API_ERR("bl_malloc face_info error: %s !!!\n", strerror(errno));
        return -1;
    }
    for (int32_t i = 0; i < n; i++) {
        infos[i].face_id = face_ids[i];
        infos[i].user_ptr = user_values != NULL ? user_values[i] : NULL;
    }
    int e = iva_search_group_face_insert_batch(group_id, face_ids, infos, features, n);
    /* Released before the result is looked at, so success and failure share one free. The records
       therefore exist only for the duration of the engine call. */
    bl_free(infos);
    if (e != 0) {
        /* The logged id is just the first of the batch, not necessarily the one that failed. */
        API_ERR("dqvl1_search_feature_insert error groupid=%lu faceid=%lu\n", (unsigned long)group_id,
                (unsigned long)face_ids[0]);
        return insert_code(e);
    }
    return 0;
}

int dqvl1_search_feature_delete(uint64_t group_id, uint64_t face_id)
{
    if (!search_mode_ok())
        return -1;
    if (iva_search_group_face_delete(group_id, face_id) != 0) {
        API_ERR("dqvl1_search_feature_delete error groupid=%lu faceid=%lu\n", (unsigned long)group_id,
                (unsigned long)face_id);
        return -1;
    }
    return 0;
}

/* The pointer behind user_value is both input and output: its current value is passed to the
   engine through a local, and the caller's copy is overwritten only on success. */
int dqvl1_search_face_delete_info(uint64_t face_id, void **user_value)
{
    if (!search_mode_ok())
        return -1;
    if (user_value == NULL) {
        API_ERR("input param error !!!\n");
        return -1;
    }
    void *user = *user_value;
    if (iva_search_face_delete_info(face_id, &user) != 0) {
        API_ERR("dqvl1_search_feature_delete error faceid=%lu\n", (unsigned long)face_id);
        return -1;
    }
    *user_value = user;
    return 0;
}

/* Takes no group id, unlike dqvl1_search_feature_delete, which removes a face from one named
   group. */
int dqvl1_search_face_delete(uint64_t face_id)
{
    if (!search_mode_ok())
        return -1;
    if (iva_search_face_delete(face_id) != 0) {
        API_ERR("dqvl1_search_feature_delete error faceid=%lu\n", (unsigned long)face_id);
        return -1;
    }
    return 0;
}

/* Returns the k best matches for each of batch_size features in one block: an 8-byte head, the
   result record, then the user pointers. Scores and face ids are not copied; they stay in the
   engine's result, which the record keeps until dqvl1_search_result_free. On failure after the
   argument checks for NULL, *out is NULL. */
int dqvl1_search(uint64_t group_id, const void *features, int32_t batch_size, int32_t k,
                 DQVL1_SEARCH_RESULT_ST **out)
{
    if (!search_mode_ok())
        return -1;
    if (features == NULL || out == NULL) {
        API_ERR("result or features is NULL !!!\n");
        return -1;
    }
    *out = NULL;
    if (batch_size < 1 || k < 1) {
        API_ERR("dqvl1_group_search_release error \n");
        return -1;
    }
    const uint64_t slots = (uint64_t)batch_size * (uint64_t)k;
    /* With batch_size 2 and k 5 there are 10 slots, so 10 pointers follow the record. */
    const uint64_t body = sizeof(DQVL1_SEARCH_RESULT_ST) + slots * sizeof(void *);
    void *block = NULL;
    /* The limit lies just below the largest int32_t, so the cast of body cannot turn negative. */
    if (body > 0x7FFFFFF0u || dqvl1_malloc_point(&block, (int32_t)body) != 0) {
        API_ERR("dqvl1_malloc_point error !!!\n");
        return -1;
    }
    const int32_t kind = 11;
    /* The kind word sits at the start of the block and the record 8 bytes after it. The caller
       receives the record's address, while dqvl1_free_point needs the block's. */
    memcpy(block, &kind, 4);
    DQVL1_SEARCH_RESULT_ST *r = (DQVL1_SEARCH_RESULT_ST *)((uint8_t *)block + 8);
    IVA_SEARCH_GROUP_RESULT_ST *res = NULL;
    /* A zero return with no result counts as failure too. The block is freed here because *out is
       still NULL and the caller has nothing to release. */
    if (iva_search_group_do(group_id, features, batch_size, k, &res) != 0 || res == NULL) {
        API_ERR("dqvl1_group_search_release error \n");
        dqvl1_free_point(block);
        return -1;
    }
    r->batch_size = res->batch_size;
    r->k = res->k;
    r->scores = res->scores;
    r->face_ids = (int64_t *)res->face_ids;
    r->engine_result = res;
    r->user_values = (void **)(r + 1);
    const uint64_t n = res->batch_size * res->k;
    for (uint64_t i = 0; i < n; i++) {
        IVA_SEARCH_FACE_INFO_ST info;
        memcpy(&info, &res->infos[i], sizeof(info));
        /* An id of UINT64_MAX marks a slot without a match, so its info is ignored and the user
           pointer is NULL. Through the signed face_ids field the same slot reads as -1. */
        r->user_values[i] = res->face_ids[i] == UINT64_MAX ? NULL : info.user_ptr;
        /* Scales in place, in the engine's own array that r->scores points to: 0.87 becomes 87.
           This must happen once per result. */
        r->scores[i] *= 100.0f;
    }
    *out = r;
    return 0;
}

/* Frees the engine's result but not the block around r, which must not be NULL. The scores and
   face_ids pointers are invalid afterwards; clearing engine_result turns a second call into a
   no-op. */
void dqvl1_search_result_free(DQVL1_SEARCH_RESULT_ST *r)
{
    if (r->engine_result != NULL)
        iva_search_group_result_free((IVA_SEARCH_GROUP_RESULT_ST *)r->engine_result);
    r->engine_result = NULL;
}

/* The comparison handle: any initialised handle (type mask 7). */
static int compare_handle(DQVL1_HANDLE_INFO *handle, DQVL1_HANDLE_INFO **hout)
{
    return dqvl1_resolve_handle(handle, 7, 0, hout);
}

/* Compares two features through the capture context named by the handle's capture_key. Bad
   arguments or a length other than the library's feature_size give -4, an engine failure gives -1,
   and a handle error is passed on unchanged. */
int dqvl1_compare_feature(DQVL1_HANDLE_INFO *handle, const DQVL1_FEATURE_REF_ST *a, const DQVL1_FEATURE_REF_ST *b,
                          float *score)
{
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        return -1;
    }
    if (handle == NULL || a == NULL || b == NULL || score == NULL || a->data == NULL || b->data == NULL) {
        API_ERR("input param error !!!\n");
        return -4;
    }
    DQVL1_HANDLE_INFO *h = NULL;
    int ret = compare_handle(handle, &h);
    if (ret != 0)
        return ret;
    const int32_t size = g_dqvl1_handle_mgr.feature_size;
    if (a->len != size || b->len != size) {
        API_ERR("feature_length param error !!!\n");
        return -4;
    }
    if (hi3559_face_feature_compare_1X1((int)h->capture_key, a->data, b->data, (uint64_t)size, 1, score) != 0) {
        API_ERR("hi3559_face_feature_compare_1X1 err !!!\n");
        return -1;
    }
    return 0;
}

/* Every feature of a list must be present and of the library's size. */
static int list_ok(const DQVL1_FEATURE_REF_ST *list, int32_t n, int32_t size)
{
    for (int32_t i = 0; i < n; i++)
        if (list[i].data == NULL || list[i].len != size)
            return 0;
    return 1;
}

/* a ranks before b: the greater score, a number before NaN. */
static int ranks_before(float a, float b)
{
    /* Equal scores, and two NaNs, rank neither way; pick_best relies on this strictness to keep
       the lower column on a tie. */
    return !isnan(a) && (isnan(b) || a > b);
}

/* The row's best out->count columns, best first, each column once; of equal
 * scores the lower column first, NaN scores last. */
static void pick_best(const float *row, int32_t n, uint8_t *taken, DQVL1_COMPARE_ROW_ST *out)
{
    /* The scratch buffer is shared by all rows, so the marks of the previous row have to be wiped.
       For the row 0.2, NaN, 0.9, 0.9 and a count of 3 the indices come out as 2, 3, 0. */
    memset(taken, 0, (size_t)n);
    for (int64_t t = 0; t < out->count; t++) {
        int32_t best = -1;
        for (int32_t j = 0; j < n; j++)
            if (!taken[j] && (best < 0 || ranks_before(row[j], row[best])))
                best = j;
        taken[best] = 1;
        out->scores[t] = row[best];
        out->indices[t] = best;
    }
}

/* Scores each feature of m_list against all of n_list and keeps the best columns per row.
   Everything returned lives in one block: head, result record, m row records, then for each row
   its scores followed by its indices. Unlike in dqvl1_search, the scores are passed on unscaled. */
int dqvl1_compare_feature_mxn(DQVL1_HANDLE_INFO *handle, const DQVL1_FEATURE_REF_ST *m_list, int32_t m,
                              const DQVL1_FEATURE_REF_ST *n_list, int32_t n, int32_t top_n,
                              DQVL1_COMPARE_RESULT_ST **out)
{
    if (!started()) {
        API_ERR("sdk not init !!!\n");
        return -1;
    }
    if (m_list == NULL || n_list == NULL || out == NULL || m < 1 || n < 1 || top_n < 1) {
        API_ERR("input param error !!!\n");
        /* A rejected call still clears the caller's pointer when there is one, so a stale result
           is not mistaken for a new one. */
        if (out != NULL)
            *out = NULL;
        return -4;
    }
    *out = NULL;
    DQVL1_HANDLE_INFO *h = NULL;
    int ret = compare_handle(handle, &h);
    if (ret != 0)
        return ret;
    const int32_t size = g_dqvl1_handle_mgr.feature_size;
    if (!list_ok(m_list, m, size) || !list_ok(n_list, n, size)) {
        API_ERR("feature_length param error !!!\n");
        return -4;
    }
    /* Capped at the number of columns, which is the bound pick_best depends on: top_n 10 with n 3
       gives 3 entries per row. */
    const int32_t c = top_n < n ? top_n : n;
    const uint64_t per_row = sizeof(DQVL1_COMPARE_ROW_ST) + (uint64_t)c * (sizeof(float) + sizeof(int32_t));
    const uint64_t body = sizeof(DQVL1_COMPARE_RESULT_ST) + (uint64_t)m * per_row;
    const uint64_t cells = (uint64_t)m * (uint64_t)n;
    void *block = NULL;
    /* The first limit keeps body positive as int32_t, the second keeps the matrix size within the
       uint32_t cast below. A 40000 by 40000 comparison would need 6.4 billion bytes and is
       refused. */
    if (body > 0x7FFFFFF0u || cells * sizeof(float) > 0xFFFFFFF0u || dqvl1_malloc_point(&block, (int32_t)body) != 0) {
        API_ERR("dqvl1_malloc_point error !!!\n");
        return -1;
    }
    const int32_t kind = 13;
    memcpy(block, &kind, 4);
    DQVL1_COMPARE_RESULT_ST *r = (DQVL1_COMPARE_RESULT_ST *)((uint8_t *)block + 8);
    r->rows = (DQVL1_COMPARE_ROW_ST *)(r + 1);
    r->count = m;
    /* The arrays begin right after the last row record and are handed out in turn. Floats and
       indices are both 4 bytes wide, so each stays aligned; with c 3 a row takes 12 + 12 bytes. */
    uint8_t *tail = (uint8_t *)(r->rows + m);
    for (int32_t i = 0; i < m; i++) {
        r->rows[i].count = c;
        r->rows[i].scores = (float *)tail;
        tail += (size_t)c * sizeof(float);
        r->rows[i].indices = (int32_t *)tail;
        tail += (size_t)c * sizeof(int32_t);
    }
    float *matrix = (float *)bl_malloc((uint32_t)(cells * sizeof(float)));
    /* One array serves both sets: the first m pointers are m_list's, the n after them n_list's. */
    const void **ptrs = (const void **)bl_malloc((uint32_t)(((uint64_t)m + (uint64_t)n) * sizeof(void *)));
    uint8_t *taken = (uint8_t *)bl_malloc((uint32_t)n);
    ret = 0;
    if (matrix == NULL || ptrs == NULL || taken == NULL) {
        API_ERR("dqvl1_malloc_point error !!!\n");
        ret = -1;
    } else {
        for (int32_t i = 0; i < m; i++)
            ptrs[i] = m_list[i].data;
        for (int32_t j = 0; j < n; j++)
            ptrs[m + j] = n_list[j].data;
        HI3559_FEATURE_SET_ST sa = {ptrs, {0, 0}, (uint64_t)m};
        HI3559_FEATURE_SET_ST sb = {ptrs + m, {0, 0}, (uint64_t)n};
        if (hi3559_face_feature_compare_MXN((int)h->capture_key, &sa, &sb, (uint64_t)size, 1, matrix) != 0) {
            API_ERR("hi3559_face_feature_compare_MXN err !!!\n");
            ret = -1;
        }
    }
    /* The matrix holds scores only after a successful compare. Row i starts at cell i * n. */
    if (ret == 0)
        for (int32_t i = 0; i < m; i++)
            pick_best(matrix + (size_t)i * (size_t)n, n, taken, &r->rows[i]);
    bl_free(matrix);
    bl_free(taken);
    bl_free((void *)ptrs);
    /* The three work buffers are gone by now on either path; on failure the result block goes as
       well and *out stays NULL. */
    if (ret != 0) {
        dqvl1_free_point(block);
        return ret;
    }
    *out = r;
    return 0;
}

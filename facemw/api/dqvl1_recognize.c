/* Recognition of a batch of features against named groups: names resolve
 * to group ids, the queries are searched group by group in the search index,
 * and one result block holds per query and group the top-k hits with scores
 * (0..100) and, at or above the threshold, the stored tokens. */
#include "dqvl1_group_internal.h"

#include <string.h>

#include "bl_memory.h"
#include "iva_group.h"
#include "iva_search.h"

/* Turns a batch of feature vectors and a list of group names into one self-contained result block.
   Names are first resolved into a compact table, and well-formed features are packed into one
   query matrix. Each group is then searched once with the whole matrix, and a second pass walks
   query by query, copying scores and tokens from the search results into the block. Both passes
   share the indexes of the group table and of the query rows, so neither may be reordered between
   them. The search results are temporary and are freed at the end, while the block goes to the
   caller. */
typedef struct {
    uint64_t id;
    const char *name;
} group_entry;

/* Body bytes of a block for t queries, g groups and k hits per list, or 0
 * when it does not fit the block allocator. */
static uint64_t block_size(uint64_t t, uint64_t g, uint64_t k)
{
    const uint64_t n = t * g * k; /* t <= 32, g <= 64, k <= DQVL1_RECOGNIZE_TOPK_MAX */
    const uint64_t per_hit = sizeof(DQVL1_HIT_ST) + 2u * DQVL1_TOKEN_SLOT;
    /* Dividing the limit keeps n * per_hit within it before that product is formed; the sum below
       is then checked again with the headers added. For t=2, g=3, k=5 there are 30 hits, 60 token
       slots, 6 lists and 2 features. */
    if (n > ((uint64_t)INT32_MAX - 16u) / per_hit)
        return 0;
    uint64_t s = sizeof(DQVL1_RECOGNIZE_RESULT_ST) + t * sizeof(DQVL1_FEATURE_ST) +
                 t * g * sizeof(DQVL1_GROUP_HITS_ST) + n * per_hit;
    return s <= (uint64_t)INT32_MAX - 16u ? s : 0;
}

/* Copies a whole slot whatever the string length, so token must have at least DQVL1_TOKEN_SLOT
   readable bytes. The last byte is then forced to NUL, which bounds the strlen and cuts a token
   that fills the slot. */
static void copy_token(char *slot, const char *token, char **out, int32_t *len)
{
    memcpy(slot, token, DQVL1_TOKEN_SLOT);
    slot[DQVL1_TOKEN_SLOT - 1] = '\0';
    *out = slot;
    *len = (int32_t)strlen(slot);
}

/* Returns 0 with *result NULL when there are no features, no name resolves or the feature size is
   not positive, so callers must test the pointer as well as the code. Once the block is handed
   over, no path returns -1. */
int dqvl1_recognize(const char *const *group_names, int32_t group_count, const DQVL1_RECOGNIZE_PARAM_ST *param,
                    const DQVL1_FEATURE_DATA_ST *features, int32_t feature_count,
                    DQVL1_RECOGNIZE_RESULT_ST **result)
{
    GRP_LOG(3, "BEGIN: dqvl1_recognize !!!\n");
    int ret = -1;
    uint8_t *queries = NULL, *valid = NULL;
    IVA_SEARCH_GROUP_RESULT_ST *blocks[DQVL1_RECOGNIZE_GROUPS_MAX];
    group_entry table[DQVL1_RECOGNIZE_GROUPS_MAX];
    int32_t g_count = 0;
    /* Must come before the first jump to end, which walks the entire array and frees every entry
       that is not NULL. */
    memset(blocks, 0, sizeof(blocks));
    if (!dqvl1_group_ready()) {
        GRP_ERR("sdk not init or handle has inited for other mode !!!\n");
        goto end;
    }
    if (group_names == NULL || group_count < 1 || group_count > DQVL1_RECOGNIZE_GROUPS_MAX || features == NULL ||
        result == NULL || param == NULL) {
        GRP_ERR("input param error [%d|%d|%p|%p|%p|%p]!!!\n", group_count, feature_count, (const void *)param,
                (const void *)features, (const void *)group_names, (void *)result);
        goto end;
    }
    *result = NULL;
    if (param->top_k <= 0) {
        GRP_ERR("top_k is %d,should greater than 0 !!!\n", param->top_k);
        goto end;
    }
    if (param->top_k > DQVL1_RECOGNIZE_TOPK_MAX) {
        GRP_ERR("top_k is %d,should not be greater than %d !!!\n", param->top_k, DQVL1_RECOGNIZE_TOPK_MAX);
        goto end;
    }
    if (feature_count <= 0) {
        ret = 0;
        goto end;
    }
    /* Features beyond the limit are dropped without an error; face_num tells the caller how many
       were taken. */
    const int32_t T = feature_count < DQVL1_RECOGNIZE_QUERIES_MAX ? feature_count : DQVL1_RECOGNIZE_QUERIES_MAX;
    const int32_t K = param->top_k;
    for (int32_t i = 0; i < group_count; i++) {
        const char *name = group_names[i];
        if (name == NULL) {
            GRP_ERR("group name is invalid %s !!!\n", "NULL");
            continue;
        }
        /* The count serves the log line only; a failure to get it does not drop the group. */
        int cnt = 0;
        uint64_t id = 0;
        iva_group_interface_get_group_face_cnt(name, &cnt);
        int r = iva_group_interface_get_group_id_by_group_name(name, &id);
        GRP_LOG(3, "get group info g=%d groupname=%s, index=%d, realgroupid=%d group_face_cnt=%d !!!\n", i, name,
                g_count, (int)id, cnt);
        /* An unknown name is skipped and leaves no gap: for names A, X, C with X unknown, the
           table holds A at 0 and C at 1. Result lists follow the table, so callers match them by
           groupname, not by input position. */
        if (r != 0) {
            GRP_ERR("group name is invalid %s !!!\n", name);
            continue;
        }
        table[g_count].id = id;
        table[g_count].name = name;
        g_count++;
    }
    if (g_count == 0) {
        GRP_ERR("no group\n");
        ret = 0;
        goto end;
    }
    const int S = iva_group_interface_get_feature_size();
    if (S <= 0) {
        GRP_ERR("group feature size is zero\n");
        ret = 0;
        goto end;
    }
    /* Zeroed, so a malformed feature leaves a zero row and row q still belongs to features[q].
       That row is searched with the rest, but valid[q] stays 0 and its hits are ignored. */
    queries = (uint8_t *)bl_calloc((uint32_t)T, (uint32_t)S);
    valid = (uint8_t *)bl_calloc((uint32_t)T, 1);
    if (queries == NULL || valid == NULL) {
        GRP_ERR("malloc err\n");
        goto end;
    }
    for (int32_t q = 0; q < T; q++) {
        const DQVL1_FEATURE_DATA_ST *f = &features[q];
        if (f->type == 1 && f->data != NULL && f->length == S) {
            memcpy(queries + (size_t)q * (size_t)S, f->data, (size_t)S);
            valid[q] = 1;
        } else {
            GRP_ERR("feature data err, i=%d, type=%d, feature_length=%d, feature_len=%d, data=%p\n", q, f->type,
                    f->length, S, (const void *)f->data);
        }
    }
    /* The fill pass leaves skipped lists and absent token pointers unwritten, so it relies on the
       body starting out zeroed. */
    const uint64_t size = block_size((uint64_t)T, (uint64_t)g_count, (uint64_t)K);
    uint8_t *body = size != 0 ? (uint8_t *)dqvl1_group_block(7, size) : NULL;
    if (body == NULL) {
        GRP_ERR("dqvl1_malloc_point err !!!\n");
        goto end;
    }
    const size_t N = (size_t)T * (size_t)g_count * (size_t)K;
    DQVL1_RECOGNIZE_RESULT_ST *res = (DQVL1_RECOGNIZE_RESULT_ST *)body;
    /* The areas follow each other in the order block_size adds them up. The structs hold pointers
       and the char slots come last, so no padding is needed between them; a change here must be
       made there too. */
    DQVL1_FEATURE_ST *feats = (DQVL1_FEATURE_ST *)(res + 1);
    DQVL1_GROUP_HITS_ST *lists = (DQVL1_GROUP_HITS_ST *)(feats + T);
    DQVL1_HIT_ST *hits = (DQVL1_HIT_ST *)(lists + (size_t)T * g_count);
    char *face_slots = (char *)(hits + N), *image_slots = face_slots + N * DQVL1_TOKEN_SLOT;
    res->face_num = T;
    res->feature_list = feats;
    res->features_area = feats;
    res->groups_area = lists;
    res->hits_area = hits;
    res->face_tokens_area = face_slots;
    res->image_tokens_area = image_slots;
    *result = res;

    for (int32_t g = 0; g < g_count; g++) {
        int r = iva_search_group_do(table[g].id, queries, T, K, &blocks[g]);
        const uint64_t B = blocks[g] != NULL ? blocks[g]->batch_size : 0, k2 = blocks[g] != NULL ? blocks[g]->k : 0;
        GRP_LOG(3,
                "iva_search_group_do ret=%d, group=%d, groupid=%d, capture_cnt=%d, top_k=%d, real_group_cnt=%d, "
                "batch_size=%d, top_k=%d !!!\n",
                r, g, (int)table[g].id, T, K, g_count, (int)B, (int)k2);
        /* A failed group does not fail the call. Its entry is reset to NULL so that the fill pass
           skips it and the cleanup does not free it twice. */
        if (r != 0 || blocks[g] == NULL) {
            GRP_ERR("iva_search_group_do err %d!!!\n", r);
            if (blocks[g] != NULL) {
                iva_search_group_result_free(blocks[g]);
                blocks[g] = NULL;
            }
            continue;
        }
        /* Scales in place, once per block and before the threshold test, which works on the 0..100
           scale: 0.87 becomes 87. With k2 = 5, entry 7 is query 1, hit 2. A k2 of 0 never enters
           the loop, so the divisions are safe from zero. */
        for (uint64_t e = 0; e < B * k2; e++) {
            blocks[g]->scores[e] *= 100.0f;
            GRP_LOG(3, "                i=%d j=%d faceid=%d scores=%0.2f face=%s\n", (int)(e / k2), (int)(e % k2),
                    (int)blocks[g]->face_ids[e], blocks[g]->scores[e], "");
        }
    }
    for (int32_t f = 0; f < T; f++) {
        /* Set for malformed queries and failed groups too, so a list may be present with nothing
           filled in. */
        feats[f].group_num = g_count;
        feats[f].group_list = lists + (size_t)f * g_count;
        GRP_LOG(3, "        face %d, group_num=%d, group_list=%p\n", f, g_count, feats[f].group_list);
        if (!valid[f])
            continue; /* a malformed query has empty lists */
        for (int32_t g = 0; g < g_count; g++) {
            const IVA_SEARCH_GROUP_RESULT_ST *b = blocks[g];
            DQVL1_GROUP_HITS_ST *list = &lists[(size_t)f * g_count + g];
            if (b == NULL) {
                GRP_ERR("search result is null, err g=%d!!!\n", g);
                continue;
            }
            if ((uint64_t)f >= b->batch_size) {
                GRP_ERR("face index err f=%d batch_size=%d !!!\n", f, (int)b->batch_size);
                continue;
            }
            /* First hit of this query and group, also the index of its token slots. With g_count=3
               and K=5, f=1 and g=2 give (3 + 2) * 5 = 25, so the list owns 25 to 29. */
            const size_t base = ((size_t)f * g_count + g) * (size_t)K;
            /* This is the requested K even if the search returned fewer per query; the surplus
               hits stay unwritten. */
            list->top_k = K;
            list->topk = hits + base;
            /* Points at the caller's own string, which must outlive the result block. */
            list->groupname = table[g].name;
            GRP_LOG(3, "        face %d, group=%d, top_k=%d, groupname=%s group_list=%p\n", f, g, K, table[g].name,
                    (void *)list);
            for (int32_t r = 0; r < K && (uint64_t)r < b->k; r++) {
                /* The source is strided by the search's own k, the destination by K. With b->k =
                   4, f=1 and r=2 read entry 6. */
                const size_t e = (size_t)f * b->k + (size_t)r;
                DQVL1_HIT_ST *hit = &hits[base + r];
                IVA_SEARCH_FACE_INFO_ST info;
                memcpy(&info, &b->infos[e], sizeof(info));
                hit->search_score = b->scores[e];
                /* The score is kept in either case; below the threshold only the tokens are
                   withheld. Tokens go into the block's slots because info lasts one iteration and
                   the search results are freed before returning. */
                if (hit->search_score >= param->threshold) {
                    if (info.face_token[0] != '\0')
                        copy_token(face_slots + (base + r) * DQVL1_TOKEN_SLOT, info.face_token,
                                   &hit->search_facetoken, &hit->search_facetoken_len);
                    if (info.image_token[0] != '\0')
                        copy_token(image_slots + (base + r) * DQVL1_TOKEN_SLOT, info.image_token,
                                   &hit->search_imagetoken, &hit->search_imagetoken_len);
                }
                GRP_LOG(3,
                        "        face %d, group=%d, top_k=%d, search_score=%f, real_search_threshold=%f, "
                        "search_facetoken=%s, search_imagetoken=%s, len=%d len=%d topk=%p\n",
                        f, g, r, hit->search_score, param->threshold,
                        hit->search_facetoken != NULL ? hit->search_facetoken : "",
                        hit->search_imagetoken != NULL ? hit->search_imagetoken : "", hit->search_facetoken_len,
                        hit->search_imagetoken_len, (void *)hit);
            }
        }
    }
    ret = 0;
end:
    /* Covers the full array since unused and failed entries are NULL, whichever step jumped here. */
    for (int32_t g = 0; g < DQVL1_RECOGNIZE_GROUPS_MAX; g++)
        if (blocks[g] != NULL)
            iva_search_group_result_free(blocks[g]);
    bl_free(queries);
    bl_free(valid);
    GRP_LOG(3, "END: dqvl1_recognize !!!\n");
    return ret;
}

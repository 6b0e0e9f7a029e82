// C interface of the search manager: inserts, deletes and the top-k search
// that returns one result block holding ids, scores and face infos.
#include "iva_search.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "bl_log.h"
#include "bl_memory.h"
#include "search_group_mgr.h"

using ivaSearch::SearchGroupMgr;

// The entry points that touch the index fetch the one manager and forward to it, answering -1 when
// there is none. iva_search_group_do does more: it sizes a single block from the group's face
// count, lets the search write scores and ids straight into it, then fills in the face infos by
// id. Count, search and info lookups are separate manager calls, so the group may change between
// them, and the code after the search relies on the sizes it reported.
#define IS_LOG(level, fmt, ...) BL_LOG(BL_MOD_SEARCH, (level), fmt, ##__VA_ARGS__)
#define IS_ERR(fmt, ...) IS_LOG(1, fmt, ##__VA_ARGS__)

// The block offsets depend on these sizes. The record is 8 + 25 + 25 = 58 bytes, padded to 64 for
// the pointer, plus 8 = 72, which holds only with 8-byte pointers.
static_assert(sizeof(IVA_SEARCH_FACE_INFO_ST) == 72, "face info record");
static_assert(sizeof(IVA_SEARCH_GROUP_RESULT_ST) == 40, "result block header");

namespace {

SearchGroupMgr *manager()
{
    SearchGroupMgr *mgr = SearchGroupMgr::getInstance();
    if (mgr == nullptr)
        IS_ERR("no init\n");
    return mgr;
}

constexpr uint64_t kHeader = sizeof(IVA_SEARCH_GROUP_RESULT_ST);
// 8 + 4 + 72 = 84 bytes per result entry.
constexpr uint64_t kEntry = sizeof(uint64_t) + sizeof(float) + sizeof(IVA_SEARCH_FACE_INFO_ST);

} // namespace

extern "C" {

int iva_search_group_init(const IVA_SEARCH_PARAM_ST *param)
{
    if (param == nullptr) {
        IS_ERR("para is null\n");
        return -1;
    }
    SearchGroupMgr *mgr = manager();
    return mgr ? mgr->set_config(*param) : -1;
}

int iva_search_group_deinit(void)
{
    SearchGroupMgr *mgr = manager();
    return mgr ? mgr->clear() : -1;
}

int iva_search_group_face_insert(uint64_t group_id, uint64_t face_id, const IVA_SEARCH_FACE_INFO_ST *info,
                                 const void *feature)
{
    // info is dereferenced in the call below, so a null must be refused here.
    if (info == nullptr || feature == nullptr) {
        IS_ERR("para is null\n");
        return -1;
    }
    SearchGroupMgr *mgr = manager();
    return mgr ? mgr->insert_faceinfo_to_group(group_id, face_id, *info, feature) : -1;
}

int iva_search_group_face_insert_batch(uint64_t group_id, const uint64_t *face_ids,
                                       const IVA_SEARCH_FACE_INFO_ST *infos, const void *features, int count)
{
    if (face_ids == nullptr || infos == nullptr || features == nullptr) {
        IS_ERR("para is null\n");
        return -1;
    }
    SearchGroupMgr *mgr = manager();
    return mgr ? mgr->insert_faceinfo_to_group(group_id, face_ids, infos, features, count) : -1;
}

int iva_search_group_face_delete(uint64_t group_id, uint64_t face_id)
{
    SearchGroupMgr *mgr = manager();
    return mgr ? mgr->delete_faceinfo_from_group(group_id, face_id, nullptr) : -1;
}

int iva_search_group_face_delete_info(uint64_t group_id, uint64_t face_id, void **user)
{
    SearchGroupMgr *mgr = manager();
    return mgr ? mgr->delete_faceinfo_from_group(group_id, face_id, user) : -1;
}

int iva_search_group_delete(uint64_t group_id)
{
    SearchGroupMgr *mgr = manager();
    return mgr ? mgr->delete_group(group_id) : -1;
}

int iva_search_face_delete(uint64_t face_id)
{
    SearchGroupMgr *mgr = manager();
    return mgr ? mgr->delete_faceinfo(face_id, nullptr) : -1;
}

int iva_search_face_delete_info(uint64_t face_id, void **user)
{
    SearchGroupMgr *mgr = manager();
    return mgr ? mgr->delete_faceinfo(face_id, user) : -1;
}

int iva_search_group_do(uint64_t group_id, const void *features, int batch, int top_k,
                        IVA_SEARCH_GROUP_RESULT_ST **out)
{
    // out is checked here because it is written right after, so later failures leave the caller
    // with null.
    if (features == nullptr || batch <= 0 || top_k <= 0 || out == nullptr) {
        IS_ERR("para is error [%p|%d|%d|%p]\n", features, batch, top_k, static_cast<void *>(out));
        return -1;
    }
    *out = nullptr;
    SearchGroupMgr *mgr = manager();
    if (mgr == nullptr)
        return -1;
    int count = mgr->get_group_face_count(group_id);
    // Zero and negative counts both stop here, so k is at least 1 from now on.
    if (count <= 0) {
        IS_ERR("group is zero: groupid=%" PRIu64 " !!!\n", group_id);
        return -1;
    }
    int k = top_k;
    // Too large a top_k is lowered, not refused: 10 asked of a group of 3 searches with k = 3.
    if (count < top_k) {
        IS_ERR("top_k is too large: top_k=%d, group_face_count=%d \n", top_k, count);
        k = count;
    }
    // 40 + 84 x B x K in 64 bits; the tracked allocator takes 32-bit sizes.
    uint64_t entries = uint64_t(batch) * uint64_t(k), bytes = 0;
    // Two positive ints multiply within 64 bits, but the factor 84 can overflow. A batch of 128
    // with k = 10 gives 1280 entries and 1280 x 84 + 40 = 107,560 bytes.
    if (__builtin_mul_overflow(entries, kEntry, &bytes) || __builtin_add_overflow(bytes, kHeader, &bytes) ||
        bytes > UINT32_MAX) {
        IS_ERR("malloc error\n");
        return -1;
    }
    auto *block = static_cast<IVA_SEARCH_GROUP_RESULT_ST *>(bl_malloc(static_cast<uint32_t>(bytes)));
    if (block == nullptr) {
        IS_ERR("malloc error\n");
        return -1;
    }
    // Ids come first so that they stay 8-byte aligned. For 1280 entries they start at 40, the
    // scores at 10,280 and the infos at 15,400.
    uint8_t *base = reinterpret_cast<uint8_t *>(block);
    block->face_ids = reinterpret_cast<uint64_t *>(base + kHeader);
    block->scores = reinterpret_cast<float *>(base + kHeader + 8 * entries);
    block->infos = reinterpret_cast<IVA_SEARCH_FACE_INFO_ST *>(base + kHeader + 12 * entries);
    // The sizes start at 0, so a search that returns 0 without setting them is taken as empty
    // below.
    ivaSearch::IVA_SEARCH_RESULT_ST result{0, 0, block->scores, block->face_ids};
    int ret = mgr->search_feature_by_group(group_id, features, batch, k, &result);
    if (ret != 0) {
        IS_ERR("search_feature_by_group err, [%" PRIu64 "|%d|%d]\n", group_id, batch, k);
        bl_free(block);
        return ret;
    }
    // The group may have lost faces since the count: rows are dense at the
    // stride the search reports, and a group emptied meanwhile has no answer.
    if (result.k == 0 || result.batch_size == 0) {
        IS_ERR("group is zero: groupid=%" PRIu64 " !!!\n", group_id);
        bl_free(block);
        return -1;
    }
    // Capping at the sizes used for the allocation keeps the loop below inside the arrays.
    block->batch_size = std::min<uint64_t>(result.batch_size, uint64_t(batch));
    block->k = std::min<uint64_t>(result.k, uint64_t(k));
    IS_LOG(3, "batch_size %" PRIu64 ", k=%" PRIu64 "\n", block->batch_size, block->k);
    // The offset uses the allocated entry count, not the reported k: when k shrinks, the arrays
    // stay where they are and their tails go unused.
    uint8_t *infos = base + kHeader + 12 * entries;
    for (uint64_t at = 0; at < block->batch_size * block->k; at++) {
        uint64_t id;
        memcpy(&id, base + kHeader + 8 * at, sizeof(id));
        IVA_SEARCH_FACE_INFO_ST info;
        // The face may have been deleted since the search, so a failed lookup is skipped and its
        // id and score stay in the row. memcpy is needed because a record can sit at a 4-byte
        // boundary: with one entry the infos start at 52.
        if (id != UINT64_MAX && mgr->get_faceinfo(id, info) == 0)
            memcpy(infos + at * sizeof(info), &info, sizeof(info));
    }
    *out = block;
    return 0;
}

int iva_search_group_result_free(IVA_SEARCH_GROUP_RESULT_ST *result)
{
    bl_free(result);
    return 0;
}

} // extern "C"

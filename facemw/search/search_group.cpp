// Search groups over the feature-search library: contexts made with a
// group's first face and released with its last, bookkeeping of face ids,
// and searches under the read side of the lock.
#include "search_group.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "bl_log.h"

// Two maps keyed by group id are kept in step: m_contexts holds the library context with the
// features, m_groups the face ids stored there. Public methods of DaxSearchGroup take m_lock once
// and then call helpers that take no lock; the lock is not recursive, so a helper that locked
// again would hang. Inserts and deletes change the library first and the bookkeeping after it.
// Searches hold the read side, so no context is released under them.
#define SG_LOG(level, fmt, ...) BL_LOG(BL_MOD_SEARCH, (level), fmt, ##__VA_ARGS__)
#define SG_ERR(fmt, ...) SG_LOG(1, fmt, ##__VA_ARGS__)

namespace ivaSearch {

int ISearchGroup::_insert_face(uint64_t group, uint64_t face)
{
    // Just the key matters here, the value stays null. A new group gets its entry on first use,
    // and a repeated face still counts once.
    m_groups[group][face] = nullptr;
    return 0;
}

int ISearchGroup::_delete_face(uint64_t group, uint64_t face)
{
    auto found = m_groups.find(group);
    if (found == m_groups.end()) {
        SG_ERR("no find groupid %" PRIu64 "\n", group);
        return -1;
    }
    if (found->second.erase(face) == 0) {
        SG_ERR("erase error, faceid %" PRIu64 "\n", face);
        fprintf(stderr, "erase error, faceid %" PRIu64 "\n", face);
        return -1;
    }
    // Dropping an emptied group keeps m_groups limited to groups that hold faces.
    if (found->second.empty())
        m_groups.erase(found);
    return 0;
}

// Scans the groups with one lookup in each and stops at the first hit. A face can be in several
// groups, so the answer is one of them; group is left unset when 0 is returned.
int ISearchGroup::_is_exist_face(uint64_t face, uint64_t &group)
{
    for (const auto &entry : m_groups) {
        if (entry.second.count(face)) {
            group = entry.first;
            return 1;
        }
    }
    return 0;
}

// Returns 1 with whichever face the map yields first. Once that face is deleted, the next call
// gives another, until 0 says the group is gone.
int ISearchGroup::_get_faceid_group(uint64_t group, uint64_t &face)
{
    auto found = m_groups.find(group);
    if (found == m_groups.end() || found->second.empty())
        return 0;
    face = found->second.begin()->first;
    return 1;
}

void ISearchGroup::_clear()
{
    for (auto &entry : m_groups)
        entry.second.clear();
    m_groups.clear();
}

DaxSearchGroup::DaxSearchGroup(int feature_size, float alpha, float beta, int option, DQSDeviceType device)
    : m_feature_size(feature_size), m_option(option), m_alpha(alpha), m_beta(beta), m_device(device)
{
}

DaxSearchGroup::~DaxSearchGroup()
{
    // Taking the write side waits for running searches to finish before their contexts are
    // released.
    WriteLock guard(m_lock);
    release_all();
}

void DaxSearchGroup::release_all()
{
    for (auto &entry : m_contexts)
        DQS_release(entry.second);
    m_contexts.clear();
}

// Finds the group's context or makes it. The caller must hold the write lock, since the map may
// grow. On failure nothing is stored, so a later call tries again.
int DaxSearchGroup::context_for(uint64_t group, DQSContext &context)
{
    auto found = m_contexts.find(group);
    if (found != m_contexts.end()) {
        context = found->second;
        return 0;
    }
    DQSFeatureGroupConfig config{};
    config.device_type = m_device;
    config.feature_size = m_feature_size;
    config.alpha = m_alpha;
    config.beta = m_beta;
    // A feature size of 512 selects format 3, any other size format 0.
    config.feature_format = m_feature_size == 512 ? 3 : 0;
    int ret = DQS_make_feature_group_context(&config, &context);
    if (ret != 0) {
        SG_ERR("DQS_make_feature_group_context fail, err_code=[%d]\n", ret);
        return ret;
    }
    m_contexts[group] = context;
    return 0;
}

namespace {

// Size of a context; false (logged) when the library cannot tell.
bool context_size(DQSContext context, uint64_t &size)
{
    int ret = DQS_get_feature_group_size(context, &size);
    if (ret != 0) {
        SG_ERR("DQS_get_feature_group_size error, err_code = [%d]\n", ret);
        return false;
    }
    return true;
}

} // namespace

int DaxSearchGroup::create_search_group(uint64_t group)
{
    WriteLock guard(m_lock);
    DQSContext context;
    // A group that already has a context succeeds unchanged.
    if (context_for(group, context) != 0)
        return -1;
    SG_LOG(3, "create_search_group ok, alpha = [%f], beta = [%f]\n", m_alpha, m_beta);
    return 0;
}

int DaxSearchGroup::destory_search_group(uint64_t group)
{
    WriteLock guard(m_lock);
    auto found = m_contexts.find(group);
    if (found == m_contexts.end()) {
        SG_ERR("destory_search_group no find groupid %" PRIu64 "\n", group);
        // An unknown group is logged but counts as success, since there is nothing to release.
        return 0;
    }
    uint64_t size = 0;
    if (!context_size(found->second, size))
        return -1;
    // Remaining faces cause a log entry and do not stop the release; only a size that cannot be
    // read does.
    if (size != 0) {
        SG_ERR("destory_search_group is not empty, size = [%" PRIu64 "]\n", size);
        fprintf(stderr, "destory_search_group is not empty, size = [%" PRIu64 "]\n", size);
    }
    DQS_release(found->second);
    m_contexts.erase(found);
    return 0;
}

int DaxSearchGroup::get_size_search_group(uint64_t group)
{
    ReadLock guard(m_lock);
    auto found = m_contexts.find(group);
    if (found == m_contexts.end()) {
        SG_ERR("no find group, groupid %" PRIu64 "\n", group);
        return -1;
    }
    uint64_t size = 0;
    if (!context_size(found->second, size))
        return -1;
    SG_LOG(3, "DQS_get_feature_group_size, search group size=[%" PRIu64 "]\n", size);
    // Clamped because a plain cast could turn a huge size negative, which callers would read as
    // failure: 3,000,000,000 is reported as 2,147,483,647.
    return size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
}

// Needs the write lock held by the caller. The first insert into a group also makes its context.
int DaxSearchGroup::insert_locked(uint64_t group, const uint64_t *faces, const void *features, int64_t count)
{
    DQSContext context;
    int ret = context_for(group, context);
    if (ret != 0)
        return ret;
    DQSInsertOption option{static_cast<uint32_t>(m_option), 0};
    ret = DQS_insert_features_to_feature_group(context, features, faces, 0, count, &option);
    if (ret != 0) {
        SG_ERR("DQS_insert_features_to_feature_group fail, err_code=[%d]\n", ret);
        return ret;
    }
    // Ids are recorded only after the library has accepted the whole call, so a failed insert adds
    // none to m_groups.
    for (int64_t i = 0; i < count; i++)
        _insert_face(group, faces[i]);
    return 0;
}

int DaxSearchGroup::insert_group_one_face(uint64_t group, uint64_t face, const void *feature)
{
    if (feature == nullptr) {
        SG_ERR("input param err, [%p]\n", feature);
        return -1;
    }
    WriteLock guard(m_lock);
    return insert_locked(group, &face, feature, 1);
}

int DaxSearchGroup::insert_group_batch_face(uint64_t group, const uint64_t *faces, const void *features, int count)
{
    if (features == nullptr || faces == nullptr || count < 0) {
        SG_ERR("input param err, [%p|%d]\n", features, count);
        return -1;
    }
    WriteLock guard(m_lock);
    return insert_locked(group, faces, features, count);
}

// Needs the write lock held by the caller, since it may erase from both maps.
int DaxSearchGroup::delete_locked(uint64_t group, uint64_t face)
{
    auto found = m_contexts.find(group);
    if (found == m_contexts.end()) {
        SG_ERR("no find group %" PRIu64 "\n", group);
        return -1;
    }
    int ret = DQS_delete_features_from_feature_group(found->second, &face, 1);
    // A face the library does not know still has to leave the bookkeeping, so that code passes.
    // Other errors return before either map changes.
    if (ret != 0 && ret != DQS_ERR_NOT_FOUND) {
        SG_ERR("DQS_delete_features_from_feature_group faceid[%" PRIu64 "] fail, fpps_ret=[%d]\n", face, ret);
        return -1;
    }
    int book = _delete_face(group, face);
    if (book != 0) {
        SG_ERR("_delete_face, groupid %" PRIu64 ", faceid=%" PRIu64 "\n", group, face);
        fprintf(stderr, "_delete_face, groupid %" PRIu64 ", faceid=%" PRIu64 "\n", group, face);
    }
    uint64_t size = 0;
    if (!context_size(found->second, size))
        return book == 0 ? 0 : -1;
    // The library's own count decides, not m_groups. The context goes with the last feature, and a
    // later insert makes a new one through context_for.
    if (size == 0) {
        DQS_release(found->second);
        m_contexts.erase(found);
    }
    return 0;
}

int DaxSearchGroup::delete_group_one_face(uint64_t group, uint64_t face)
{
    WriteLock guard(m_lock);
    return delete_locked(group, face);
}

// Removes the face from each group that holds it, one group per round. A face in groups 1 and 2
// takes two rounds, then the third lookup finds nothing and 0 is returned; a face in no group
// gives -1.
int DaxSearchGroup::delete_one_face(uint64_t face)
{
    WriteLock guard(m_lock);
    uint64_t group;
    bool found = false;
    while (_is_exist_face(face, group)) {
        found = true;
        delete_locked(group, face);
        // Looked up again because the delete may have erased the whole group entry. The
        // bookkeeping is checked instead of the return value, as it is what the loop condition
        // reads.
        auto held = m_groups.find(group);
        if (held != m_groups.end() && held->second.count(face)) {
            // The library keeps refusing: report instead of retrying forever.
            SG_ERR("delete_one_face, groupid %" PRIu64 " faceid %" PRIu64 " not deleted\n", group, face);
            return -1;
        }
    }
    return found ? 0 : -1;
}

int DaxSearchGroup::get_faceid_group(uint64_t group, uint64_t &face)
{
    ReadLock guard(m_lock);
    return _get_faceid_group(group, face);
}

int DaxSearchGroup::is_exist_face(uint64_t face, uint64_t &group)
{
    ReadLock guard(m_lock);
    return _is_exist_face(face, group);
}

int DaxSearchGroup::do_search_group(uint64_t group, const void *features, int batch, int k,
                                    IVA_SEARCH_RESULT_ST *result)
{
    if (features == nullptr || batch <= 0 || k <= 0 || result == nullptr) {
        SG_ERR("input param err, [%p|%d|%d]\n", features, batch, k);
        return -1;
    }
    // Searches can share the read side, while inserts and deletes wait until they finish.
    ReadLock guard(m_lock);
    auto found = m_contexts.find(group);
    if (found == m_contexts.end()) {
        SG_ERR("no find group %" PRIu64 "\n", group);
        // Returns success with result untouched, so the caller must set its sizes to 0 beforehand
        // to recognise a missing group.
        return 0;
    }
    // The size is taken under the same lock as the search, and k is lowered
    // to it before the library writes: rows are dense at the stride result.k.
    uint64_t size = 0;
    if (!context_size(found->second, size))
        return -1;
    // Compared as 64-bit values before narrowing. With k = 10 and 3 faces, columns is 3 and the
    // second query's row starts at index 3, not 10.
    const int64_t columns = static_cast<int64_t>(std::min(static_cast<uint64_t>(k), size));
    // An empty context is answered here with k = 0, without calling the library for zero columns.
    if (columns == 0) {
        result->batch_size = static_cast<uint64_t>(batch);
        result->k = 0;
        return 0;
    }
    // The library writes into the caller's arrays, which need room for batch x k entries; columns
    // never exceeds k.
    DQSSearchOutput output{batch, columns, result->scores, result->face_ids};
    DQSSearchOption option{1, static_cast<uint32_t>(m_option), {}};
    int ret = DQS_search_feature_group(found->second, features, batch, columns, nullptr, nullptr, &option, &output,
                                       -100.0f);
    if (ret != 0) {
        SG_ERR("DQS_search_feature_group error, err_code = [%d]\n\n", ret);
        return -1;
    }
    result->batch_size = static_cast<uint64_t>(output.query_count);
    // The reported k is capped at the columns requested, so readers do not step past the rows.
    result->k = std::min(static_cast<uint64_t>(output.k), static_cast<uint64_t>(columns));
    return 0;
}

// Both maps are emptied under one write lock, so no reader sees contexts without their ids or the
// reverse.
int DaxSearchGroup::clear()
{
    WriteLock guard(m_lock);
    release_all();
    _clear();
    return 0;
}

} // namespace ivaSearch

// Search manager and face-info map.
#include "search_group_mgr.h"

#include <cinttypes>

#include "bl_log.h"

#define SM_LOG(level, fmt, ...) BL_LOG(BL_MOD_SEARCH, (level), fmt, ##__VA_ARGS__)
#define SM_ERR(fmt, ...) SM_LOG(1, fmt, ##__VA_ARGS__)
// The do/while wrapper makes the check one statement, so it takes a semicolon like a call. It
// returns from the method using it, with the value that method treats as failure: -1 for most, 0
// for the face count.
#define REQUIRE_GROUP(fail)                                                                                      \
    do {                                                                                                         \
        if (m_searchgroup == nullptr) {                                                                          \
            SM_ERR("m_searchgroup is null\n");                                                                   \
            return (fail);                                                                                       \
        }                                                                                                        \
    } while (0)

namespace ivaSearch {

// A face already in the map keeps its old record, since emplace does not overwrite, and the call
// still returns 0. That is why store_info picks between this and update_face.
int FaceInfoMgr::add_face(uint64_t face, const IVA_SEARCH_FACE_INFO_ST &info)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_faces.emplace(face, info);
    return 0;
}

// The erase comes first because emplace alone would leave an existing record in place. For an
// absent face the erase does nothing and the record is simply added.
int FaceInfoMgr::update_face(uint64_t face, const IVA_SEARCH_FACE_INFO_ST &info)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_faces.erase(face);
    m_faces.emplace(face, info);
    return 0;
}

int FaceInfoMgr::del_face(uint64_t face)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_faces.erase(face);
    return 0;
}

// Copies the record out under the mutex, so the caller's copy outlives a later delete. When the
// face is unknown, info is left untouched.
int FaceInfoMgr::get_face(uint64_t face, IVA_SEARCH_FACE_INFO_ST &info)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_faces.find(face);
    if (found == m_faces.end())
        return -1;
    info = found->second;
    return 0;
}

int FaceInfoMgr::is_exist_face(uint64_t face)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_faces.count(face) ? 1 : 0;
}

int FaceInfoMgr::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_faces.clear();
    return 0;
}

size_t FaceInfoMgr::size()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_faces.size();
}

// The instance is built on the first call, which C++11 makes safe between threads. It starts
// without a search group; set_config creates that.
SearchGroupMgr *SearchGroupMgr::getInstance()
{
    static SearchGroupMgr instance;
    return &instance;
}

int SearchGroupMgr::set_config(const IVA_SEARCH_PARAM_ST &param)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_searchgroup == nullptr) {
        // The type is checked only while no object exists. Once one does, an init with type 7 and
        // the matching feature size returns 0 and changes nothing.
        if (param.search_type != 0 && param.search_type != 3)
            return -1;
        // The first configuration stays for the process: one without bytes
        // per feature would leave the index unusable.
        if (param.feature_size <= 0) {
            SM_ERR("feature size %d is not positive\n", param.feature_size);
            return -1;
        }
        m_option = param.option;
        m_feature_size = param.feature_size;
        m_searchgroup = new DaxSearchGroup(m_feature_size, param.alpha, param.beta, m_option,
                                           param.search_type == 3 ? DQS_DEVICE_TYPE_2 : DQS_DEVICE_TYPE_0);
        return 0;
    }
    // The object and the first configuration stay for the process, also
    // after a deinit. Features of another size could not be read with the
    // object's, so such an init is refused.
    if (param.feature_size != m_feature_size) {
        SM_ERR("feature size %d differs from the search index's %d\n", param.feature_size, m_feature_size);
        return -1;
    }
    return 0;
}

// Empties the records and the index but keeps the object and its feature size. Before any
// configuration there is nothing to empty, which counts as success.
int SearchGroupMgr::clear()
{
    if (m_searchgroup == nullptr) {
        SM_LOG(3, "m_searchgroup is null\n");
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_update_mutex);
    m_faceinfo.clear();
    m_searchgroup->clear();
    return 0;
}

// The lookup and the write each take the map's mutex separately, so the caller must hold
// m_update_mutex to keep them one step.
void SearchGroupMgr::store_info(uint64_t face, const IVA_SEARCH_FACE_INFO_ST &info)
{
    if (m_faceinfo.is_exist_face(face))
        m_faceinfo.update_face(face, info);
    else
        m_faceinfo.add_face(face, info);
}

int SearchGroupMgr::insert_faceinfo_to_group(uint64_t group, uint64_t face, const IVA_SEARCH_FACE_INFO_ST &info,
                                             const void *feature)
{
    REQUIRE_GROUP(-1);
    std::lock_guard<std::mutex> guard(m_update_mutex);
    // The index goes first: if it refuses the face, no record is stored or replaced.
    int ret = m_searchgroup->insert_group_one_face(group, face, feature);
    if (ret != 0) {
        SM_ERR("insert_group_one_face err, [%" PRIu64 "|%" PRIu64 "|%d]\n", group, face, ret);
        return ret;
    }
    store_info(face, info);
    return 0;
}

// faces[i] and infos[i] belong together. No record is stored unless the whole batch call succeeds;
// for an id repeated in the batch, the last record wins.
int SearchGroupMgr::insert_faceinfo_to_group(uint64_t group, const uint64_t *faces,
                                             const IVA_SEARCH_FACE_INFO_ST *infos, const void *features, int count)
{
    REQUIRE_GROUP(-1);
    std::lock_guard<std::mutex> guard(m_update_mutex);
    int ret = m_searchgroup->insert_group_batch_face(group, faces, features, count);
    if (ret != 0) {
        SM_ERR("insert_group_one_face err, [%" PRIu64 "|%" PRIu64 "|%d]\n", group, count > 0 ? faces[0] : 0, ret);
        return ret;
    }
    for (int i = 0; i < count; i++)
        store_info(faces[i], infos[i]);
    return 0;
}

// The caller holds m_update_mutex, which is not recursive, so delete_group can call this for face
// after face. A failed index delete leaves both the record and *user as they were.
int SearchGroupMgr::delete_from_group_locked(uint64_t group, uint64_t face, void **user)
{
    int ret = m_searchgroup->delete_group_one_face(group, face);
    if (ret != 0) {
        SM_ERR("delete_group_one_face err, [%" PRIu64 "|%" PRIu64 "]\n", group, face);
        return ret;
    }
    IVA_SEARCH_FACE_INFO_ST info;
    bool has_info = m_faceinfo.get_face(face, info) == 0;
    if (user)
        *user = has_info ? info.user_ptr : nullptr;
    // The record is shared between groups. With face 1 in groups 10 and 11, deleting it from 10
    // keeps the record, and deleting it from 11 then drops it.
    uint64_t other;
    if (!m_searchgroup->is_exist_face(face, other) && has_info)
        m_faceinfo.del_face(face);
    return 0;
}

int SearchGroupMgr::delete_faceinfo_from_group(uint64_t group, uint64_t face, void **user)
{
    REQUIRE_GROUP(-1);
    std::lock_guard<std::mutex> guard(m_update_mutex);
    return delete_from_group_locked(group, face, user);
}

// Takes whichever face the group reports next and deletes it until none is left. Faces also held
// by other groups keep their records. On an error return, faces deleted earlier stay deleted.
int SearchGroupMgr::delete_group(uint64_t group)
{
    REQUIRE_GROUP(-1);
    std::lock_guard<std::mutex> guard(m_update_mutex);
    uint64_t face;
    while (m_searchgroup->get_faceid_group(group, face)) {
        int ret = delete_from_group_locked(group, face, nullptr);
        uint64_t still;
        // A failure ends the loop only if the same face comes up again; if another face is next,
        // the loop goes on.
        if (ret != 0 && m_searchgroup->get_faceid_group(group, still) && still == face) {
            // The library keeps refusing this face: report instead of looping.
            SM_ERR("delete_group, groupid %" PRIu64 " faceid %" PRIu64 " not deleted\n", group, face);
            return ret;
        }
    }
    return 0;
}

// The outcome depends on whether a group still holds the face afterwards, not on the delete's own
// return code, so a face in no group gives 0. Without a record *user is not written, whereas
// delete_from_group_locked sets it to null.
int SearchGroupMgr::delete_faceinfo(uint64_t face, void **user)
{
    REQUIRE_GROUP(-1);
    std::lock_guard<std::mutex> guard(m_update_mutex);
    int ret = m_searchgroup->delete_one_face(face);
    if (ret != 0)
        SM_LOG(3, "delete_one_face, faceid[%" PRIu64 "] ret[%d]\n", face, ret);
    uint64_t group;
    bool still_held = m_searchgroup->is_exist_face(face, group);
    if (still_held)
        SM_LOG(2, "is_exist_face, faceid[%" PRIu64 "] groupid[%" PRIu64 "]\n", face, group);
    IVA_SEARCH_FACE_INFO_ST info;
    if (m_faceinfo.get_face(face, info) == 0) {
        if (user)
            *user = info.user_ptr;
        // While a group still holds the face its record must stay, even though *user has already
        // been handed out.
        if (!still_held)
            m_faceinfo.del_face(face);
    } else {
        SM_ERR("faceid %" PRIu64 " has deleted !!!\n", face);
    }
    // A face the library would not delete everywhere is reported.
    return still_held ? -1 : 0;
}

// Does not take m_update_mutex, so searches do not queue behind each other here; the search
// group's own lock covers the index.
int SearchGroupMgr::search_feature_by_group(uint64_t group, const void *features, int batch, int k,
                                            IVA_SEARCH_RESULT_ST *result)
{
    REQUIRE_GROUP(-1);
    int ret = m_searchgroup->do_search_group(group, features, batch, k, result);
    if (ret != 0)
        SM_ERR("do_search_group err, [%" PRIu64 "|%d|%d]\n", group, batch, k);
    return ret;
}

// Returns -1 both when unconfigured and when the face has no record.
int SearchGroupMgr::get_faceinfo(uint64_t face, IVA_SEARCH_FACE_INFO_ST &info)
{
    REQUIRE_GROUP(-1);
    return m_faceinfo.get_face(face, info);
}

int SearchGroupMgr::get_group_face_count(uint64_t group)
{
    REQUIRE_GROUP(0);
    return m_searchgroup->get_size_search_group(group);
}

} // namespace ivaSearch

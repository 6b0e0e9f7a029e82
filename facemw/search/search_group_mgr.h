// Search manager: the process-wide owner of the search-group object and of
// the face-info map (one info record per indexed face id, shared by all
// groups holding the face). The object and the configuration of the first
// init live for the process; a later init keeps them and is refused when
// its feature size differs. Updates of index and map together are
// serialised, so a face has an info record exactly while a group holds it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "iva_search.h"
#include "search_group.h"

namespace ivaSearch {

class IVA_SEARCH_HIDDEN FaceInfoMgr {
public:
    int add_face(uint64_t face, const IVA_SEARCH_FACE_INFO_ST &info);
    int update_face(uint64_t face, const IVA_SEARCH_FACE_INFO_ST &info);
    int del_face(uint64_t face);
    int get_face(uint64_t face, IVA_SEARCH_FACE_INFO_ST &info);
    int is_exist_face(uint64_t face);
    int clear();
    size_t size();

private:
    std::mutex m_mutex;
    std::map<uint64_t, IVA_SEARCH_FACE_INFO_ST> m_faces;
};

class IVA_SEARCH_HIDDEN SearchGroupMgr {
public:
    static SearchGroupMgr *getInstance();

    int set_config(const IVA_SEARCH_PARAM_ST &param);
    int clear();
    int insert_faceinfo_to_group(uint64_t group, uint64_t face, const IVA_SEARCH_FACE_INFO_ST &info,
                                 const void *feature);
    int insert_faceinfo_to_group(uint64_t group, const uint64_t *faces, const IVA_SEARCH_FACE_INFO_ST *infos,
                                 const void *features, int count);
    int delete_faceinfo_from_group(uint64_t group, uint64_t face, void **user);
    int delete_group(uint64_t group);
    int delete_faceinfo(uint64_t face, void **user);
    int search_feature_by_group(uint64_t group, const void *features, int batch, int k,
                                IVA_SEARCH_RESULT_ST *result);
    int get_faceinfo(uint64_t face, IVA_SEARCH_FACE_INFO_ST &info);
    int get_group_face_count(uint64_t group);

    ISearchGroup *search_group() { return m_searchgroup; }
    FaceInfoMgr &face_infos() { return m_faceinfo; }

private:
    SearchGroupMgr() = default;
    void store_info(uint64_t face, const IVA_SEARCH_FACE_INFO_ST &info);
    int delete_from_group_locked(uint64_t group, uint64_t face, void **user);

    std::mutex m_mutex;        // creation of the search-group object
    std::mutex m_update_mutex; // index and info map changed together
    ISearchGroup *m_searchgroup = nullptr;
    FaceInfoMgr m_faceinfo;
    int m_option = 0;
    int m_feature_size = 0;
};

} // namespace ivaSearch

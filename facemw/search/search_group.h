// Search groups: named sets of face features searched top-k for a batch of
// queries. ISearchGroup keeps the bookkeeping of which face ids each group
// holds; DaxSearchGroup keeps one feature-search context per group behind
// one writer-preferring reader/writer lock.
#pragma once

#include <cstdint>
#include <map>

#include "dqs_featuresearch.h"
#include "rw_lock.h"

namespace ivaSearch {

typedef struct {
    uint64_t batch_size;
    uint64_t k;
    float *scores;
    uint64_t *face_ids;
} IVA_SEARCH_RESULT_ST;

class IVA_SEARCH_HIDDEN ISearchGroup {
public:
    virtual ~ISearchGroup() = default;
    virtual int create_search_group(uint64_t group) = 0;
    virtual int destory_search_group(uint64_t group) = 0;
    virtual int get_size_search_group(uint64_t group) = 0;
    virtual int insert_group_one_face(uint64_t group, uint64_t face, const void *feature) = 0;
    virtual int insert_group_batch_face(uint64_t group, const uint64_t *faces, const void *features, int count) = 0;
    virtual int delete_group_one_face(uint64_t group, uint64_t face) = 0;
    virtual int delete_one_face(uint64_t face) = 0;
    virtual int get_faceid_group(uint64_t group, uint64_t &face) = 0;
    virtual int is_exist_face(uint64_t face, uint64_t &group) = 0;
    virtual int do_search_group(uint64_t group, const void *features, int batch, int k,
                                IVA_SEARCH_RESULT_ST *result) = 0;
    virtual int clear() = 0;

protected:
    // The caller holds the lock of the implementation.
    int _insert_face(uint64_t group, uint64_t face);
    int _delete_face(uint64_t group, uint64_t face);
    int _is_exist_face(uint64_t face, uint64_t &group);
    int _get_faceid_group(uint64_t group, uint64_t &face);
    void _clear();

    // Group id to the set of its face ids (the values are unused).
    std::map<uint64_t, std::map<uint64_t, void *>> m_groups;
};

class IVA_SEARCH_HIDDEN DaxSearchGroup : public ISearchGroup {
public:
    DaxSearchGroup(int feature_size, float alpha, float beta, int option, DQSDeviceType device);
    ~DaxSearchGroup() override;

    int create_search_group(uint64_t group) override;
    int destory_search_group(uint64_t group) override;
    int get_size_search_group(uint64_t group) override;
    int insert_group_one_face(uint64_t group, uint64_t face, const void *feature) override;
    int insert_group_batch_face(uint64_t group, const uint64_t *faces, const void *features, int count) override;
    int delete_group_one_face(uint64_t group, uint64_t face) override;
    // Deletes the face from every group holding it, lowest group first; stops
    // at the first group whose library delete fails and returns -1.
    int delete_one_face(uint64_t face) override;
    int get_faceid_group(uint64_t group, uint64_t &face) override;
    int is_exist_face(uint64_t face, uint64_t &group) override;
    // Top-k of each query in the group as it is under the read lock: result.k
    // is the smaller of k and the group's size then, and row i of the caller's
    // arrays (batch x k entries) starts at i x result.k. A group without a
    // context leaves the result untouched.
    int do_search_group(uint64_t group, const void *features, int batch, int k,
                        IVA_SEARCH_RESULT_ST *result) override;
    int clear() override;

    RWLock &lock() { return m_lock; }

private:
    int context_for(uint64_t group, DQSContext &context);
    int insert_locked(uint64_t group, const uint64_t *faces, const void *features, int64_t count);
    int delete_locked(uint64_t group, uint64_t face);
    void release_all();

    int m_feature_size;
    int m_option;
    float m_alpha;
    float m_beta;
    DQSDeviceType m_device;
    RWLock m_lock;
    std::map<uint64_t, DQSContext> m_contexts;
};

} // namespace ivaSearch

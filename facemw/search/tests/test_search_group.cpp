// Search groups: bookkeeping against the library's contexts, the library's
// not-found answer, bounded delete loops while the library keeps failing,
// and a threaded stress with the invariant "a face's info record exists
// exactly while it is in at least one group".
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "dqs_featuresearch_fault.h"
#include "iva_search.h"
#include "search_group_mgr.h"

using ivaSearch::DaxSearchGroup;
using ivaSearch::IVA_SEARCH_RESULT_ST;

namespace {

// The feature size of every case of this program: the manager keeps the
// first configuration of the process and refuses another size.
constexpr int kFeature = 512;

// Byte i is (seed * 13 + i) modulo 256, so face 5 starts 65, 66, 67. Equal seeds give equal
// vectors, which lets a test rebuild a stored face's feature as its own query.
std::vector<uint8_t> feature(uint64_t seed)
{
    std::vector<uint8_t> f(kFeature);
    for (int i = 0; i < kFeature; i++)
        f[i] = uint8_t(seed * 13 + i);
    return f;
}

TEST(SearchGroup, BookkeepingFollowsTheContexts)
{
    DaxSearchGroup group(kFeature, 0.01f, -1.0f, 1, DQS_DEVICE_TYPE_0);
    // Neither groups nor faces go in by ascending id: group 30 and face 5 come first. The answers
    // 3 and 10 below therefore can't come from insertion order.
    for (uint64_t g : {30, 10, 20})
        for (uint64_t face : {5, 3, 9})
            ASSERT_EQ(group.insert_group_one_face(g, face, feature(face).data()), 0);
    uint64_t face = 0, owner = 0;
    ASSERT_EQ(group.get_faceid_group(10, face), 1);
    EXPECT_EQ(face, 3u) << "lowest face id first";
    ASSERT_EQ(group.is_exist_face(9, owner), 1);
    EXPECT_EQ(owner, 10u) << "lowest group id first";
    EXPECT_EQ(group.get_size_search_group(20), 3);

    // An id the group does not hold: the library answers not-found, which
    // counts as done; the bookkeeping miss is only logged.
    EXPECT_EQ(group.delete_group_one_face(20, 77), 0);
    EXPECT_EQ(group.get_size_search_group(20), 3);

    // The query equals face 5's stored feature, so face 5 must rank first. The buffers have room
    // for the ten results asked for, although the group holds three.
    std::vector<uint8_t> query = feature(5);
    float scores[10];
    uint64_t ids[10];
    IVA_SEARCH_RESULT_ST result{0, 0, scores, ids};
    ASSERT_EQ(group.do_search_group(20, query.data(), 1, 10, &result), 0);
    EXPECT_EQ(result.k, 3u) << "k clamped to the context's size";
    EXPECT_EQ(ids[0], 5u);

    // Face 9 leaves groups 10, 20 and 30 in one call. Group 30 then holds just 3 and 5, which the
    // loop below removes one by one to reach the empty case.
    EXPECT_EQ(group.delete_one_face(9), 0);
    EXPECT_EQ(group.is_exist_face(9, owner), 0);
    EXPECT_EQ(group.delete_one_face(9), -1) << "held by no group";
    for (uint64_t f : {3, 5})
        ASSERT_EQ(group.delete_group_one_face(30, f), 0);
    EXPECT_EQ(group.get_size_search_group(30), -1) << "the last face released the context";
    // A missing group gives -1, unlike the missing face 77 in an existing group above, which gave
    // 0.
    EXPECT_EQ(group.delete_group_one_face(30, 3), -1);
    // The 99s are markers: the search returns 0 even without a group, so only an unchanged k shows
    // that nothing was written.
    result = {99, 99, scores, ids};
    EXPECT_EQ(group.do_search_group(30, query.data(), 1, 1, &result), 0);
    EXPECT_EQ(result.k, 99u) << "no context: result untouched";
    EXPECT_EQ(group.clear(), 0);
    EXPECT_EQ(group.get_faceid_group(10, face), 0);
}

TEST(SearchGroup, DeleteLoopsEndWhileTheLibraryKeepsFailing)
{
    IVA_SEARCH_PARAM_ST p{0, 0, 0.01f, -1.0f, kFeature, 1};
    ASSERT_EQ(iva_search_group_init(&p), 0);
    // Both faces go into both groups, so each info record has to outlive the first of its two
    // memberships.
    for (uint64_t g : {1, 2}) {
        for (uint64_t face : {4, 6}) {
            IVA_SEARCH_FACE_INFO_ST info{};
            info.face_id = face;
            ASSERT_EQ(iva_search_group_face_insert(g, face, &info, feature(face).data()), 0);
        }
    }
    dqs_fault_set_delete_code(5);
    // The three calls cover a face across its groups, a whole group and a single membership. A
    // loop that retried until nothing was left would hang here instead of returning -1.
    EXPECT_EQ(iva_search_face_delete(4), -1);
    EXPECT_EQ(iva_search_group_delete(1), -1);
    EXPECT_EQ(iva_search_group_face_delete(2, 6), -1);
    auto &infos = ivaSearch::SearchGroupMgr::getInstance()->face_infos();
    EXPECT_EQ(infos.is_exist_face(4), 1) << "still indexed, so still described";
    dqs_fault_set_delete_code(0);
    // Face 4 leaves both groups, group 1 then takes away one membership of face 6, and group 2 the
    // last one. The size check covers the whole singleton, so it also needs earlier tests to leave
    // no records.
    EXPECT_EQ(iva_search_face_delete(4), 0);
    EXPECT_EQ(iva_search_group_delete(1), 0);
    EXPECT_EQ(iva_search_group_delete(2), 0);
    EXPECT_EQ(infos.size(), 0u);
}

TEST(SearchGroup, StressKeepsInfoRecordsWithTheirFaces)
{
    IVA_SEARCH_PARAM_ST p{0, 0, 0.01f, -1.0f, kFeature, 1};
    ASSERT_EQ(iva_search_group_init(&p), 0);
    // 9000 operations fall on only 160 face and group pairs, so the threads keep colliding on the
    // same entries.
    constexpr int kThreads = 6, kOps = 1500, kFaces = 40, kGroups = 4;
    std::atomic<int> searches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &searches] {
            // A fixed seed per thread repeats its sequence of operations; only the interleaving
            // differs between runs.
            std::mt19937 rng(t + 1);
            for (int op = 0; op < kOps; op++) {
                uint64_t face = rng() % kFaces + 1, group = rng() % kGroups + 1;
                std::vector<uint8_t> f = feature(face);
                switch (rng() % 6) {
                case 0:
                case 1: {
                    IVA_SEARCH_FACE_INFO_ST info{};
                    info.face_id = face;
                    // Results of inserts and deletes are ignored, because repeated inserts and
                    // deletes of absent faces are normal here. Only the final state is judged.
                    iva_search_group_face_insert(group, face, &info, f.data());
                    break;
                }
                case 2:
                    iva_search_group_face_delete(group, face);
                    break;
                case 3:
                    iva_search_face_delete(face);
                    break;
                case 4:
                    // Whole groups go in about one of 48 operations (1/6 times 1/8), so that
                    // groups have time to fill between deletions.
                    if (rng() % 8 == 0)
                        iva_search_group_delete(group);
                    break;
                default: {
                    IVA_SEARCH_GROUP_RESULT_ST *result = nullptr;
                    std::vector<uint8_t> two = f;
                    two.insert(two.end(), f.begin(), f.end());
                    if (iva_search_group_do(group, two.data(), 2, 5, &result) == 0) {
                        searches++;
                        iva_search_group_result_free(result);
                    }
                }
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    // Without one successful search the run would have tested nothing beside the writers.
    EXPECT_GT(searches.load(), 0);
    auto *mgr = ivaSearch::SearchGroupMgr::getInstance();
    // With all threads joined, both indexes are at rest and must agree for each id. The group
    // output is required by the call but not checked.
    for (uint64_t face = 1; face <= kFaces; face++) {
        uint64_t group;
        EXPECT_EQ(mgr->face_infos().is_exist_face(face), mgr->search_group()->is_exist_face(face, group))
            << "face " << face;
    }
}

} // namespace

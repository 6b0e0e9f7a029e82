// iva_search_group_do beside a thread that inserts and deletes faces of the
// searched group: every result block is one snapshot of the group, its rows
// dense at the stride k with the infos of their own entries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "iva_search.h"
#include "search_faces.h"
#include "search_race.h"

namespace {

using search_faces::info_of;
using search_faces::kFeature;

// Stable faces get ids 1 to 6 and churn faces 100 to 103, so the two sets can't overlap.
constexpr int kStable = 6, kChurn = 4;
constexpr uint64_t kGroup = 71;

// A copy of the block's rows; false when an info slot does not belong to
// its entry's face.
bool copy_rows(const IVA_SEARCH_GROUP_RESULT_ST *block, search_race::Rows &rows, std::string &why)
{
    rows.batch = block->batch_size;
    rows.k = block->k;
    const uint64_t n = rows.batch * rows.k;
    // The rows are copied out because the caller frees the block right after this function
    // returns.
    rows.ids.assign(block->face_ids, block->face_ids + n);
    rows.scores.assign(block->scores, block->scores + n);
    for (uint64_t at = 0; at < n; at++) {
        IVA_SEARCH_FACE_INFO_ST info;
        // The slot is addressed by byte offset and copied into a local, so the read doesn't depend
        // on the alignment of infos.
        memcpy(&info, reinterpret_cast<const uint8_t *>(block->infos) + at * sizeof(info), sizeof(info));
        // A face deleted between the search and the info copy leaves its slot zero.
        if (info.face_id != 0 && (info.face_id != rows.ids[at] || strcmp(info.face_token,
                                                                         info_of(rows.ids[at]).face_token) != 0)) {
            why = "info slot " + std::to_string(at) + " holds face " + std::to_string(info.face_id);
            return false;
        }
    }
    return true;
}

void race(int batch, int top_k)
{
    IVA_SEARCH_PARAM_ST p{0, 0, 0.0004903851f / 52.0f, -4.368728f, kFeature, 1};
    ASSERT_EQ(iva_search_group_init(&p), 0);
    const std::vector<int8_t> stable = search_faces::random_features(kStable, 1), churn = search_faces::random_features(kChurn, 2);
    const std::vector<int8_t> queries = search_faces::random_features(size_t(batch), 3);
    for (int i = 0; i < kStable; i++) {
        // Ids start at 1 because copy_rows takes a zero face_id for an emptied info slot.
        IVA_SEARCH_FACE_INFO_ST info = info_of(uint64_t(i) + 1);
        ASSERT_EQ(iva_search_group_face_insert(kGroup, info.face_id, &info, &stable[size_t(i) * kFeature]), 0);
    }
    // The callbacks capture this function's locals by reference and must not be called after it
    // returns.
    search_race::Calls calls;
    calls.insert_churn = [&](int i) {
        IVA_SEARCH_FACE_INFO_ST info = info_of(uint64_t(i) + 100);
        EXPECT_EQ(iva_search_group_face_insert(kGroup, info.face_id, &info, &churn[size_t(i) * kFeature]), 0);
    };
    calls.delete_churn = [&](int i) { EXPECT_EQ(iva_search_face_delete(uint64_t(i) + 100), 0); };
    calls.search = [&](search_race::Rows &rows, std::string &why) {
        IVA_SEARCH_GROUP_RESULT_ST *block = nullptr;
        int ret = iva_search_group_do(kGroup, queries.data(), batch, top_k, &block);
        // The stable faces are never deleted during the race, so the group always exists and a
        // failed search is an error here, unlike in the deletion test below.
        if (ret != 0 || block == nullptr) {
            why = "search returned " + std::to_string(ret);
            return false;
        }
        // The verdict is kept until the block is freed, so a bad row doesn't leak it.
        bool ok = copy_rows(block, rows, why);
        iva_search_group_result_free(block);
        return ok;
    };
    search_race::run(calls, kChurn, 3, 400);
    // Removing the group lets the next batch size start again from an empty one.
    EXPECT_EQ(iva_search_group_delete(kGroup), 0);
}

TEST(SearchRace, RowsAreOneSnapshotOfTheGroup)
{
    // The top_k of 13 exceeds the ten faces that can be present, so the group's size at the moment
    // of the search limits the row length.
    for (int batch : {2, 3})
        race(batch, kStable + kChurn + 3);
}

// Beside whole-group deletions and deinits a search either fails with no
// block or gives rows of distinct faces, best first, with the scores a lone
// search gives those faces.
TEST(SearchRace, SearchesBesideGroupDeletionAndDeinit)
{
    IVA_SEARCH_PARAM_ST p{0, 0, 0.0004903851f / 52.0f, -4.368728f, kFeature, 1};
    ASSERT_EQ(iva_search_group_init(&p), 0);
    constexpr int kFaces = 8, kBatch = 3;
    const std::vector<int8_t> stored = search_faces::random_features(kFaces, 5);
    const std::vector<int8_t> queries = search_faces::random_features(kBatch, 6);
    std::vector<uint64_t> ids(kFaces);
    std::vector<IVA_SEARCH_FACE_INFO_ST> infos(kFaces);
    for (int i = 0; i < kFaces; i++) {
        ids[i] = uint64_t(i) + 1;
        infos[i] = info_of(ids[i]);
    }
    auto fill = [&] {
        EXPECT_EQ(iva_search_group_face_insert_batch(kGroup, ids.data(), infos.data(), stored.data(), kFaces), 0);
    };
    // The reference scores must be taken before the writer starts, while all eight faces are in
    // place.
    fill();
    // The score of every face for every query, from one lone search.
    std::vector<std::vector<float>> score(kBatch, std::vector<float>(kFaces + 1));
    IVA_SEARCH_GROUP_RESULT_ST *block = nullptr;
    ASSERT_EQ(iva_search_group_do(kGroup, queries.data(), kBatch, kFaces, &block), 0);
    // The loop below uses kFaces as the row stride, so k has to equal it: query 1, rank 2 is entry
    // 10. It also means that each face gets its score; column 0 stays unused because ids start at
    // 1.
    ASSERT_EQ(block->k, uint64_t(kFaces));
    for (int q = 0; q < kBatch; q++)
        for (int j = 0; j < kFaces; j++)
            score[q][block->face_ids[q * kFaces + j]] = block->scores[q * kFaces + j];
    iva_search_group_result_free(block);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Even passes delete the group and odd passes tear everything down. Each pass ends with
        // fill(), which must succeed even straight after a deinit with no new init.
        for (int pass = 0; !stop.load(); pass++) {
            if (pass % 2 == 0)
                EXPECT_EQ(iva_search_group_delete(kGroup), 0);
            else
                EXPECT_EQ(iva_search_group_deinit(), 0);
            fill();
        }
    });
    // Each searcher writes only its own string, and the vector is never resized, so no lock is
    // needed. The main thread reads them after joining.
    std::vector<std::string> faults(2);
    std::vector<std::thread> searchers;
    for (size_t t = 0; t < faults.size(); t++) {
        searchers.emplace_back([&, t] {
            for (int s = 0; s < 400 && faults[t].empty(); s++) {
                // The pointer starts as a non-null dummy so that a failing search has to set it to
                // null itself. It is only compared on failure, never dereferenced or freed.
                IVA_SEARCH_GROUP_RESULT_ST *got = reinterpret_cast<IVA_SEARCH_GROUP_RESULT_ST *>(&faults);
                // Failure is allowed, since the group may be gone at that moment.
                if (iva_search_group_do(kGroup, queries.data(), kBatch, kFaces + 2, &got) != 0) {
                    if (got != nullptr)
                        faults[t] = "a failed search handed out a block";
                    continue;
                }
                // A wrong shape sets the fault, which also keeps the row loops from running with
                // that stride; the block is still freed below.
                if (got->batch_size != uint64_t(kBatch) || got->k == 0 || got->k > uint64_t(kFaces))
                    faults[t] = "shape " + std::to_string(got->batch_size) + " x " + std::to_string(got->k);
                for (uint64_t q = 0; q < got->batch_size && faults[t].empty(); q++) {
                    std::vector<bool> seen(kFaces + 1);
                    for (uint64_t j = 0; j < got->k && faults[t].empty(); j++) {
                        const uint64_t id = got->face_ids[q * got->k + j];
                        const float sc = got->scores[q * got->k + j];
                        // The id range is tested first because it guards the indexing of seen and
                        // score. Scores are compared exactly, as the same features must give the
                        // same value; equal neighbours pass the order check.
                        if (id < 1 || id > uint64_t(kFaces) || seen[id] || sc != score[q][id] ||
                            (j > 0 && sc > got->scores[q * got->k + j - 1]))
                            faults[t] = "row " + std::to_string(q) + " rank " + std::to_string(j) + " face " +
                                        std::to_string(id);
                        else
                            seen[id] = true;
                    }
                }
                iva_search_group_result_free(got);
            }
        });
    }
    // Searchers are joined before stop is set, so the writer stays active through all their
    // searches. Its last act is a fill(), which leaves a group for the final deletion to find.
    for (auto &s : searchers)
        s.join();
    stop = true;
    writer.join();
    for (const std::string &f : faults)
        EXPECT_EQ(f, "");
    EXPECT_EQ(iva_search_group_delete(kGroup), 0);
}

} // namespace

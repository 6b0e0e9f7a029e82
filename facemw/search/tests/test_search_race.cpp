// iva_search_group_do beside a thread that inserts and deletes faces of the
// searched group: every result block is one snapshot of the group, its rows
// dense at the stride k with the infos of their own entries.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "iva_search.h"
#include "search_race.h"

namespace {

constexpr int kFeature = 512, kStable = 6, kChurn = 4;
constexpr uint64_t kGroup = 71;

std::vector<int8_t> features(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-60, 60);
    std::vector<int8_t> out(count * kFeature);
    for (auto &v : out)
        v = static_cast<int8_t>(dist(rng));
    return out;
}

IVA_SEARCH_FACE_INFO_ST info_of(uint64_t face)
{
    IVA_SEARCH_FACE_INFO_ST info{};
    info.face_id = face;
    snprintf(info.face_token, sizeof(info.face_token), "face%llu", static_cast<unsigned long long>(face));
    return info;
}

// A copy of the block's rows; false when an info slot does not belong to
// its entry's face.
bool copy_rows(const IVA_SEARCH_GROUP_RESULT_ST *block, search_race::Rows &rows, std::string &why)
{
    rows.batch = block->batch_size;
    rows.k = block->k;
    const uint64_t n = rows.batch * rows.k;
    rows.ids.assign(block->face_ids, block->face_ids + n);
    rows.scores.assign(block->scores, block->scores + n);
    for (uint64_t at = 0; at < n; at++) {
        IVA_SEARCH_FACE_INFO_ST info;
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
    const std::vector<int8_t> stable = features(kStable, 1), churn = features(kChurn, 2);
    const std::vector<int8_t> queries = features(size_t(batch), 3);
    for (int i = 0; i < kStable; i++) {
        IVA_SEARCH_FACE_INFO_ST info = info_of(uint64_t(i) + 1);
        ASSERT_EQ(iva_search_group_face_insert(kGroup, info.face_id, &info, &stable[size_t(i) * kFeature]), 0);
    }
    search_race::Calls calls;
    calls.insert_churn = [&](int i) {
        IVA_SEARCH_FACE_INFO_ST info = info_of(uint64_t(i) + 100);
        EXPECT_EQ(iva_search_group_face_insert(kGroup, info.face_id, &info, &churn[size_t(i) * kFeature]), 0);
    };
    calls.delete_churn = [&](int i) { EXPECT_EQ(iva_search_face_delete(uint64_t(i) + 100), 0); };
    calls.search = [&](search_race::Rows &rows, std::string &why) {
        IVA_SEARCH_GROUP_RESULT_ST *block = nullptr;
        int ret = iva_search_group_do(kGroup, queries.data(), batch, top_k, &block);
        if (ret != 0 || block == nullptr) {
            why = "search returned " + std::to_string(ret);
            return false;
        }
        bool ok = copy_rows(block, rows, why);
        iva_search_group_result_free(block);
        return ok;
    };
    search_race::run(calls, kChurn, 3, 400);
    EXPECT_EQ(iva_search_group_delete(kGroup), 0);
}

TEST(SearchRace, RowsAreOneSnapshotOfTheGroup)
{
    for (int batch : {2, 3})
        race(batch, kStable + kChurn + 3);
}

} // namespace

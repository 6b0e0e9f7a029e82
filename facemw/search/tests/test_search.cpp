// Search manager through iva_search_*: top-k against an independent brute
// force of the published score formula, the result block's offsets, and the
// manager's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "iva_search.h"
#include "search_faces.h"
#include "search_group_mgr.h"


namespace {

using search_faces::info_of;
using search_faces::kFeature;
using search_faces::random_features;

// An 8-bit model's alpha already divided by its quant level (255 / vdiff)^2.
const float kAlpha = 0.0004903851f / ((255.0f / 36.068413f) * (255.0f / 36.068413f));
const float kBeta = -4.368728f;

IVA_SEARCH_PARAM_ST params(int type = 0)
{
    return IVA_SEARCH_PARAM_ST{type, 0, kAlpha, kBeta, kFeature, 1};
}

int64_t squared_distance(const int8_t *a, const int8_t *b)
{
    int64_t d = 0;
    for (int i = 0; i < kFeature; i++)
        d += int64_t(a[i] - b[i]) * (a[i] - b[i]);
    return d;
}

// Declared first: in a single process the manager is unconfigured only
// before any other case has configured it.
TEST(SearchManager, UnconfiguredRefusesEverything)
{
    ASSERT_EQ(ivaSearch::SearchGroupMgr::getInstance()->search_group(), nullptr);
    IVA_SEARCH_PARAM_ST bad = params(7);
    EXPECT_EQ(iva_search_group_init(&bad), -1) << "unknown type creates nothing";
    std::vector<int8_t> features = random_features(1, 3);
    IVA_SEARCH_FACE_INFO_ST info = info_of(1);
    EXPECT_EQ(iva_search_group_face_insert(1, 1, &info, features.data()), -1);
}

TEST(SearchManager, TopKEqualsIndependentBruteForce)
{
    constexpr int kFaces = 10000, kBatch = 32, kTop = 10;
    IVA_SEARCH_PARAM_ST p = params();
    ASSERT_EQ(iva_search_group_init(&p), 0);
    std::vector<int8_t> stored = random_features(kFaces, 1);
    std::vector<uint64_t> ids(kFaces);
    std::vector<IVA_SEARCH_FACE_INFO_ST> infos(kFaces);
    for (int i = 0; i < kFaces; i++) {
        ids[i] = 1000 + uint64_t(i) * 7;
        infos[i] = info_of(ids[i]);
    }
    for (int start = 0; start < kFaces; start += 1000)
        ASSERT_EQ(iva_search_group_face_insert_batch(3, &ids[start], &infos[start], &stored[size_t(start) * kFeature],
                                                     1000),
                  0);
    // Queries: half near stored faces, half random.
    std::vector<int8_t> queries = random_features(kBatch, 2);
    for (int b = 0; b < kBatch; b += 2)
        for (int i = 0; i < kFeature; i++)
            queries[size_t(b) * kFeature + i] = int8_t(stored[size_t(b * 300) * kFeature + i] + (i % 5) - 2);

    IVA_SEARCH_GROUP_RESULT_ST *result = nullptr;
    ASSERT_EQ(iva_search_group_do(3, queries.data(), kBatch, kTop, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->batch_size, uint64_t(kBatch));
    EXPECT_EQ(result->k, uint64_t(kTop));
    auto *base = reinterpret_cast<uint8_t *>(result);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(result->face_ids), base + 40);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(result->scores), base + 40 + 8 * kBatch * kTop);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(result->infos), base + 40 + 12 * kBatch * kTop);

    for (int b = 0; b < kBatch; b++) {
        const int8_t *query = &queries[size_t(b) * kFeature];
        std::vector<std::pair<int64_t, uint64_t>> all(kFaces);
        for (int i = 0; i < kFaces; i++)
            all[i] = {squared_distance(query, &stored[size_t(i) * kFeature]), ids[i]};
        std::partial_sort(all.begin(), all.begin() + kTop, all.end());
        for (int j = 0; j < kTop; j++) {
            size_t at = size_t(b) * kTop + j;
            ASSERT_EQ(result->face_ids[at], all[j].second) << "query " << b << " rank " << j;
            double expect = 1.0 / (1.0 + std::exp(double(kAlpha) * double(all[j].first) + kBeta));
            EXPECT_NEAR(result->scores[at], expect, 1e-5);
            IVA_SEARCH_FACE_INFO_ST info;
            memcpy(&info, base + 40 + 12 * kBatch * kTop + at * sizeof(info), sizeof(info));
            EXPECT_EQ(info.face_id, all[j].second);
            EXPECT_STREQ(info.face_token, info_of(all[j].second).face_token);
        }
    }
    EXPECT_GT(result->scores[0], 0.9f) << "a near query scores high";
    iva_search_group_result_free(result);
    EXPECT_EQ(iva_search_group_deinit(), 0);
}

TEST(SearchManager, EdgeCases)
{
    EXPECT_EQ(iva_search_group_init(nullptr), -1);
    std::vector<int8_t> features = random_features(4, 3);
    IVA_SEARCH_PARAM_ST good = params(0), other = params(3);
    ASSERT_EQ(iva_search_group_init(&good), 0);
    EXPECT_EQ(iva_search_group_init(&other), 0) << "a later type is taken and the first one stays";
    EXPECT_EQ(iva_search_group_result_free(nullptr), 0);

    // top_k beyond the group's size is clamped to it.
    int a = 1, b = 2;
    for (uint64_t face = 1; face <= 3; face++) {
        IVA_SEARCH_FACE_INFO_ST i = info_of(face, &a);
        ASSERT_EQ(iva_search_group_face_insert(10, face, &i, &features[(face - 1) * kFeature]), 0);
    }
    IVA_SEARCH_GROUP_RESULT_ST *result = nullptr;
    ASSERT_EQ(iva_search_group_do(10, features.data(), 2, 50, &result), 0);
    EXPECT_EQ(result->k, 3u);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(result->scores), reinterpret_cast<uint8_t *>(result) + 40 + 8 * 2 * 3);
    EXPECT_EQ(result->face_ids[0], 1u);
    EXPECT_EQ(result->face_ids[3], 2u) << "the second query is face 2's feature";
    iva_search_group_result_free(result);
    result = reinterpret_cast<IVA_SEARCH_GROUP_RESULT_ST *>(&a);
    EXPECT_EQ(iva_search_group_do(99, features.data(), 1, 5, &result), -1);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(iva_search_group_do(10, features.data(), 0, 5, &result), -1);

    // A replaced record's user pointer is the one handed back.
    IVA_SEARCH_FACE_INFO_ST newer = info_of(2, &b);
    ASSERT_EQ(iva_search_group_face_insert(10, 2, &newer, &features[kFeature]), 0);
    void *user = nullptr;
    ASSERT_EQ(iva_search_group_face_delete_info(10, 2, &user), 0);
    EXPECT_EQ(user, &b);

    // A face in two groups keeps its record until it leaves both.
    auto &infos = ivaSearch::SearchGroupMgr::getInstance()->face_infos();
    IVA_SEARCH_FACE_INFO_ST shared = info_of(1, &a);
    ASSERT_EQ(iva_search_group_face_insert(11, 1, &shared, features.data()), 0);
    ASSERT_EQ(iva_search_group_face_delete(10, 1), 0);
    EXPECT_EQ(infos.is_exist_face(1), 1);
    ASSERT_EQ(iva_search_group_face_delete(11, 1), 0);
    EXPECT_EQ(infos.is_exist_face(1), 0);
    EXPECT_EQ(iva_search_group_face_delete(11, 1), -1) << "group without a context";

    EXPECT_EQ(iva_search_face_delete(12345), 0) << "a face in no group";
    EXPECT_EQ(iva_search_group_delete(10), 0);
    EXPECT_EQ(iva_search_group_do(10, features.data(), 1, 1, &result), -1) << "the last face took the context";
    EXPECT_EQ(infos.size(), 0u);
    EXPECT_EQ(iva_search_group_deinit(), 0);
    ASSERT_EQ(iva_search_group_init(&good), 0) << "usable again after deinit";
    ASSERT_EQ(iva_search_group_face_insert(10, 1, &shared, features.data()), 0);
}

TEST(SearchManager, ResultBlockSizeOverflowIsRefused)
{
    IVA_SEARCH_PARAM_ST p = params();
    ASSERT_EQ(iva_search_group_init(&p), 0);
    std::vector<int8_t> features = random_features(1, 4);
    std::vector<uint64_t> ids(3000);
    std::vector<IVA_SEARCH_FACE_INFO_ST> infos(3000);
    std::vector<int8_t> many = random_features(3000, 5);
    for (int i = 0; i < 3000; i++) {
        ids[i] = uint64_t(i) + 1;
        infos[i] = info_of(ids[i]);
    }
    ASSERT_EQ(iva_search_group_face_insert_batch(1, ids.data(), infos.data(), many.data(), 3000), 0);
    // 84 x 20,000,000 x 3000 bytes wraps 32 bits many times over.
    IVA_SEARCH_GROUP_RESULT_ST *result = nullptr;
    EXPECT_EQ(iva_search_group_do(1, features.data(), 20000000, 3000, &result), -1);
    EXPECT_EQ(result, nullptr);
}

// Features of size bytes in one exact-size heap block each, so that a read
// past a feature is caught by the sanitizers and valgrind; 512 bytes are
// signed bytes, other sizes floats.
std::vector<std::vector<int8_t>> sized_features(int count, int size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-60, 60);
    std::uniform_real_distribution<float> real(-1.0f, 1.0f);
    std::vector<std::vector<int8_t>> out(count, std::vector<int8_t>(size));
    for (auto &f : out) {
        for (auto &v : f)
            v = static_cast<int8_t>(dist(rng));
        for (int k = 0; size != kFeature && k + 4 <= size; k += 4) {
            const float x = real(rng);
            memcpy(&f[k], &x, sizeof(x));
        }
    }
    return out;
}

// Inserts count features of size bytes into group 5 one by one and checks
// that each is its own best match.
void insert_and_find_each(int count, int size, uint32_t seed)
{
    std::vector<std::vector<int8_t>> f = sized_features(count, size, seed);
    for (int i = 0; i < count; i++) {
        IVA_SEARCH_FACE_INFO_ST info = info_of(uint64_t(i) + 1);
        ASSERT_EQ(iva_search_group_face_insert(5, uint64_t(i) + 1, &info, f[i].data()), 0) << size;
    }
    for (int i = 0; i < count; i++) {
        IVA_SEARCH_GROUP_RESULT_ST *result = nullptr;
        ASSERT_EQ(iva_search_group_do(5, f[i].data(), 1, 1, &result), 0) << size;
        EXPECT_EQ(result->face_ids[0], uint64_t(i) + 1) << size;
        iva_search_group_result_free(result);
    }
}

// Scores of the best two matches of query in group 5.
std::vector<float> two_best_scores(const std::vector<int8_t> &query)
{
    IVA_SEARCH_GROUP_RESULT_ST *result = nullptr;
    EXPECT_EQ(iva_search_group_do(5, query.data(), 1, 2, &result), 0);
    if (result == nullptr)
        return {};
    std::vector<float> scores(result->scores, result->scores + result->k);
    iva_search_group_result_free(result);
    return scores;
}

TEST(SearchManager, LaterInitKeepsTheFirstConfiguration)
{
    IVA_SEARCH_PARAM_ST big = params();
    ASSERT_EQ(iva_search_group_init(&big), 0);
    insert_and_find_each(4, kFeature, 11);
    std::vector<std::vector<int8_t>> f = sized_features(4, kFeature, 11);
    const std::vector<float> first = two_best_scores(f[2]);
    ASSERT_EQ(first.size(), 2u);
    // A feature size other than the index's is refused, with faces indexed
    // and after a deinit alike; the indexed faces stay searchable.
    IVA_SEARCH_PARAM_ST small = params();
    small.feature_size = 16;
    EXPECT_EQ(iva_search_group_init(&small), -1);
    EXPECT_EQ(two_best_scores(f[2]), first);
    ASSERT_EQ(iva_search_group_deinit(), 0);
    EXPECT_EQ(iva_search_group_init(&small), -1);
    // Any other type, alpha, beta and option are taken with 0 and change
    // nothing: the same faces score as under the first configuration.
    IVA_SEARCH_PARAM_ST other[] = {params(3), params(7), params()};
    other[2].alpha = kAlpha * 3;
    other[2].beta = kBeta / 2;
    other[2].option = 2;
    for (IVA_SEARCH_PARAM_ST &p : other) {
        ASSERT_EQ(iva_search_group_init(&p), 0) << p.search_type;
        insert_and_find_each(4, kFeature, 11);
        EXPECT_EQ(two_best_scores(f[2]), first) << p.search_type;
        ASSERT_EQ(iva_search_group_deinit(), 0);
    }
}

} // namespace

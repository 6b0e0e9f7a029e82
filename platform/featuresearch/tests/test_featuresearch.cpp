// Feature-search stand-in: record layouts, insert/replace/delete with the
// not-found code, and top-k order with empty entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "dqs_featuresearch.h"

namespace {

// Checks the feature-search library through its C interface, from byte layout to ranking. A small
// helper builds a context for a given feature size, format and score curve; each behaviour test
// fills one, searches it and releases it at the end. Distances are small enough to work out by
// hand, so expected ids and scores can be compared directly. Later steps within a test rely on
// what earlier inserts and deletes left in the context.
DQSContext make(int64_t feature_size, uint32_t format, float alpha = 0.01f, float beta = -2.0f)
{
    DQSFeatureGroupConfig config{};
    config.feature_size = feature_size;
    config.feature_format = format;
    config.alpha = alpha;
    config.beta = beta;
    DQSContext context = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper must
    // return one.
    EXPECT_EQ(DQS_make_feature_group_context(&config, &context), 0);
    return context;
}

TEST(FeatureSearch, RecordOffsets)
{
    EXPECT_EQ(sizeof(DQSFeatureGroupConfig), 104u);
    // 4 bytes of device type and 12 of padding put the 64-bit size at 16, already aligned, so the
    // compiler adds no hidden gap.
    EXPECT_EQ(offsetof(DQSFeatureGroupConfig, feature_size), 16u);
    EXPECT_EQ(offsetof(DQSFeatureGroupConfig, alpha), 36u);
    EXPECT_EQ(offsetof(DQSFeatureGroupConfig, beta), 40u);
    EXPECT_EQ(offsetof(DQSFeatureGroupConfig, feature_format), 48u);
    EXPECT_EQ(sizeof(DQSSearchOutput), 32u);
    EXPECT_EQ(offsetof(DQSSearchOutput, ids), 24u);
}

TEST(FeatureSearch, InsertReplaceDeleteAndSearch)
{
    // Four signed bytes per feature, so each group of four values below is one record.
    DQSContext ctx = make(4, 3);
    const int8_t features[] = {0, 0, 0, 0, 1, 1, 1, 1, 10, 10, 10, 10};
    const uint64_t ids[] = {7, 8, 9};
    DQSInsertOption option{1, 0};
    ASSERT_EQ(DQS_insert_features_to_feature_group(ctx, features, ids, 0, 3, &option), 0);
    uint64_t size = 0;
    ASSERT_EQ(DQS_get_feature_group_size(ctx, &size), 0);
    EXPECT_EQ(size, 3u);

    const int8_t query[] = {1, 1, 1, 2, 0, 0, 0, 0};
    std::vector<float> scores(2 * 4);
    std::vector<uint64_t> out(2 * 4);
    DQSSearchOutput result{2, 4, scores.data(), out.data()};
    DQSSearchOption search{1, 1, {}};
    // Scores lie in 0..1, so a minimum of -100 filters nothing and empty entries come only from k
    // being larger than the group.
    ASSERT_EQ(DQS_search_feature_group(ctx, query, 2, 4, nullptr, nullptr, &search, &result, -100.0f), 0);
    // Query 0 is at distance 1 from id 8, 7 from id 7 and 307 from id 9; query 1 is at 0, 4 and
    // 400. The fourth rank has no feature left.
    EXPECT_EQ(out, (std::vector<uint64_t>{8, 7, 9, UINT64_MAX, 7, 8, 9, UINT64_MAX}));
    // d(query0, id 8) = 1: score 1 / (1 + exp(0.01 - 2)).
    EXPECT_NEAR(scores[0], 1.0 / (1.0 + std::exp(0.01 - 2.0)), 1e-6);
    EXPECT_EQ(scores[3], 0.0f);

    const int8_t replaced[] = {1, 1, 1, 2};
    const uint64_t nine = 9;
    ASSERT_EQ(DQS_insert_features_to_feature_group(ctx, replaced, &nine, 0, 1, &option), 0);
    ASSERT_EQ(DQS_search_feature_group(ctx, query, 1, 1, nullptr, nullptr, &search, &result, -100.0f), 0);
    EXPECT_EQ(out[0], 9u);
    // The record went in with k 4, so this checks that the call writes its own k back.
    EXPECT_EQ(result.k, 1);

    const uint64_t missing = 42;
    EXPECT_EQ(DQS_delete_features_from_feature_group(ctx, &missing, 1), DQS_ERR_NOT_FOUND);
    ASSERT_EQ(DQS_delete_features_from_feature_group(ctx, ids, 1), 0);
    ASSERT_EQ(DQS_get_feature_group_size(ctx, &size), 0);
    EXPECT_EQ(size, 2u);
    // Id 7 is gone, so the zero query now finds id 8 at 4 and the replaced id 9 at 1 + 1 + 1 + 4 =
    // 7.
    ASSERT_EQ(DQS_search_feature_group(ctx, query + 4, 1, 3, nullptr, nullptr, &search, &result, -100.0f), 0);
    EXPECT_EQ(out[0], 8u);
    EXPECT_EQ(out[1], 9u);
    EXPECT_EQ(out[2], UINT64_MAX);
    DQS_release(ctx);
}

TEST(FeatureSearch, FloatFeaturesAndMinimumScore)
{
    DQSContext ctx = make(8, 0, 1.0f, 0.0f);
    const float features[] = {0, 0, 3, 4};
    const uint64_t ids[] = {1, 2};
    ASSERT_EQ(DQS_insert_features_to_feature_group(ctx, features, ids, 0, 2, nullptr), 0);
    const float query[] = {0, 0};
    float scores[2];
    uint64_t out[2];
    DQSSearchOutput result{1, 2, scores, out};
    ASSERT_EQ(DQS_search_feature_group(ctx, query, 1, 2, nullptr, nullptr, nullptr, &result, 0.1f), 0);
    EXPECT_EQ(out[0], 1u);
    // With alpha 1 and beta 0, distance 0 gives 1 / (1 + 1).
    EXPECT_FLOAT_EQ(scores[0], 0.5f);
    EXPECT_EQ(out[1], UINT64_MAX) << "score of d = 25 is below the minimum";
    DQS_release(ctx);
}

// Stored features or queries that are not numbers: the numbers' hits come
// first in distance order, NaN hits after them by id, each id once.
TEST(FeatureSearch, NanDistancesRankLast)
{
    DQSContext ctx = make(8, 0, 1.0f, 0.0f);
    const float nan = std::nanf("");
    // Ids 1 to 9; 1, 4 and 6 not numbers. Distances from (0, 0): id 2: 25,
    // 3: 1, 5: 4, 7: 0, 8: 9, 9: 16.
    const float features[] = {nan, 0, 3, 4, 1, 0, 0, nan, 0, 2, nan, nan, 0, 0, 3, 0, 0, 4};
    const uint64_t ids[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(DQS_insert_features_to_feature_group(ctx, features, ids, 0, 9, nullptr), 0);
    const float queries[] = {0, 0, nan, 0};
    float scores[2 * 9];
    uint64_t out[2 * 9];
    // 3 cuts inside the numbers, 6 takes exactly the numbers, and 9 reaches all the NaN features.
    for (int64_t k : {3, 6, 9}) {
        DQSSearchOutput result{2, k, scores, out};
        ASSERT_EQ(DQS_search_feature_group(ctx, queries, 2, k, nullptr, nullptr, nullptr, &result, -100.0f), 0);
        const uint64_t numbers_first[] = {7, 3, 5, 8, 9, 2, 1, 4, 6};
        for (int64_t j = 0; j < k; j++) {
            EXPECT_EQ(out[j], numbers_first[j]) << "k " << k << " rank " << j;
            EXPECT_EQ(std::isnan(scores[j]), j >= 6) << "k " << k << " rank " << j;
            // Rows are packed by the k of the call, so the second query starts at out[k], not at
            // out[9].
            EXPECT_EQ(out[k + j], uint64_t(j) + 1) << "the query that is not a number, k " << k;
            EXPECT_TRUE(std::isnan(scores[k + j]));
        }
        if (k > 1) {
            EXPECT_FLOAT_EQ(scores[1], 1.0f / (1.0f + std::exp(1.0f))) << "id 3 at d = 1";
        }
    }
    DQS_release(ctx);
}

} // namespace

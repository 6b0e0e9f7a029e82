// Search benchmark: iva_search_group_do for a batch of 128 queries, k = 10,
// on 10,000 and 100,000 faces of 512 bytes, beside the stand-in's raw
// brute force (DQS_search_feature_group alone) and a plain read of the same
// feature bytes. Prints GB/s scanned over GB/s read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "dqs_featuresearch.h"
#include "iva_search.h"

namespace {

using Clock = std::chrono::steady_clock;
// Times one group search through the C interface against two baselines over the same random bytes,
// once per gallery size. The manager is initialised first, then each round fills a new group,
// times the interface, times the search library on a separate context, and times a plain sum of
// the bytes. best_seconds wraps the three measured steps, so setup and cleanup around them stay
// out of the figures. The group is deleted before the next round reuses its face ids.
constexpr int kFeature = 512, kBatch = 128, kTop = 10;

// Keeps the lowest time, since other load on the machine can only make a run slower. With runs at
// 0 or below, fn is not called and 1e9 comes back.
template <typename Fn> double best_seconds(int runs, Fn fn)
{
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        Clock::time_point start = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

int main()
{
    // alpha and beta are reused for the raw context below, so both searches score with the same
    // settings.
    IVA_SEARCH_PARAM_ST param{0, 0, 1e-5f, -4.0f, kFeature, 1};
    if (iva_search_group_init(&param) != 0)
        return 1;
    // A fixed seed repeats the same queries and features on every run, which keeps timings
    // comparable.
    std::mt19937 rng(7);
    std::vector<int8_t> queries(size_t(kBatch) * kFeature);
    for (auto &v : queries)
        v = int8_t(rng());
    uint64_t group = 1;
    for (int faces : {10000, 100000}) {
        std::vector<int8_t> features(size_t(faces) * kFeature);
        for (auto &v : features)
            v = int8_t(rng());
        std::vector<uint64_t> ids(faces);
        std::vector<IVA_SEARCH_FACE_INFO_ST> infos(faces);
        for (int i = 0; i < faces; i++) {
            ids[i] = uint64_t(i) + 1;
            infos[i] = IVA_SEARCH_FACE_INFO_ST{};
            infos[i].face_id = ids[i];
        }
        if (iva_search_group_face_insert_batch(group, ids.data(), infos.data(), features.data(), faces) != 0)
            return 1;
        // The stored bytes count once for the whole batch: 10,000 faces x 512 = 5,120,000 bytes,
        // whether 1 or 128 queries scan them.
        double bytes = double(faces) * kFeature;

        // The timed span includes allocating the result block, looking up the face infos and
        // freeing the block.
        double search_s = best_seconds(3, [&] {
            IVA_SEARCH_GROUP_RESULT_ST *result = nullptr;
            iva_search_group_do(group, queries.data(), kBatch, kTop, &result);
            iva_search_group_result_free(result);
        });

        // The stand-in alone, on a context of its own holding the same features.
        DQSFeatureGroupConfig config{};
        config.feature_size = kFeature;
        config.alpha = param.alpha;
        config.beta = param.beta;
        config.feature_format = 3;
        DQSContext context;
        DQS_make_feature_group_context(&config, &context);
        DQS_insert_features_to_feature_group(context, features.data(), ids.data(), 0, faces, nullptr);
        std::vector<float> scores(kBatch * kTop);
        std::vector<uint64_t> out(kBatch * kTop);
        double raw_s = best_seconds(3, [&] {
            DQSSearchOutput output{kBatch, kTop, scores.data(), out.data()};
            DQS_search_feature_group(context, queries.data(), kBatch, kTop, nullptr, nullptr, nullptr, &output,
                                     -100.0f);
        });
        DQS_release(context);

        // The volatile store makes the sum observable, so the compiler cannot drop the read loop.
        volatile int64_t sink = 0;
        double read_s = best_seconds(5, [&] {
            int64_t sum = 0;
            for (int8_t v : features)
                sum += v;
            sink = sum;
        });
        (void)sink;
        double scanned = bytes / search_s / 1e9, read = bytes / read_s / 1e9;
        printf("faces %6d: iva_search_group_do %.2f ms (%.3f GB/s scanned), raw brute force %.2f ms, "
               "plain read %.3f ms (%.2f GB/s); scanned/read %.4f; %.1f us per query\n",
               faces, search_s * 1e3, scanned, raw_s * 1e3, read_s * 1e3, read, scanned / read,
               search_s * 1e6 / kBatch);
        iva_search_group_delete(group);
        group++;
    }
    iva_search_group_deinit();
    return 0;
}

// Stand-alone search and feature comparison: the mode rules, insertion,
// search results in percent with user values and empty slots, deletion,
// and the comparisons against an independent computation of the score
// formula on enciphered random features, with ties and length checks.
#include "dqvl1_capture.h"
#include "dqvl1_group.h"
#include "dqvl1_search.h"

#include "../../sdk_layer0/tests/fake_pipeline.h"
#include "../../search/tests/search_race.h"
#include "facesdk_feature.h"
#include "hi3559_capture.h"
#include "iva_search.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::write_file(model_, "model");
        start(0);
    }
    void TearDown() override {
        if (handle_ != nullptr)
            dqvl1_release_handle(handle_);
        EXPECT_EQ(dqvl1_deinit_sdk(), 0);
    }
    void start(int32_t feature_mode) {
        DQVL1_SDK_PARAM_ST p{0, 1, feature_mode, 1};
        ASSERT_EQ(dqvl1_init_sdk(&p), 0);
    }
    void restart(int32_t feature_mode) {
        if (handle_ != nullptr)
            dqvl1_release_handle(handle_);
        handle_ = nullptr;
        ASSERT_EQ(dqvl1_deinit_sdk(), 0);
        start(feature_mode);
    }
    DQVL1_HANDLE_INFO *still() {
        if (handle_ == nullptr) {
            DQVL1_DETECT_CFG_ST c{};
            c.min_face = 20;
            c.model_path = model_.c_str();
            int32_t mode = 2;
            EXPECT_EQ(dqvl1_init_handle(&mode, &c, &handle_), 0);
        }
        return handle_;
    }
    // A face-library handle's configuration over a new library folder.
    DQVL1_DETECT_CFG_ST library_config() {
        EXPECT_EQ(testsupport::run_command("mkdir -p '" + folder_ + "'"), 0);
        DQVL1_DETECT_CFG_ST c{};
        c.min_face = 40;
        c.yaw_th = c.pitch_th = 90;
        c.blur_th = 0.5f;
        c.model_path = model_.c_str();
        c.group_folder = folder_.c_str();
        return c;
    }
    testsupport::TempDir dir_{"dqvl1_search"};
    std::string folder_ = dir_.file("lib");
    std::string model_ = dir_.file("feature.model");
    DQVL1_HANDLE_INFO *handle_ = nullptr;
};

// n random signed-byte features of the given size, back to back.
std::vector<int8_t> byte_features(int n, int size, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-12, 12);
    std::vector<int8_t> v(static_cast<size_t>(n) * size);
    for (auto &x : v)
        x = static_cast<int8_t>(d(rng));
    return v;
}

// Declared first: in one process the search index is unconfigured only
// until a case configures it. A feature size below 1 is refused at either
// entry and changes nothing; the first valid configuration stays.
TEST_F(Search, FeatureSizesBelowOneAreRefused) {
    std::vector<int8_t> f = byte_features(1, 512, 9);
    IVA_SEARCH_FACE_INFO_ST info{};
    info.face_id = 1;
    struct Row {
        bool api;  // dqvl1_search_init, else iva_search_group_init
        int32_t type, size, code;
        bool configured;  // the index takes 512-byte features afterwards
    } rows[] = {
        {true, 0, 0, -1, false},     {true, 0, -1, -1, false},   {true, 2, INT32_MIN, -1, false},
        {false, 0, 0, -1, false},    {false, 3, -512, -1, false}, {false, 0, -1, -1, false},
        {true, 0, 512, 0, true},     {true, 0, 0, -1, true},     {false, 0, -1, -1, true},
        {false, 3, 0, -1, true},     {true, 0, 16, -1, true},    {true, 0, 512, 0, true},
    };
    for (const Row &row : rows) {
        const std::string what = std::string(row.api ? "dqvl1" : "iva") + " type " + std::to_string(row.type) +
                                 " size " + std::to_string(row.size);
        const bool mode_before = g_dqvl1_handle_mgr.search_mode != 0;
        int got;
        if (row.api) {
            DQVL1_SEARCH_PARAM_ST p{row.type, 0.0005f, -4.0f, row.size};
            got = dqvl1_search_init(&p);
        } else {
            IVA_SEARCH_PARAM_ST p{row.type, 0, 0.0005f, -4.0f, row.size, 1};
            got = iva_search_group_init(&p);
        }
        EXPECT_EQ(got, row.code) << what;
        EXPECT_EQ(g_dqvl1_handle_mgr.search_mode != 0, mode_before || (row.api && row.code == 0)) << what;
        // Unconfigured, the index refuses every insert; configured, it
        // takes and finds 512-byte features.
        EXPECT_EQ(iva_search_group_face_insert(5, 1, &info, f.data()), row.configured ? 0 : -1) << what;
        IVA_SEARCH_GROUP_RESULT_ST *res = nullptr;
        EXPECT_EQ(iva_search_group_do(5, f.data(), 1, 1, &res), row.configured ? 0 : -1) << what;
        if (res != nullptr) {
            EXPECT_EQ(res->face_ids[0], 1u) << what;
        }
        iva_search_group_result_free(res);
    }
    EXPECT_EQ(iva_search_face_delete(1), 0);
}

TEST_F(Search, ModesAndTypes) {
    DQVL1_SEARCH_PARAM_ST p{0, 0.0005f, -4.0f, 512};
    EXPECT_EQ(dqvl1_search_feature_insert(1, 1, "x", nullptr), -1);  // search mode off
    EXPECT_EQ(dqvl1_search_init(nullptr), -1);
    for (int bad : {1, 3, -1}) {
        p.search_type = bad;
        EXPECT_EQ(dqvl1_search_init(&p), -4) << bad;
    }
    EXPECT_EQ(g_dqvl1_handle_mgr.search_mode, 0u);
    // The face-library mode excludes the search mode.
    g_dqvl1_handle_mgr.group_mode = 1;
    p.search_type = 0;
    EXPECT_EQ(dqvl1_search_init(&p), -1);
    g_dqvl1_handle_mgr.group_mode = 0;
    p.search_type = 2;  // accepted with feature mode 0
    EXPECT_EQ(dqvl1_search_init(&p), 0);
    EXPECT_EQ(g_dqvl1_handle_mgr.search_mode, 1u);
    EXPECT_EQ(dqvl1_search_create(nullptr), 0);
    // The mode stays on after deinit, until the library is started again.
    EXPECT_EQ(dqvl1_search_deinit(), 0);
    EXPECT_EQ(g_dqvl1_handle_mgr.search_mode, 1u);
    restart(1);
    EXPECT_EQ(g_dqvl1_handle_mgr.search_mode, 0u);
    EXPECT_EQ(dqvl1_search_create(nullptr), -1);
    p.search_type = 2;
    EXPECT_EQ(dqvl1_search_init(&p), -4);  // type 2 needs feature mode 0
}

TEST_F(Search, FaceLibraryHandleRefusedUntilRestart) {
    DQVL1_DETECT_CFG_ST c = library_config();
    DQVL1_SEARCH_PARAM_ST p{0, 0.0005f, -4.0f, 512};
    ASSERT_EQ(dqvl1_search_init(&p), 0);
    DQVL1_HANDLE_INFO *lib = nullptr;
    EXPECT_EQ(dqvl1_init_group_handle(&c, &lib), -1);
    EXPECT_EQ(lib, nullptr);
    ASSERT_EQ(dqvl1_search_deinit(), 0);
    EXPECT_EQ(dqvl1_init_group_handle(&c, &lib), -1);  // still refused after deinit
    restart(1);  // 512-byte features, the search index's size
    ASSERT_EQ(dqvl1_init_group_handle(&c, &lib), 0);
    EXPECT_EQ(dqvl1_search_init(&p), -1);  // and the other way round
    EXPECT_EQ(dqvl1_release_group_handle(lib), 0);
}

TEST_F(Search, InsertSearchDelete) {
    constexpr int kSize = 512;
    DQVL1_SEARCH_PARAM_ST p{0, 0.0005f, -4.0f, kSize};
    ASSERT_EQ(dqvl1_search_init(&p), 0);
    std::vector<int8_t> f = byte_features(3, kSize, 5);
    int users[3];
    EXPECT_EQ(dqvl1_search_feature_insert(7, 100, f.data(), &users[0]), 0);
    EXPECT_EQ(dqvl1_search_feature_insert(7, 101, nullptr, &users[1]), -1);
    const uint64_t ids[2] = {101, 102};
    void *uv[2] = {&users[1], &users[2]};
    EXPECT_EQ(dqvl1_search_feature_insert_batch(7, nullptr, f.data(), uv, 2), -1);
    EXPECT_EQ(dqvl1_search_feature_insert_batch(7, ids, f.data() + kSize, uv, 2), 0);
    // k 10 on 3 faces: k becomes 3; scores in percent; the best match of a
    // stored feature is itself with its user value.
    DQVL1_SEARCH_RESULT_ST *r = reinterpret_cast<DQVL1_SEARCH_RESULT_ST *>(1);
    EXPECT_EQ(dqvl1_search(7, nullptr, 1, 10, &r), -1);
    ASSERT_EQ(dqvl1_search(7, f.data(), 3, 10, &r), 0);
    EXPECT_EQ(r->batch_size, 3u);
    ASSERT_EQ(r->k, 3u);
    for (int q = 0; q < 3; ++q) {
        EXPECT_EQ(r->face_ids[q * 3], 100 + q);
        EXPECT_EQ(r->user_values[q * 3], &users[q]);
        EXPECT_NEAR(r->scores[q * 3], 100.0f / (1.0f + std::exp(-4.0f)), 1e-3);
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(r->scores[q * 3 + k], 0.0f);
            EXPECT_LE(r->scores[q * 3 + k], 100.0f);
        }
    }
    EXPECT_EQ(dqvl1_delete(r), 0);
    EXPECT_EQ(dqvl1_search(8, f.data(), 1, 1, &r), -1);  // a group never used
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(dqvl1_search_destroy(12345), 0);
    // Deletions: from one group, from every group with the user value back.
    EXPECT_EQ(dqvl1_search_feature_delete(7, 100), 0);
    void *got = nullptr;
    EXPECT_EQ(dqvl1_search_face_delete_info(101, &got), 0);
    EXPECT_EQ(got, &users[1]);
    void *unchanged = &users[0];
    EXPECT_EQ(dqvl1_search_face_delete_info(999, &unchanged), 0);
    EXPECT_EQ(unchanged, &users[0]);
    ASSERT_EQ(dqvl1_search(7, f.data(), 1, 5, &r), 0);
    EXPECT_EQ(r->k, 1u);
    EXPECT_EQ(r->face_ids[0], 102);
    EXPECT_EQ(dqvl1_delete(r), 0);
    EXPECT_EQ(dqvl1_search_face_delete(102), 0);
    EXPECT_EQ(dqvl1_search(7, f.data(), 1, 1, &r), -1);  // the group is empty
}

// Features of one size, each in an exact-size heap block (a read past one
// is caught by the sanitizers), inserted into group 3 and each found as its
// own best match. 512 bytes are signed bytes, other sizes floats.
void insert_and_find(int size, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<std::vector<int8_t>> f;
    for (int i = 0; i < 3; ++i) {
        f.push_back(byte_features(1, size, seed + i));
        for (int k = 0; size != 512 && k + 4 <= size; k += 4) {
            const float x = d(rng);
            std::memcpy(&f.back()[k], &x, sizeof(x));
        }
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(dqvl1_search_feature_insert(3, 10 + i, f[i].data(), nullptr), 0) << size;
    for (int i = 0; i < 3; ++i) {
        DQVL1_SEARCH_RESULT_ST *r = nullptr;
        ASSERT_EQ(dqvl1_search(3, f[i].data(), 1, 1, &r), 0) << size;
        EXPECT_EQ(r->face_ids[0], 10 + i) << size;
        EXPECT_EQ(dqvl1_delete(r), 0);
    }
}

// Self-match score of group 3's first face, in percent.
float self_score(unsigned seed) {
    std::vector<int8_t> f = byte_features(1, 512, seed);
    DQVL1_SEARCH_RESULT_ST *r = nullptr;
    EXPECT_EQ(dqvl1_search(3, f.data(), 1, 1, &r), 0);
    const float score = r != nullptr ? r->scores[0] : -1.0f;
    dqvl1_delete(r);
    return score;
}

// The search index keeps the configuration of the first start of the
// process (every case here starts with beta -4); a later start with
// another feature size is refused.
TEST_F(Search, LaterStartsKeepTheFirstConfiguration) {
    const float first = 100.0f / (1.0f + std::exp(-4.0f));
    DQVL1_SEARCH_PARAM_ST p{0, 0.0005f, -4.0f, 512};
    ASSERT_EQ(dqvl1_search_init(&p), 0);
    insert_and_find(512, 1);
    p.feature_size = 16;
    EXPECT_EQ(dqvl1_search_init(&p), -1) << "512-byte faces are still indexed";
    ASSERT_EQ(dqvl1_search_deinit(), 0);
    EXPECT_EQ(dqvl1_search_init(&p), -1) << "the index keeps 512-byte features";
    // Another alpha and beta across a stop and start: taken, not applied.
    restart(0);
    p = DQVL1_SEARCH_PARAM_ST{0, 0.001f, -2.0f, 512};
    ASSERT_EQ(dqvl1_search_init(&p), 0);
    insert_and_find(512, 3);
    EXPECT_NEAR(self_score(3), first, 1e-3);
    // After the face-library mode with the running model's 512-byte features.
    restart(1);
    DQVL1_DETECT_CFG_ST c = library_config();
    DQVL1_HANDLE_INFO *lib = nullptr;
    ASSERT_EQ(dqvl1_init_group_handle(&c, &lib), 0);
    EXPECT_EQ(dqvl1_release_group_handle(lib), 0);
    restart(0);
    p.feature_size = 16;
    EXPECT_EQ(dqvl1_search_init(&p), -1);
    p.feature_size = 512;
    ASSERT_EQ(dqvl1_search_init(&p), 0);
    insert_and_find(512, 4);
    EXPECT_NEAR(self_score(4), first, 1e-3);
}

// Independent score of two signed-byte features: 100 / (1 + exp(alpha * d /
// quant_level + beta)), d the sum of squared differences. The library's meta
// record of 512-byte features gives alpha already divided by quant_level.
double formula(const SDK_LAYER0_FEATURE_META_ST &meta, const int8_t *a, const int8_t *b, size_t n) {
    double d = 0;
    for (size_t i = 0; i < n; ++i)
        d += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return 100.0 / (1.0 + std::exp(double(meta.alpha) * d + meta.beta));
}

TEST_F(Search, CompareAgainstTheFormula) {
    restart(1);  // signed-byte features
    DQVL1_HANDLE_INFO *h = still();
    SDK_LAYER0_FEATURE_META_ST meta{};
    ASSERT_EQ(hi3559_get_feature_meta_info(static_cast<int>(h->capture_key), &meta), 0);
    const int size = g_dqvl1_handle_mgr.feature_size;
    ASSERT_EQ(static_cast<uint64_t>(size), meta.byte_size);
    ASSERT_GT(meta.quant_level, 0.0f);
    constexpr int M = 5, N = 7;
    std::vector<int8_t> plain = byte_features(M + N, size, 11);
    // Columns 2 and 5 are equal, so every row has a tie.
    std::copy_n(plain.begin() + (M + 2) * size, size, plain.begin() + (M + 5) * size);
    std::vector<int8_t> ciph(plain.size());
    std::vector<DQVL1_FEATURE_REF_ST> refs(M + N);
    for (int i = 0; i < M + N; ++i) {
        feature_encrypt(plain.data() + i * size, ciph.data() + i * size, static_cast<size_t>(size));
        refs[i] = {ciph.data() + i * size, size};
    }
    auto want_score = [&](int i, int j) {
        return formula(meta, plain.data() + i * size, plain.data() + (M + j) * size, static_cast<size_t>(size));
    };
    float s = 0;
    ASSERT_EQ(dqvl1_compare_feature(h, &refs[0], &refs[M], &s), 0);
    EXPECT_NEAR(s, want_score(0, 0), 1e-3);
    EXPECT_GT(s, 0.5);  // the features are close enough to give a real score
    DQVL1_COMPARE_RESULT_ST *r = nullptr;
    for (int top : {3, 10}) {
        ASSERT_EQ(dqvl1_compare_feature_mxn(h, refs.data(), M, refs.data() + M, N, top, &r), 0);
        ASSERT_EQ(r->count, M);
        const int c = std::min(top, N);
        for (int i = 0; i < M; ++i) {
            ASSERT_EQ(r->rows[i].count, c);
            std::vector<std::pair<double, int>> want;
            for (int j = 0; j < N; ++j)
                want.push_back({want_score(i, j), j});
            std::stable_sort(want.begin(), want.end(), [](auto &x, auto &y) { return x.first > y.first; });
            for (int t = 0; t < c; ++t) {
                EXPECT_NEAR(r->rows[i].scores[t], want[t].first, 1e-3) << i << " " << t;
                EXPECT_EQ(r->rows[i].indices[t], want[t].second) << i << " " << t;
            }
        }
        EXPECT_EQ(dqvl1_delete(r), 0);
    }
}

TEST_F(Search, CompareArgumentChecks) {
    DQVL1_HANDLE_INFO *h = still();
    const int size = g_dqvl1_handle_mgr.feature_size;
    std::vector<uint8_t> bytes(static_cast<size_t>(size) * 3, 1);
    DQVL1_FEATURE_REF_ST good[3] = {{bytes.data(), size}, {bytes.data() + size, size}, {bytes.data() + 2 * size, size}};
    DQVL1_FEATURE_REF_ST short_last[3] = {good[0], good[1], {bytes.data() + 2 * size, size - 1}};
    float s = 0;
    DQVL1_FEATURE_REF_ST one_short = {bytes.data(), size - 1};
    EXPECT_EQ(dqvl1_compare_feature(h, &good[0], &one_short, &s), -4);
    EXPECT_EQ(dqvl1_compare_feature(h, &good[0], nullptr, &s), -4);
    EXPECT_EQ(dqvl1_compare_feature(reinterpret_cast<DQVL1_HANDLE_INFO *>(&s), &good[0], &good[1], &s), -4);
    struct Case {
        const char *what;
        const DQVL1_FEATURE_REF_ST *a;
        int m;
        const DQVL1_FEATURE_REF_ST *b;
        int n, top, code;
    } cases[] = {
        {"M 0", good, 0, good, 3, 1, -4},
        {"N 0", good, 3, good, 0, 1, -4},
        {"top 0", good, 3, good, 3, 0, -4},
        {"NULL list", nullptr, 3, good, 3, 1, -4},
        {"last length of the first list", short_last, 3, good, 3, 1, -4},
        {"last length of the second list", good, 3, short_last, 3, 1, -4},
        {"all lengths right", good, 3, good, 3, 5, 0},
    };
    for (const Case &c : cases) {
        DQVL1_COMPARE_RESULT_ST *r = reinterpret_cast<DQVL1_COMPARE_RESULT_ST *>(1);
        EXPECT_EQ(dqvl1_compare_feature_mxn(h, c.a, c.m, c.b, c.n, c.top, &r), c.code) << c.what;
        if (c.code != 0) {
            EXPECT_EQ(r, nullptr) << c.what;
        } else {
            EXPECT_EQ(r->rows[0].count, 3);  // top 5 of 3 columns
            EXPECT_EQ(dqvl1_delete(r), 0);
        }
    }
}

// dqvl1_search beside a thread that inserts and deletes faces of the group:
// each result is one snapshot of the group, rows dense at the stride k, each
// entry with its own face's user value.
TEST_F(Search, SearchesBesideInsertsAndDeletesGiveOneSnapshot) {
    constexpr int kSize = 512, kStable = 6, kChurn = 4;
    DQVL1_SEARCH_PARAM_ST p{0, 0.0005f, -4.0f, kSize};
    ASSERT_EQ(dqvl1_search_init(&p), 0);
    const std::vector<int8_t> stable = byte_features(kStable, kSize, 21), churn = byte_features(kChurn, kSize, 22);
    static int users[200];
    for (int i = 0; i < kStable; ++i)
        ASSERT_EQ(dqvl1_search_feature_insert(71, i + 1, stable.data() + i * kSize, &users[i + 1]), 0);
    for (int batch : {2, 3}) {
        const std::vector<int8_t> queries = byte_features(batch, kSize, 23);
        search_race::Calls calls;
        calls.insert_churn = [&](int i) {
            EXPECT_EQ(dqvl1_search_feature_insert(71, 100 + i, churn.data() + i * kSize, &users[100 + i]), 0);
        };
        calls.delete_churn = [&](int i) { EXPECT_EQ(dqvl1_search_face_delete(100 + i), 0); };
        calls.search = [&](search_race::Rows &rows, std::string &why) {
            DQVL1_SEARCH_RESULT_ST *r = nullptr;
            const int ret = dqvl1_search(71, queries.data(), batch, kStable + kChurn + 3, &r);
            if (ret != 0 || r == nullptr) {
                why = "dqvl1_search returned " + std::to_string(ret);
                return false;
            }
            rows.batch = r->batch_size;
            rows.k = r->k;
            const uint64_t n = rows.batch * rows.k;
            rows.ids.assign(r->face_ids, r->face_ids + n);
            rows.scores.assign(r->scores, r->scores + n);
            bool ok = true;
            for (uint64_t at = 0; at < n && ok; ++at) {
                const int64_t id = r->face_ids[at];
                // A face deleted between the search and the copy of its
                // information has no user value.
                ok = id >= 1 && id < 200 && (r->user_values[at] == &users[id] ||
                                             (id >= 100 && r->user_values[at] == nullptr));
                if (!ok)
                    why = "entry " + std::to_string(at) + " face " + std::to_string(id) + " with another user value";
            }
            dqvl1_delete(r);
            return ok;
        };
        search_race::run(calls, kChurn, 3, 300);
    }
    EXPECT_EQ(dqvl1_search_destroy(71), 0);
}

// Float features with NaN components: each column at most once per row,
// the numbers' scores best first, NaN scores after them, and every score the
// one the comparison of that pair gives.
TEST_F(Search, CompareRanksNanScoresLast) {
    DQVL1_HANDLE_INFO *h = still();  // float features (feature mode 0)
    const int size = g_dqvl1_handle_mgr.feature_size;
    ASSERT_EQ(size % 4, 0);
    const int floats = size / 4;
    constexpr int M = 3, N = 5;
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    std::vector<float> plain(static_cast<size_t>(M + N) * floats);
    for (auto &x : plain)
        x = d(rng);
    // Row 1 is NaN throughout; columns 0 and 3 have one NaN component.
    std::fill_n(plain.begin() + floats, floats, std::nanf(""));
    plain[static_cast<size_t>(M + 0) * floats + 7] = std::nanf("");
    plain[static_cast<size_t>(M + 3) * floats] = std::nanf("");
    std::vector<float> ciph(plain.size());
    std::vector<DQVL1_FEATURE_REF_ST> refs(M + N);
    for (int i = 0; i < M + N; ++i) {
        feature_encrypt_float(plain.data() + i * floats, ciph.data() + i * floats, static_cast<size_t>(floats));
        refs[i] = {ciph.data() + i * floats, size};
    }
    float pair[M][N];
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j)
            ASSERT_EQ(dqvl1_compare_feature(h, &refs[i], &refs[M + j], &pair[i][j]), 0);
    EXPECT_TRUE(std::isnan(pair[0][0]) && std::isnan(pair[1][2]) && !std::isnan(pair[2][1]));
    for (int top : {1, 3, 5, 8}) {
        DQVL1_COMPARE_RESULT_ST *r = nullptr;
        ASSERT_EQ(dqvl1_compare_feature_mxn(h, refs.data(), M, refs.data() + M, N, top, &r), 0) << top;
        ASSERT_EQ(r->count, M);
        for (int i = 0; i < M; ++i) {
            // Columns by score, the greater first, NaN after every number,
            // the lower column first among equals.
            std::vector<int> want(N);
            for (int j = 0; j < N; ++j)
                want[j] = j;
            std::stable_sort(want.begin(), want.end(), [&](int a, int b) {
                return !std::isnan(pair[i][a]) && (std::isnan(pair[i][b]) || pair[i][a] > pair[i][b]);
            });
            const DQVL1_COMPARE_ROW_ST &row = r->rows[i];
            ASSERT_EQ(row.count, std::min(top, N)) << top;
            for (int t = 0; t < row.count; ++t) {
                const int j = row.indices[t];
                EXPECT_EQ(j, want[t]) << "top " << top << " row " << i << " rank " << t;
                ASSERT_TRUE(j >= 0 && j < N);
                if (std::isnan(pair[i][j]))
                    EXPECT_TRUE(std::isnan(row.scores[t])) << "top " << top << " row " << i << " rank " << t;
                else
                    EXPECT_EQ(row.scores[t], pair[i][j]) << "top " << top << " row " << i << " rank " << t;
            }
        }
        EXPECT_EQ(dqvl1_delete(r), 0);
    }
}

}  // namespace

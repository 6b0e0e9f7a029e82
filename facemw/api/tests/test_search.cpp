// Stand-alone search and feature comparison: the mode rules, insertion,
// search results in percent with user values and empty slots, deletion,
// and the comparisons against an independent computation of the score
// formula on enciphered random features, with ties and length checks.
#include "dqvl1_capture.h"
#include "dqvl1_group.h"
#include "dqvl1_search.h"

#include "../../sdk_layer0/tests/fake_pipeline.h"
#include "facesdk_feature.h"
#include "hi3559_capture.h"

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

}  // namespace

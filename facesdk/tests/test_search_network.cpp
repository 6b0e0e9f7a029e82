// Feature search network on the NNIE stand-in: a gallery network whose
// scores are known functions of its input checks the query conversion, the
// output scaling, the answer's ownership and the model checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "facesdk_face_models.h"
#include "test_model_images.h"

namespace {

constexpr uint32_t kHalf = 600, kGallery = 100000;
// The NNIE stand-in must take a node as wide as the gallery.
constexpr bool kGalleryFits = MPP_NNIE_IMAGE_MAX_SIDE >= kGallery;
#define SKIP_WITHOUT_GALLERY_NODES()                                                                  \
    if (!kGalleryFits)                                                                                \
    GTEST_SKIP() << "the NNIE stand-in takes nodes of at most " << MPP_NNIE_IMAGE_MAX_SIDE            \
                 << " values, the search network needs " << kGallery

// Scores: block b (b < 4) of 600 entries = (b + 1) × the query input, block 3
// shifted by 0.5; the rest 0.
testimg::Network gallery_network(uint32_t input_width = kHalf, uint32_t output_width = kGallery) {
    testimg::Network net;
    net.inputs.push_back({SVP_BLOB_TYPE_S32, input_width, 1, 1});
    net.outputs.push_back({SVP_BLOB_TYPE_VEC_S32, output_width, 1, 1});
    const uint32_t blocks = std::min<uint32_t>(4, output_width / input_width);
    for (uint32_t b = 0; b < blocks; ++b)
        net.copy(net.in(0), net.out(0), 0, 0, 0, 0, 0, b * input_width, input_width, 1, 1, static_cast<int32_t>(b + 1),
                 b == 3 ? 2048 : 0);
    return net;
}

class SearchNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        narrow_ = dir_ + "/narrow.wk";
        short_out_ = dir_ + "/short.wk";
        model_ = dir_ + "/search.wk";
        ASSERT_TRUE(gallery_network().write_model_file(model_));
        // Narrower stand-ins of the same kind for the checks that run first.
        ASSERT_TRUE(gallery_network(599, 8000).write_model_file(narrow_));
        ASSERT_TRUE(gallery_network(kHalf, 8000).write_model_file(short_out_));
    }
    testimg::TempDir tmp_{"facesdk_search"};
    std::string dir_ = tmp_.path(), model_, narrow_ = "", short_out_ = "";
};

std::vector<int8_t> random_query(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int8_t> q(2 * kHalf);
    for (auto &v : q)
        v = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
    return q;
}

TEST_F(SearchNetwork, ScoresFollowTheGalleryNetwork) {
    SKIP_WITHOUT_GALLERY_NODES();
    for (uint64_t dev : {1u, 2u}) {
        SCOPED_TRACE(dev);
        SearchConfig config{0, dev, model_.c_str(), 0};
        void *search = make_search(&config);
        ASSERT_NE(search, nullptr);
        std::vector<std::vector<int8_t>> queries = {random_query(1), random_query(2), random_query(3)};
        // Equal and opposite halves give an all-zero input.
        for (uint32_t j = 0; j < kHalf; ++j) {
            queries[2][j] = static_cast<int8_t>(std::max<int>(-127, queries[2][j]));
            queries[2][kHalf + j] = static_cast<int8_t>(-queries[2][j]);
        }
        std::vector<int8_t *> items;
        for (auto &q : queries)
            items.push_back(q.data());
        FeatureResults in{items.data(), items.size()};
        SearchResults out{};
        ASSERT_EQ(cal_search(search, &in, &out), 3u);
        ASSERT_EQ(out.size, 3u);
        for (size_t q = 0; q < 3; ++q) {
            const float *s = out.items[q];
            for (uint32_t k = 0; k < kGallery; ++k) {
                const uint32_t b = k / kHalf, j = k % kHalf;
                const int sum = queries[q][j] + queries[q][kHalf + j];
                const float expected = b < 4 ? float(sum * int(b + 1)) + (b == 3 ? 0.5f : 0.0f) : 0.0f;
                ASSERT_EQ(s[k], expected) << q << " " << k;
                if (q == 2 && b < 3) {
                    ASSERT_EQ(s[k], 0.0f);
                }
            }
        }
        // A second, smaller call shrinks the answer.
        FeatureResults one{items.data() + 1, 1};
        ASSERT_EQ(cal_search(search, &one, &out), 1u);
        ASSERT_EQ(out.size, 1u);
        EXPECT_EQ(out.items[0][1], float(queries[1][1] + queries[1][kHalf + 1]));
        // No queries: empty answer.
        FeatureResults none{nullptr, 0};
        EXPECT_EQ(cal_search(search, &none, &out), 0u);
        EXPECT_EQ(out.size, 0u);
        EXPECT_EQ(out.items, nullptr);
        free_search(search);
    }
    free_search(nullptr);
}

TEST_F(SearchNetwork, RefusedCallsReportAndAnswerNothing) {
    SKIP_WITHOUT_GALLERY_NODES();
    SearchConfig config{0, 1, model_.c_str(), 0};
    void *search = make_search(&config);
    SearchResults out{reinterpret_cast<float **>(8), 5};
    EXPECT_EQ(cal_search(search, nullptr, &out), 0u);
    EXPECT_EQ(out.size, 0u);
    FeatureResults bad{nullptr, 2};
    EXPECT_EQ(cal_search(search, &bad, &out), 0u);
    EXPECT_EQ(cal_search(nullptr, &bad, &out), 0u);
    free_search(search);
}

using SearchNetworkDeathTest = SearchNetwork;

TEST_F(SearchNetworkDeathTest, ModelChecksStopTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    testimg::DeathTestRoot death_root;
    struct {
        uint64_t dev;
        const char *path;
        const char *message;
        bool needs_gallery;
    } cases[] = {
        {0, model_.c_str(), "error at src/daxface/search:39 make_search", true},
        {3, model_.c_str(), "error at src/daxface/search:39 make_search", true},
        {1, narrow_.c_str(), "error at src/daxface/search:34 make_search", false},
        {1, short_out_.c_str(), "error at src/daxface/search:35 make_search", false},
        {1, nullptr, "error at src/daxface/search:31 make_search", false},
    };
    for (const auto &c : cases) {
        if (c.needs_gallery && !kGalleryFits)
            continue;
        SearchConfig config{0, c.dev, c.path, 0};
        EXPECT_DEATH(make_search(&config), c.message);
    }
}

}  // namespace

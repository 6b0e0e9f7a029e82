// Feature scores against the formula computed independently in double
// precision, the identical-feature values, M x N order and the 8-bit
// quantisation rule.
#include "daxface/feature.h"
#include "daxface/feature_distance.h"
#include "facesdk_feature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Puts a variant in force for one test and restores the library's defaults.
class FeatureScores : public ::testing::Test {
protected:
    void SetUp() override {
        saved_index_ = Feature::_model_index;
        saved_quant_ = Feature::m_quant_level;
    }
    void TearDown() override {
        Feature::_model_index = saved_index_;
        Feature::m_quant_level = saved_quant_;
    }

    // The score formula in double precision, from the variant's parameters.
    static double reference(double d, int variant, bool eight_bit) {
        double vdiff = Feature::m_vdiff[variant];
        double quant = (255.0 / vdiff) * (255.0 / vdiff);
        double t = Feature::m_alpha[variant] * (eight_bit ? d / quant : d) + Feature::m_beta[variant];
        return 100.0 / (1.0 + std::exp(t));
    }

    template <typename T>
    static double squared_distance(const std::vector<T> &a, const std::vector<T> &b) {
        double d = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            double diff = static_cast<double>(a[i]) - static_cast<double>(b[i]);
            d += diff * diff;
        }
        return d;
    }

private:
    int64_t saved_index_ = 1;
    float saved_quant_ = 1;
};

TEST_F(FeatureScores, DefaultsBeforeAnyExtractor) {
    EXPECT_EQ(Feature::_model_index, 1);
    // The default variant's own quant level (255 / 36.068413)^2.
    EXPECT_NEAR(Feature::m_quant_level, 49.98346f, 1e-4f);
}

TEST_F(FeatureScores, IdenticalFeaturesGiveTheCurveTop) {
    struct Case {
        int variant;
        float expected;
    };
    const Case cases[] = {{0, 97.85678f}, {1, 98.74911f}, {2, 98.87637f}};
    std::vector<int8_t> s8(512);
    std::vector<uint8_t> u8(512);
    std::vector<float> f(512);
    for (int i = 0; i < 512; ++i) {
        s8[i] = static_cast<int8_t>(i * 7);
        u8[i] = static_cast<uint8_t>(i * 13);
        f[i] = std::sin(static_cast<float>(i)) * 20.0f;
    }
    for (const Case &c : cases) {
        Feature::use_variant(c.variant);
        float score = -1;
        feature_compare(s8.data(), s8.data(), s8.size(), 1, &score);
        EXPECT_NEAR(score, c.expected, 2e-5f) << "int8 variant " << c.variant;
        feature_compare_uint8(u8.data(), u8.data(), u8.size(), 0, &score);
        EXPECT_NEAR(score, c.expected, 2e-5f) << "uint8 variant " << c.variant;
        feature_compare_float(f.data(), f.data(), f.size(), 0, &score);
        EXPECT_NEAR(score, c.expected, 2e-5f) << "float variant " << c.variant;
        feature_compare_float(nullptr, nullptr, 0, 0, &score);
        EXPECT_NEAR(score, c.expected, 2e-5f) << "n = 0, variant " << c.variant;
        EXPECT_NEAR(Feature::compare(std::vector<float>{}, std::vector<float>{}), c.expected, 2e-5f);
    }
}

TEST_F(FeatureScores, VariantFromOutputSize) {
    const struct {
        uint64_t g;
        int64_t variant;
        float quant;
    } cases[] = {{512, 0, 5.1576147f},  {2048, 0, 5.1576147f},  {3071, 0, 5.1576147f}, {3072, 2, 117.98483f},
                 {5119, 2, 117.98483f}, {5120, 1, 49.98346f}, {8192, 1, 49.98346f}};
    for (const auto &c : cases) {
        int64_t v = Feature::variant_for_output_size(c.g);
        EXPECT_EQ(v, c.variant) << c.g;
        Feature::use_variant(v);
        EXPECT_NEAR(Feature::m_quant_level, c.quant, c.quant * 1e-6f) << c.g;
    }
}

// Random pairs at several distances, so that scores cover the whole curve.
TEST_F(FeatureScores, RandomPairsMatchTheFormula) {
    std::mt19937 rng(20261221);
    const float spreads[] = {0.0f, 0.5f, 2.0f, 6.0f, 20.0f};
    const size_t lengths[] = {1, 7, 512};
    for (int variant = 0; variant < 3; ++variant) {
        Feature::use_variant(variant);
        for (size_t n : lengths) {
            for (float spread : spreads) {
                std::normal_distribution<float> base(0.0f, 10.0f), noise(0.0f, spread + 1e-6f);
                std::uniform_int_distribution<int> byte(-128, 127);
                std::vector<float> fa(n), fb(n);
                std::vector<int8_t> sa(n), sb(n);
                std::vector<uint8_t> ua(n), ub(n);
                for (size_t i = 0; i < n; ++i) {
                    fa[i] = base(rng);
                    fb[i] = fa[i] + noise(rng);
                    int a = byte(rng);
                    int b = std::max(-128, std::min(127, a + static_cast<int>(std::lround(noise(rng) * 4))));
                    sa[i] = static_cast<int8_t>(a);
                    sb[i] = static_cast<int8_t>(b);
                    ua[i] = static_cast<uint8_t>(a + 128);
                    ub[i] = static_cast<uint8_t>(b + 128);
                }
                float got = 0;
                feature_compare_float(fa.data(), fb.data(), n, 0, &got);
                EXPECT_NEAR(got, reference(squared_distance(fa, fb), variant, false), 1e-3)
                    << "float v" << variant << " n " << n << " spread " << spread;
                double ref8 = reference(squared_distance(sa, sb), variant, true);
                feature_compare(sa.data(), sb.data(), n, 0, &got);
                EXPECT_NEAR(got, ref8, 1e-3) << "int8 v" << variant << " n " << n << " spread " << spread;
                feature_compare_uint8(ua.data(), ub.data(), n, 0, &got);
                EXPECT_NEAR(got, ref8, 1e-3) << "uint8 v" << variant << " n " << n << " spread " << spread;
                EXPECT_FLOAT_EQ(Feature::compare(sa, sb), got);
            }
        }
    }
}

// Quantising float features with the variant's range and levels 255 keeps
// the 8-bit score close to the float score (the reason for the quant level).
TEST_F(FeatureScores, QuantisedScoresTrackFloatScores) {
    std::mt19937 rng(7);
    for (int variant = 0; variant < 3; ++variant) {
        Feature::use_variant(variant);
        float vmin = Feature::m_vmin[variant], vdiff = Feature::m_vdiff[variant];
        for (float spread : {0.02f, 0.05f, 0.1f, 0.2f}) {
            std::uniform_real_distribution<float> base(vmin + 0.2f * vdiff, vmin + 0.8f * vdiff);
            std::normal_distribution<float> noise(0.0f, spread * vdiff / 8);
            std::vector<float> fa(512), fb(512);
            std::vector<int8_t> qa(512), qb(512);
            for (int i = 0; i < 512; ++i) {
                fa[i] = base(rng);
                fb[i] = fa[i] + noise(rng);
                qa[i] = static_cast<int8_t>(Feature::quant_encode_int8(fa[i], vmin, vdiff, 255));
                qb[i] = static_cast<int8_t>(Feature::quant_encode_int8(fb[i], vmin, vdiff, 255));
            }
            float sf = Feature::compare(fa, fb), s8 = Feature::compare(qa, qb);
            EXPECT_GT(sf, 1.0f);
            EXPECT_NEAR(s8, sf, 2.0f) << "variant " << variant << " spread " << spread;
        }
    }
}

TEST_F(FeatureScores, MatrixIsRowMajor) {
    std::mt19937 rng(3);
    std::normal_distribution<float> value(0.0f, 1.0f);
    const size_t n = 16;
    std::vector<std::vector<float>> left(2, std::vector<float>(n)), right(3, std::vector<float>(n));
    for (auto *set : {&left, &right})
        for (auto &v : *set)
            for (float &x : v)
                x = value(rng);
    std::vector<std::vector<int8_t>> left8(2, std::vector<int8_t>(n)), right8(3, std::vector<int8_t>(n));
    std::vector<std::vector<uint8_t>> leftu(2, std::vector<uint8_t>(n)), rightu(3, std::vector<uint8_t>(n));
    for (size_t k = 0; k < n; ++k) {
        for (int i = 0; i < 2; ++i) {
            left8[i][k] = static_cast<int8_t>(left[i][k] * 30);
            leftu[i][k] = static_cast<uint8_t>(left8[i][k] + 128);
        }
        for (int j = 0; j < 3; ++j) {
            right8[j][k] = static_cast<int8_t>(right[j][k] * 30);
            rightu[j][k] = static_cast<uint8_t>(right8[j][k] + 128);
        }
    }
    auto ptrs = [](auto &set) {
        std::vector<decltype(set[0].data())> p;
        for (auto &v : set)
            p.push_back(v.data());
        return p;
    };
    auto lf = ptrs(left), rf = ptrs(right);
    auto l8 = ptrs(left8), r8 = ptrs(right8);
    auto lu = ptrs(leftu), ru = ptrs(rightu);
    float sf[6], s8[6], su[6];
    feature_compare_MxN_float(lf.data(), 2, rf.data(), 3, n, 0, sf);
    feature_compare_MxN(l8.data(), 2, r8.data(), 3, n, 0, s8);
    feature_compare_MxN_uint8(lu.data(), 2, ru.data(), 3, n, 0, su);
    std::vector<float> vf = Feature::compare_MxN(left, right);
    ASSERT_EQ(vf.size(), 6u);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_FLOAT_EQ(sf[i * 3 + j], Feature::compare(left[i], right[j])) << i << "," << j;
            EXPECT_FLOAT_EQ(vf[i * 3 + j], sf[i * 3 + j]);
            EXPECT_FLOAT_EQ(s8[i * 3 + j], Feature::compare(left8[i], right8[j])) << i << "," << j;
            EXPECT_FLOAT_EQ(su[i * 3 + j], s8[i * 3 + j]) << i << "," << j;
        }
}

// Wide galleries take the blocked path; every cell must equal the pair score.
TEST_F(FeatureScores, WideMatrixEqualsPairScores) {
    std::mt19937 rng(17);
    std::normal_distribution<float> value(0.0f, 3.0f);
    const size_t m = 2, n = 21, dim = 512;
    std::vector<float> storage((m + n) * dim);
    for (float &x : storage)
        x = value(rng);
    std::vector<const float *> left, right;
    for (size_t i = 0; i < m; ++i)
        left.push_back(storage.data() + i * dim);
    for (size_t j = 0; j < n; ++j)
        right.push_back(storage.data() + (m + j) * dim);
    std::vector<float> scores(m * n, -1.0f);
    feature_compare_MxN_float(left.data(), m, right.data(), n, dim, 0, scores.data());
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            float pair = -2;
            feature_compare_float(left[i], right[j], dim, 0, &pair);
            EXPECT_EQ(scores[i * n + j], pair) << i << "," << j;
        }
}

// The distance forms in use (vector ones on an AVX2 host) against the plain
// loops, bit for bit: lengths around the vector widths, row counts around the
// block of eight, and 8-bit totals on both sides of the exact-float limit.
TEST(FeatureDistance, VectorFormsGiveThePlainBits) {
    std::mt19937 rng(23);
    std::normal_distribution<float> value(0.0f, 5.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    const size_t lengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 100, 512, 1029};
    const size_t counts[] = {1, 7, 8, 9, 17};
    for (size_t n : lengths) {
        std::vector<float> a(n);
        for (float &x : a)
            x = value(rng);
        for (size_t count : counts) {
            std::vector<std::vector<float>> rows(count, std::vector<float>(n));
            std::vector<const float *> ptrs;
            for (auto &row : rows) {
                for (float &x : row)
                    x = value(rng);
                ptrs.push_back(row.data());
            }
            std::vector<float> got(count, -1.0f), want(count, -2.0f);
            dqf::distance_float_rows(a.data(), ptrs.data(), count, n, got.data());
            dqf::scalar::distance_float_rows(a.data(), ptrs.data(), count, n, want.data());
            for (size_t r = 0; r < count; ++r) {
                ASSERT_EQ(got[r], want[r]) << "n " << n << " count " << count << " row " << r;
                ASSERT_EQ(dqf::distance_float(a.data(), ptrs[r], n), want[r]) << "n " << n;
            }
        }
        // Random bytes, near pairs, then the extremes (0 against 255 unsigned,
        // -128 against 127 signed) that pass 2^24 from 259 elements on, where
        // float sums start to round.
        for (int spread : {0, 1, 2, 3}) {
            std::vector<uint8_t> x(n), y(n);
            for (size_t i = 0; i < n; ++i) {
                x[i] = static_cast<uint8_t>(byte(rng));
                y[i] = static_cast<uint8_t>(spread == 0 ? byte(rng) : x[i] ^ (i & 3));
                if (spread >= 2) {
                    x[i] = spread == 2 ? 0 : 0x80;
                    y[i] = spread == 2 ? 255 : 0x7f;
                }
            }
            EXPECT_EQ(dqf::distance_uint8(x.data(), y.data(), n), dqf::scalar::distance_uint8(x.data(), y.data(), n))
                << "n " << n << " spread " << spread;
            auto *sx = reinterpret_cast<const int8_t *>(x.data());
            auto *sy = reinterpret_cast<const int8_t *>(y.data());
            EXPECT_EQ(dqf::distance_int8(sx, sy, n), dqf::scalar::distance_int8(sx, sy, n))
                << "n " << n << " spread " << spread;
        }
    }
    RecordProperty("vector_forms", dqf::distance_vector_forms() ? "yes" : "no");
}

TEST_F(FeatureScores, EmptyMatrixWritesNothing) {
    std::vector<float> a(8, 1.0f);
    const float *rows[] = {a.data()};
    std::vector<int8_t> b(8, 1);
    const int8_t *rows8[] = {b.data()};
    const uint8_t *rowsu[] = {reinterpret_cast<const uint8_t *>(b.data())};
    const struct {
        size_t m, n;
    } shapes[] = {{0, 1}, {1, 0}, {0, 0}};
    for (const auto &s : shapes) {
        float scores[4] = {-7, -7, -7, -7};
        feature_compare_MxN_float(rows, s.m, rows, s.n, 8, 0, scores);
        feature_compare_MxN(rows8, s.m, rows8, s.n, 8, 0, scores);
        feature_compare_MxN_uint8(rowsu, s.m, rowsu, s.n, 8, 0, scores);
        feature_compare_MxN_float(nullptr, s.m, nullptr, s.n, 8, 0, nullptr);
        for (float x : scores)
            EXPECT_EQ(x, -7.0f) << s.m << "x" << s.n;
    }
    EXPECT_TRUE(Feature::compare_MxN(std::vector<std::vector<float>>{},
                                     std::vector<std::vector<float>>{{1.0f}})
                    .empty());
}

TEST_F(FeatureScores, NullArraysAreRefusedWithoutWriting) {
    std::vector<float> a(4, 0.0f);
    float score = -3;
    feature_compare_float(a.data(), nullptr, 4, 0, &score);
    EXPECT_EQ(score, -3.0f);
    const float *rows[] = {a.data(), nullptr};
    float scores[2] = {-3, -3};
    feature_compare_MxN_float(rows, 2, rows, 1, 4, 0, scores);
    EXPECT_EQ(scores[0], -3.0f);
    feature_compare_float(a.data(), a.data(), 4, 0, nullptr);  // no crash
}

using FeatureScoresDeathTest = FeatureScores;

TEST_F(FeatureScoresDeathTest, DifferentLengthsStopTheProcess) {
    EXPECT_DEATH(Feature::compare(std::vector<int8_t>(3), std::vector<int8_t>(4)),
                 "error at src/daxface/feature:1075 compare");
    EXPECT_DEATH(Feature::compare(std::vector<uint8_t>(3), std::vector<uint8_t>(4)),
                 "error at src/daxface/feature:1090 compare");
    EXPECT_DEATH(Feature::compare(std::vector<float>(3), std::vector<float>(4)),
                 "error at src/daxface/feature:1105 compare");
    EXPECT_DEATH(Feature::compare_MxN(std::vector<std::vector<float>>{{1, 2}},
                                      std::vector<std::vector<float>>{{1, 2}, {1}}),
                 "error at src/daxface/feature:1105 compare");
}

TEST(Quantise, RangeEndsClampingAndRounding) {
    const float vmin = -17.035723f, vdiff = 36.068413f;
    const struct {
        float value, vmin, vdiff, levels;
        int expected;
    } cases[] = {
        {vmin, vmin, vdiff, 255, -128},
        {vmin + vdiff, vmin, vdiff, 255, 127},
        {vmin + 2 * vdiff, vmin, vdiff, 255, 127},
        {vmin - 5, vmin, vdiff, 255, -128},
        {1.0f, 0.0f, 2.0f, 255, 0},          // r * 255 = 127.5 rounds away from zero
        {0.5f, 0.0f, 255.0f, 255, -127},     // 0.5 -> 1
        {0.49f, 0.0f, 255.0f, 255, -128},
        {1.0f, 0.0f, 1.0f, 100, -28},        // other level counts
        {NAN, vmin, vdiff, 255, -128},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Feature::quant_encode_int8(c.value, c.vmin, c.vdiff, c.levels), c.expected)
            << c.value << " in [" << c.vmin << ", +" << c.vdiff << "] levels " << c.levels;
}

}  // namespace

// Element-wise, normalisation, pooling, conversion and convolution kernels:
// the fixed-point corner cases, float corner cases, the table exponential,
// and the matrix multiply and unfolding against plain references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platenet/kernels.h"
#include "platenet/cfg.h"
#include "kernels/conv_direct.h"
#include "kernels/simd.h"

namespace {

// Multiplies a 1xK row by a Kx1 column, which leaves one dot product. With TB set b is a row of
// length K, without it a column of step 1, so both calls read the same contiguous values. The 777
// in c exposes a kernel that adds to the output or leaves it unwritten, which matters for the
// empty case K = 0.
int16_t igemm_dot(std::vector<int16_t> a, std::vector<int16_t> b, int TB = 1)
{
    int16_t c = 777;
    int K = int(a.size());
    if (TB)
        naive_igemm_cpu(0, 1, 1, 1, K, 1, a.data(), K, b.data(), K, 0, &c, 1);
    else
        naive_igemm_cpu(0, 0, 1, 1, K, 1, a.data(), K, b.data(), 1, 0, &c, 1);
    return c;
}

int16_t act16(int16_t v, int a)
{
    activate_array_cpu(&v, 1, a, FFMT_FIX16);
    return v;
}

// Fixed-point batch normalisation of one value with scale 1.0, variance 1.0.
int16_t bn16_leaky(int16_t v)
{
    // With mean and bias zero, whatever differs from a plain leaky result comes from the
    // normalisation's own rounding.
    int16_t mean = 0, var = 256, scale = 256, bias = 0;
    batchnorm_a_cpu(&v, &mean, &var, &scale, &bias, 1, 1, 1, LEAKY, FFMT_FIX16);
    return v;
}

// Adds the bias and applies activation a in one call, so a case can tell whether the sum saturates
// before the activation sees it.
int16_t bias16(int16_t v, int16_t b, int a)
{
    add_bias_a_cpu(&v, &b, 1, 1, 1, a, FFMT_FIX16);
    return v;
}

// Pools a single row whose window covers the whole input, giving one mean; 555 marks an output
// that was not written.
int16_t avg16(std::vector<int16_t> v)
{
    int16_t out = 555;
    avgpool_cpu(v.data(), int(v.size()), 1, 1, int(v.size()), &out, 1, FFMT_FIX16);
    return out;
}

// Here bits is the number of fractional bits: 1.999 with 11 bits is 1.999 * 2048 = 4093.95, which
// is cut to 4093.
int16_t to_fixed(float f, int bits)
{
    int16_t out;
    float2fixed_cpu(&out, &f, 1, bits);
    return out;
}

// A 1x1 plane under a 1x1 filter, so the result is (in * w >> 11) plus the bias. An input of 256
// and a weight of 2048 give 256, and a bias of 3 makes that 259.
int16_t dw16_bias(int16_t in, int16_t w, int16_t bias)
{
    int16_t out = 555;
    dwconv_i16_cpu(&in, 1, 1, 1, 1, &w, 1, 1, 0, &out, 1, 1, 1, &bias, 0);
    return out;
}

// The kernel call is held back in run, so the loop makes it next to its check and a failure is
// reported under the case's name.
struct FixedCase {
    const char *name;
    std::function<int16_t()> run;
    int16_t want;
};

const int16_t kMin = -32768;

TEST(Fix16Kernels, CornerCases)
{
    // Dot products are summed in 32 bits, shifted right by 11 and clamped. 8192 * 8192 = 2^26
    // shifts to 32768 and clamps to 32767, while two products of 2^30 wrap to -2^31 before the
    // shift and so end at kMin. Rounding differs per kernel: the shift rounds down, but the mean
    // of -3 and 0 is cut toward zero, from -1.5 to -1. Ramp wraps instead of clamping: 30000 +
    // 3000 = 33000 becomes 33000 - 65536 = -32536.
    const FixedCase cases[] = {
        // Sum of 2047 (x2^-11) rounds down to 0, -1 rounds down to -1.
        {"igemm_sum_2047", [] { return igemm_dot({2047}, {1}); }, 0},
        {"igemm_sum_minus_1", [] { return igemm_dot({-1}, {1}); }, -1},
        {"igemm_sum_2^26", [] { return igemm_dot({8192}, {8192}); }, 32767},
        {"igemm_sum_-2^26-1", [] { return igemm_dot({-8192, -1}, {8192, 1}); }, kMin},
        {"igemm_wraps_at_2^31", [] { return igemm_dot({kMin, kMin}, {kMin, kMin}); }, kMin},
        {"igemm_nn_wraps_at_2^31", [] { return igemm_dot({kMin, kMin}, {kMin, kMin}, 0); },
         kMin},
        {"igemm_k0_stores_zero", [] { return igemm_dot({}, {}); }, 0},
        {"ramp_30000_wraps", [] { return act16(30000, RAMP); }, -32536},
        {"leaky_minus_1", [] { return act16(-1, LEAKY); }, 0},
        {"leaky_minus_256", [] { return act16(-256, LEAKY); }, -25},
        {"relu_negative", [] { return act16(-300, RELU); }, 0},
        {"logistic_zero", [] { return act16(0, LOGISTIC); }, 128},
        {"hardtan_big", [] { return act16(1000, HARDTAN); }, 256},
        {"unknown_activation", [] { return act16(1000, 42); }, 0},
        {"bn_fused_leaky_y_minus_1", [] { return bn16_leaky(-1); }, -1},
        {"bn_fused_leaky_y_minus_256", [] { return bn16_leaky(-257); }, -25},
        {"bn_fused_leaky_positive", [] { return bn16_leaky(512); }, 510},
        {"bias_saturates", [] { return bias16(32700, 100, LINEAR); }, 32767},
        {"bias_fused_relu", [] { return bias16(-500, 100, RELU); }, 0},
        {"bias_saturates_low", [] { return bias16(-32700, -100, LINEAR); }, kMin},
        {"avgpool_minus1_0", [] { return avg16({-1, 0}); }, 0},
        {"avgpool_minus3_0", [] { return avg16({-3, 0}); }, -1},
        {"float2fixed_200", [] { return to_fixed(200.0f, 8); }, 32767},
        {"float2fixed_minus_200", [] { return to_fixed(-200.0f, 8); }, kMin},
        {"float2fixed_minus_0.001", [] { return to_fixed(-0.001f, 8); }, 0},
        {"float2fixed_1.999_11_bits", [] { return to_fixed(1.999f, 11); }, 4093},
        {"float2fixed_nan", [] { return to_fixed(std::nanf(""), 8); }, 0},
        {"dwconv_negative_with_bias_is_0", [] { return dw16_bias(256, 2048, -300); }, 0},
        {"dwconv_bias_added", [] { return dw16_bias(256, 2048, 3); }, 259},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.run(), c.want) << c.name;
}

TEST(Fix16Kernels, IgemmIgnoresAlphaBetaAndRefusesTransposedA)
{
    // The dot product is 614400 - 204800 - 51200 + 204800 = 563200, and shifted by 11 it is 275.
    // The outputs start at 9 and -9, so if beta were applied the two results would differ.
    std::vector<int16_t> a = {300, -200, 100, 50}, b = {2048, 1024, -512, 4096};
    int16_t c1[1] = {9}, c2[1] = {-9}, c3[1] = {1234};
    naive_igemm_cpu(0, 1, 1, 1, 4, 1, a.data(), 4, b.data(), 4, 0, c1, 1);
    gemm_cpu(nullptr, FFMT_FIX16, 0, 1, 1, 1, 4, 3.0f, 5.0f, a.data(), 4, b.data(), 4, c2, 1);
    EXPECT_EQ(c1[0], c2[0]);
    // A transposed A is refused without touching the output, so 1234 must survive; the FLT16 call
    // below is held to the same rule.
    naive_igemm_cpu(1, 0, 1, 1, 4, 1, a.data(), 4, b.data(), 4, 0, c3, 1);
    EXPECT_EQ(c3[0], 1234);
    gemm_cpu(nullptr, FFMT_FLT16, 0, 1, 1, 1, 4, 1, 0, a.data(), 4, b.data(), 4, c3, 1);
    EXPECT_EQ(c3[0], 1234);
}

TEST(Fix16Kernels, FixedToFloat)
{
    // Dividing by 2^8 is exact in float for every int16 value, which is why these compare for
    // equality: -1 / 256 = -0.00390625.
    int16_t v[] = {kMin, 256, -1};
    float out[3];
    fixed2float_cpu(out, v, 3, 8);
    EXPECT_EQ(out[0], -128.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], -0.00390625f);
}

TEST(FloatKernels, SgemmBetaZeroReplacesNanAndBetaTwoDoubles)
{
    float a[] = {1, 2}, b[] = {3, 4};  // 1x2 times 2x1
    float c[] = {std::numeric_limits<float>::quiet_NaN()};
    // Beta 0 must overwrite c and not multiply it, because 0 * NaN is still NaN. The product is 1
    // * 3 + 2 * 4 = 11.
    naive_sgemm_cpu(0, 0, 1, 1, 2, 1.0f, a, 2, b, 1, 0.0f, c, 1);
    EXPECT_EQ(c[0], 11.0f);
    c[0] = 5.0f;
    naive_sgemm_cpu(0, 0, 1, 1, 2, 1.0f, a, 2, b, 1, 2.0f, c, 1);
    EXPECT_EQ(c[0], 21.0f);
    c[0] = 5.0f;
    // With K = 0 there is nothing to add, yet beta still has to scale c: 2 * 5 = 10. An early
    // return on an empty product would break this.
    naive_sgemm_cpu(0, 0, 1, 1, 0, 1.0f, a, 2, b, 1, 2.0f, c, 1);
    EXPECT_EQ(c[0], 10.0f);
}

TEST(FloatKernels, ActivationWords)
{
    EXPECT_EQ(get_activation("elu"), ELU);
    EXPECT_EQ(get_activation("leaky"), LEAKY);
    // The lookup is case sensitive, so "ELU" is unknown: it falls back to RELU and reports that on
    // stdout. Capture has to start before the call.
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_activation("ELU"), RELU);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cannot find activation function ELU, going with ReLU...\n");
    // These tie the numeric activation values to their words, so reordering the enumeration shows
    // up here.
    EXPECT_STREQ(get_activation_string(13), "relu");
    EXPECT_STREQ(get_activation_string(12), "lhtan");
}

TEST(FloatKernels, ActivationTable)
{
    // Values are picked on both sides of each bend. PLSE is linear in the middle, 0.125 * 1 + 0.5
    // = 0.625, and has slope 0.01 outside, so 5 gives 1.01. STAIR at 3.5 has the odd floor 3 and
    // gives 0.5 + floor(1.75) = 1.5. RELU turns NaN into 0, and the unknown activation 99 gives 0
    // as well.
    struct {
        int a;
        float x, want;
    } cases[] = {
        {LOGISTIC, 0.0f, 0.5f}, {RELU, -2.0f, 0.0f}, {RELU, std::nanf(""), 0.0f},
        {RELIE, -1.0f, -0.01f}, {LINEAR, -3.0f, -3.0f}, {RAMP, 2.0f, 2.2f},
        {RAMP, -1.0f, -0.1f}, {TANH, 0.0f, 0.0f}, {PLSE, -5.0f, -0.01f},
        {PLSE, 5.0f, 1.01f}, {PLSE, 1.0f, 0.625f}, {LEAKY, -2.0f, -0.2f},
        {ELU, -1.0f, std::exp(-1.0f) - 1.0f}, {LOGGY, 0.0f, 0.0f}, {STAIR, 2.5f, 1.0f},
        {STAIR, 3.5f, 1.5f}, {HARDTAN, -3.0f, -1.0f}, {LHTAN, 2.0f, 1.001f},
        {LHTAN, -1.0f, -0.001f}, {99, 7.0f, 0.0f},
    };
    for (const auto &c : cases) {
        float v = c.x;
        activate_array_cpu(&v, 1, c.a, FFMT_FLT32);
        EXPECT_FLOAT_EQ(v, c.want) << get_activation_string(c.a) << " " << c.x;
    }
}

// Beyond 2^24 every float is an even integer, so stair gives floor(x / 2):
// also beyond the int range, for the infinities (themselves) and for NaN.
TEST(FloatKernels, StairIsDefinedForEveryFloat)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The small cases check the odd and even branches for negative input; the large ones would
    // overflow an implementation that converts the floor to int to test whether it is odd.
    struct {
        float x, want;
    } cases[] = {
        {-2.5f, -1.5f},  // floor -3, odd: 0.5 + floor(-1.25)
        {-3.5f, -2.0f},  // floor -4, even
        {-0.0f, -0.0f},
        {16777215.0f, 8388607.0f},  // the largest odd floor
        {16777216.0f, 8388608.0f},
        {2147483520.0f, 1073741760.0f},  // the largest float below 2^31
        {2147483648.0f, 1073741824.0f},
        {-2147483648.0f, -1073741824.0f},
        {-3.0e9f, -1.5e9f},
        {2.70222e31f, std::floor(2.70222e31f * 0.5f)},  // the fuzz input's value
        {FLT_MAX, std::floor(FLT_MAX * 0.5f)},
        {-FLT_MAX, std::floor(-FLT_MAX * 0.5f)},
        {inf, inf},
        {-inf, -inf},
    };
    for (const auto &c : cases) {
        float v = c.x;
        activate_array_cpu(&v, 1, STAIR, FFMT_FLT32);
        EXPECT_EQ(v, c.want) << c.x;
        // EXPECT_EQ treats -0 and +0 as equal, so the sign is compared separately.
        EXPECT_EQ(std::signbit(v), std::signbit(c.want)) << c.x;
    }
    // NaN is unequal even to itself and cannot go through the table's EXPECT_EQ.
    float v = nan;
    activate_array_cpu(&v, 1, STAIR, FFMT_FLT32);
    EXPECT_TRUE(std::isnan(v));
}

TEST(FloatKernels, AvgpoolSumsFourLanesThenTheRest)
{
    // Lanes (1e8 + 1) + (-1e8 + 1) = 0, then + 1: 0.2; in-order summing gives 0.4.
    float w[] = {1e8f, 1.0f, -1e8f, 1.0f, 1.0f};
    // Neighbouring floats near 1e8 lie 8 apart, so adding 1 to 1e8 or -1e8 changes nothing. That
    // makes the result reveal the order of the additions, and a kernel that regroups its sum fails
    // here.
    float out;
    avgpool_cpu(w, 5, 1, 1, 5, &out, 1, FFMT_FLT32);
    EXPECT_EQ(out, 1.0f * (1.0f / 5.0f));
}

TEST(FloatKernels, SoftmaxSmallCases)
{
    // A single element must give exactly 1, and two equal ones exactly 0.5, whatever error the
    // exponential carries.
    float one = 3.0f, out1;
    softmax_cpu(&one, 1, 1, 1, 1, 1, 1, &out1);
    EXPECT_EQ(out1, 1.0f);
    float two[] = {0.0f, 0.0f}, out2[2];
    softmax_cpu(two, 2, 1, 2, 1, 2, 1, out2);
    EXPECT_EQ(out2[0], 0.5f);
    EXPECT_EQ(out2[1], 0.5f);
    // The count passed is 6, so the seventh element, a NaN, lies outside the input. If the kernel
    // let a whole vector load into its sum, every output would turn to NaN.
    float many[] = {1, 2, 3, 4, 5, 6, std::nanf("")}, out[7];
    softmax_cpu(many, 6, 1, 6, 1, 6, 1, out);
    double sum = 0;
    // The reference subtracts the maximum, 6, which cancels in the quotient and keeps each
    // exponent at or below zero. The tolerance leaves room for the six-digit table exponential.
    for (int i = 0; i < 6; ++i)
        sum += std::exp(many[i] - 6.0);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(out[i], std::exp(many[i] - 6.0) / sum, 2e-5);
}

// The tables rebuilt from exp() with six significant digits.
std::vector<float> rebuilt_exp_tables()
{
    // Holds 160 entries: 80 for positive arguments, then 80 for negative ones. Each half has five
    // groups of 16, and entry i of group d is exp(i * 16^d / 4096), the factor for hex digit i at
    // place d.
    std::vector<float> t;
    for (int sign : {1, -1})
        for (int d = 0; d < 5; ++d)
            for (int i = 0; i < 16; ++i) {
                // Printing with six digits and parsing back reproduces the rounding of the stored
                // constants; using exp() directly would differ in the last bits.
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.6g", std::exp(sign * i * std::pow(16.0, d) / 4096));
                t.push_back(std::strtof(buf, nullptr));
            }
    // The stored exp(4) ends in 1, where rounding 54.59815 to six digits gives 54.5982.
    t[3 * 16 + 4] = 54.5981f;
    // Group 4 steps by 16, so entry 5 is exp(80). Entry 6 would be exp(96), beyond the float
    // range, and it and the later ones repeat exp(80).
    for (int i = 6; i < 16; ++i)
        t[4 * 16 + i] = t[4 * 16 + 5];
    // On the negative side entry 6 is about exp(-96), already below the smallest normal float;
    // from exp(-112) on the values are too small for a float and are zero.
    t[9 * 16 + 6] = 2.03048e-42f;
    for (int i = 7; i < 16; ++i)
        t[9 * 16 + i] = 0.0f;
    return t;
}

float formula_exp(float x, const std::vector<float> &t)
{
    // Turns x into a fixed-point number with 12 fractional bits, cut toward zero. Clamping comes
    // before the conversion because casting an out-of-range double to int32_t is undefined.
    double scaled = std::trunc(double(x) * 4096.0);
    int32_t a = int32_t(std::max(-2147483648.0, std::min(2147483647.0, scaled)));
    // The magnitude is taken in unsigned arithmetic because negating -2^31 as a signed int
    // overflows.
    uint32_t m = a >= 0 ? uint32_t(a) : 0u - uint32_t(a);
    const float *p = t.data() + (a >= 0 ? 0 : 80);
    // Picks the factor for hex digit k of m. Five digits cover 20 bits, so higher bits are
    // ignored: 256 * 4096 = 2^20 leaves five zero digits and gives 1.
    auto d = [&](int k) { return p[k * 16 + ((m >> (4 * k)) & 15)]; };
    // The grouping is part of the definition, since float products round differently in another
    // order and the test compares for equality.
    return ((d(1) * d(2)) * (d(3) * d(4))) * d(0);
}

TEST(TableExponential, EqualsItsFormula)
{
    auto t = rebuilt_exp_tables();
    // The tables are checked first, so a wrong constant is reported by its index and not only as a
    // wrong result further down.
    for (int i = 0; i < 160; ++i)
        EXPECT_EQ(fast_exp_tables[i], t[i]) << "entry " << i;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-300.0f, 300.0f), narrow(-20.0f, 20.0f);
    for (int i = 0; i < 20000; ++i) {
        // Alternates between a range that reaches the saturated and zero entries and a narrow one
        // that mostly exercises the lower digits.
        float x = i % 2 ? wide(rng) : narrow(rng);
        ASSERT_EQ(fast_expf(x), formula_exp(x, t)) << x;
        // fast_expnf is held to the formula for zero and negative arguments, the range it is
        // compared on.
        if (x <= 0) {
            ASSERT_EQ(fast_expnf(x), formula_exp(x, t)) << x;
        }
        // Saturated entries come into play above this range, so accuracy against exp() is checked
        // inside it. The reference argument is truncated to steps of 1/4096 as well, or that cut
        // alone could exceed the tolerance.
        if (std::fabs(x) < 80.0f) {
            // Five table factors, each to six digits: a few parts in 10^5.
            ASSERT_NEAR(fast_expf(x) / std::exp(double(std::trunc(x * 4096.0) / 4096.0)), 1.0,
                        5e-5) << x;
        }
    }
    EXPECT_EQ(fast_expf(0.0f), 1.0f);
    // 1/8192 scales to 0.5, which is cut to 0, so the result is exactly 1.
    EXPECT_EQ(fast_expf(1.0f / 8192), 1.0f);
    EXPECT_EQ(fast_expf(1.0f), 2.71828f);
    EXPECT_EQ(fast_expf(256.0f), 1.0f);
    EXPECT_EQ(fast_expf(-96.0f), 0.0f);  // subnormal table entry reads as zero
    // 90 is 5 * 16 + 10, and exp(80) * exp(10) exceeds the float range. 100 is 6 * 16 + 4, where
    // the saturated entry is used, so the larger argument has the smaller, finite result.
    EXPECT_EQ(fast_expf(90.0f), std::numeric_limits<float>::infinity());
    EXPECT_EQ(fast_expf(100.0f), 5.54062e34f * 54.5981f);  // the top table saturates at exp(80)
}

TEST(TensorKernels, ShortcutSamplesWiderSourceOrSparserOutput)
{
    // Source twice as large: every second source row and column is added.
    float add[16];
    for (int i = 0; i < 16; ++i)
        add[i] = float(i);
    float out[] = {0, 0, 0, 0};  // 2x2
    // The output's 2x2 positions read rows 0 and 2 and columns 0 and 2 of the 4x4 source, which
    // hold 0, 2, 8 and 10.
    shortcut_cpu(4, 4, 1, 16, add, 2, 2, 1, 1.0f, 1.0f, 4, out, FFMT_FLT32);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0, 2, 8, 10}));
    // Output twice as large: every second output row and column receives it.
    float add2[] = {1, 2, 3, 4};  // 2x2
    std::vector<float> out2(16, 9.0f);
    // The first factor scales the existing output and the second the source: 9 * 0.5 + 1 * 2 =
    // 6.5. Output cells without a source partner stay at 9 and are not even scaled, which the full
    // comparison checks.
    shortcut_cpu(2, 2, 1, 4, add2, 4, 4, 1, 0.5f, 2.0f, 16, out2.data(), FFMT_FLT32);
    std::vector<float> want2(16, 9.0f);
    want2[0] = 6.5f, want2[2] = 8.5f, want2[8] = 10.5f, want2[10] = 12.5f;
    EXPECT_EQ(out2, want2);
    int16_t o16[] = {100, -200}, a16[] = {50, 32767};
    shortcut_cpu(2, 1, 1, 2, a16, 2, 1, 1, 1.0f, 1.0f, 2, o16, FFMT_FIX16);
    EXPECT_EQ(o16[0], 150);
    EXPECT_EQ(o16[1], 32567);
}

TEST(TensorKernels, UpsampleForwardAndReverse)
{
    float a = 1.5f, out[4];
    // The flag after the stride selects the direction: 1 spreads the one value over the 2x2 block,
    // 1.5 * 2 = 3, and 0 below gathers the block back.
    upsample_cpu(&a, 1, 1, 1, 1, 4, 2, 1, 2.0f, out, FFMT_FLT32);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>(4, 3.0f)));
    float big[] = {1, 2, 3, 4}, small = 0;
    // The reverse direction sums the block and scales it: (1 + 2 + 3 + 4) * 0.5 = 5. The target
    // starts at 0, so the sum stands alone.
    upsample_cpu(&small, 1, 1, 1, 1, 4, 2, 0, 0.5f, big, FFMT_FLT32);
    EXPECT_EQ(small, 5.0f);
    int16_t q = 300, q4[4];
    upsample_cpu(&q, 1, 1, 1, 1, 4, 2, 1, 0.5f, q4, FFMT_FIX16);
    EXPECT_EQ(q4[3], 150);
}

TEST(TensorKernels, ReorgAndFlatten)
{
    // 2x2x4 input, stride 2: the input read as one 4x4 plane.
    std::vector<float> in(16), out(16);
    for (int i = 0; i < 16; ++i)
        in[i] = float(i);
    // Each group of four outputs takes one position within every 2x2 cell of the 4x4 plane: first
    // even rows and even columns (0, 2, 8, 10), then even rows and odd columns, then the two
    // groups from odd rows.
    reorg_cpu(in.data(), 2, 2, 4, 4, 2, out.data(), FFMT_FLT32);
    EXPECT_EQ(out, (std::vector<float>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));
    // Two planes of three values with a stride of 4, so each ends in one padding value; the zeros
    // must not appear in the interleaved result.
    float planar[] = {1, 2, 3, 0, 4, 5, 6, 0}, inter[6];
    flatten_cpu(planar, 3, 2, 4, inter, FFMT_FLT32);
    EXPECT_EQ(std::vector<float>(inter, inter + 6), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(ConvKernels, Im2colEdgeCases)
{
    float v = 7.0f;
    std::vector<float> col(9 * 2, -1.0f);
    // One pixel with padding 1 under a 3x3 filter has a single position, where only row 4, the
    // centre at 1 * 3 + 1, meets the pixel. The other rows must be written as zeros, while the
    // second column lies beyond the one position and keeps its -1.
    im2col_cpu(&v, 1, 1, 1, 1, 3, 1, 1, col.data(), 2, FFMT_FLT32);
    for (int r = 0; r < 9; ++r) {
        EXPECT_EQ(col[r * 2], r == 4 ? 7.0f : 0.0f) << r;
        EXPECT_EQ(col[r * 2 + 1], -1.0f) << "padding column written";
    }
    std::vector<float> untouched(50, -1.0f);
    float plane[4] = {1, 2, 3, 4};
    // A 5x5 filter does not fit a 2x2 plane with padding 1, as 2 + 2 - 5 is negative, so there is
    // no position to write. The call after it fits, but passes a format the kernel does not
    // handle.
    im2col_cpu(plane, 1, 2, 2, 4, 5, 1, 1, untouched.data(), 1, FFMT_FLT32);
    EXPECT_EQ(untouched, std::vector<float>(50, -1.0f));
    im2col_cpu(plane, 1, 2, 2, 4, 3, 1, 1, untouched.data(), 4, 0x204);
    EXPECT_EQ(untouched, std::vector<float>(50, -1.0f));
}

TEST(ConvKernels, DepthwiseSmallPlanes)
{
    // With padding 1 each 3x3 window covers all four ones, so each output is 4. Such a plane has
    // no interior column, which leaves the edge handling to do all the work.
    float ones[4] = {1, 1, 1, 1}, w[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1}, out[4];
    dwconv_cpu(nullptr, FFMT_FLT32, ones, 2, 2, 1, 4, w, 3, 1, 1, out, 2, 2, 4, nullptr, 0);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>(4, 4.0f)));
    float one_out = 0;
    dwconv_cpu(nullptr, FFMT_FLT32, ones, 2, 2, 1, 4, w, 3, 2, 1, &one_out, 1, 1, 1, nullptr, 0);
    EXPECT_EQ(one_out, 4.0f);
}

// Plain references of the matrix multiply and the unfolding.
template <typename T>
std::vector<T> gather_col(const std::vector<T> &in, int ch, int h, int w, int stride_in, int k,
                          int s, int p, int col_stride)
{
    // Builds the unfolded matrix by definition: one row for each channel, filter row and filter
    // column, one column for each output position. Samples outside the plane count as zero.
    int oh = (h + 2 * p - k) / s + 1, ow = (w + 2 * p - k) / s + 1;
    // Columns past oh * ow keep this -1. Callers fill their own buffer with -1 too, so a kernel
    // that writes into the padding fails the comparison.
    std::vector<T> col(size_t(ch) * k * k * col_stride, T(-1));
    for (int c = 0; c < ch; ++c)
        for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx)
                for (int y = 0; y < oh; ++y)
                    for (int x = 0; x < ow; ++x) {
                        int iy = y * s - p + ky, ix = x * s - p + kx;
                        T v = (iy < 0 || ix < 0 || iy >= h || ix >= w)
                                  ? T(0)
                                  : in[size_t(c) * stride_in + iy * w + ix];
                        col[((size_t(c) * k + ky) * k + kx) * col_stride + y * ow + x] = v;
                    }
    return col;
}

TEST(ConvKernels, Im2colAndIm2rowMatchTheGatherDefinition)
{
    struct Geometry {
        int ch, h, w, k, s, p;
    } cases[] = {{3, 7, 9, 3, 1, 1}, {2, 8, 8, 3, 2, 1}, {1, 5, 6, 5, 1, 2},
                 {4, 6, 5, 1, 1, 0}, {2, 9, 7, 2, 2, 0}, {1, 4, 4, 3, 3, 2}};
    std::mt19937 rng(3);
    for (const auto &g : cases) {
        // Three spare values separate the channels, so a kernel that assumes h * w instead of the
        // given stride reads the wrong samples.
        int plane = g.h * g.w + 3;
        int oh = (g.h + 2 * g.p - g.k) / g.s + 1, ow = (g.w + 2 * g.p - g.k) / g.s + 1;
        // Rounds the row length up to a multiple of 8, as 7x9 gives 63 positions and a stride of
        // 64.
        int col_stride = (oh * ow + 7) / 8 * 8;
        std::vector<float> in(size_t(g.ch) * plane);
        // Whole numbers between -500 and 499 convert to int16_t without loss, so both formats
        // unfold the same picture.
        for (auto &v : in)
            v = float(rng() % 1000) - 500;
        auto want = gather_col(in, g.ch, g.h, g.w, plane, g.k, g.s, g.p, col_stride);
        std::vector<float> got(want.size(), -1.0f);
        im2col_cpu(in.data(), g.ch, g.h, g.w, plane, g.k, g.s, g.p, got.data(), col_stride,
                   FFMT_FLT32);
        EXPECT_EQ(got, want) << "k" << g.k << " s" << g.s << " p" << g.p;
        std::vector<int16_t> in16(in.begin(), in.end());
        auto want16 = gather_col(in16, g.ch, g.h, g.w, plane, g.k, g.s, g.p, col_stride);
        std::vector<int16_t> got16(want16.size(), -1);
        im2col_cpu(in16.data(), g.ch, g.h, g.w, plane, g.k, g.s, g.p, got16.data(), col_stride,
                   FFMT_FIX16);
        EXPECT_EQ(got16, want16) << "fix16 k" << g.k << " s" << g.s << " p" << g.p;
        // im2row holds the transpose, one complete patch per position with no padding between
        // patches, so its element (pos, r) must equal element (r, pos) of the column form.
        int patch = g.ch * g.k * g.k;
        std::vector<float> rows(size_t(oh) * ow * patch);
        im2row_cpu(in.data(), g.ch, g.h, g.w, plane, g.k, g.s, g.p, rows.data(), 0, FFMT_FLT32);
        for (int pos = 0; pos < oh * ow; ++pos)
            for (int r = 0; r < patch; ++r)
                ASSERT_EQ(rows[size_t(pos) * patch + r], want[size_t(r) * col_stride + pos]);
    }
}

TEST(ConvKernels, DepthwiseWideRowsAndAllStridesMatchDefinition)
{
    // The first two shapes have rows over a thousand samples wide. The one with padding 4 and
    // filter size 3 has windows entirely outside the plane, the first covering -4 to -2, whose
    // result must be zero.
    struct Geometry {
        int w, h, k, s, p;
    } cases[] = {{1500, 3, 3, 1, 1}, {1100, 4, 3, 2, 1}, {9, 7, 3, 1, 0},
                 {8, 8, 5, 1, 2}, {7, 9, 3, 3, 4}, {6, 6, 1, 1, 0}};
    std::mt19937 rng(5);
    for (const auto &g : cases) {
        int c = 2, plane = g.w * g.h + 5;
        int ow = (g.w + 2 * g.p - g.k) / g.s + 1, oh = (g.h + 2 * g.p - g.k) / g.s + 1;
        std::vector<int16_t> in(size_t(c) * plane), wt(size_t(c) * g.k * g.k);
        for (auto &v : in)
            v = int16_t(int(rng() % 2000) - 1000);
        // Weights have 11 fractional bits, so -2048 to 2047 spans -1 to just under 1.
        for (auto &v : wt)
            v = int16_t(int(rng() % 4096) - 2048);
        std::vector<int16_t> out(size_t(c) * ow * oh, 0);
        dwconv_cpu(nullptr, FFMT_FIX16, in.data(), g.w, g.h, c, plane, wt.data(), g.k, g.s, g.p,
                   out.data(), ow, oh, ow * oh, nullptr, 0);
        std::vector<float> inf(in.begin(), in.end()), wtf(wt.begin(), wt.end());
        std::vector<float> outf(out.size());
        dwconv_cpu(nullptr, FFMT_FLT32, inf.data(), g.w, g.h, c, plane, wtf.data(), g.k, g.s,
                   g.p, outf.data(), ow, oh, ow * oh, nullptr, 0);
        for (int ch = 0; ch < c; ++ch)
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    // The 64-bit sum cannot overflow here, so the reference stays exact for both
                    // formats.
                    int64_t sum = 0;
                    for (int ky = 0; ky < g.k; ++ky)
                        for (int kx = 0; kx < g.k; ++kx) {
                            int iy = y * g.s - g.p + ky, ix = x * g.s - g.p + kx;
                            if (iy >= 0 && ix >= 0 && iy < g.h && ix < g.w)
                                sum += int64_t(in[size_t(ch) * plane + iy * g.w + ix]) *
                                       wt[size_t(ch) * g.k * g.k + ky * g.k + kx];
                        }
                    size_t at = size_t(ch) * ow * oh + y * ow + x;
                    // Shifting right by 11 removes the weight's fractional bits, rounding down,
                    // before the result is limited to the int16 range.
                    int64_t q = std::max<int64_t>(-32768, std::min<int64_t>(32767, sum >> 11));
                    ASSERT_EQ(out[at], q) << g.w << " at " << x << "," << y;
                    // Sums can pass 2^24, beyond which a float no longer holds every integer, so
                    // the float kernel gets a relative tolerance.
                    ASSERT_NEAR(outf[at], double(sum), 1e-3 * std::max(1.0, std::fabs(double(sum))));
                }
    }
}

// The product is MxN with inner length K; TA and TB say whether a and b are stored transposed.
struct GemmShape {
    int TA, TB, M, N, K;
};

// Batch normalisation (plain and fused with leaky) in both formats: the
// vector build gives the generic build's bits, odd plane sizes included.
TEST(ConvKernels, BatchnormGenericAndVectorBuildsAgreeBitForBit)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f), positive(0.01f, 3.0f);
    // 37 is odd and no multiple of 4 or 8, so each plane ends in a partial vector, and the stride
    // leaves three values between planes.
    const int n = 5, size = 37, stride = 40;
    std::vector<float> x(size_t(n) * stride), mean(n), var(n), scale(n), bias(n);
    for (auto &v : x)
        v = d(rng);
    // The variance goes under a square root, so it is drawn from a positive range; the fixed-point
    // one below is kept from going negative for the same reason.
    for (int k = 0; k < n; ++k)
        mean[k] = d(rng), var[k] = positive(rng), scale[k] = d(rng), bias[k] = d(rng);
    std::vector<int16_t> x16(x.size()), mean16(n), var16(n), scale16(n), bias16(n);
    for (auto &v : x16)
        v = int16_t(rng());
    for (int k = 0; k < n; ++k)
        mean16[k] = int16_t(rng()), var16[k] = int16_t(rng() % 30000), scale16[k] = int16_t(rng()),
        bias16[k] = int16_t(rng());
    for (int a : {LINEAR, LEAKY}) {
        // Normalisation works in place, so each build needs its own copy of the same input.
        std::vector<float> f0 = x, f1 = x;
        std::vector<int16_t> q0 = x16, q1 = x16;
        // The selected level is global and stays in force until the next call, so it must be set
        // before each group of kernel calls.
        platenet_simd_select(0);
        batchnorm_a_cpu(f0.data(), mean.data(), var.data(), scale.data(), bias.data(), n, size, stride, a,
                        FFMT_FLT32);
        batchnorm_a_cpu(q0.data(), mean16.data(), var16.data(), scale16.data(), bias16.data(), n, size, stride,
                        a, FFMT_FIX16);
        platenet_simd_select(1);
        batchnorm_a_cpu(f1.data(), mean.data(), var.data(), scale.data(), bias.data(), n, size, stride, a,
                        FFMT_FLT32);
        batchnorm_a_cpu(q1.data(), mean16.data(), var16.data(), scale16.data(), bias16.data(), n, size, stride,
                        a, FFMT_FIX16);
        // memcmp also tells apart -0 from +0 and different NaN bits, which comparing the vectors
        // would not.
        EXPECT_EQ(0, std::memcmp(f0.data(), f1.data(), f0.size() * sizeof(float))) << "activation " << a;
        EXPECT_EQ(q0, q1) << "activation " << a;
        // Two builds that both did nothing would agree perfectly; this makes sure the data really
        // changed.
        EXPECT_NE(f0, x);
    }
}

TEST(ConvKernels, GemmGenericAndVectorBuildsAgreeBitForBit)
{
    // The shapes leave remainders in rows, columns and depth, and include single rows, a single
    // column with K = 1, and sizes far beyond one vector.
    const GemmShape shapes[] = {{0, 0, 7, 45, 300}, {0, 0, 16, 176, 72}, {1, 0, 5, 33, 260},
                                {0, 1, 1, 24, 810}, {1, 1, 3, 9, 13},   {0, 0, 1, 1030, 9},
                                {0, 0, 9, 600, 27},    {0, 0, 50, 37, 33}, {0, 0, 64, 16, 300},
                                {0, 0, 49, 1, 1},      {1, 0, 13, 17, 520},
                                // several blocks of k (an odd last one) and panels of columns
                                {0, 0, 50, 70, 1541},  {0, 0, 48, 300, 769}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (const auto &s : shapes) {
        // The leading dimension is the stored row length: a transposed a is kept as K rows of M
        // values, a transposed b as N rows of K.
        int lda = s.TA ? s.M : s.K, ldb = s.TB ? s.K : s.N;
        std::vector<float> a(size_t(s.M) * s.K), b(size_t(s.K) * s.N);
        for (auto &v : a)
            v = d(rng);
        for (auto &v : b)
            v = d(rng);
        std::vector<float> c0(size_t(s.M) * s.N), c1(c0.size()), c2(c0.size());
        platenet_simd_select(0);
        naive_sgemm_cpu(s.TA, s.TB, s.M, s.N, s.K, 0.75f, a.data(), lda, b.data(), ldb, 0.0f,
                        c0.data(), s.N);
        platenet_simd_select(2);  // AVX-512 where the CPU has it
        naive_sgemm_cpu(s.TA, s.TB, s.M, s.N, s.K, 0.75f, a.data(), lda, b.data(), ldb, 0.0f,
                        c2.data(), s.N);
        platenet_simd_select(1);
        naive_sgemm_cpu(s.TA, s.TB, s.M, s.N, s.K, 0.75f, a.data(), lda, b.data(), ldb, 0.0f,
                        c1.data(), s.N);
        EXPECT_EQ(c0, c1) << s.M << "x" << s.N << "x" << s.K;
        EXPECT_EQ(c0, c2) << s.M << "x" << s.N << "x" << s.K;
        for (int i = 0; i < s.M; ++i)
            for (int j = 0; j < s.N; ++j) {
                // Agreement between builds does not show that they are right, so the result is
                // also compared with a sum in double. Rounding errors build up with the length,
                // hence a tolerance that grows with the square root of K.
                double ref = 0;
                for (int k = 0; k < s.K; ++k)
                    ref += double(s.TA ? a[size_t(k) * lda + i] : a[size_t(i) * lda + k]) *
                           (s.TB ? b[size_t(j) * ldb + k] : b[size_t(k) * ldb + j]);
                ASSERT_NEAR(c1[size_t(i) * s.N + j], 0.75 * ref, 1e-4 * std::sqrt(double(s.K)));
            }
        // The fixed-point multiply refuses a transposed a and would leave the outputs unwritten,
        // so those shapes stop here.
        if (s.TA)
            continue;
        std::vector<int16_t> a16(a.size()), b16(b.size()), q0(c0.size()), q1(c0.size());
        for (size_t i = 0; i < a.size(); ++i)
            a16[i] = int16_t(rng());
        for (size_t i = 0; i < b.size(); ++i)
            b16[i] = int16_t(rng());
        platenet_simd_select(0);
        naive_igemm_cpu(0, s.TB, s.M, s.N, s.K, 1, a16.data(), lda, b16.data(), ldb, 0,
                        q0.data(), s.N);
        platenet_simd_select(1);
        naive_igemm_cpu(0, s.TB, s.M, s.N, s.K, 1, a16.data(), lda, b16.data(), ldb, 0,
                        q1.data(), s.N);
        EXPECT_EQ(q0, q1);
        std::vector<int16_t> q2(q0.size());
        platenet_simd_select(2);
        naive_igemm_cpu(0, s.TB, s.M, s.N, s.K, 1, a16.data(), lda, b16.data(), ldb, 0,
                        q2.data(), s.N);
        // Sets the level back to 1 after the widest build, so each shape leaves the same level
        // behind.
        platenet_simd_select(1);
        EXPECT_EQ(q0, q2);
        for (int i = 0; i < s.M; ++i)
            for (int j = 0; j < s.N; ++j) {
                // Full-range samples can overflow 32 bits, and the kernel is expected to wrap.
                // Each product is at most 2^30 and fits an int; adding them as unsigned gives the
                // wrap without undefined signed overflow.
                uint32_t sum = 0;
                for (int k = 0; k < s.K; ++k)
                    sum += uint32_t(int32_t(a16[size_t(i) * lda + k]) *
                                    (s.TB ? b16[size_t(j) * ldb + k] : b16[size_t(k) * ldb + j]));
                // The wrapped sum is read as signed before the shift, so negative totals round
                // down, and the clamp comes last.
                int32_t v = int32_t(sum) >> 11;
                ASSERT_EQ(q1[size_t(i) * s.N + j], std::max(-32768, std::min(32767, v)));
            }
    }
}

// The float direct convolution against unfolding plus the multiply, bit for
// bit at every vector level, with signed zeros, infinities and NaNs among the
// inputs (the sums must take the same steps from the same +0); padded patch
// lengths, short filter blocks, k 2 to 5, rows too narrow to take it.
TEST(ConvKernels, DirectConvolutionEqualsUnfoldedProductBitForBit)
{
    struct Shape {
        int channels, h, w, k, p, filters;
    };
    // Output widths fall on both sides of the limit: 33 wide with filter 2 and no padding gives
    // 32, which is accepted, while 31 with filter 3 and padding 1 stays 31 and is refused.
    const Shape shapes[] = {{3, 9, 40, 3, 1, 16}, {1, 5, 33, 2, 0, 3}, {3, 7, 36, 5, 2, 5},
                            {8, 4, 416, 3, 1, 4}, {2, 3, 31, 3, 1, 6}, {6, 6, 45, 3, 0, 1}};
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    const float specials[] = {-0.0f, 0.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1e-30f};
    for (const auto &s : shapes) {
        int out_h = s.h + 2 * s.p - s.k + 1, out_w = s.w + 2 * s.p - s.k + 1;
        // Filters are padded to a multiple of 8 values: 3 channels of 3x3 make 27, stored as 32.
        // The plane is rounded up in the same way.
        int patch = s.channels * s.k * s.k, k_pad = (patch + 7) / 8 * 8;
        int plane = (out_h * out_w + 7) / 8 * 8, in_stride = s.h * s.w + 3;
        SCOPED_TRACE(testing::Message() << s.channels << "x" << s.h << "x" << s.w << " k" << s.k
                                        << " p" << s.p << " f" << s.filters);
        bool takes = conv_direct_suits(s.channels, s.k, 1, out_w) != 0;
        ASSERT_EQ(takes, out_w >= 32);
        if (!takes)
            continue;
        // The filter's padding must be zero, because the reference multiply runs over the full
        // k_pad length.
        std::vector<float> in(size_t(s.channels) * in_stride), w(size_t(s.filters) * k_pad, 0.0f);
        // Every 53rd sample is special, and the six values take turns, so they stay sparse enough
        // for ordinary sums to remain.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = i % 53 == 7 ? specials[i / 53 % 6] : d(rng);
        for (int f = 0; f < s.filters; ++f)
            for (int t = 0; t < patch; ++t)
                w[size_t(f) * k_pad + t] = (f + t) % 17 == 3 ? -0.0f : d(rng);
        // Unfolding fills patch rows; the extra rows up to k_pad and the spare columns keep these
        // zeros, which the multiply needs since it reads them all.
        std::vector<float> col(size_t(k_pad) * plane, 0.0f), want(size_t(s.filters) * plane);
        im2col_cpu(in.data(), s.channels, s.h, s.w, in_stride, s.k, 1, s.p, col.data(), plane,
                   FFMT_FLT32);
        // The reference is computed once with the generic build, and each level of the direct path
        // is then compared with it.
        platenet_simd_select(0);
        naive_sgemm_cpu(0, 0, s.filters, plane, k_pad, 1.0f, w.data(), k_pad, col.data(), plane,
                        0.0f, want.data(), plane);
        std::vector<float> scratch(conv_direct_scratch(s.channels, s.h, s.w, s.p, s.k));
        for (int level : {0, 1, 2}) {
            platenet_simd_select(level);
            std::vector<float> got(want.size(), 5.0f);
            // Padding fills the scratch buffer that both row calls read, so it has to come first.
            conv_direct_pad(FFMT_FLT32, in.data(), s.channels, s.h, s.w, in_stride, s.p,
                            scratch.data());
            // Two bands, as the layer runs them.
            int mid = out_h / 2;
            // Both calls receive the start of the whole output and absolute row numbers, so the
            // bands must meet at mid without a gap or overlap.
            conv_direct_rows(FFMT_FLT32, scratch.data(), s.channels, s.h, s.w, s.p, s.k, w.data(),
                             k_pad, s.filters, 0, mid, got.data(), plane);
            conv_direct_rows(FFMT_FLT32, scratch.data(), s.channels, s.h, s.w, s.p, s.k, w.data(),
                             k_pad, s.filters, mid, out_h, got.data(), plane);
            for (int f = 0; f < s.filters; ++f) {
                // Only the real positions are compared; the columns added by rounding the plane up
                // are not part of the convolution's result.
                size_t at = size_t(f) * plane, n = size_t(out_h) * out_w;
                EXPECT_EQ(0, std::memcmp(&got[at], &want[at], n * sizeof(float)))
                    << "level " << level << " filter " << f;
            }
        }
        platenet_simd_select(2);  // back to the widest the CPU has, the load-time choice
    }
}

// Max pooling against its window definition (clipped windows, tests in
// ascending rows then columns, a value replacing the best only when greater),
// bit for bit with NaNs and both zeros in float, over strides, sizes and
// paddings that put windows inside, across and beyond the plane edges.
TEST(PoolKernels, MaxpoolMatchesWindowDefinition)
{
    // Windows start at -pad, and pad enters the output size once, not once per side: width 9, pad
    // 1, size 2 and stride 2 give (9 + 1 - 2) / 2 + 1 = 5.
    struct Shape {
        int w, h, size, stride, pad;
    };
    const Shape shapes[] = {{9, 7, 2, 2, 1}, {10, 6, 2, 2, 0}, {8, 5, 2, 1, 1}, {7, 7, 3, 2, 1},
                            {1, 4, 2, 2, 1}, {37, 3, 2, 2, 1}, {40, 4, 2, 1, 0}, {12, 5, 2, 3, 2}};
    std::mt19937 rng(8);
    const float specials[] = {-0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), -1.0f};
    for (const auto &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " size " << s.size << " stride "
                                        << s.stride << " pad " << s.pad);
        const int c = 3, in_plane = s.w * s.h + 5;
        int out_w = (s.w + s.pad - s.size) / s.stride + 1, out_h = (s.h + s.pad - s.size) / s.stride + 1;
        int out_plane = out_w * out_h + 3;
        std::vector<float> in(size_t(c) * in_plane);
        std::vector<int16_t> in16(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            // About a third of the samples are special, so many windows mix NaN with numbers or
            // hold both zeros.
            in[i] = rng() % 3 == 0 ? specials[rng() % 4] : float(int(rng() % 200) - 100) / 8;
            in16[i] = int16_t(rng());
        }
        // Filling expected and actual output with 7 makes the comparison cover the gaps between
        // planes, which must stay untouched.
        std::vector<float> want(size_t(c) * out_plane, 7.0f), got(want);
        std::vector<int16_t> want16(want.size(), 7), got16(want16);
        for (int k = 0; k < c; ++k)
            for (int y = 0; y < out_h; ++y)
                for (int x = 0; x < out_w; ++x) {
                    // A window without any valid sample keeps this start value. With pad 2 and
                    // size 2 the first window covers -2 and -1, so -FLT_MAX and INT16_MIN are the
                    // expected results there.
                    float best = -FLT_MAX;
                    int16_t best16 = INT16_MIN;
                    for (int iy = y * s.stride - s.pad; iy < y * s.stride - s.pad + s.size; ++iy)
                        for (int ix = x * s.stride - s.pad; ix < x * s.stride - s.pad + s.size; ++ix) {
                            if (iy < 0 || iy >= s.h || ix < 0 || ix >= s.w)
                                continue;
                            size_t at = size_t(k) * in_plane + size_t(iy) * s.w + ix;
                            // A comparison with NaN is false, so NaN is not picked, and between -0
                            // and +0 the first one met stays. A kernel using a max instruction
                            // must reproduce both, as the results are compared by their bits.
                            if (in[at] > best)
                                best = in[at];
                            if (in16[at] > best16)
                                best16 = in16[at];
                        }
                    want[size_t(k) * out_plane + size_t(y) * out_w + x] = best;
                    want16[size_t(k) * out_plane + size_t(y) * out_w + x] = best16;
                }
        maxpool_cpu(in.data(), s.w, s.h, c, in_plane, got.data(), out_w, out_h, out_plane, s.size,
                    s.stride, s.pad, 1, FFMT_FLT32);
        maxpool_cpu(in16.data(), s.w, s.h, c, in_plane, got16.data(), out_w, out_h, out_plane,
                    s.size, s.stride, s.pad, 1, FFMT_FIX16);
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)));
        EXPECT_EQ(got16, want16);
    }
}

TEST(ConvKernels, UnknownFormatsTouchNothing)
{
    float buf[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Each call has valid sizes and real buffers, so the format is the reason to do nothing; the
    // bias call even passes buf as its own bias, and any write would show in the final loop.
    activate_array_cpu(buf, 8, LOGISTIC, 0x101);
    add_bias_a_cpu(buf, buf, 2, 4, 4, LOGISTIC, 0x204);
    maxpool_cpu(buf, 2, 2, 2, 4, out, 1, 1, 1, 2, 2, 0, 1, 0x104);
    // The format is supported here, but the argument before it is 0 where the pooling test passes
    // 1, and that too must leave the output alone.
    maxpool_cpu(buf, 2, 2, 2, 4, out, 1, 1, 1, 2, 2, 0, 0, FFMT_FLT32);
    dwconv_cpu(nullptr, FFMT_FLT16, buf, 2, 2, 1, 4, buf, 1, 1, 0, out, 2, 2, 4, nullptr, 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(buf[i], float(i + 1));
        EXPECT_EQ(out[i], 9.0f);
    }
}

}  // namespace

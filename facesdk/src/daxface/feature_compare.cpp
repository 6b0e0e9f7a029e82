// Feature scoring: score = 100 / (1 + exp(alpha * d + beta)) with d the sum of
// squared differences (8-bit distances first divided by the quant level), and
// the 8-bit quantisation rule.
#include "daxface/feature.h"
#include "daxface/feature_distance.h"

#include "support/fatal.h"

#include <cmath>

namespace {
constexpr const char *kSource = "src/daxface/feature";
}

// Variant 0: output size below 3072; 1: 5120 and above; 2: in between.
float Feature::m_alpha[3] = {4.7953454e-05f, 0.0004903851f, 0.0010687654f};
float Feature::m_beta[3] = {-3.8211944f, -4.368728f, -4.4773097f};
float Feature::m_vmin[3] = {-52.77246f, -17.035723f, -11.715399f};
float Feature::m_vdiff[3] = {112.28345f, 36.068413f, 23.476162f};
int64_t Feature::_model_index = 1;
// The default variant's own quant level, so 8-bit scores are meaningful before
// an extractor has been built (a level of 1 would score every pair near 0).
float Feature::m_quant_level = (255.0f / 36.068413f) * (255.0f / 36.068413f);

int64_t Feature::variant_for_output_size(uint64_t g) {
    if (g < 3072)
        return 0;
    if (g >= 5120)
        return 1;
    return 2;
}

void Feature::use_variant(int64_t index) {
    _model_index = index;
    float scale = 255.0f / m_vdiff[index];
    m_quant_level = scale * scale;
}

namespace dqf {

namespace {

float curve(float t) {
    return 100.0f / (std::exp(t) + 1.0f);
}

float quantised_score(float d) {
    int64_t v = Feature::_model_index;
    return curve(std::fma(d / Feature::m_quant_level, Feature::m_alpha[v], Feature::m_beta[v]));
}

float float_score(float d) {
    int64_t v = Feature::_model_index;
    return curve(std::fma(Feature::m_alpha[v], d, Feature::m_beta[v]));
}

}  // namespace

float score_int8(const int8_t *a, const int8_t *b, size_t n) {
    return quantised_score(distance_int8(a, b, n));
}

float score_uint8(const uint8_t *a, const uint8_t *b, size_t n) {
    return quantised_score(distance_uint8(a, b, n));
}

float score_float(const float *a, const float *b, size_t n) {
    return float_score(distance_float(a, b, n));
}

void score_float_rows(const float *a, const float *const *rows, size_t count, size_t n, float *out) {
    // The distances land in out first, then become scores in place.
    distance_float_rows(a, rows, count, n, out);
    for (size_t r = 0; r < count; ++r)
        out[r] = float_score(out[r]);
}

}  // namespace dqf

float Feature::compare(const std::vector<int8_t> &left, const std::vector<int8_t> &right) {
    if (left.size() != right.size())
        dqf::fatal(kSource, 1075, "compare");
    return dqf::score_int8(left.data(), right.data(), left.size());
}

float Feature::compare(const std::vector<uint8_t> &left, const std::vector<uint8_t> &right) {
    if (left.size() != right.size())
        dqf::fatal(kSource, 1090, "compare");
    return dqf::score_uint8(left.data(), right.data(), left.size());
}

float Feature::compare(const std::vector<float> &left, const std::vector<float> &right) {
    if (left.size() != right.size())
        dqf::fatal(kSource, 1105, "compare");
    return dqf::score_float(left.data(), right.data(), left.size());
}

namespace {

template <typename T>
std::vector<float> compare_sets(const std::vector<std::vector<T>> &left, const std::vector<std::vector<T>> &right) {
    std::vector<float> scores;
    if (left.empty() || right.empty())
        return scores;
    scores.assign(left.size() * right.size(), 0.0f);
    size_t k = 0;
    for (const auto &l : left)
        for (const auto &r : right)
            scores[k++] = Feature::compare(l, r);
    return scores;
}

}  // namespace

std::vector<float> Feature::compare_MxN(const std::vector<std::vector<int8_t>> &left,
                                        const std::vector<std::vector<int8_t>> &right) {
    return compare_sets(left, right);
}

std::vector<float> Feature::compare_MxN(const std::vector<std::vector<uint8_t>> &left,
                                        const std::vector<std::vector<uint8_t>> &right) {
    return compare_sets(left, right);
}

std::vector<float> Feature::compare_MxN(const std::vector<std::vector<float>> &left,
                                        const std::vector<std::vector<float>> &right) {
    return compare_sets(left, right);
}

int Feature::quant_encode_int8(float value, float vmin, float vdiff, float levels) {
    float r = (value - vmin) / vdiff;
    // NaN compares false both ways and lands on the low end like r <= 0.
    if (!(r > 0.0f))
        r = 0.0f;
    else if (r > 1.0f)
        r = 1.0f;
    return static_cast<int>(std::round(r * levels)) - 128;
}

// Feature extractor class of the face SDK. This header holds its process-wide
// comparison parameters and the static scoring and quantisation members that
// work without an extractor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Feature {
public:
    // Score-curve and quantisation parameters per model variant (0, 1, 2).
    static float m_alpha[3];
    static float m_beta[3];
    static float m_vmin[3];
    static float m_vdiff[3];
    // Variant in use and the divisor of 8-bit squared distances.
    static int64_t _model_index;
    static float m_quant_level;

    // Variant chosen by a feature model's output size g.
    static int64_t variant_for_output_size(uint64_t g);
    // Puts a variant in force: _model_index and m_quant_level = (255 / vdiff)^2.
    static void use_variant(int64_t index);

    // Pair scores in 0..100. Features of different lengths stop the process.
    static float compare(const std::vector<int8_t> &left, const std::vector<int8_t> &right);
    static float compare(const std::vector<uint8_t> &left, const std::vector<uint8_t> &right);
    static float compare(const std::vector<float> &left, const std::vector<float> &right);

    // Row-major M x N scores (i over left, j over right); empty when either
    // set is empty.
    static std::vector<float> compare_MxN(const std::vector<std::vector<int8_t>> &left,
                                          const std::vector<std::vector<int8_t>> &right);
    static std::vector<float> compare_MxN(const std::vector<std::vector<uint8_t>> &left,
                                          const std::vector<std::vector<uint8_t>> &right);
    static std::vector<float> compare_MxN(const std::vector<std::vector<float>> &left,
                                          const std::vector<std::vector<float>> &right);

    // 8-bit quantisation of one value; with levels 255 the result is -128..127.
    static int quant_encode_int8(float value, float vmin, float vdiff, float levels);
};

namespace dqf {

// Scoring kernels over raw arrays of n elements, shared by the vector members
// above and the C interface.
float score_int8(const int8_t *a, const int8_t *b, size_t n);
float score_uint8(const uint8_t *a, const uint8_t *b, size_t n);
float score_float(const float *a, const float *b, size_t n);
// out[r] = score_float(a, rows[r], n) for r < count.
void score_float_rows(const float *a, const float *const *rows, size_t count, size_t n, float *out);

// The feature cipher: out = in XOR a key stream that depends only on n (and
// the build's cipher settings). *state receives the generator word after the
// key schedule. out may equal in.
void feature_stream_cipher(const uint8_t *in, uint8_t *out, size_t n, uint32_t *state);

}  // namespace dqf

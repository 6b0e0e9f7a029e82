// C interface of feature scoring and the feature cipher. The caller's arrays
// are read in place and never kept; the flag argument has no effect.
#include "facesdk_feature.h"

#include "support/fatal.h"
#include "daxface/feature.h"

namespace {

// Checks raw C arguments and passes them on to the scoring and cipher functions of dqf. A
// comparison first validates its pointers, then writes one score, or a matrix with one row per
// left feature; a refused call logs through report_error and leaves the output as it was. The
// cipher entries all end in one helper, so both directions run the same transform.
constexpr const char *kSource = "src/daxface/feature";

// Null arrays are refused with the error line and nothing is written.
template <typename T>
bool arrays_present(const T *a, const T *b, size_t n, const float *score, const char *function) {
    // With n == 0 the feature pointers may be null, but score is still required because a result
    // is written even then.
    if (score != nullptr && (n == 0 || (a != nullptr && b != nullptr)))
        return true;
    dqf::report_error(kSource, __LINE__, function);
    return false;
}

template <typename T>
bool sets_present(const T *const *left, size_t m, const T *const *right, size_t n, size_t len, const float *scores,
                  const char *function) {
    bool ok = scores != nullptr && left != nullptr && right != nullptr;
    // Entries are examined only when len is nonzero, so null features of length 0 pass. Once ok
    // turns false both loops stop, so a null table is not indexed.
    for (size_t i = 0; ok && len != 0 && i < m; ++i)
        ok = left[i] != nullptr;
    for (size_t j = 0; ok && len != 0 && j < n; ++j)
        ok = right[j] != nullptr;
    if (!ok)
        dqf::report_error(kSource, __LINE__, function);
    return ok;
}

template <typename T, typename Score>
void score_matrix(const T *const *left, size_t m, const T *const *right, size_t n, size_t len, float *scores,
                  Score score, const char *function) {
    // An empty side means there are no cells, so the call returns before the pointer checks and
    // logs nothing, even for null tables.
    if (m == 0 || n == 0)
        return;
    if (!sets_present(left, m, right, n, len, scores, function))
        return;
    // All entries have been checked by now, so a null one cannot leave a partly filled matrix.
    // With n = 3, left 1 against right 2 goes to scores[1 * 3 + 2], which is scores[5].
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
            scores[i * n + j] = score(left[i], right[j], len);
}

void cipher(const void *in, void *out, size_t n) {
    if (n == 0)
        return;
    if (in == nullptr || out == nullptr) {
        dqf::report_error(kSource, __LINE__, "feature_encrypt");
        return;
    }
    // The state starts at 0 in each call and is dropped at the end, so nothing carries over to the
    // next buffer.
    uint32_t state = 0;
    dqf::feature_stream_cipher(static_cast<const uint8_t *>(in), static_cast<uint8_t *>(out), n, &state);
}

}  // namespace

extern "C" {

void feature_compare(const int8_t *a, const int8_t *b, size_t n, int, float *score) {
    if (arrays_present(a, b, n, score, "feature_compare"))
        *score = dqf::score_int8(a, b, n);
}

void feature_compare_uint8(const uint8_t *a, const uint8_t *b, size_t n, int, float *score) {
    if (arrays_present(a, b, n, score, "feature_compare_uint8"))
        *score = dqf::score_uint8(a, b, n);
}

void feature_compare_float(const float *a, const float *b, size_t n, int, float *score) {
    if (arrays_present(a, b, n, score, "feature_compare_float"))
        *score = dqf::score_float(a, b, n);
}

void feature_compare_MxN(const int8_t *const *left, size_t M, const int8_t *const *right, size_t N, size_t n, int,
                         float *scores) {
    score_matrix(left, M, right, N, n, scores, dqf::score_int8, "feature_compare_MxN");
}

void feature_compare_MxN_uint8(const uint8_t *const *left, size_t M, const uint8_t *const *right, size_t N,
                               size_t n, int, float *scores) {
    score_matrix(left, M, right, N, n, scores, dqf::score_uint8, "feature_compare_MxN_uint8");
}

void feature_compare_MxN_float(const float *const *left, size_t M, const float *const *right, size_t N, size_t n,
                               int, float *scores) {
    if (M == 0 || N == 0 || !sets_present(left, M, right, N, n, scores, "feature_compare_MxN_float"))
        return;
    // Hands the whole right set over once per left feature instead of pair by pair; row i starts
    // at scores + i * N, the same layout as score_matrix.
    for (size_t i = 0; i < M; ++i)
        dqf::score_float_rows(left[i], right, N, n, scores + i * N);
}

void feature_encrypt(const void *in, void *out, size_t n) {
    cipher(in, out, n);
}

void feature_decrypt(const void *in, void *out, size_t n) {
    cipher(in, out, n);
}

void feature_encrypt_uint8(const void *in, void *out, size_t n) {
    cipher(in, out, n);
}

void feature_decrypt_uint8(const void *in, void *out, size_t n) {
    cipher(in, out, n);
}

void feature_encrypt_float(const float *in, float *out, size_t n) {
    // Here n counts floats while the helper counts bytes: 512 values are 2048 bytes.
    cipher(in, out, n * sizeof(float));
}

void feature_decrypt_float(const float *in, float *out, size_t n) {
    cipher(in, out, n * sizeof(float));
}

}  // extern "C"

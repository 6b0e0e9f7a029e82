// Squared-distance kernels of the feature scores: the plain forms and AVX2
// forms that keep the plain forms' order of operations, so their sums are the
// same bits.
#include "daxface/feature_distance.h"

#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DQF_X86_VECTOR 1
#endif

// Without hardware FMA std::fma is a library call per element: give the plain
// float forms an FMA clone too (not under ThreadSanitizer: the clones' resolver
// runs before its runtime is up and crashes an executable that links them).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define DQF_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define DQF_FMA_CLONES
#endif

namespace dqf {

namespace {

template <typename Byte>
float plain_bytes(const Byte *a, const Byte *b, size_t n) {
    float d = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        int diff = static_cast<int>(a[i]) - static_cast<int>(b[i]);
        d += static_cast<float>(diff * diff);
    }
    return d;
}

}  // namespace

namespace scalar {

DQF_FMA_CLONES float distance_float(const float *a, const float *b, size_t n) {
    float d = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        float diff = a[i] - b[i];
        d = std::fma(diff, diff, d);
    }
    return d;
}

DQF_FMA_CLONES void distance_float_rows(const float *a, const float *const *rows, size_t count, size_t n,
                                        float *out) {
    for (size_t r = 0; r < count; ++r)
        out[r] = distance_float(a, rows[r], n);
}

float distance_int8(const int8_t *a, const int8_t *b, size_t n) {
    return plain_bytes(a, b, n);
}

float distance_uint8(const uint8_t *a, const uint8_t *b, size_t n) {
    return plain_bytes(a, b, n);
}

}  // namespace scalar

#ifdef DQF_X86_VECTOR
namespace avx2 {

#define DQF_AVX2 __attribute__((target("avx2,fma")))

// Eight rows at a time, eight elements a step: the eight difference vectors
// are transposed so that lane k holds row k, and each lane then takes its
// fused multiply-adds in index order, as the plain loop does.
DQF_AVX2 void distance_float_rows(const float *a, const float *const *rows, size_t count, size_t n, float *out) {
    size_t r = 0;
    for (; r + 8 <= count; r += 8) {
        const float *p[8];
        for (int k = 0; k < 8; ++k)
            p[k] = rows[r + k];
        __m256 d = _mm256_setzero_ps();
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            __m256 x = _mm256_loadu_ps(a + i);
            __m256 v0 = _mm256_sub_ps(x, _mm256_loadu_ps(p[0] + i));
            __m256 v1 = _mm256_sub_ps(x, _mm256_loadu_ps(p[1] + i));
            __m256 v2 = _mm256_sub_ps(x, _mm256_loadu_ps(p[2] + i));
            __m256 v3 = _mm256_sub_ps(x, _mm256_loadu_ps(p[3] + i));
            __m256 v4 = _mm256_sub_ps(x, _mm256_loadu_ps(p[4] + i));
            __m256 v5 = _mm256_sub_ps(x, _mm256_loadu_ps(p[5] + i));
            __m256 v6 = _mm256_sub_ps(x, _mm256_loadu_ps(p[6] + i));
            __m256 v7 = _mm256_sub_ps(x, _mm256_loadu_ps(p[7] + i));
            __m256 t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpackhi_ps(v0, v1);
            __m256 t2 = _mm256_unpacklo_ps(v2, v3), t3 = _mm256_unpackhi_ps(v2, v3);
            __m256 t4 = _mm256_unpacklo_ps(v4, v5), t5 = _mm256_unpackhi_ps(v4, v5);
            __m256 t6 = _mm256_unpacklo_ps(v6, v7), t7 = _mm256_unpackhi_ps(v6, v7);
            __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
            __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
            __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
            __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
            __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
            __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
            __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
            __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
            __m256 e0 = _mm256_permute2f128_ps(s0, s4, 0x20), e4 = _mm256_permute2f128_ps(s0, s4, 0x31);
            __m256 e1 = _mm256_permute2f128_ps(s1, s5, 0x20), e5 = _mm256_permute2f128_ps(s1, s5, 0x31);
            __m256 e2 = _mm256_permute2f128_ps(s2, s6, 0x20), e6 = _mm256_permute2f128_ps(s2, s6, 0x31);
            __m256 e3 = _mm256_permute2f128_ps(s3, s7, 0x20), e7 = _mm256_permute2f128_ps(s3, s7, 0x31);
            d = _mm256_fmadd_ps(e0, e0, d);
            d = _mm256_fmadd_ps(e1, e1, d);
            d = _mm256_fmadd_ps(e2, e2, d);
            d = _mm256_fmadd_ps(e3, e3, d);
            d = _mm256_fmadd_ps(e4, e4, d);
            d = _mm256_fmadd_ps(e5, e5, d);
            d = _mm256_fmadd_ps(e6, e6, d);
            d = _mm256_fmadd_ps(e7, e7, d);
        }
        float sums[8];
        _mm256_storeu_ps(sums, d);
        for (int k = 0; k < 8; ++k) {
            float s = sums[k];
            for (size_t j = i; j < n; ++j) {
                float diff = a[j] - p[k][j];
                s = std::fma(diff, diff, s);
            }
            out[r + k] = s;
        }
    }
    for (; r < count; ++r)
        out[r] = scalar::distance_float(a, rows[r], n);
}

// The squares summed as integers (exact); when the total stays within 2^24
// every partial float sum of the plain loop is exact too, so the integer total
// is its result. Larger totals take the plain loop. `flip` turns signed bytes
// into unsigned ones with the same differences.
template <bool Signed>
DQF_AVX2 uint64_t integer_squares(const uint8_t *a, const uint8_t *b, size_t n, size_t &done) {
    const __m256i flip = _mm256_set1_epi8(Signed ? static_cast<char>(0x80) : 0);
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)), flip);
        __m256i y = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)), flip);
        __m256i ad = _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
        __m256i lo = _mm256_unpacklo_epi8(ad, zero), hi = _mm256_unpackhi_epi8(ad, zero);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(lo, lo));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(hi, hi));
    }
    uint32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), acc);
    uint64_t total = 0;
    for (uint32_t lane : lanes)
        total += lane;
    done = i;
    return total;
}

// Each 32-bit lane takes n / 8 squares of at most 255^2: below 2^18 elements
// no lane can wrap.
constexpr size_t kMaxIntegerRun = size_t{1} << 18;
constexpr uint64_t kExactFloatLimit = uint64_t{1} << 24;

template <bool Signed, typename Byte>
float distance_bytes(const Byte *a, const Byte *b, size_t n) {
    if (n > kMaxIntegerRun)
        return plain_bytes(a, b, n);
    size_t done = 0;
    uint64_t total =
        integer_squares<Signed>(reinterpret_cast<const uint8_t *>(a), reinterpret_cast<const uint8_t *>(b), n, done);
    for (size_t i = done; i < n; ++i) {
        int diff = static_cast<int>(a[i]) - static_cast<int>(b[i]);
        total += static_cast<uint64_t>(diff * diff);
    }
    if (total <= kExactFloatLimit)
        return static_cast<float>(total);
    return plain_bytes(a, b, n);
}

float distance_int8(const int8_t *a, const int8_t *b, size_t n) {
    return distance_bytes<true>(a, b, n);
}

float distance_uint8(const uint8_t *a, const uint8_t *b, size_t n) {
    return distance_bytes<false>(a, b, n);
}

}  // namespace avx2
#endif

namespace {

struct Kernels {
    float (*f)(const float *, const float *, size_t);
    void (*rows)(const float *, const float *const *, size_t, size_t, float *);
    float (*s8)(const int8_t *, const int8_t *, size_t);
    float (*u8)(const uint8_t *, const uint8_t *, size_t);
    bool vector;
};

Kernels pick_kernels() {
#ifdef DQF_X86_VECTOR
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {scalar::distance_float, avx2::distance_float_rows, avx2::distance_int8, avx2::distance_uint8, true};
#endif
    return {scalar::distance_float, scalar::distance_float_rows, scalar::distance_int8, scalar::distance_uint8,
            false};
}

const Kernels &kernels() {
    static const Kernels picked = pick_kernels();
    return picked;
}

// Picked when the library is loaded (or at the first call, should a static
// constructor elsewhere get there first).
const Kernels &kLoaded = kernels();

}  // namespace

float distance_float(const float *a, const float *b, size_t n) {
    return kernels().f(a, b, n);
}

void distance_float_rows(const float *a, const float *const *rows, size_t count, size_t n, float *out) {
    kernels().rows(a, rows, count, n, out);
}

float distance_int8(const int8_t *a, const int8_t *b, size_t n) {
    return kernels().s8(a, b, n);
}

float distance_uint8(const uint8_t *a, const uint8_t *b, size_t n) {
    return kernels().u8(a, b, n);
}

bool distance_vector_forms() {
    return kLoaded.vector;
}

}  // namespace dqf

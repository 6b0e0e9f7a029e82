// Squared distances behind the feature scores: every form sums in index order
// (floats with fused multiply-adds, 8-bit squares into a float), so the vector
// forms, picked once at load time from the CPU's features, give the very same
// bits as the scalar ones kept beside them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dqf {

float distance_float(const float *a, const float *b, size_t n);
// out[r] = distance_float(a, rows[r], n) for r < count.
void distance_float_rows(const float *a, const float *const *rows, size_t count, size_t n, float *out);
float distance_int8(const int8_t *a, const int8_t *b, size_t n);
float distance_uint8(const uint8_t *a, const uint8_t *b, size_t n);

// The plain forms, used where the CPU has no AVX2 and FMA.
namespace scalar {
float distance_float(const float *a, const float *b, size_t n);
void distance_float_rows(const float *a, const float *const *rows, size_t count, size_t n, float *out);
float distance_int8(const int8_t *a, const int8_t *b, size_t n);
float distance_uint8(const uint8_t *a, const uint8_t *b, size_t n);
}  // namespace scalar

// True when the vector forms are the ones in use.
bool distance_vector_forms();

}  // namespace dqf

// The feature cipher: an RC4-style byte stream keyed by a xorshift generator
// seeded with the byte count, so enciphering twice restores the input.
#include "daxface/feature.h"

#include "facesdk_build_settings.h"

#include <utility>

namespace dqf {

namespace {

uint32_t xorshift32(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

}  // namespace

void feature_stream_cipher(const uint8_t *in, uint8_t *out, size_t n, uint32_t *state) {
    uint32_t x = static_cast<uint32_t>(n) ^ FACESDK_FEATURE_CIPHER_SEED;
    *state = x;

    uint8_t S[256];
    for (int i = 0; i < 256; ++i)
        S[i] = static_cast<uint8_t>(i);
    unsigned j = 0;
    for (unsigned i = 0; i < 256; ++i) {
        x = xorshift32(x);
        j = (j + S[i] + ((x >> (8 * (i % 4))) & 0xFFu)) & 0xFFu;
        std::swap(S[i], S[j]);
    }
    const uint32_t after_schedule = x;

    x = xorshift32(x);
    uint32_t discard = FACESDK_FEATURE_CIPHER_DISCARD_BASE + (x & FACESDK_FEATURE_CIPHER_DISCARD_MASK);
    unsigned i = 0;
    j = 0;
    for (uint32_t k = 0; k < discard; ++k) {
        i = (i + 1) & 0xFFu;
        j = (j + S[i]) & 0xFFu;
        std::swap(S[i], S[j]);
    }
    for (size_t k = 0; k < n; ++k) {
        i = (i + 1) & 0xFFu;
        j = (j + S[i]) & 0xFFu;
        std::swap(S[i], S[j]);
        out[k] = static_cast<uint8_t>(in[k] ^ S[(S[i] + S[j]) & 0xFFu]);
    }
    *state = after_schedule;
}

}  // namespace dqf

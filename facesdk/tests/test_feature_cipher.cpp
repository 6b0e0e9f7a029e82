// Feature cipher: self-inverse, in place, a key stream fixed by the length
// alone, the float forms equal to the byte form, and nothing written for n = 0.
#include "daxface/feature.h"
#include "facesdk_build_settings.h"
#include "facesdk_feature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

std::vector<uint8_t> key_stream(size_t n) {
    std::vector<uint8_t> zeros(n, 0), out(n, 0);
    feature_encrypt(zeros.data(), out.data(), n);
    return out;
}

// Stored features depend on the exact key stream: an independent model of the
// algorithm (xorshift-keyed schedule, discard, RC4 output) over the build's
// settings.
std::vector<uint8_t> model_key_stream(size_t n) {
    uint64_t x = (static_cast<uint64_t>(n) & 0xFFFFFFFFu) ^ FACESDK_FEATURE_CIPHER_SEED;
    auto next = [&x] {
        x = (x ^ (x << 13)) & 0xFFFFFFFFu;
        x = x ^ (x >> 17);
        x = (x ^ (x << 5)) & 0xFFFFFFFFu;
        return static_cast<uint32_t>(x);
    };
    int S[256];
    for (int i = 0; i < 256; ++i)
        S[i] = i;
    int j = 0;
    for (int i = 0; i < 256; ++i) {
        uint32_t w = next();
        int key_byte = static_cast<int>((w >> (8 * (i % 4))) % 256);
        j = (j + S[i] + key_byte) % 256;
        int t = S[i];
        S[i] = S[j];
        S[j] = t;
    }
    uint64_t discard = FACESDK_FEATURE_CIPHER_DISCARD_BASE + (next() & FACESDK_FEATURE_CIPHER_DISCARD_MASK);
    int i = 0;
    j = 0;
    std::vector<uint8_t> out;
    for (uint64_t step = 0; step < discard + n; ++step) {
        i = (i + 1) % 256;
        j = (j + S[i]) % 256;
        int t = S[i];
        S[i] = S[j];
        S[j] = t;
        if (step >= discard)
            out.push_back(static_cast<uint8_t>(S[(S[i] + S[j]) % 256]));
    }
    return out;
}

TEST(FeatureCipher, KeyStreamMatchesIndependentModel) {
    for (size_t n : {1u, 2u, 16u, 511u, 512u, 2048u, 100000u})
        EXPECT_EQ(key_stream(n), model_key_stream(n)) << "n " << n;
}

TEST(FeatureCipher, EncryptThenDecryptRestoresEveryForm) {
    for (size_t n : {1u, 3u, 255u, 256u, 512u, 2048u, 4099u}) {
        auto plain = random_bytes(n, static_cast<uint32_t>(n));
        std::vector<uint8_t> enc(n), dec(n);
        using Fn = void (*)(const void *, void *, size_t);
        const struct {
            Fn encrypt, decrypt;
        } pairs[] = {{feature_encrypt, feature_decrypt},
                     {feature_encrypt_uint8, feature_decrypt_uint8},
                     {feature_encrypt, feature_decrypt_uint8}};
        for (const auto &p : pairs) {
            p.encrypt(plain.data(), enc.data(), n);
            EXPECT_NE(enc, plain) << n;
            p.decrypt(enc.data(), dec.data(), n);
            EXPECT_EQ(dec, plain) << n;
        }
    }
}

TEST(FeatureCipher, KeyStreamDependsOnlyOnLength) {
    const size_t n = 512;
    auto a = random_bytes(n, 1), b = random_bytes(n, 2);
    std::vector<uint8_t> ea(n), eb(n);
    feature_encrypt(a.data(), ea.data(), n);
    feature_encrypt(b.data(), eb.data(), n);
    auto ks = key_stream(n);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(ea[i] ^ a[i], ks[i]) << i;
        ASSERT_EQ(eb[i] ^ b[i], ks[i]) << i;
    }
    // Another length seeds another key stream.
    auto shorter = key_stream(n - 1);
    EXPECT_NE(std::vector<uint8_t>(ks.begin(), ks.end() - 1), shorter);
    // The stream looks like noise: no byte value dominates.
    auto big = key_stream(1 << 16);
    std::vector<int> hist(256, 0);
    for (uint8_t x : big)
        ++hist[x];
    for (int count : hist)
        EXPECT_LT(count, 2 * (1 << 16) / 256);
}

TEST(FeatureCipher, WorksInPlace) {
    auto plain = random_bytes(300, 9);
    auto buf = plain;
    feature_encrypt(buf.data(), buf.data(), buf.size());
    std::vector<uint8_t> out(300);
    feature_encrypt(plain.data(), out.data(), plain.size());
    EXPECT_EQ(buf, out);
    feature_decrypt(buf.data(), buf.data(), buf.size());
    EXPECT_EQ(buf, plain);
}

TEST(FeatureCipher, FloatFormEqualsBytesOfTheFloats) {
    std::mt19937 rng(5);
    std::normal_distribution<float> value(0.0f, 8.0f);
    std::vector<float> f(512);
    for (float &x : f)
        x = value(rng);
    std::vector<float> ef(512), df(512);
    std::vector<uint8_t> eb(512 * 4);
    feature_encrypt_float(f.data(), ef.data(), f.size());
    feature_encrypt(f.data(), eb.data(), eb.size());
    EXPECT_EQ(std::memcmp(ef.data(), eb.data(), eb.size()), 0);
    feature_decrypt_float(ef.data(), df.data(), ef.size());
    EXPECT_EQ(std::memcmp(df.data(), f.data(), eb.size()), 0);
}

TEST(FeatureCipher, ZeroLengthWritesNothing) {
    uint8_t in[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
    feature_encrypt(in, out, 0);
    feature_decrypt_uint8(in, out, 0);
    float fin[1] = {1.0f}, fout[1] = {5.0f};
    feature_encrypt_float(fin, fout, 0);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[3], 9);
    EXPECT_EQ(fout[0], 5.0f);
    feature_encrypt(nullptr, nullptr, 0);
}

TEST(FeatureCipher, StateWordIsOverwritten) {
    uint8_t in[8] = {}, out[8];
    uint32_t state = 0xDEADBEEF;
    dqf::feature_stream_cipher(in, out, sizeof in, &state);
    uint32_t again = 0;
    dqf::feature_stream_cipher(in, out, sizeof in, &again);
    EXPECT_EQ(state, again);
    EXPECT_NE(state, 0xDEADBEEFu);
}

}  // namespace

// libzuvseed's exported interface: EncodeData/DecodeData against OpenSSL's
// SEED-CBC under the configured key and vector, their result codes, and the
// library exporting nothing else.
#include <gtest/gtest.h>

#include <climits>
#include <dlfcn.h>
#include <thread>
#include <vector>

#include "openssl_seed.h"
#include "zuvseed.h"

namespace {

const Bytes kKey = from_hex(ZUVSEED_KEY_HEX);
const Bytes kIv = from_hex(ZUVSEED_IV_HEX);

// EncodeData or DecodeData into a buffer 64 bytes longer than the input.
Bytes run_codec(bool decrypt, const Bytes &in, int *rc)
{
    Bytes out(in.size() + 64);
    uint32_t out_len = (uint32_t)out.size();
    int in_len = (int)in.size();
    *rc = decrypt ? DecodeData(out.data(), &out_len, in.data(), &in_len)
                  : EncodeData(out.data(), &out_len, in.data(), &in_len);
    out.resize(*rc == 0 ? out_len : 0);
    return out;
}

Bytes encode(const Bytes &plain, int *rc) { return run_codec(false, plain, rc); }
Bytes decode(const Bytes &cipher, int *rc) { return run_codec(true, cipher, rc); }

TEST(Zuvseed, LengthsMatchOpensslAndRoundTrip)
{
    std::mt19937 rng(16101);
    for (size_t len : {1, 2, 15, 16, 17, 32, 100, 1000, 4096}) {
        SCOPED_TRACE(len);
        Bytes plain = random_bytes(rng, len);
        int rc = -1;
        Bytes cipher = encode(plain, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(cipher.size(), (len / 16 + 1) * 16);
        EXPECT_EQ(to_hex(cipher), to_hex(openssl_seed(2, true, kKey, kIv, plain, true)));
        EXPECT_EQ(decode(cipher, &rc), plain);
        EXPECT_EQ(rc, 0);
    }
}

TEST(Zuvseed, SixteenBytesGetAWholePaddingBlock)
{
    Bytes plain(16, 0xab);
    int rc = -1;
    Bytes cipher = encode(plain, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(cipher.size(), 32u);
    Bytes raw = openssl_seed(2, false, kKey, kIv, cipher, false);
    EXPECT_EQ(Bytes(raw.begin() + 16, raw.end()), Bytes(16, 0x10));
}

TEST(Zuvseed, DecodeRefusesBadCiphertext)
{
    std::mt19937 rng(3);
    Bytes plain = random_bytes(rng, 40);
    int rc = -1;
    Bytes cipher = encode(plain, &rc);
    ASSERT_EQ(rc, 0);

    Bytes truncated(cipher.begin(), cipher.end() - 1);
    decode(truncated, &rc);
    EXPECT_EQ(rc, 0x1005);

    // Chosen last plaintext blocks, enciphered without padding by OpenSSL.
    struct Case {
        const char *name;
        uint8_t fill, last, at13;
    };
    const Case cases[] = {{"last byte 0", 0x41, 0x00, 0x41},
                          {"last byte 17", 0x11, 0x11, 0x11},
                          {"last byte 255", 0x41, 0xff, 0x41},
                          {"padding bytes differ", 0x04, 0x04, 0x05}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block(32, c.fill);
        block[31] = c.last;
        block[29] = c.at13;
        Bytes bad = openssl_seed(2, true, kKey, kIv, block, false);
        decode(bad, &rc);
        EXPECT_EQ(rc, 0x1003);
    }
}

TEST(Zuvseed, ArgumentChecks)
{
    Bytes in(32, 1), out(64);
    uint32_t out_len = 64;
    int in_len = 32;
    EXPECT_EQ(EncodeData(nullptr, &out_len, in.data(), &in_len), 1);
    EXPECT_EQ(EncodeData(out.data(), &out_len, nullptr, &in_len), 1);
    EXPECT_EQ(DecodeData(nullptr, &out_len, in.data(), &in_len), 1);
    EXPECT_EQ(EncodeData(out.data(), nullptr, in.data(), &in_len), 1);
    EXPECT_EQ(EncodeData(out.data(), &out_len, in.data(), nullptr), 1);
    out_len = 0;
    EXPECT_EQ(EncodeData(out.data(), &out_len, in.data(), &in_len), 1);
    EXPECT_EQ(DecodeData(out.data(), &out_len, in.data(), &in_len), 1);
    // Zero, negative and oversized lengths, refused before anything is read.
    for (int bad : {0, -1, INT_MIN, INT_MAX}) {
        out_len = 64;
        in_len = bad;
        EXPECT_EQ(EncodeData(out.data(), &out_len, in.data(), &in_len), 1) << bad;
        EXPECT_EQ(DecodeData(out.data(), &out_len, in.data(), &in_len), 1) << bad;
    }
    out_len = 47;  // 32 bytes encrypt to 48
    in_len = 32;
    EXPECT_EQ(EncodeData(out.data(), &out_len, in.data(), &in_len), 0x1001);
}

// No shared state: concurrent calls give the same results as one at a time.
TEST(Zuvseed, ConcurrentCallsAgree)
{
    std::mt19937 rng(8);
    Bytes plain = random_bytes(rng, 5000);
    Bytes expected = openssl_seed(2, true, kKey, kIv, plain, true);
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                int rc = -1;
                Bytes cipher = encode(plain, &rc);
                if (rc != 0 || cipher != expected || decode(cipher, &rc) != plain || rc != 0)
                    failures[t]++;
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(Zuvseed, ExportsOnlyEncodeAndDecode)
{
    void *lib = dlopen(ZUVSEED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib, "EncodeData"), nullptr);
    EXPECT_NE(dlsym(lib, "DecodeData"), nullptr);
    for (const char *hidden : {"SeedExecute", "SeedExecuteEX", "SEED_Encrypt", "SEED_KeySchedule",
                               "SeedRoundKey", "CBC_EncUpdate", "PaddCheck"})
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    dlclose(lib);
}

}  // namespace

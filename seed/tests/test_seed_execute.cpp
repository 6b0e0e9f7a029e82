// SeedExecuteEX: one whole operation under a given key and vector, with the
// capacity rule and the argument checks made before any allocation.
#include <gtest/gtest.h>

#include <climits>

#include "openssl_seed.h"
#include "seed_alg.h"

namespace {

const Bytes kKey = from_hex("28dbc3bc49ffd87dcfa509b11d422be7");
const Bytes kIv = from_hex("4706480851e61be85d74bfb3fd956185");

TEST(SeedExecute, EveryModeMatchesOpenssl)
{
    std::mt19937 rng(7);
    for (int mode = SEED_MODE_ECB; mode <= SEED_MODE_CFB; mode++) {
        for (int len : {1, 16, 47, 64}) {
            SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(len));
            Bytes data = random_bytes(rng, (size_t)len), out(len + 16);
            int in_len = len;
            int out_len = (int)out.size();
            ASSERT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 0, mode, SEED_PAD_PKCS, data.data(),
                                    &in_len, out.data(), &out_len),
                      SEED_OK);
            out.resize(out_len);
            EXPECT_EQ(to_hex(out), to_hex(openssl_seed(mode, true, kKey, kIv, data, true)));

            Bytes back(out.size() + 16);
            int cipher_len = (int)out.size();
            int back_len = (int)back.size();
            ASSERT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 1, mode, SEED_PAD_PKCS, out.data(),
                                    &cipher_len, back.data(), &back_len),
                      SEED_OK);
            back.resize(back_len);
            EXPECT_EQ(back, data);
        }
    }
}

// Encryption writes straight into out when it has a block of room beyond the
// input and does not overlap it; otherwise it runs in work buffers. Both give
// OpenSSL's bytes, also in place, and a failed decryption leaves out as it was.
TEST(SeedExecute, DirectAndBufferedPathsAgree)
{
    std::mt19937 rng(11);
    struct Case {
        int len;
        int room;  // capacity beyond len
        bool in_place;
    } cases[] = {{1, 16, false}, {16, 16, false}, {47, 16, false}, {47, 1, false},
                 {1000, 16, false}, {1000, 8, false}, {33, 16, true}, {1000, 16, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + " room " + std::to_string(c.room) +
                     (c.in_place ? " in place" : ""));
        Bytes data = random_bytes(rng, (size_t)c.len);
        Bytes expected = openssl_seed(SEED_MODE_CBC, true, kKey, kIv, data, true);
        Bytes buffer(c.len + c.room, 0xee);
        if (c.in_place)
            std::copy(data.begin(), data.end(), buffer.begin());
        int in_len = c.len;
        int out_len = (int)buffer.size();
        ASSERT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 0, SEED_MODE_CBC, SEED_PAD_PKCS,
                                c.in_place ? buffer.data() : data.data(), &in_len, buffer.data(),
                                &out_len),
                  SEED_OK);
        buffer.resize(out_len);
        EXPECT_EQ(to_hex(buffer), to_hex(expected));
    }

    // Random ciphertext (fixed seed) whose last block does not decrypt to
    // valid padding.
    Bytes bad = random_bytes(rng, 64), out(80, 0xee);
    int in_len = 64, out_len = (int)out.size();
    EXPECT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 1, SEED_MODE_CBC, SEED_PAD_PKCS, bad.data(),
                            &in_len, out.data(), &out_len),
              SEED_ERR_PADDING_CHECK);
    EXPECT_EQ(out, Bytes(80, 0xee));
}

TEST(SeedExecute, OutputLargerThanCapacity)
{
    Bytes data(16, 1), out(64, 0xee);
    int in_len = 16;
    int out_len = 31;  // the ciphertext is 32 bytes
    EXPECT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 0, SEED_MODE_CBC, SEED_PAD_PKCS, data.data(),
                            &in_len, out.data(), &out_len),
              SEED_ERR_INVALID);
    EXPECT_EQ(out[0], 0xee);  // nothing copied
}

TEST(SeedExecute, RefusesBadLengthsAndArguments)
{
    Bytes data(16, 1), out(64);
    for (int bad_len : {0, -1, -16, INT_MIN, INT_MAX, INT_MAX - 63}) {
        int in_len = bad_len;
        int out_len = 64;
        EXPECT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 0, SEED_MODE_CBC, SEED_PAD_PKCS,
                                data.data(), &in_len, out.data(), &out_len),
                  SEED_ERR_ARGUMENT)
            << bad_len;
    }
    int in_len = 16;
    int out_len = 64;
    EXPECT_EQ(SeedExecuteEX(nullptr, kIv.data(), 0, 2, 2, data.data(), &in_len, out.data(), &out_len), 1);
    EXPECT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 0, 2, 2, nullptr, &in_len, out.data(), &out_len), 1);
    EXPECT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 0, 2, 2, data.data(), nullptr, out.data(), &out_len), 1);
    EXPECT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 0, 2, 2, data.data(), &in_len, nullptr, &out_len), 1);
    EXPECT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 0, 2, 2, data.data(), &in_len, out.data(), nullptr), 1);
}

TEST(SeedExecute, PassesOnModeAndPaddingCodes)
{
    Bytes data(20, 1), out(64);
    int in_len = 20;
    int out_len = 64;
    EXPECT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 0, 9, SEED_PAD_PKCS, data.data(), &in_len,
                            out.data(), &out_len),
              SEED_ERR_INVALID);
    out_len = 64;
    EXPECT_EQ(SeedExecuteEX(kKey.data(), kIv.data(), 0, SEED_MODE_ECB, SEED_PAD_NONE, data.data(),
                            &in_len, out.data(), &out_len),
              SEED_ERR_DATA_LENGTH);
}

int execute_test_key(int decrypt, int mode, int padding, const uint8_t *in, int *in_len,
                     uint8_t *out, int *out_len)
{
    return SeedExecuteEX(kKey.data(), kIv.data(), decrypt, mode, padding, in, in_len, out, out_len);
}

// Unsigned capacities: above INT_MAX they are offered as INT_MAX, and the
// count comes back as the number of bytes written.
TEST(SeedExecute, UnsignedCapacityFront)
{
    struct Case {
        const char *name;
        uint32_t capacity;
        int result;
        uint32_t count;
    };
    const Case cases[] = {
        {"exact capacity", 16, SEED_OK, 16},
        {"capacity above INT_MAX", 0xffffffffu, SEED_OK, 16},
        {"capacity 0x80000000", 0x80000000u, SEED_OK, 16},
        {"capacity too small", 15, SEED_ERR_INVALID, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(1, 0x61), out(16);
        int in_len = 1;
        uint32_t out_len = c.capacity;
        EXPECT_EQ(seed_execute_unsigned(execute_test_key, 0, SEED_MODE_CBC, SEED_PAD_PKCS,
                                        data.data(), &in_len, out.data(), &out_len),
                  c.result);
        EXPECT_EQ(out_len, c.count);
        if (c.result == SEED_OK) {
            EXPECT_EQ(to_hex(out),
                      to_hex(openssl_seed(SEED_MODE_CBC, true, kKey, kIv, data, true)));
        }
    }
    Bytes data(16, 1), out(64);
    int in_len = 0;
    uint32_t out_len = 0xffffffffu;  // refused before anything: count untouched
    EXPECT_EQ(seed_codec_run(execute_test_key, 0, out.data(), &out_len, data.data(), &in_len),
              SEED_ERR_ARGUMENT);
    EXPECT_EQ(out_len, 0xffffffffu);
}

}  // namespace

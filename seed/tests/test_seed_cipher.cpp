// SEED block operations: the RFC 4269 test vectors under both sets of names,
// and random keys and blocks against OpenSSL's SEED-ECB.
#include <gtest/gtest.h>

#include <cstring>

#include "openssl_seed.h"
#include "seed_cipher.h"

namespace {

struct Vector {
    const char *key, *plain, *cipher;
};

// RFC 4269, Appendix B.
const Vector kRfcVectors[] = {
    {"00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f",
     "5ebac6e0054e166819aff1cc6d346cdb"},
    {"000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
     "c11f22f20140505084483597e4370f43"},
    {"4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d",
     "ee54d13ebcae706d226bc3142cd40d4a"},
    {"28dbc3bc49ffd87dcfa509b11d422be7", "b41e6be2eba84a148e2eed84593c5ec7",
     "9b9b7bfcd1813cb95d0b3618f40f5122"},
};

TEST(SeedCipher, RfcVectorsBothNames)
{
    for (const Vector &v : kRfcVectors) {
        SCOPED_TRACE(v.key);
        Bytes key = from_hex(v.key), block = from_hex(v.plain);
        uint32_t round_keys[SEED_ROUND_KEY_WORDS];
        SeedRoundKey(round_keys, key.data());

        SEED_Encrypt(round_keys, block.data());
        EXPECT_EQ(to_hex(block), v.cipher);
        SEED_Decrypt(round_keys, block.data());
        EXPECT_EQ(to_hex(block), v.plain);

        SeedEncrypt(block.data(), round_keys);
        EXPECT_EQ(to_hex(block), v.cipher);
        SeedDecrypt(block.data(), round_keys);
        EXPECT_EQ(to_hex(block), v.plain);
    }
}

// Four vectors touch few table entries; random keys and blocks reach all
// of them, in the key schedule and in the rounds.
TEST(SeedCipher, RandomBlocksMatchOpenssl)
{
    std::mt19937 rng(4269);
    for (int i = 0; i < 500; i++) {
        Bytes key = random_bytes(rng, 16), block = random_bytes(rng, 16);
        Bytes expected = openssl_seed(1, true, key, {}, block, false);
        uint32_t round_keys[SEED_ROUND_KEY_WORDS];
        SeedRoundKey(round_keys, key.data());
        Bytes ours = block;
        SEED_Encrypt(round_keys, ours.data());
        ASSERT_EQ(to_hex(ours), to_hex(expected)) << "key " << to_hex(key);
        SEED_Decrypt(round_keys, ours.data());
        ASSERT_EQ(ours, block);
    }
}

}  // namespace

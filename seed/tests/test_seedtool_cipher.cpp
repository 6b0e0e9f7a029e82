// seedtool's cipher front end: its SeedExecute runs CBC only (0x1001 for any
// other mode) with int capacity and count, and its EncodeData/DecodeData
// match OpenSSL's SEED-CBC under the tool's default key and vector.
#include <gtest/gtest.h>

extern "C" {
#include "seed_alg.h"
#include "seedtool.h"
}

#include "openssl_seed.h"

namespace {

const Bytes kKey = from_hex(SEEDTOOL_KEY_HEX);
const Bytes kIv = from_hex(SEEDTOOL_IV_HEX);

TEST(SeedtoolCipher, SeedExecuteAcceptsCbcOnly)
{
    struct Case {
        int mode;
        int result;
    };
    const Case cases[] = {{SEED_MODE_ECB, SEED_ERR_INVALID}, {SEED_MODE_CBC, SEED_OK},
                          {SEED_MODE_OFB, SEED_ERR_INVALID}, {SEED_MODE_CFB, SEED_ERR_INVALID},
                          {0, SEED_ERR_INVALID},             {9, SEED_ERR_INVALID}};
    const Bytes data(20, 0x5a);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Bytes out(64, 0xee);
        int in_len = (int)data.size();
        int out_len = (int)out.size();
        EXPECT_EQ(SeedExecute(0, c.mode, SEED_PAD_PKCS, data.data(), &in_len, out.data(), &out_len),
                  c.result);
        if (c.result == SEED_OK) {
            out.resize((size_t)out_len);
            EXPECT_EQ(to_hex(out), to_hex(openssl_seed(SEED_MODE_CBC, true, kKey, kIv, data, true)));
        } else {
            EXPECT_EQ(out[0], 0xee);
        }
    }
}

TEST(SeedtoolCipher, EncodeDecodeRoundTrip)
{
    for (size_t len : {1u, 15u, 16u, 17u, 100u}) {
        SCOPED_TRACE(len);
        Bytes plain(len, 0x31), cipher(len + 64), back(len + 64);
        int in_len = (int)len;
        uint32_t cipher_len = (uint32_t)cipher.size();
        ASSERT_EQ(EncodeData(cipher.data(), &cipher_len, plain.data(), &in_len), SEED_OK);
        EXPECT_EQ(cipher_len, (len / 16 + 1) * 16);
        cipher.resize(cipher_len);
        EXPECT_EQ(to_hex(cipher), to_hex(openssl_seed(SEED_MODE_CBC, true, kKey, kIv, plain, true)));
        int cipher_in = (int)cipher_len;
        uint32_t back_len = (uint32_t)back.size();
        ASSERT_EQ(DecodeData(back.data(), &back_len, cipher.data(), &cipher_in), SEED_OK);
        back.resize(back_len);
        EXPECT_EQ(back, plain);
    }
}

}  // namespace

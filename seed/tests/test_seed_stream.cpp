// SEED streaming layer (init/update/final) in the four modes: random
// chunking against OpenSSL for every length 0-300, the openssl command for
// a sample of lengths, and the result codes of the update and final calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "openssl_seed.h"
#include "seed_alg.h"

namespace {

struct StreamResult {
    int rc = SEED_OK;
    Bytes out;
};

// One streaming operation with the input cut into random chunks (empty
// chunks included).
StreamResult stream(int mode, int padding, bool encrypt, const Bytes &key, const Bytes &iv,
           const Bytes &data, std::mt19937 &rng)
{
    seed_alg_info info;
    StreamResult run;
    SEED_SetAlgInfo((uint32_t)mode, (uint32_t)padding, iv.empty() ? nullptr : iv.data(), &info);
    EXPECT_EQ(SEED_KeySchedule(key.data(), 16, &info), SEED_OK);
    EXPECT_EQ(encrypt ? SEED_EncInit(&info) : SEED_DecInit(&info), SEED_OK);
    size_t pos = 0;
    while (pos < data.size()) {
        size_t chunk = std::min(data.size() - pos, (size_t)(rng() % 41));
        Bytes out(chunk + 16);
        uint32_t n = 0;
        run.rc = encrypt ? SEED_EncUpdate(&info, data.data() + pos, (int)chunk, out.data(), &n)
                         : SEED_DecUpdate(&info, data.data() + pos, (int)chunk, out.data(), &n);
        if (run.rc != SEED_OK)
            return run;
        run.out.insert(run.out.end(), out.begin(), out.begin() + n);
        pos += chunk;
    }
    Bytes out(16);
    int n = 0;
    run.rc = encrypt ? SEED_EncFinal(&info, out.data(), &n) : SEED_DecFinal(&info, out.data(), &n);
    if (run.rc == SEED_OK)
        run.out.insert(run.out.end(), out.begin(), out.begin() + n);
    return run;
}

struct ModeCase {
    int mode;
    int padding;
    bool whole_blocks_only;  // no padding in ECB/CBC: lengths that are multiples of 16
};

const ModeCase kModes[] = {
    {SEED_MODE_ECB, SEED_PAD_PKCS, false}, {SEED_MODE_CBC, SEED_PAD_PKCS, false},
    {SEED_MODE_OFB, SEED_PAD_PKCS, false}, {SEED_MODE_CFB, SEED_PAD_PKCS, false},
    {SEED_MODE_OFB, SEED_PAD_NONE, false}, {SEED_MODE_CFB, SEED_PAD_NONE, false},
    {SEED_MODE_ECB, SEED_PAD_NONE, true},  {SEED_MODE_CBC, SEED_PAD_NONE, true},
};

TEST(SeedStream, AllModesMatchOpensslForLengths0To300)
{
    std::mt19937 rng(2005);
    for (const ModeCase &m : kModes) {
        // OpenSSL pads only ECB and CBC; OFB and CFB are streams either way.
        bool openssl_pad = m.padding == SEED_PAD_PKCS;
        for (size_t len = 0; len <= 300; len++) {
            if (m.whole_blocks_only && len % 16 != 0)
                continue;
            SCOPED_TRACE(std::string(openssl_seed_name(m.mode)) + " padding " +
                         std::to_string(m.padding) + " length " + std::to_string(len));
            Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
            Bytes data = random_bytes(rng, len);
            Bytes expected = openssl_seed(m.mode, true, key, iv, data, openssl_pad);

            StreamResult enc = stream(m.mode, m.padding, true, key, iv, data, rng);
            ASSERT_EQ(enc.rc, SEED_OK);
            ASSERT_EQ(to_hex(enc.out), to_hex(expected));

            StreamResult dec = stream(m.mode, m.padding, false, key, iv, expected, rng);
            ASSERT_EQ(dec.rc, SEED_OK);
            ASSERT_EQ(to_hex(dec.out), to_hex(data));
        }
    }
}

// The openssl command itself, on files, for a sample of lengths.
TEST(SeedStream, MatchesOpensslCommand)
{
    testsupport::TempDir tmp("seed_stream");
    const std::string dir = tmp.path(), in_path = dir + "/in", out_path = dir + "/out";
    std::mt19937 rng(4010);
    const char *names[] = {nullptr, "seed-ecb", "seed-cbc", "seed-ofb", "seed-cfb"};
    for (int mode = SEED_MODE_ECB; mode <= SEED_MODE_CFB; mode++) {
        for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 100, 300}) {
            SCOPED_TRACE(std::string(names[mode]) + " length " + std::to_string(len));
            Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
            Bytes data = random_bytes(rng, len);
            std::ofstream(in_path, std::ios::binary)
                .write((const char *)data.data(), (std::streamsize)data.size());
            std::string cmd = std::string("openssl enc -") + names[mode] +
                              " -provider legacy -provider default -K " + to_hex(key) +
                              (mode == SEED_MODE_ECB ? "" : " -iv " + to_hex(iv)) + " -in " +
                              in_path + " -out " + out_path;
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            std::ifstream file(out_path, std::ios::binary);
            Bytes expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

            StreamResult enc = stream(mode, SEED_PAD_PKCS, true, key, iv, data, rng);
            ASSERT_EQ(enc.rc, SEED_OK);
            EXPECT_EQ(to_hex(enc.out), to_hex(expected));
        }
    }
}

class SeedStreamCodes : public ::testing::Test {
protected:
    void SetUp() override { key_ = Bytes(16, 0x5a); }

    void start(int mode, int padding, bool encrypt)
    {
        SEED_SetAlgInfo((uint32_t)mode, (uint32_t)padding, nullptr, &info_);
        ASSERT_EQ(SEED_KeySchedule(key_.data(), 16, &info_), SEED_OK);
        ASSERT_EQ(encrypt ? SEED_EncInit(&info_) : SEED_DecInit(&info_), SEED_OK);
    }

    Bytes key_;
    seed_alg_info info_;
    uint8_t out_[64] = {};
    uint32_t update_len_ = 0;
    int final_len_ = 0;
};

TEST_F(SeedStreamCodes, KeyLengthOtherThan16)
{
    for (int len : {0, 15, 17, 32})
        EXPECT_EQ(SEED_KeySchedule(key_.data(), len, &info_), SEED_ERR_KEY_LENGTH) << len;
}

TEST_F(SeedStreamCodes, EcbWithoutPaddingRefusesPartialBlock)
{
    start(SEED_MODE_ECB, SEED_PAD_NONE, true);
    Bytes data(20, 7);
    ASSERT_EQ(SEED_EncUpdate(&info_, data.data(), 20, out_, &update_len_), SEED_OK);
    EXPECT_EQ(update_len_, 16u);
    EXPECT_EQ(SEED_EncFinal(&info_, out_ + 16, &final_len_), SEED_ERR_DATA_LENGTH);
}

TEST_F(SeedStreamCodes, StreamModesSplitTwentyBytesSixteenAndFour)
{
    for (int mode : {SEED_MODE_OFB, SEED_MODE_CFB}) {
        SCOPED_TRACE(mode);
        Bytes data(20);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)i;
        start(mode, SEED_PAD_PKCS, true);
        ASSERT_EQ(SEED_EncUpdate(&info_, data.data(), 20, out_, &update_len_), SEED_OK);
        ASSERT_EQ(SEED_EncFinal(&info_, out_ + update_len_, &final_len_), SEED_OK);
        EXPECT_EQ(update_len_, 16u);
        EXPECT_EQ(final_len_, 4);

        Bytes cipher(out_, out_ + 20), plain(64);
        start(mode, SEED_PAD_PKCS, false);
        ASSERT_EQ(SEED_DecUpdate(&info_, cipher.data(), 20, plain.data(), &update_len_), SEED_OK);
        ASSERT_EQ(SEED_DecFinal(&info_, plain.data() + update_len_, &final_len_), SEED_OK);
        EXPECT_EQ(update_len_ + (uint32_t)final_len_, 20u);
        plain.resize(20);
        EXPECT_EQ(plain, data);
    }
}

TEST_F(SeedStreamCodes, DecryptionKeepsTheLastBlockForTheFinal)
{
    start(SEED_MODE_CBC, SEED_PAD_PKCS, false);
    Bytes cipher(32, 1);
    ASSERT_EQ(SEED_DecUpdate(&info_, cipher.data(), 16, out_, &update_len_), SEED_OK);
    EXPECT_EQ(update_len_, 0u);
    ASSERT_EQ(SEED_DecUpdate(&info_, cipher.data() + 16, 16, out_, &update_len_), SEED_OK);
    EXPECT_EQ(update_len_, 16u);
    EXPECT_EQ(info_.buffer_len, 16u);
}

TEST_F(SeedStreamCodes, CipherNotAMultipleOf16)
{
    for (int mode : {SEED_MODE_ECB, SEED_MODE_CBC}) {
        start(mode, SEED_PAD_PKCS, false);
        Bytes cipher(37, 3);
        ASSERT_EQ(SEED_DecUpdate(&info_, cipher.data(), 37, out_, &update_len_), SEED_OK);
        EXPECT_EQ(SEED_DecFinal(&info_, out_ + update_len_, &final_len_), SEED_ERR_CIPHER_LENGTH);
    }
}

// Ciphertext whose last block decrypts to a chosen block: encrypt it in
// ECB without padding.
TEST_F(SeedStreamCodes, BadPkcsPaddingIsRefused)
{
    struct Case {
        const char *name;
        Bytes last_block;
    };
    Bytes zero_end(16, 0x41), too_big(16, 0x11), mixed(16, 0x04);
    zero_end[15] = 0;
    mixed[13] = 0x05;
    const Case cases[] = {{"last byte 0", zero_end}, {"last byte 17", too_big}, {"padding bytes differ", mixed}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(SEED_MODE_ECB, SEED_PAD_NONE, true);
        ASSERT_EQ(SEED_EncUpdate(&info_, c.last_block.data(), 16, out_, &update_len_), SEED_OK);
        Bytes cipher(out_, out_ + 16);
        start(SEED_MODE_ECB, SEED_PAD_PKCS, false);
        ASSERT_EQ(SEED_DecUpdate(&info_, cipher.data(), 16, out_, &update_len_), SEED_OK);
        EXPECT_EQ(SEED_DecFinal(&info_, out_, &final_len_), SEED_ERR_PADDING_CHECK);
    }
}

TEST_F(SeedStreamCodes, FullPaddingBlockGivesNoData)
{
    Bytes block(16, 0x10);
    EXPECT_EQ(PaddCheck(block.data(), 16, SEED_PAD_PKCS), 0);
    EXPECT_EQ(PaddCheck(block.data(), 16, 7), SEED_ERR_INVALID);
    EXPECT_EQ(PaddSet(block.data(), 3, 16, 7), SEED_ERR_INVALID);
}

// PaddCheck returns the data length of the last block, or a result code.
TEST_F(SeedStreamCodes, PaddCheckReturnsDataLength)
{
    struct Case {
        const char *name;
        Bytes block;
        int padding;
        int expected;
    };
    Bytes one(16, 0x41), fifteen(16, 0x0f), bad(16, 0x03), zero(16, 0x41);
    one[15] = 0x01;
    fifteen[0] = 0x41;
    bad[14] = 0x04;
    zero[15] = 0x00;
    const Case cases[] = {
        {"one padding byte", one, SEED_PAD_PKCS, 15},
        {"fifteen padding bytes", fifteen, SEED_PAD_PKCS, 1},
        {"padding bytes differ", bad, SEED_PAD_PKCS, SEED_ERR_PADDING_CHECK},
        {"last byte 0", zero, SEED_PAD_PKCS, SEED_ERR_PADDING_CHECK},
        {"no padding", zero, SEED_PAD_NONE, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PaddCheck(c.block.data(), 16, c.padding), c.expected);
    }
}

TEST_F(SeedStreamCodes, UnknownModeAndSameBuffer)
{
    Bytes data(32, 9);
    start(SEED_MODE_CBC, SEED_PAD_PKCS, true);
    EXPECT_EQ(SEED_EncUpdate(&info_, data.data(), 32, data.data(), &update_len_), SEED_ERR_INVALID);
    for (uint32_t mode : {0u, 5u, 0xffffffffu}) {
        info_.mode = mode;
        EXPECT_EQ(SEED_EncUpdate(&info_, data.data(), 32, out_, &update_len_), SEED_ERR_INVALID);
        EXPECT_EQ(SEED_DecUpdate(&info_, data.data(), 32, out_, &update_len_), SEED_ERR_INVALID);
        EXPECT_EQ(SEED_EncFinal(&info_, out_, &final_len_), SEED_ERR_INVALID);
        EXPECT_EQ(SEED_DecFinal(&info_, out_, &final_len_), SEED_ERR_INVALID);
    }
}

TEST_F(SeedStreamCodes, NegativeLengthIsRefused)
{
    Bytes data(32, 9);
    start(SEED_MODE_ECB, SEED_PAD_PKCS, true);
    EXPECT_EQ(SEED_EncUpdate(&info_, data.data(), -1, out_, &update_len_), SEED_ERR_INVALID);
    EXPECT_EQ(info_.buffer_len, 0u);
}

TEST_F(SeedStreamCodes, UnknownPaddingInEcbFinal)
{
    start(SEED_MODE_ECB, 9, true);
    EXPECT_EQ(SEED_EncFinal(&info_, out_, &final_len_), SEED_ERR_INVALID);
}

}  // namespace

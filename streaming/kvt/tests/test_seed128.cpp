// SEED-128 camera streams: the user key formed from password, user name and
// MAC, and the enciphered parts of NAL units, checked against blocks that
// `openssl enc -seed-ecb` enciphers with the expected key.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "kvt_def.h"
#include "kvt_seed128.h"
#include "testsupport/testsupport.h"
#include "kvt_util.h"

using namespace testsupport;

namespace {

const char kOpenssl[] = "openssl enc -seed-ecb -provider legacy -provider default -nopad";

bool openssl_has_seed()
{
    return run_command(std::string("echo -n 0123456789abcdef | ") + kOpenssl +
                       " -K 00000000000000000000000000000000 >/dev/null 2>&1") == 0;
}

// ECB-encrypts whole blocks with openssl.
Bytes openssl_encrypt(const TempDir &dir, const std::string &key_hex, const Bytes &plain)
{
    write_bytes(dir.file("plain"), plain);
    std::string cmd = std::string(kOpenssl) + " -e -K " + key_hex + " -in " + dir.file("plain") +
                      " -out " + dir.file("cipher");
    EXPECT_EQ(run_command(cmd), 0) << cmd;
    return read_bytes(dir.file("cipher"));
}

class Seed128 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tool_available("openssl") || !openssl_has_seed())
            GTEST_SKIP() << "openssl with the legacy SEED cipher is not available";
    }
    TempDir dir_;
};

struct KeyCase {
    const char *name, *user, *password, *mac;
    const char *key_hex;  // the user key cameras derive
};

const KeyCase kKeyCases[] = {
    {"10 bytes, then all six MAC bytes", "admin", "12345", "001122AABBCC",
     "31323334356164" "6d696e001122aabbcc"},
    {"14 bytes, then two MAC bytes", "camera", "password", "001122AABBCC",
     "70617373776f726463616d6572610011"},
    {"16 bytes of password only", "admin", "longpassword1234", "001122AABBCC",
     "6c6f6e6770617373776f726431323334"},
    {"18 bytes cut at 16", "uvwxyz", "abcdefghijkl", "001122AABBCC",
     "6162636465666768696a6b6c75767778"},
    {"short, zero filled", "u", "p", "a1b2c3d4e5f6", "7075a1b2c3d4e5f60000000000000000"},
    {"MAC with separators", "u", "p", "00:11:22:33:44:55", "70750000002200000000000000000000"},
    {"short MAC text", "u", "p", "ABC", "7075ab00000000000000000000000000"},
};

TEST_F(Seed128, RoundKeysFromCredentialsDecryptOpensslBlocks)
{
    std::mt19937 rng(5);
    Bytes plain(64);
    for (auto &b : plain)
        b = uint8_t(rng());
    for (const auto &c : kKeyCases) {
        SCOPED_TRACE(c.name);
        uint32_t round_key[32];
        ASSERT_EQ(kvt_util_create_roundkey(c.user, c.password, c.mac, round_key), 0);
        Bytes data = openssl_encrypt(dir_, c.key_hex, plain);
        ASSERT_EQ(data.size(), plain.size());
        for (size_t at = 0; at < data.size(); at += 16)
            SeedDecrypt(data.data() + at, round_key);
        EXPECT_EQ(to_hex(data), to_hex(plain));
        // Encryption through libkvt's export gives openssl's blocks back.
        Bytes again = plain;
        for (size_t at = 0; at < again.size(); at += 16)
            SeedEncrypt(again.data() + at, round_key);
        EXPECT_EQ(to_hex(again), to_hex(openssl_encrypt(dir_, c.key_hex, plain)));
    }
}

TEST(Seed128Keys, EmptyTextsAreRefused)
{
    uint32_t round_key[32];
    memset(round_key, 0xab, sizeof round_key);
    EXPECT_EQ(kvt_util_create_roundkey("admin", "", "001122334455", round_key), -1);
    EXPECT_EQ(kvt_util_create_roundkey("", "pw", "001122334455", round_key), -1);
    EXPECT_EQ(kvt_util_create_roundkey("admin", "pw", "", round_key), -1);
    EXPECT_EQ(kvt_util_create_roundkey(nullptr, "pw", "001122334455", round_key), -1);
    for (uint32_t word : round_key)
        EXPECT_EQ(word, 0xababababu);
}

enum Form { H264_NAL, H265_NAL, FU_START };

struct UnitCase {
    const char *name;
    Form form;
    int codec;     // for FU_START
    int nal_type;  // for FU_START
    Bytes header;  // NAL header bytes (none for FU_START)
    int length;    // whole unit (or fragment payload) length
    int enc_from;  // enciphered byte range [enc_from, enc_to)
    int enc_to;
};

const UnitCase kUnits[] = {
    {"h264 SPS 20 bytes", H264_NAL, 0, 0, {0x67}, 20, 1, 17},
    {"h264 SPS 16 bytes", H264_NAL, 0, 0, {0x67}, 16, 0, 0},
    {"h264 SPS 17 bytes", H264_NAL, 0, 0, {0x67}, 17, 1, 17},
    {"h264 PPS 5 bytes", H264_NAL, 0, 0, {0x68}, 5, 0, 0},
    {"h264 PPS 40 bytes", H264_NAL, 0, 0, {0x68}, 40, 1, 33},
    {"h264 IDR 1000 bytes", H264_NAL, 0, 0, {0x65}, 1000, 1, 17},
    {"h264 non-IDR 17 bytes", H264_NAL, 0, 0, {0x41}, 17, 1, 17},
    {"h264 SEI", H264_NAL, 0, 0, {0x06}, 100, 0, 0},
    {"h264 delimiter", H264_NAL, 0, 0, {0x09}, 20, 0, 0},
    {"h264 STAP-A", H264_NAL, 0, 0, {0x18}, 100, 0, 0},
    {"h265 SPS 50 bytes", H265_NAL, 0, 0, {0x42, 0x01}, 50, 2, 50},
    {"h265 PPS 20 bytes", H265_NAL, 0, 0, {0x44, 0x01}, 20, 2, 18},
    {"h265 slice 18 bytes", H265_NAL, 0, 0, {0x02, 0x01}, 18, 2, 18},
    {"h265 slice 17 bytes", H265_NAL, 0, 0, {0x02, 0x01}, 17, 0, 0},
    {"h265 IDR_W_RADL", H265_NAL, 0, 0, {0x26, 0x01}, 300, 2, 18},
    {"h265 VPS", H265_NAL, 0, 0, {0x40, 0x01}, 60, 0, 0},
    {"h265 SEI", H265_NAL, 0, 0, {0x4e, 0x01}, 60, 0, 0},
    {"h265 aggregation", H265_NAL, 0, 0, {0x60, 0x01}, 60, 0, 0},
    {"h264 FU-A IDR start", FU_START, KVT_VIDEO_CODEC_H264, 5, {}, 1200, 0, 16},
    {"h264 FU-A slice start", FU_START, KVT_VIDEO_CODEC_H264, 1, {}, 16, 0, 16},
    {"h264 FU-A short start", FU_START, KVT_VIDEO_CODEC_H264, 5, {}, 10, 0, 0},
    {"h264 FU-A SPS", FU_START, KVT_VIDEO_CODEC_H264, 7, {}, 100, 0, 0},
    {"h265 FU slice start", FU_START, KVT_VIDEO_CODEC_H265, 1, {}, 500, 0, 16},
    {"h265 FU CRA start", FU_START, KVT_VIDEO_CODEC_H265, 21, {}, 500, 0, 16},
    {"h265 FU SPS", FU_START, KVT_VIDEO_CODEC_H265, 33, {}, 500, 0, 0},
    {"h265 FU short start", FU_START, KVT_VIDEO_CODEC_H265, 19, {}, 15, 0, 0},
};

TEST_F(Seed128, DecryptsExactlyTheEncipheredBytesOfEachUnit)
{
    const char *key_hex = "31323334356164" "6d696e001122aabbcc";
    uint32_t round_key[32];
    ASSERT_EQ(kvt_util_create_roundkey("admin", "12345", "001122AABBCC", round_key), 0);
    std::mt19937 rng(9);
    for (const auto &c : kUnits) {
        SCOPED_TRACE(c.name);
        Bytes plain(size_t(c.length));
        for (auto &b : plain)
            b = uint8_t(rng());
        std::copy(c.header.begin(), c.header.end(), plain.begin());

        // What the camera sends: the chosen blocks enciphered with openssl.
        Bytes wire = plain;
        if (c.enc_to > c.enc_from) {
            Bytes part(plain.begin() + c.enc_from, plain.begin() + c.enc_to);
            Bytes enciphered = openssl_encrypt(dir_, key_hex, part);
            ASSERT_EQ(enciphered.size(), part.size());
            std::copy(enciphered.begin(), enciphered.end(), wire.begin() + c.enc_from);
        }
        // An exactly sized heap copy, so any access past the unit is caught
        // by the sanitizer builds.
        std::unique_ptr<uint8_t[]> unit(new uint8_t[wire.size()]);
        memcpy(unit.get(), wire.data(), wire.size());
        int blocks = 0;
        switch (c.form) {
        case H264_NAL: blocks = kvt_seed128_decrypt_h264_nal(round_key, unit.get(), c.length); break;
        case H265_NAL: blocks = kvt_seed128_decrypt_h265_nal(round_key, unit.get(), c.length); break;
        case FU_START:
            blocks = kvt_seed128_decrypt_fu_start(round_key, c.codec, c.nal_type, unit.get(), c.length);
            break;
        }
        EXPECT_EQ(blocks, (c.enc_to - c.enc_from) / 16);
        EXPECT_EQ(to_hex(Bytes(unit.get(), unit.get() + c.length)), to_hex(plain));
    }
}

}  // namespace

// MD5 against the RFC 1321 test suite and base64 against the RFC 4648
// section 10 vectors, plus GLib's base64 as a second reference.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvt_md5.h"
#include "kvt_util.h"

namespace {

std::string md5_hex(const std::string &data, size_t chunk)
{
    MD5Context ctx;
    MD5Init(&ctx);
    for (size_t at = 0; at < data.size(); at += chunk) {
        size_t n = std::min(chunk, data.size() - at);
        MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data() + at), uint32_t(n));
    }
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

struct Md5Case {
    const char *input;
    const char *digest;
};

const Md5Case kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321SuiteWholeAndInPieces)
{
    for (const auto &c : kRfc1321Suite) {
        for (size_t chunk : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(1000)})
            EXPECT_EQ(md5_hex(c.input, chunk), c.digest) << '"' << c.input << "\" chunk " << chunk;
    }
}

TEST(Md5, MillionAAndBlockBoundariesMatchGlib)
{
    EXPECT_EQ(md5_hex(std::string(1000000, 'a'), 4096), "7707d6ae4e027c70eea2a935c2296f21");
    // Lengths around the padding boundary (55, 56, 63, 64, 119, 120 ...).
    std::mt19937 rng(7);
    for (size_t len = 50; len <= 130; len++) {
        std::string data(len, '\0');
        for (auto &ch : data)
            ch = char(rng());
        gchar *expected = g_compute_checksum_for_data(
            G_CHECKSUM_MD5, reinterpret_cast<const guchar *>(data.data()), data.size());
        EXPECT_EQ(md5_hex(data, 7), expected) << "length " << len;
        g_free(expected);
    }
}

TEST(Md5, JoinedTextsHashWithColons)
{
    char joined[33], direct[33];
    const char *two[] = {"a", "b"};
    const char *one[] = {"a:b"};
    kvt_util_md5_hash(two, 2, joined);
    kvt_util_md5_hash(one, 1, direct);
    EXPECT_STREQ(joined, direct);
    EXPECT_STREQ(direct, md5_hex("a:b", 64).c_str());
    const char *single[] = {"abc"};
    kvt_util_md5_hash(single, 1, direct);
    EXPECT_STREQ(direct, "900150983cd24fb0d6963f7d28e17f72");
}

struct B64Case {
    const char *plain;
    const char *encoded;
};

const B64Case kRfc4648Vectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},      {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesRfc4648Vectors)
{
    for (const auto &c : kRfc4648Vectors) {
        char *out = kvt_util_create_b64_str(reinterpret_cast<const unsigned char *>(c.plain),
                                            unsigned(strlen(c.plain)));
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.encoded) << c.plain;
        free(out);
    }
}

TEST(Base64, DecodesRfc4648VectorsInPlace)
{
    for (const auto &c : kRfc4648Vectors) {
        std::string text = c.encoded;
        int rest = -1;
        int n = kvt_util_unbase64(text.data(), int(text.size()), &rest);
        EXPECT_EQ(rest, 0);
        ASSERT_EQ(size_t(n), strlen(c.plain)) << c.encoded;
        EXPECT_EQ(text.substr(0, size_t(n)), c.plain);
        for (size_t i = size_t(n); i < text.size(); i++)
            EXPECT_EQ(text[i], '\0') << "byte " << i << " of " << c.encoded;
    }
}

TEST(Base64, DecoderSkipsLineBreaksAndKeepsAnUnfinishedGroup)
{
    std::string broken = "Zm9v\r\nYmFy";
    EXPECT_EQ(kvt_util_unbase64(broken.data(), int(broken.size()), nullptr), 6);
    EXPECT_EQ(broken.substr(0, 6), "foobar");

    std::string six = "Zm9vYm";
    int rest = -1;
    EXPECT_EQ(kvt_util_unbase64(six.data(), int(six.size()), &rest), 3 + 2);
    EXPECT_EQ(rest, 2);
    EXPECT_EQ(six.substr(0, 5), "fooYm");
    EXPECT_EQ(six[5], '\0');
}

TEST(Base64, RandomBytesRoundTripAndMatchGlib)
{
    std::mt19937 rng(11);
    for (unsigned len = 0; len < 200; len++) {
        std::vector<unsigned char> data(len);
        for (auto &b : data)
            b = static_cast<unsigned char>(rng());
        char *ours = kvt_util_create_b64_str(data.data(), len);
        gchar *glib = g_base64_encode(data.data(), len);
        ASSERT_STREQ(ours, glib) << "length " << len;
        EXPECT_EQ(strlen(ours), (len + 2) / 3 * 4);
        std::string text = ours;
        int n = kvt_util_unbase64(text.data(), int(text.size()), nullptr);
        ASSERT_EQ(unsigned(n), len);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const unsigned char *>(text.data())));
        g_free(glib);
        free(ours);
    }
}

TEST(Base64, RandomTextDecodesInsideItsBuffer)
{
    // Any bytes at all: the decoder stays inside len and never grows the text.
    std::mt19937 rng(3);
    for (int round = 0; round < 20000; round++) {
        int len = int(rng() % 24);
        std::unique_ptr<char[]> text(new char[size_t(len) + 1]);
        for (int i = 0; i < len; i++)
            text[i] = char(rng() % 4 ? "QUJD=+/\n x"[rng() % 11] : char(rng()));
        text[len] = '\0';
        int rest = -1;
        int n = kvt_util_unbase64(text.get(), len, &rest);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, len);
        ASSERT_TRUE(rest >= 0 && rest <= 3);
    }
}

}  // namespace

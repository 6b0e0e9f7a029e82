// The responder's MD5 against the RFC 1321 test suite, plus lengths around the
// padding boundary against a second implementation (Python's hashlib).
#include <gtest/gtest.h>

#include <string>

#include "md5.h"
#include "testsupport/testsupport.h"

namespace {

std::string hex_of(const uint8_t digest[16])
{
    return testsupport::to_hex(testsupport::Bytes(digest, digest + 16));
}

} // namespace

TEST(Md5, Rfc1321Suite)
{
    const struct {
        const char *text;
        const char *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Md5Str takes the length from the terminator, so these cases also cover the text wrapper,
    // including the empty string.
    for (const auto &c : suite) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        Md5Str(out, c.text);
        EXPECT_EQ(hex_of(out), c.digest);
    }
}

// Padding adds one marker byte and an 8-byte length. 55 bytes fill a block exactly (55 + 1 + 8 =
// 64), while 56 spill into a second; 119 and 120 repeat that edge one block later.
TEST(Md5, PaddingBoundariesMatchHashlib)
{
    std::string lengths, expected;
    for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 128, 1000})
        lengths += " " + std::to_string(n);
    // The generator must stay identical to the C++ loop below. Taking i modulo 251 keeps each
    // value within a byte and out of step with the 64-byte blocks.
    expected = testsupport::command_output(
        "/usr/bin/python3 -c 'import hashlib,sys\nfor n in sys.argv[1:]: "
        "print(hashlib.md5(bytes(i % 251 for i in range(int(n)))).hexdigest())'" +
        lengths);
    auto lines = testsupport::split_lines(expected);
    // Stops here if Python failed or printed too little, before lines is indexed.
    ASSERT_EQ(lines.size(), 10u);
    size_t k = 0;
    for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        std::string data;
        for (size_t i = 0; i < n; i++)
            data.push_back((char)(i % 251));
        uint8_t out[16];
        // The data contains zero bytes, so the length is passed explicitly instead of using
        // Md5Str.
        Md5(out, data.data(), data.size());
        EXPECT_EQ(hex_of(out), lines[k++]) << n;
    }
}

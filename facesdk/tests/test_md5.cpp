// MD5 against the RFC 1321 test suite and against md5sum on random inputs
// around the padding boundaries; each concurrent caller gets its own digest.
#include "models/rc4.h"
#include "testsupport/testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Checks RC4::md5sum against fixed digests, the system's md5sum program and concurrent callers.
// Digests are compared as lowercase hex text, which the helpers here produce from the 16 raw
// bytes. One test also reads the static words h0 to h3, which must match the digest of the call
// just made.
std::string hex(const std::array<unsigned char, 16> &d) {
    return testsupport::to_hex(testsupport::Bytes(d.begin(), d.end()));
}

std::string md5_hex(const std::string &s) {
    return hex(RC4::md5sum(reinterpret_cast<const unsigned char *>(s.data()), s.size()));
}

TEST(Md5, Rfc1321Suite) {
    const struct {
        const char *input, *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : suite)
        EXPECT_EQ(md5_hex(c.input), c.digest) << '"' << c.input << '"';
}

TEST(Md5, StateWordsKeepTheLastDigest) {
    auto d = RC4::md5sum(reinterpret_cast<const unsigned char *>("abc"), 3);
    uint32_t words[4] = {RC4::h0, RC4::h1, RC4::h2, RC4::h3};
    for (int w = 0; w < 4; ++w) {
        // The first digest byte is the lowest byte of the word. The top byte is cast before its
        // shift because a value such as 0x98 moved up by 24 would not fit a signed int.
        uint32_t from_digest = d[4 * w] | d[4 * w + 1] << 8 | d[4 * w + 2] << 16 | static_cast<uint32_t>(d[4 * w + 3]) << 24;
        EXPECT_EQ(words[w], from_digest) << w;
    }
    EXPECT_EQ(RC4::h0, 0x98500190u);  // "abc" digest begins 90 01 50 98
}

// Returns the tool's 32 hex digits, or a message in their place on failure, so that the caller's
// comparison fails and prints the reason.
std::string md5sum_tool(const std::vector<unsigned char> &data) {
    char path[] = "/tmp/facesdk_md5_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "mkstemp failed";
    // An empty vector may have a null data pointer, so the write is skipped and the file stays
    // empty.
    if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        return "write failed";
    close(fd);
    std::string cmd = std::string("md5sum ") + path;
    FILE *pipe = popen(cmd.c_str(), "r");
    // The expected line is 32 digits, two spaces, a 23-character path and a newline; with the
    // terminator that is 59 bytes.
    char out[64] = {};
    if (pipe == nullptr || std::fgets(out, sizeof out, pipe) == nullptr)
        return "md5sum failed";
    pclose(pipe);
    unlink(path);
    return std::string(out, 32);
}

TEST(Md5, AgreesWithMd5sumAroundBlockBoundaries) {
    std::mt19937 rng(1321);
    // Padding adds at least 9 bytes: 55 still fits one 64-byte block, while 56 needs a second.
    // Likewise 119 fills two blocks and 120 needs a third.
    const size_t lengths[] = {0, 1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096};
    for (size_t n : lengths) {
        std::vector<unsigned char> data(n);
        for (auto &b : data)
            b = static_cast<unsigned char>(rng());
        EXPECT_EQ(hex(RC4::md5sum(data.data(), data.size())), md5sum_tool(data)) << "length " << n;
    }
}

TEST(Md5, ConcurrentCallersGetTheirOwnDigest) {
    const std::string inputs[] = {"abc", "message digest", "a", ""};
    const std::string expected[] = {"900150983cd24fb0d6963f7d28e17f72", "f96b697d7cb7938d525a2f31aaf161d0",
                                    "0cc175b9c0f1b6a831c399e269772661", "d41d8cd98f00b204e9800998ecf8427e"};
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed; the counts are read only after
    // the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 500; ++k)
                if (md5_hex(inputs[t]) != expected[t])
                    ++failures[t];
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0) << inputs[t];
}

}  // namespace

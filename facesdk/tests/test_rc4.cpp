// Model-file RC4: standard RC4 (checked against RFC 6229) up to the first
// self-exchange, where the variant departs; an independent model of the
// variant after that; file round trips and unreadable files.
#include "models/rc4.h"
#include "testsupport/testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using testsupport::from_hex;

// Independent models. With zero_on_self_exchange an element exchanged with
// itself becomes 0, which is what the model-file variant does. *departure
// receives the key-stream index from which the variant may differ from plain
// RC4 (0 when the key schedule already hit a self-exchange).
Bytes model_stream(const Bytes &key, size_t n, bool zero_on_self_exchange, long *departure = nullptr) {
    // `key` must not be empty, because the schedule takes the index modulo its size. The departure
    // is tracked in both modes, so a plain run can tell how far the variant is comparable.
    unsigned char S[256];
    for (int i = 0; i < 256; ++i)
        S[i] = static_cast<unsigned char>(i);
    // Negative means no self-exchange yet; only the first one is kept.
    long first = -1;
    // With a == b a plain swap changes nothing, so the plain model just returns. The variant loses
    // the value there, and later sums and lookups that reach the cell then differ.
    auto exchange = [&](int a, int b, long where) {
        if (a == b) {
            if (first < 0)
                first = where;
            if (zero_on_self_exchange)
                S[a] = 0;
            return;
        }
        std::swap(S[a], S[b]);
    };
    int j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + S[i] + key[i % key.size()]) % 256;
        // A self-exchange in the schedule is recorded as 0, since it can affect the stream from
        // its first byte.
        exchange(i, j, 0);
    }
    Bytes out;
    int i = 0;
    j = 0;
    for (size_t k = 0; k < n; ++k) {
        i = (i + 1) % 256;
        j = (j + S[i]) % 256;
        // The exchange comes before byte k is output, so byte k itself may already differ and the
        // comparable prefix is bytes 0 to k - 1.
        exchange(i, j, static_cast<long>(k));
        out.push_back(S[(S[i] + S[j]) % 256]);
    }
    // Without any self-exchange the result is n, meaning the whole stream is comparable.
    if (departure)
        *departure = first < 0 ? static_cast<long>(n) : first;
    return out;
}

// Uses a new RC4 object each time, so the stream starts at byte 0 with nothing left from earlier
// calls.
Bytes library_stream(const Bytes &key, int n) {
    RC4 rc4;
    rc4.set_key(key.data(), key.size());
    rc4.keyStream(n);
    return rc4.key_stream;
}

// Key and stream are hex text; `offset` counts key-stream bytes before the 16 expected ones.
struct Vector6229 {
    const char *key;
    size_t offset;
    const char *stream;
};

const Vector6229 kRfc6229[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
    {"01020304050607", 0, "293f02d47f37c9b633f2af5285feb46b"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
};

TEST(Rc4, PlainModelMatchesRfc6229) {
    for (const auto &v : kRfc6229) {
        // RC4 cannot jump ahead, so everything before the window is generated too: offset 240
        // needs 256 bytes, of which the last 16 are compared.
        Bytes stream = model_stream(from_hex(v.key), v.offset + 16, false);
        EXPECT_EQ(Bytes(stream.begin() + v.offset, stream.end()), from_hex(v.stream))
            << "key " << v.key << " offset " << v.offset;
    }
}

// Where no self-exchange has happened yet the variant is RC4; past that point
// it may depart (the 40-bit key does by offset 1520).
TEST(Rc4, VariantIsRc4UpToTheFirstSelfExchange) {
    int matched = 0, departed = 0;
    for (const auto &v : kRfc6229) {
        Bytes key = from_hex(v.key);
        long departure = 0;
        model_stream(key, v.offset + 16, false, &departure);
        Bytes lib = library_stream(key, static_cast<int>(v.offset + 16));
        Bytes got(lib.begin() + v.offset, lib.end());
        // The whole window must lie before the departure: offset 16 needs a departure of at least
        // 32. Equality counts as a match, because a run without self-exchange reports exactly
        // offset + 16.
        if (static_cast<long>(v.offset + 16) <= departure) {
            EXPECT_EQ(got, from_hex(v.stream)) << "key " << v.key << " offset " << v.offset;
            ++matched;
        } else {
            // Past the departure the published bytes no longer bind the library, so the zeroing
            // model is the reference.
            Bytes variant = model_stream(key, v.offset + 16, true);
            EXPECT_EQ(got, Bytes(variant.begin() + v.offset, variant.end())) << "key " << v.key;
            // A zeroed cell need not show in this window, so only a real difference from the
            // published bytes is counted.
            if (got != from_hex(v.stream))
                ++departed;
        }
    }
    // The vectors are fixed, so this count is too; adding or removing one may change it. It also
    // shows that the comparison with published bytes really ran.
    EXPECT_EQ(matched, 6);
    EXPECT_GE(departed, 1);  // the 40-bit key at offset 1520
}

TEST(Rc4, VariantMatchesIndependentModelOnRandomKeys) {
    // The fixed seed gives the same keys on every run, so a failing trial number can be
    // reproduced.
    std::mt19937 rng(6229);
    int hit_self_exchange = 0;
    for (int trial = 0; trial < 64; ++trial) {
        // Lengths run from 1 to 32; zero is excluded because the model divides by the key length.
        Bytes key(1 + rng() % 32);
        for (auto &b : key)
            b = static_cast<unsigned char>(rng());
        long departure = 0;
        Bytes plain = model_stream(key, 3000, false, &departure);
        Bytes variant = model_stream(key, 3000, true);
        EXPECT_EQ(library_stream(key, 3000), variant) << "trial " << trial;
        // A departure of 3000 means no self-exchange happened, leaving no split to check.
        // Otherwise the streams must agree before that index and differ somewhere overall.
        if (departure < 3000) {
            ++hit_self_exchange;
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + departure, variant.begin()));
            EXPECT_NE(plain, variant);
        }
    }
    // Fails if no key reached the branch above, which would leave its checks unexercised.
    EXPECT_GT(hit_self_exchange, 0);
}

// openssl as a second reference for plain RC4 (16-byte keys, legacy provider):
// the variant must agree with it exactly up to its first self-exchange.
TEST(Rc4, AgreesWithOpensslUntilItDeparts) {
    std::mt19937 rng(4);
    int compared = 0;
    for (int trial = 0; trial < 8; ++trial) {
        Bytes key(16);
        std::string key_hex;
        // Two hex digits and the terminating zero.
        char buf[3];
        for (auto &b : key) {
            b = static_cast<unsigned char>(rng());
            std::snprintf(buf, sizeof buf, "%02x", b);
            key_hex += buf;
        }
        const size_t n = 2048;
        // Encrypting zero bytes yields the bare key stream, since 0 XOR k is k. -K passes the raw
        // key and -nosalt keeps a salt header out of the output.
        std::string cmd = "head -c " + std::to_string(n) +
                          " /dev/zero | openssl enc -rc4 -nosalt -provider legacy -provider default -K " + key_hex +
                          " 2>/dev/null";
        // popen starts a shell, so it can succeed even when openssl is absent; a short read below
        // is what reveals that.
        FILE *pipe = popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        Bytes ref(n);
        size_t got = std::fread(ref.data(), 1, n, pipe);
        // Closed before the length check, because the skip returns from the test at once.
        pclose(pipe);
        if (got != n)
            GTEST_SKIP() << "openssl with the legacy provider (rc4) is not available";
        long departure = 0;
        // Checks the plain model over all 2048 bytes, which makes its departure index worth
        // relying on for the library comparison.
        EXPECT_EQ(model_stream(key, n, false, &departure), ref) << key_hex;
        Bytes lib = library_stream(key, static_cast<int>(n));
        EXPECT_TRUE(std::equal(lib.begin(), lib.begin() + departure, ref.begin())) << key_hex;
        // With a departure of 0 the prefix comparison above is empty and passes trivially, so only
        // keys with a real prefix count.
        compared += departure > 0;
    }
    EXPECT_GT(compared, 0);
}

// Each keyStream call runs the key schedule again and appends. After calls for 10 and 6 bytes,
// positions 10 to 15 repeat the stream's bytes 0 to 5 instead of continuing it.
TEST(Rc4, KeyStreamAppendsAndReschedules) {
    Bytes key = from_hex("0102030405");
    RC4 rc4;
    rc4.set_key(key.data(), key.size());
    rc4.keyStream(10);
    rc4.keyStream(6);
    // Must stop the test on a wrong size, since the comparisons below read up to index 15.
    ASSERT_EQ(rc4.key_stream.size(), 16u);
    Bytes first10 = library_stream(key, 10), first6 = library_stream(key, 6);
    EXPECT_TRUE(std::equal(first10.begin(), first10.end(), rc4.key_stream.begin()));
    EXPECT_TRUE(std::equal(first6.begin(), first6.end(), rc4.key_stream.begin() + 10));
}

TEST(Rc4, NoKeyProducesNoStream) {
    RC4 rc4;
    rc4.keyStream(16);
    EXPECT_TRUE(rc4.key_stream.empty());
}

// Gives each test its own temporary directory, so files with the same name in different tests do
// not meet.
class Rc4Files : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<testsupport::TempDir>("facesdk_rc4");
        dir_ = tmp_->path();
    }
    void TearDown() override { tmp_.reset(); }
    std::string path(const std::string &name) { return dir_ + "/" + name; }
    static void write_file(const std::string &p, const Bytes &b) {
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // A file that cannot be opened reads as empty, so this cannot tell a missing file from an
    // empty one.
    static Bytes read_file(const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::unique_ptr<testsupport::TempDir> tmp_;
    std::string dir_;
};

TEST_F(Rc4Files, EncryptionThenDecryptionRestoresTheFile) {
    std::mt19937 rng(11);
    // Covers an empty file, a single byte, and lengths beyond the 256-byte state, where the stream
    // index has wrapped.
    for (size_t n : {0u, 1u, 300u, 70000u}) {
        Bytes plain(n);
        for (auto &b : plain)
            b = static_cast<unsigned char>(rng());
        std::string in = path("plain" + std::to_string(n)), out = path("enc" + std::to_string(n));
        write_file(in, plain);

        RC4 writer;
        writer.set_key(dqf::model_file_key(), dqf::kModelFileKeyLength);
        ASSERT_TRUE(writer.encryption(in, out));
        Bytes enc = read_file(out);
        // Equal sizes show that no header or padding is added, and keep the indexing below within
        // both buffers.
        ASSERT_EQ(enc.size(), n);
        // The file is the bytes XOR the variant's key stream of the file's length.
        Bytes ks = model_stream(Bytes(dqf::model_file_key(), dqf::model_file_key() + 8), n, true);
        for (size_t k = 0; k < n; ++k)
            ASSERT_EQ(enc[k], plain[k] ^ ks[k]) << k;

        RC4 reader;
        reader.set_key(dqf::model_file_key(), dqf::kModelFileKeyLength);
        EXPECT_EQ(reader.decryption(out), plain);
        // The same object can read a second file with a fresh key stream.
        Bytes again;
        // Decrypting again must start at key-stream byte 0; carrying on after the first file's n
        // bytes would give wrong contents.
        EXPECT_TRUE(reader.decryption(out, again));
        EXPECT_EQ(again, plain);
    }
}

// The old output is longer than the new one, so writing over it without truncation would leave
// 1000 bytes instead of 10.
TEST_F(Rc4Files, EncryptionTruncatesAnExistingOutput) {
    std::string in = path("in"), out = path("out");
    write_file(in, Bytes(10, 1));
    write_file(out, Bytes(1000, 2));
    RC4 rc4;
    rc4.set_key(dqf::model_file_key(), dqf::kModelFileKeyLength);
    ASSERT_TRUE(rc4.encryption(in, out));
    EXPECT_EQ(read_file(out).size(), 10u);
}

TEST_F(Rc4Files, UnreadableInputIsReportedAndWritesNothing) {
    std::string missing = dir_ + "/missing", out = path("out");
    RC4 rc4;
    rc4.set_key(dqf::model_file_key(), dqf::kModelFileKeyLength);
    // Filled beforehand so that the empty check shows a failed read clears the caller's buffer.
    Bytes bytes{1, 2, 3};
    EXPECT_FALSE(rc4.decryption(missing, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(rc4.decryption(missing).empty());
    EXPECT_FALSE(rc4.encryption(missing, out));
    // Asks for the file's existence directly, because read_file would return empty bytes for an
    // empty output as well.
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    // An output that cannot be created fails too.
    std::string in = path("in");
    write_file(in, Bytes(4, 0));
    EXPECT_FALSE(rc4.encryption(in, dir_ + "/no/such/dir/out"));
    // Without a key nothing is deciphered.
    RC4 keyless;
    // `in` exists and was readable just before, so the missing key is what makes this fail.
    EXPECT_FALSE(keyless.decryption(in, bytes));
}

}  // namespace

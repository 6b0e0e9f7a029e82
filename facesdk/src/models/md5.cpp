// MD5 digest (RFC 1321) of a buffer, serialised by RC4::_mutex; the last
// digest's state words stay in RC4::h0..h3.
#include "models/rc4.h"

#include <cstring>

// Computes the MD5 digest of a buffer in one call. Whole 64-byte blocks are hashed straight from
// the caller's memory, and the remainder goes with its padding through a local tail of one or two
// blocks. transform folds each block into four local state words, which end up in the static words
// and, as little-endian bytes, in the returned digest.
uint32_t RC4::h0 = 0;
uint32_t RC4::h1 = 0;
uint32_t RC4::h2 = 0;
uint32_t RC4::h3 = 0;
std::mutex RC4::_mutex;

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// Needs s in 1..31, since a shift by 32 would be undefined; the values in kShift run from 4 to 23.
uint32_t rotl(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t m[16];
    // Builds each word byte by byte, so the result depends on neither the host's byte order nor
    // the alignment of block: bytes 01 02 03 04 give 0x04030201.
    for (int k = 0; k < 16; ++k)
        m[k] = static_cast<uint32_t>(block[4 * k]) | static_cast<uint32_t>(block[4 * k + 1]) << 8 |
               static_cast<uint32_t>(block[4 * k + 2]) << 16 | static_cast<uint32_t>(block[4 * k + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // g picks the message word of the step. Here i = 16, 17, 18 give 1, 6, 11; the factors
            // 5, 3 and 7 are odd, so each group of 16 steps uses every word exactly once.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Must be computed before the registers move along, as it needs the old a and b.
        uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Added to the previous state rather than replacing it, which chains each block to those
    // before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

std::array<unsigned char, 16> RC4::md5sum(const unsigned char *data, size_t length) {
    std::lock_guard<std::mutex> lock(_mutex);
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

    size_t whole = length - length % 64;
    for (size_t offset = 0; offset < whole; offset += 64)
        transform(state, data + offset);

    // Tail: the remaining bytes, 0x80, zeros, then the bit length (little-endian).
    unsigned char tail[128] = {};
    size_t rest = length - whole;
    // Skips memcpy when nothing remains, so an empty buffer may come with a null pointer.
    if (rest != 0)
        std::memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes need 9 bytes: a rest of 55 just fills one block, while
    // 56 needs a second.
    size_t tail_length = rest < 56 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (int k = 0; k < 8; ++k)
        tail[tail_length - 8 + k] = static_cast<unsigned char>(bits >> (8 * k));
    for (size_t offset = 0; offset < tail_length; offset += 64)
        transform(state, tail + offset);

    h0 = state[0];
    h1 = state[1];
    h2 = state[2];
    h3 = state[3];
    std::array<unsigned char, 16> digest{};
    for (int w = 0; w < 4; ++w)
        for (int k = 0; k < 4; ++k)
            digest[4 * w + k] = static_cast<unsigned char>(state[w] >> (8 * k));
    return digest;
}

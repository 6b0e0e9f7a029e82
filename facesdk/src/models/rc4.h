// Model-file cipher (an RC4 variant whose exchanges are done by modular
// arithmetic, so an element exchanged with itself becomes 0) and the MD5
// digest that recognises model files by content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class RC4 {
public:
    unsigned char S[256] = {};
    unsigned char T[256] = {};
    int32_t key_length = 0;
    std::vector<unsigned char> key;
    std::vector<unsigned char> key_stream;

    // Sets key and key_length.
    void set_key(const unsigned char *bytes, size_t length);

    // Runs the key schedule from the key and appends length key-stream bytes.
    // Without a key it prints the error line and appends nothing.
    void keyStream(int length);

    // The file's bytes XOR a fresh key stream of the file's length. Returns
    // false (out empty) when the file cannot be read or there is no key.
    bool decryption(const std::string &path, std::vector<unsigned char> &out);
    // The same, with failure shown only as an empty result.
    std::vector<unsigned char> decryption(const std::string &path);

    // Writes the input file's bytes XOR the key stream to out_path (created or
    // truncated). Returns false, writing nothing, when the input cannot be
    // read or there is no key; false when the output cannot be written.
    bool encryption(const std::string &in_path, const std::string &out_path);

    // MD5 (RFC 1321) of the buffer. The digest is returned; h0..h3 keep the
    // state words of the last digest computed in the process.
    static std::array<unsigned char, 16> md5sum(const unsigned char *data, size_t length);

    static uint32_t h0, h1, h2, h3;
    static std::mutex _mutex;

private:
    bool apply_to_file(const std::string &path, std::vector<unsigned char> &out);
};

namespace dqf {

// The library's 8-byte model-file key (a build setting shared with the tool
// that enciphers model files).
const unsigned char *model_file_key();
constexpr size_t kModelFileKeyLength = 8;

}  // namespace dqf

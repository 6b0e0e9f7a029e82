// RC4 reader and writer of enciphered model files. Exchanges use modular
// arithmetic; model files made by the enciphering tool depend on that.
#include "models/rc4.h"

#include "support/fatal.h"
#include "facesdk_build_settings.h"

#include <climits>
#include <fstream>
#include <iterator>

namespace {

// Enciphers and deciphers whole files by XOR with a key stream, so both directions share
// apply_to_file and encryption merely adds writing the result. set_key must come first; without a
// key the file operations fail. Each file restarts the stream from the key, but S, T and
// key_stream are members, so one object cannot serve two threads at once.
constexpr const char *kSource = "src/common/rc4";

// S[a] <-> S[b] by sums and differences mod 256: with a == b the element is 0.
void modular_exchange(unsigned char *S, unsigned a, unsigned b) {
    // With 200 and 100 the sum wraps to 44, then 44 - 100 gives 200 and 44 - 200 gives 100. The
    // zero left when a == b makes the stream differ from that of ordinary RC4, so a plain swap
    // here would make existing files unreadable.
    S[a] = static_cast<unsigned char>(S[a] + S[b]);
    S[b] = static_cast<unsigned char>(S[a] - S[b]);
    S[a] = static_cast<unsigned char>(S[a] - S[b]);
}

bool read_whole_file(const std::string &path, std::vector<unsigned char> &bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // Reaching the end of the file is the normal way out, so only bad() signals a read error.
    return !file.bad();
}

const unsigned char kModelFileKey[dqf::kModelFileKeyLength] = {FACESDK_MODEL_FILE_KEY_BYTES};

}  // namespace

const unsigned char *dqf::model_file_key() {
    return kModelFileKey;
}

void RC4::set_key(const unsigned char *bytes, size_t length) {
    key.assign(bytes, bytes + length);
    key_length = static_cast<int32_t>(length);
}

void RC4::keyStream(int length) {
    // Also guards the modulo below against a division by zero.
    if (key_length <= 0 || static_cast<size_t>(key_length) > key.size()) {
        dqf::report_error(kSource, __LINE__, "keyStream");
        return;
    }
    for (unsigned i = 0; i < 256; ++i) {
        S[i] = static_cast<unsigned char>(i);
        // Repeats the key until T is full: with a 16-byte key, T[16] is key[0] again.
        T[i] = key[i % static_cast<unsigned>(key_length)];
    }
    unsigned j = 0;
    for (unsigned i = 0; i < 256; ++i) {
        j = (j + S[i] + T[i]) & 0xFFu;
        modular_exchange(S, i, j);
    }
    unsigned i = 0;
    j = 0;
    key_stream.reserve(key_stream.size() + (length > 0 ? static_cast<size_t>(length) : 0));
    for (int k = 0; k < length; ++k) {
        i = (i + 1) & 0xFFu;
        j = (j + S[i]) & 0xFFu;
        modular_exchange(S, i, j);
        key_stream.push_back(S[(S[i] + S[j]) & 0xFFu]);
    }
}

bool RC4::apply_to_file(const std::string &path, std::vector<unsigned char> &out) {
    out.clear();
    // keyStream counts in int: larger files are refused rather than truncated.
    if (key_length <= 0 || !read_whole_file(path, out) || out.size() > static_cast<size_t>(INT_MAX)) {
        out.clear();
        return false;
    }
    // keyStream appends, so without this a second file would be XORed with the first file's
    // stream.
    key_stream.clear();
    keyStream(static_cast<int>(out.size()));
    for (size_t k = 0; k < out.size(); ++k)
        out[k] ^= key_stream[k];
    return true;
}

bool RC4::decryption(const std::string &path, std::vector<unsigned char> &out) {
    return apply_to_file(path, out);
}

// An empty result can mean failure or an empty file; the overload returning bool tells them apart.
std::vector<unsigned char> RC4::decryption(const std::string &path) {
    std::vector<unsigned char> out;
    apply_to_file(path, out);
    return out;
}

bool RC4::encryption(const std::string &in_path, const std::string &out_path) {
    std::vector<unsigned char> bytes;
    // The input is read completely before the output is opened and truncated, so a failed read
    // leaves an existing output file untouched.
    if (!apply_to_file(in_path, bytes))
        return false;
    std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
    if (!file)
        return false;
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered data, so the state returned next also covers late write errors.
    file.close();
    return static_cast<bool>(file);
}

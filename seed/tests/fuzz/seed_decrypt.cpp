// Fuzz target: seedtool's file decryption and SeedExecuteEX in every mode
// and padding, decrypting the input and round-tripping it. Input: one byte
// of capacity slack, a 16-byte key, a 16-byte vector, then the data, which
// is also fed to the tool as an encrypted file.
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "seed_alg.h"
#include "seedtool.h"
}

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("seed_fuzz", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
    ~MemoryFile() { close(fd_); }
    bool write_all(const uint8_t *data, size_t size)
    {
        return ftruncate(fd_, 0) == 0 && pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size);
    }
    std::vector<uint8_t> contents() const
    {
        std::vector<uint8_t> out(static_cast<size_t>(lseek(fd_, 0, SEEK_END)));
        check(pread(fd_, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
        return out;
    }
    const char *path() const { return path_.c_str(); }

private:
    int fd_;
    std::string path_;
};

// One call into a buffer of exactly `capacity` bytes; the bytes written.
int execute(const uint8_t *key, const uint8_t *iv, int decrypt, int mode, int padding,
            const std::vector<uint8_t> &in, size_t capacity, std::vector<uint8_t> &out)
{
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity ? capacity : 1]);
    int in_len = static_cast<int>(in.size());
    int out_len = static_cast<int>(capacity);
    int rc = SeedExecuteEX(key, iv, decrypt, mode, padding, in.data(), &in_len, buffer.get(),
                           &out_len);
    if (rc == SEED_OK) {
        check(out_len >= 0 && static_cast<size_t>(out_len) <= capacity);
        out.assign(buffer.get(), buffer.get() + out_len);
    }
    return rc;
}

void no_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        g_log_set_default_handler(no_log, nullptr);
        return seedtool_load_keys() == 1;
    }();
    check(ready);
    if (size < 33 || size > 4096 + 33)
        return 0;
    const int slack = data[0] % 48 - 16;
    const uint8_t *key = data + 1, *iv = data + 17;
    std::vector<uint8_t> body(data + 33, data + size);
    const size_t n = body.size();

    if (n > 0) {
        for (int mode = 0; mode <= 5; ++mode) {
            for (int padding = 0; padding <= 3; ++padding) {
                const size_t capacity = n + 16 + slack > 0 ? n + 16 + slack : 0;
                std::vector<uint8_t> plain, cipher, back;
                execute(key, iv, 1, mode, padding, body, capacity, plain);
                if (execute(key, iv, 0, mode, padding, body, capacity, cipher) != SEED_OK)
                    continue;
                // What was encrypted decrypts back in the same mode and padding.
                check(execute(key, iv, 1, mode, padding, cipher, cipher.size() + 16, back) ==
                      SEED_OK);
                check(back == body);
            }
        }
    }

    // The tool's file decryption, on the data behind a valid header and as is.
    MemoryFile src, dst;
    std::vector<uint8_t> file = {'Z', 'U', 'V', 'V', SEEDTOOL_VERSION, data[0]};
    file.insert(file.end(), body.begin(), body.end());
    for (const auto *bytes : {&file, &body}) {
        check(src.write_all(bytes->data(), bytes->size()));
        decrypt(src.path(), dst.path());
    }
    // And the tool's own round trip of the data.
    MemoryFile sealed;
    check(src.write_all(body.data(), body.size()));
    if (encrypt(src.path(), sealed.path()) == 1) {
        check(decrypt(sealed.path(), dst.path()) == 1);
        check(dst.contents() == body);
    }
    return 0;
}

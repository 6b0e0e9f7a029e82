// Test board for the upgrader: eMMC partitions as files in a temporary folder
// (reached through libmmcstore's device-prefix setting), the upgrade root, and
// helpers that build firmware files with the generator script and run the
// program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace upgrader_test {

using testsupport::Bytes;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char *kModel = "NVR16X-A";
constexpr const char *kVersion = "V2.1.0";

struct FirmwareImage {
    std::string name;
    Bytes data;        // contents (a sparse file for type 3)
    int type = 1;
    int ping = 4;
    int pong = 14;
    int flag = 0;
    std::string extra; // more JSON members of the record, e.g. "\"crc\": 5"
};

class Board {
public:
    // Partition files for indices 0..21, each `size` bytes (sparse files); the
    // ping header carries the model with sequence number 0.
    explicit Board(uint64_t size = 4 * kMiB);

    const std::string &root() const { return dir_.path(); }
    std::string partition(int index) const;
    std::string prefix() const { return dir_.file("mmcblk0p"); }
    void resize(int index, uint64_t size) const;
    Bytes read(int index, uint64_t offset, size_t length) const;
    uint32_t sequence(int index) const;
    void set_sequence(int index, uint32_t value) const;
    // Ping's and pong's numbers: ping (10001) running, pong (10000) older.
    void set_ping_running() const;
    // Environment assignments for the program ("A=b C=d").
    std::string env() const;
    // Sets the settings in this process.
    void apply_env() const;

    // Builds a firmware file from images; `top` adds JSON members to the layout.
    std::string firmware(const std::string &name, const std::vector<FirmwareImage> &images,
                         const std::string &top = "") const;
    // Runs the program on `file` (blocking unless nonblocking); exit status,
    // everything it wrote in *output.
    int run(const std::string &file, std::string *output, bool nonblocking = false) const;

    // Copies every partition file into a new folder and names it; unchanged()
    // then tells whether partition `index` still holds what it held there.
    std::string snapshot() const;
    bool unchanged(const std::string &snapshot, int index) const;

private:
    testsupport::TempDir dir_;
};

// Pseudo-random bytes from a seed.
Bytes random_bytes(size_t size, uint32_t seed);
// zlib.crc32 of a file range, from Python.
// True when two (sparse) files hold the same bytes; only ranges that hold data
// in either file are read, holes read as zeros.
bool same_contents(const std::string &a, const std::string &b);
// The same for many (offset, length) ranges in one run of Python.
std::vector<uint32_t> python_crc32s(const std::string &path,
                                    const std::vector<std::pair<uint64_t, uint64_t>> &ranges);
uint32_t le32(const Bytes &data, size_t offset);

// A sparse image (of 4096-byte blocks, from make_sparse.py) of a raw image of
// `size` bytes that holds 3 blocks of random data at each of the offsets and
// zeros elsewhere, made in the board's folder.
Bytes sparse_image_of(const Board &board, uint64_t size, const std::vector<uint64_t> &data_at);
// File offsets of a sparse image's chunk headers.
std::vector<size_t> sparse_chunk_offsets(const Bytes &image);

} // namespace upgrader_test

// Test board for the upgrader: partition files, firmware generation, runs.
#include "board_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The sanitizer setting of the test environment ("NAME=value", or empty), for
// the programs the tests start when this one was started without it.
const struct SanitizerSettingForPrograms {
    // Builds a simulated board out of sparse files and runs the real program or in-process code
    // against it. A static object first puts the sanitizer setting into the environment, where
    // child programs inherit it. A Board then creates the partition files, after which tests set
    // sequence numbers, generate firmware through Python scripts and either run the program with
    // env() or call apply_env() and use the code directly. Results are judged by reading
    // partitions back, by comparing them with a snapshot taken beforehand, or against CRCs
    // computed by Python.
    SanitizerSettingForPrograms()
    {
        const std::string setting = UPGRADER_SANITIZER_ENV;
        // Splitting at the first equals sign lets the value contain more of them: "A=b=c" sets A
        // to "b=c". The final 0 passed to setenv keeps a value that is already present.
        const size_t equals = setting.find('=');
        if (equals != std::string::npos)
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 0);
    }
} sanitizer_setting_for_programs;

} // namespace

namespace upgrader_test {

using testsupport::command_output;
using testsupport::read_bytes;
using testsupport::run_command;
using testsupport::write_bytes;

Board::Board(uint64_t size) : dir_("upgrader")
{
    for (int i = 0; i <= 21; i++)
        resize(i, size);
    // The rest of the header stays zero, which also makes the sequence number at offset 580 zero.
    Bytes header(4096, 0);
    std::string model = kModel;
    std::copy(model.begin(), model.end(), header.begin() + 324);
    int fd = open(partition(3).c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, header.data(), header.size(), 0), 4096);
    close(fd);
    // The progress file is created directly in tmp, and creating it does not make missing folders,
    // so the folder has to exist before a run.
    run_command("mkdir -p '" + dir_.file("tmp") + "' '" + dir_.file("mnt") + "'");
}

std::string Board::partition(int index) const
{
    // Indices count from 0 but the file names from 1, so index 3 is mmcblk0p4.
    return prefix() + std::to_string(index + 1);
}

void Board::resize(int index, uint64_t size) const
{
    // O_CREAT lets the constructor use this to make the files. On an existing file, growth adds a
    // hole that reads as zeros and shrinking drops the tail.
    int fd = open(partition(index).c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
    close(fd);
}

Bytes Board::read(int index, uint64_t offset, size_t length) const
{
    Bytes out(length);
    int fd = open(partition(index).c_str(), O_RDONLY);
    ssize_t n = pread(fd, out.data(), length, (off_t)offset);
    close(fd);
    // A read that crosses the end of the partition returns fewer bytes than asked, and a failed
    // one returns none, so callers that depend on the length must check it.
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

uint32_t le32(const Bytes &d, size_t o)
{
    // Data too short for four bytes gives 0, so a sequence number of 0 can also mean that the
    // header could not be read.
    return d.size() < o + 4 ? 0
                            : (uint32_t)d[o] | (uint32_t)d[o + 1] << 8 | (uint32_t)d[o + 2] << 16 |
                                  (uint32_t)d[o + 3] << 24;
}

uint32_t Board::sequence(int index) const
{
    return le32(read(index, 0, 4096), 580);
}

void Board::set_sequence(int index, uint32_t value) const
{
    // The bytes are laid out low byte first whatever the host's order, matching le32: 10001 is
    // 0x2711 and is stored as 11 27 00 00.
    uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                    (uint8_t)(value >> 24)};
    int fd = open(partition(index).c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, b, 4, 580), 4);
    close(fd);
}

void Board::set_ping_running() const
{
    set_sequence(3, 10001);
    set_sequence(13, 10000);
}

std::string Board::env() const
{
    return "MMCSTORE_DEVICE_PREFIX='" + prefix() + "' UPGRADER_ROOT='" + root() + "'";
}

void Board::apply_env() const
{
    // These settings replace earlier ones and outlast the board, so a test that calls the code
    // in-process must apply its own board first.
    setenv("MMCSTORE_DEVICE_PREFIX", prefix().c_str(), 1);
    setenv("UPGRADER_ROOT", root().c_str(), 1);
}

std::string Board::firmware(const std::string &name, const std::vector<FirmwareImage> &images,
                            const std::string &top) const
{
    // Strings go into the JSON unescaped, so names, extra and top must already be valid JSON text.
    // The file names derive from `name`, so a second call with the same name overwrites the first
    // firmware.
    std::string layout = "{\"model\": \"" + std::string(kModel) + "\", \"version\": \"" +
                       kVersion + "\", " + (top.empty() ? "" : top + ", ") + "\"images\": [";
    for (size_t i = 0; i < images.size(); i++) {
        const FirmwareImage &im = images[i];
        std::string data = dir_.file(name + ".img" + std::to_string(i));
        write_bytes(data, im.data);
        layout += (i ? ", " : "") + std::string("{\"name\": \"") + im.name + "\", \"file\": \"" +
                data + "\", \"type\": " + std::to_string(im.type) +
                ", \"ping\": " + std::to_string(im.ping) + ", \"pong\": " +
                std::to_string(im.pong) + ", \"flag\": " + std::to_string(im.flag) +
                (im.extra.empty() ? "" : ", " + im.extra) + "}";
    }
    layout += "]}";
    std::string layout_path = dir_.file(name + ".json");
    testsupport::write_file(layout_path, layout);
    std::string out = dir_.file(name);
    EXPECT_EQ(run_command("/usr/bin/python3 " UPGRADER_TEST_DIR "/make_firmware.py '" + layout_path +
                          "' '" + out + "'"),
              0);
    return out;
}

int Board::run(const std::string &file, std::string *output, bool nonblocking) const
{
    // Standard error is merged into standard output, so *output holds both.
    return run_command("env " + env() + " " UPGRADER_PROGRAM " '" + file + "' " +
                           (nonblocking ? "1" : "0") + " 2>&1",
                       output);
}

std::string Board::snapshot() const
{
    // The counter is shared by all boards of the process, so no two snapshots get the same folder
    // name.
    static int made;
    std::string folder = dir_.file("snapshot" + std::to_string(made++));
    // The star stands outside the quotes so that the shell expands it. Holes are kept, which keeps
    // the copies small and lets the later comparison skip them.
    EXPECT_EQ(run_command("mkdir -p '" + folder + "' && cp --sparse=always '" + prefix() + "'* '" +
                          folder + "/'"),
              0);
    return folder;
}

bool Board::unchanged(const std::string &snapshot, int index) const
{
    return same_contents(snapshot + "/mmcblk0p" + std::to_string(index + 1), partition(index));
}

Bytes sparse_image_of(const Board &board, uint64_t size, const std::vector<uint64_t> &data_at)
{
    static int made;
    const std::string raw = board.root() + "/sparse" + std::to_string(made++) + ".raw";
    EXPECT_EQ(run_command("truncate -s " + std::to_string(size) + " '" + raw + "'"), 0);
    for (uint64_t at : data_at) {
        // Seeding with the offset gives each place its own repeatable contents. An offset needs
        // 12288 bytes before `size`, or the write makes the raw file longer.
        Bytes block = random_bytes(3 * 4096, (uint32_t)at);
        int fd = open(raw.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, block.data(), block.size(), (off_t)at), (ssize_t)block.size());
        close(fd);
    }
    EXPECT_EQ(run_command("/usr/bin/python3 " UPGRADER_TEST_DIR "/make_sparse.py '" + raw +
                          "' '" + raw + ".simg' >/dev/null"),
              0);
    return read_bytes(raw + ".simg");
}

std::vector<size_t> sparse_chunk_offsets(const Bytes &image)
{
    std::vector<size_t> out;
    const uint32_t count = le32(image, 20);
    // The file header takes 28 bytes, with the chunk count at offset 20. Each chunk header takes
    // 12 bytes and holds at offset 8 the chunk's total size, itself included: a first chunk with
    // 12288 data bytes has size 12300, so the next starts at 12328. The bounds check ends the walk
    // early on a cut-off image.
    size_t at = 28;
    for (uint32_t i = 0; i < count && at + 12 <= image.size(); i++) {
        out.push_back(at);
        at += le32(image, at + 8);
    }
    return out;
}

Bytes random_bytes(size_t size, uint32_t seed)
{
    // The C++ standard fixes this generator's output, so a seed gives the same bytes on every
    // platform.
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto &b : out)
        b = (uint8_t)gen();
    return out;
}

std::vector<uint32_t> python_crc32s(const std::string &path,
                                    const std::vector<std::pair<uint64_t, uint64_t>> &ranges)
{
    std::string args;
    // The pairs are flattened into "offset length offset length", which the script takes apart
    // again with its two slices. It prints one CRC per line in the order of the ranges; a range
    // past the end of the file covers just the bytes that exist.
    for (const auto &r : ranges)
        args += " " + std::to_string(r.first) + " " + std::to_string(r.second);
    std::string out = command_output(
        "/usr/bin/python3 -c 'import sys,zlib\nd=open(sys.argv[1],\"rb\").read()\n"
        "a=[int(x) for x in sys.argv[2:]]\n"
        "for o,n in zip(a[::2],a[1::2]): print(zlib.crc32(d[o:o+n]))' '" +
        path + "'" + args);
    std::vector<uint32_t> values;
    for (const std::string &line : testsupport::split_lines(out))
        values.push_back((uint32_t)std::strtoul(line.c_str(), nullptr, 10));
    return values;
}

namespace {

// Data ranges of a file as [start, end) pairs.
std::vector<std::pair<off_t, off_t>> data_ranges(int fd, off_t size)
{
    std::vector<std::pair<off_t, off_t>> out;
    off_t pos = 0;
    while (pos < size) {
        off_t start = lseek(fd, pos, SEEK_DATA);
        // SEEK_DATA fails when only a hole is left before the end, which finishes the list.
        if (start < 0)
            break;
        off_t end = lseek(fd, start, SEEK_HOLE);
        if (end < 0)
            end = size;
        out.push_back({start, end});
        pos = end;
    }
    return out;
}

} // namespace

bool same_contents(const std::string &a, const std::string &b)
{
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    off_t size = same ? lseek(fa, 0, SEEK_END) : 0;
    // Sizes are compared first because a longer file that ends in a hole would show no differing
    // data range.
    same = same && size == lseek(fb, 0, SEEK_END);
    if (same) {
        auto ranges = data_ranges(fa, size);
        auto more = data_ranges(fb, size);
        // Ranges of both files are needed: where one has data and the other a hole, the data must
        // be all zeros to match. Overlapping ranges are merely compared twice.
        ranges.insert(ranges.end(), more.begin(), more.end());
        std::vector<uint8_t> x(1 << 20), y(1 << 20);
        for (const auto &r : ranges) {
            for (off_t at = r.first; same && at < r.second; at += (off_t)x.size()) {
                // The last piece of a range is shortened: 2.5 MiB is compared as 1, 1 and 0.5 MiB.
                // A short read counts as a difference.
                size_t n = (size_t)std::min<off_t>((off_t)x.size(), r.second - at);
                same = pread(fa, x.data(), n, at) == (ssize_t)n &&
                       pread(fb, y.data(), n, at) == (ssize_t)n &&
                       std::equal(x.begin(), x.begin() + (long)n, y.begin());
            }
        }
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same;
}

} // namespace upgrader_test

// Sparse images: an ext4 file system written from our own sparse image is
// checked by e2fsck and compared with simg2img's output; images with other
// chunk types or wrong sizes are refused with their lines and states.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "board_fixture.h"
#include "fwupgrade_crc.h"
#include "fwupgrade_ext4.h"

using namespace upgrader_test;
using testsupport::Bytes;
using testsupport::command_output;
using testsupport::run_command;

namespace {

// Sparse images are built in memory or by host tools, written to a board partition while stdout is
// captured, and judged by result, printed line, progress state and the bytes on the partition. The
// state comes from the global _mmc_prog, which is reset before each write. write_sparse leaves its
// input as image.simg under the board's root, where a later step can reopen it. Tests that depend
// on host tools are skipped, or leave out that part, when a tool is missing.
constexpr uint32_t kPartitionBlocks = 4177920; // 2040 MiB

// A chunk to generate, with its length in sparse blocks, not 512-byte sectors. Giving total_sz
// also drops the raw data, so a wrong size can be tested without building the payload. The field
// is 64 bits wide so that -1 stays apart from every 32-bit size.
struct Chunk {
    uint16_t type;
    uint32_t blocks;
    int64_t total_sz = -1; // -1: the right value
    uint8_t fill = 0x5A;   // raw data byte
};

// Writes the low byte first whatever the host's byte order, as the sparse format requires: 0x1234
// becomes 34 12.
void put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void put32(Bytes &b, uint32_t v)
{
    put16(b, (uint16_t)v);
    put16(b, (uint16_t)(v >> 16));
}

// Puts out a 28-byte file header and then a 12-byte header for each chunk, followed by its data if
// it has any. total_blks is written as given, not summed from the chunks, so a test can make the
// two disagree.
Bytes sparse_image(uint32_t blk_sz, uint32_t total_blks, const std::vector<Chunk> &chunks,
                   uint16_t major = 1)
{
    Bytes out;
    put32(out, SPARSE_HEADER_MAGIC);
    put16(out, major);
    put16(out, 0);
    put16(out, 28);
    put16(out, 12);
    put32(out, blk_sz);
    put32(out, total_blks);
    put32(out, (uint32_t)chunks.size());
    put32(out, 0);
    for (const Chunk &c : chunks) {
        // Widened before multiplying: 0x100000 blocks of 4096 bytes are 4 GiB, which would wrap to
        // 0 in 32 bits.
        uint64_t data = c.type == CHUNK_TYPE_RAW ? (uint64_t)c.blocks * blk_sz : 0;
        put16(out, c.type);
        put16(out, 0);
        put32(out, c.blocks);
        // The total counts the chunk header too: two raw blocks of 4096 bytes give 12 + 8192 =
        // 8204, a don't-care chunk just 12.
        put32(out, c.total_sz >= 0 ? (uint32_t)c.total_sz : (uint32_t)(12 + data));
        if (c.total_sz < 0)
            out.insert(out.end(), data, c.fill);
        if (c.type == CHUNK_TYPE_FILL)
            put32(out, 0);
    }
    return out;
}

struct WriteResult {
    int result;
    std::string printed;
    int state;
};

WriteResult write_sparse(const Board &board, const Bytes &image, int index, uint32_t blocks)
{
    std::string path = board.root() + "/image.simg";
    testsupport::write_bytes(path, image);
    FILE *file = fopen(path.c_str(), "rb");
    // Cleared so that the state returned below comes from this image and not from the one before.
    _mmc_prog = {};
    testsupport::StdoutCapture capture;
    int result = fwup_ext4_unsparse(file, index, 0, blocks, fwup_mmc_prog_cb_func);
    // Text still in the stdio buffer has to go out before the capture stops, or it would be
    // missing from the result.
    fflush(stdout);
    std::string printed = capture.stop();
    fclose(file);
    return {result, printed, _mmc_prog.state};
}

} // namespace

TEST(Sparse, Ext4FromOurGeneratorIsCleanAndMatchesSimg2img)
{
    for (const char *tool : {"mke2fs", "e2fsck", "simg2img"})
        if (!testsupport::tool_available(tool))
            GTEST_SKIP() << tool << " is not installed";
    Board board;
    board.apply_env();
    board.resize(8, (uint64_t)kPartitionBlocks * 512);
    std::string src = board.root() + "/tree";
    ASSERT_EQ(run_command("mkdir -p '" + src + "/sub'"), 0);
    testsupport::write_bytes(src + "/big", random_bytes(700000, 3));
    testsupport::write_bytes(src + "/sub/small", random_bytes(5000, 4));
    std::string raw = board.root() + "/fs.raw", simg = board.root() + "/fs.simg";
    // truncate only sets the length, so the large file takes up little disk space. The lazy
    // options spare mke2fs from zeroing the inode tables and the journal.
    ASSERT_EQ(run_command("truncate -s " + std::to_string((uint64_t)kPartitionBlocks * 512) +
                          " '" + raw + "' && mke2fs -q -t ext4 -E "
                          "nodiscard,lazy_itable_init=1,lazy_journal_init=1 -d '" +
                          src + "' -F '" + raw + "'"),
              0);
    std::string info = command_output("/usr/bin/python3 " UPGRADER_TEST_DIR "/make_sparse.py '" + raw +
                                      "' '" + simg + "'");
    // The image has to cover the whole partition: 4177920 sectors of 512 bytes are 2139095040
    // bytes.
    ASSERT_NE(info.find("\"covered\": 2139095040"), std::string::npos) << info;
    // Takes the number after the first colon, so the script must print the CRC as its first field;
    // stoul skips the blank and stops at the first character that is not a digit.
    uint32_t crc = (uint32_t)std::stoul(info.substr(info.find(':') + 1));

    FILE *file = fopen(simg.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    _mmc_prog = {};
    testsupport::StdoutCapture capture;
    int result = fwup_mmc_write_fp_fs(file, 8, 0, kPartitionBlocks, fwup_mmc_prog_cb_func);
    // The same open file is used although the write has moved its position, so a match also shows
    // that the check finds the header by itself.
    uint32_t read_back = fwup_chk_crc_ext4fs(file, 0, 0, 8, 2139095040u, 1, 3, 4);
    fflush(stdout);
    std::string printed = capture.stop();
    fclose(file);
    ASSERT_EQ(result, 1) << printed;
    EXPECT_EQ(_mmc_prog.state, YQ_MMC_PRGT_DONE);
    EXPECT_EQ(_mmc_prog.cur_block_cnt, 100);
    EXPECT_EQ(testsupport::read_file(board.root() + "/tmp/fw_prgt"), "100");
    EXPECT_NE(printed.find(" MB / 2040 MB.\n"), std::string::npos) << printed;
    EXPECT_EQ(read_back, crc);

    // -f checks even a file system marked as clean, and -n opens it read-only, so the partition is
    // still unchanged for the comparison below.
    EXPECT_EQ(run_command("e2fsck -fn '" + board.partition(8) + "' >/dev/null 2>&1"), 0);
    std::string unpacked = board.root() + "/fs.unpacked";
    ASSERT_EQ(run_command("simg2img '" + simg + "' '" + unpacked + "'"), 0);
    EXPECT_TRUE(same_contents(unpacked, board.partition(8)));
}

TEST(Sparse, Img2simgFillChunksAreRefused)
{
    for (const char *tool : {"mke2fs", "img2simg"})
        if (!testsupport::tool_available(tool))
            GTEST_SKIP() << tool << " is not installed";
    Board board;
    board.apply_env();
    board.resize(8, (uint64_t)kPartitionBlocks * 512);
    std::string raw = board.root() + "/fs.raw", simg = board.root() + "/fs.simg";
    // A small file system: the refusal comes at the first fill chunk.
    ASSERT_EQ(run_command("truncate -s 64M '" + raw + "' && mke2fs -q -t ext4 -E "
                          "nodiscard,lazy_itable_init=1,lazy_journal_init=1 -F '" + raw +
                          "' && img2simg '" + raw + "' '" + simg + "'"),
              0);
    WriteResult r = write_sparse(board, testsupport::read_bytes(simg), 8, kPartitionBlocks);
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.printed.find("sparse: unknow chunk type cac2.\n"), std::string::npos) << r.printed;
    EXPECT_EQ(r.state, YQ_MMC_PRGT_FAIL);
}

// Small partitions of 64 blocks (32 KiB, eight 4 KiB sparse blocks).
TEST(Sparse, RefusedImagesTable)
{
    Board board(kMiB);
    board.apply_env();
    const uint32_t bs = 4096;
    // The partition holds 8 sparse blocks: 2 + 5 = 7 fall short, 2 + 7 = 9 run past the end, and a
    // header total of 9 needs 72 sectors where 64 exist. In the 32-bit case the true size is 12 +
    // 4 GiB, which cut to 32 bits is exactly the 12 declared, so only a 64-bit comparison notices
    // it.
    const struct {
        const char *what;
        Bytes image;
        const char *line;
        // START where the file header is refused, FAIL where the fault shows up in the chunks.
        int state;
    } cases[] = {
        {"fill chunk", sparse_image(bs, 8, {{CHUNK_TYPE_RAW, 2}, {CHUNK_TYPE_FILL, 6}}),
         "sparse: unknow chunk type cac2.\n", YQ_MMC_PRGT_FAIL},
        {"crc chunk", sparse_image(bs, 8, {{CHUNK_TYPE_RAW, 8}, {CHUNK_TYPE_CRC32, 0, 16}}),
         "sparse: unknow chunk type cac4.\n", YQ_MMC_PRGT_FAIL},
        {"short cover", sparse_image(bs, 8, {{CHUNK_TYPE_RAW, 2}, {CHUNK_TYPE_DONT_CARE, 5}}),
         "error: partition size 0 MB != ext4 image size 0 MB\n", YQ_MMC_PRGT_FAIL},
        {"don't care past the end",
         sparse_image(bs, 8, {{CHUNK_TYPE_RAW, 2}, {CHUNK_TYPE_DONT_CARE, 7}}),
         "error: sparse size 0 MB is larger than partiton size 0 MB.\n", YQ_MMC_PRGT_FAIL},
        {"raw size mismatch", sparse_image(bs, 8, {{CHUNK_TYPE_RAW, 8, 100}}),
         "No.0 chunk size error.\n", YQ_MMC_PRGT_FAIL},
        {"raw size beyond 32 bits",
         sparse_image(bs, 8, {{CHUNK_TYPE_DONT_CARE, 4}, {CHUNK_TYPE_RAW, 0x100000, 12}}),
         "No.1 chunk size error.\n", YQ_MMC_PRGT_FAIL},
        {"don't care with data", sparse_image(bs, 8, {{CHUNK_TYPE_DONT_CARE, 8, 16}}),
         "No.0 chunk size error.\n", YQ_MMC_PRGT_FAIL},
        {"major version 2", sparse_image(bs, 8, {{CHUNK_TYPE_DONT_CARE, 8}}, 2),
         "Invalid sparse format.", YQ_MMC_PRGT_START},
        {"unaligned block", sparse_image(1000, 8, {{CHUNK_TYPE_DONT_CARE, 8}}),
         "image blk size 1000 is not aligned to 512Byte.\n", YQ_MMC_PRGT_START},
        {"image larger than partition", sparse_image(bs, 9, {{CHUNK_TYPE_DONT_CARE, 9}}),
         "partition size 0 MB not enough.\n", YQ_MMC_PRGT_START},
        {"chunks beyond the header total",
         sparse_image(bs, 7, {{CHUNK_TYPE_RAW, 2}, {CHUNK_TYPE_DONT_CARE, 6}}),
         "error: chunks cover 8 blocks != total_blks 7\n", YQ_MMC_PRGT_FAIL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteResult r = write_sparse(board, c.image, 9, 64);
        EXPECT_EQ(r.result, 0);
        EXPECT_NE(r.printed.find(c.line), std::string::npos) << r.printed;
        EXPECT_EQ(r.state, c.state);
    }
    // The read-back CRC refuses chunks that do not add up to the header total.
    std::string path = board.root() + "/short_total.simg";
    testsupport::write_bytes(path,
                             sparse_image(bs, 7, {{CHUNK_TYPE_RAW, 2}, {CHUNK_TYPE_DONT_CARE, 6}}));
    FILE *file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    testsupport::StdoutCapture capture;
    // The length passed, 8 * 4096 = 32768, agrees with the chunks, so the header's 7 is the one
    // thing wrong. A refusal is reported as all ones in place of a CRC.
    EXPECT_EQ(fwup_chk_crc_ext4fs(file, 0, 0, 9, 8 * bs, 1, 3, 4), 0xFFFFFFFFu);
    fflush(stdout);
    EXPECT_NE(capture.stop().find("error: chunks cover 8 blocks != total_blks 7"),
              std::string::npos);
    fclose(file);
    if (testsupport::tool_available("simg2img")) {
        const std::string out = "'" + board.root() + "/out.raw' 2>/dev/null";
        EXPECT_NE(run_command("simg2img '" + path + "' " + out), 0) << "simg2img refuses it too";
        // The same chunks with a total of 8 are accepted, which pins the refusal above on the
        // total alone.
        testsupport::write_bytes(
            path, sparse_image(bs, 8, {{CHUNK_TYPE_RAW, 2}, {CHUNK_TYPE_DONT_CARE, 6}}));
        EXPECT_EQ(run_command("simg2img '" + path + "' " + out), 0) << "and takes the right total";
    }

    // Truncated raw data: the chunk runs past the end of the file.
    Bytes cut = sparse_image(bs, 8, {{CHUNK_TYPE_RAW, 8}});
    // The headers still promise 32768 raw bytes but 32668 follow, so the fault appears only when
    // the data is read.
    cut.resize(cut.size() - 100);
    WriteResult r = write_sparse(board, cut, 9, 64);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.state, YQ_MMC_PRGT_FAIL);
}

// Don't-care blocks are neither written nor read back, but move the next raw
// chunk along.
TEST(Sparse, DontCareBlocksStayUntouchedAndShiftLaterChunks)
{
    Board board(kMiB);
    board.apply_env();
    // A filler that differs from both raw patterns makes any stray write visible.
    testsupport::write_bytes(board.partition(9), Bytes(kMiB, 0xEE));
    Bytes image = sparse_image(4096, 8,
                               {{CHUNK_TYPE_RAW, 1, -1, 0x11},
                                {CHUNK_TYPE_DONT_CARE, 3},
                                {CHUNK_TYPE_RAW, 4, -1, 0x22}});
    WriteResult r = write_sparse(board, image, 9, 64);
    ASSERT_EQ(r.result, 1) << r.printed;
    // Reads 16 bytes past the eight blocks to catch a write that runs over the end.
    Bytes part = board.read(9, 0, 8 * 4096 + 16);
    EXPECT_EQ(part[0], 0x11);
    EXPECT_EQ(part[4095], 0x11);
    EXPECT_EQ(part[4096], 0xEE);
    EXPECT_EQ(part[4 * 4096 - 1], 0xEE);
    // One raw block and three skipped ones put the second raw chunk at block 4, byte 16384.
    EXPECT_EQ(part[4 * 4096], 0x22);
    EXPECT_EQ(part[8 * 4096 - 1], 0x22);
    EXPECT_EQ(part[8 * 4096], 0xEE);

    // The expected CRC runs over the five raw blocks joined together, 20480 bytes, although the
    // length passed is the full 32768 that the chunks cover.
    Bytes raw(4096, 0x11);
    raw.insert(raw.end(), 4 * 4096, 0x22);
    std::string path = board.root() + "/image.simg";
    FILE *file = fopen(path.c_str(), "rb");
    EXPECT_EQ(fwup_chk_crc_ext4fs(file, 0, 0, 9, 32768, 1, 3, 4),
              fwup_crc32(0, raw.data(), raw.size()));
    fclose(file);
}

TEST(Sparse, HeaderRecognitionAndDivision)
{
    sparse_header_t h{};
    h.magic = SPARSE_HEADER_MAGIC;
    h.major_version = 1;
    EXPECT_TRUE(is_sparse_image(&h));
    h.major_version = 2;
    EXPECT_FALSE(is_sparse_image(&h));
    // The version is put back first so that the wrong magic is the only fault.
    h.major_version = 1;
    h.magic ^= 1;
    EXPECT_FALSE(is_sparse_image(&h));

    // The dividend does not fit in 32 bits. The call replaces n with the quotient and returns the
    // remainder: 78187493520 / 1000 leaves 78187493 in n and returns 520.
    uint64_t n = 0x1234567890ull;
    EXPECT_EQ(__div64_32(&n, 1000), 0x1234567890ull % 1000);
    EXPECT_EQ(n, 0x1234567890ull / 1000);
}

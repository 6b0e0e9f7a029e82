// The upgrader program on a board of partition files, with the stand-in
// configuration service answering the software version.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "board_fixture.h"
#include "daemon_test.h"
#include "fwupgrade_local.h"
#include "fwupgrade_progress.h"
#include "yq_sysdb_proxy.h"

using namespace upgrader_test;
using testsupport::Bytes;

namespace {

class Install : public DaemonTest {
protected:
    const char *Fixture() const override
    {
        return R"({"sysdb": {"sys.info.swver": "V2.1.0-board"}})";
    }
};

// Three images: a kernel with a skipped legacy header, a root file system that
// keeps its header on the partition (2.5 MiB, several pieces) and a boot loader.
std::vector<FirmwareImage> three_images(uint32_t seed)
{
    return {{"kernel", random_bytes(300000, seed), 1, 4, 14, 0, ""},
            {"rootfs", random_bytes(2621440 + 3, seed + 1), 2, 5, 15, 1, ""},
            {"u-boot", random_bytes(70000, seed + 2), 0, 6, 16, 0, ""}};
}

// True when the bank's partitions hold the images (index by bank).
void ExpectBankHolds(const Board &board, const std::vector<FirmwareImage> &images, bool ping)
{
    for (const FirmwareImage &im : images) {
        int index = ping ? im.ping : im.pong;
        size_t skip = im.flag ? 64 : 0;
        SCOPED_TRACE(im.name + " on index " + std::to_string(index));
        EXPECT_EQ(board.read(index, skip, im.data.size()), im.data);
    }
}

// Flips the bits of mask in one byte of a file.
void FlipFileByte(const std::string &file, size_t offset, uint8_t mask)
{
    Bytes data = testsupport::read_bytes(file);
    testsupport::flip_byte(data, offset, mask);
    testsupport::write_bytes(file, data);
}

// Runs an install that must be refused on a board whose running bank is ping
// (10001): exit status 0, the line printed, both numbers kept.
void ExpectRefused(const Board &board, const std::string &file, const char *line)
{
    std::string out;
    EXPECT_EQ(board.run(file, &out), 0) << out;
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(board.sequence(3), 10001u);
    EXPECT_EQ(board.sequence(13), 10000u);
}

} // namespace

TEST_F(Install, BlankBanksThenTheOtherBankThenBackAgain)
{
    Board board;
    auto v1 = three_images(1);
    std::string out;
    ASSERT_EQ(board.run(board.firmware("v1.nbn", v1), &out), 1) << out;
    EXPECT_EQ(board.sequence(3), 10001u);
    EXPECT_EQ(board.sequence(13), 10000u);
    ExpectBankHolds(board, v1, true);
    EXPECT_EQ(board.read(0, 0, v1[2].data.size()), v1[2].data);
    Bytes header = board.read(3, 0, 4096);
    EXPECT_EQ(std::string(header.begin() + 256, header.begin() + 261), std::string("ZUVS\0", 5));
    EXPECT_EQ(std::string((const char *)header.data() + 324), kModel);
    Bytes param = board.read(2, 0, 24);
    EXPECT_EQ(std::string(param.begin(), param.begin() + 5), std::string("ZUVA\0", 5));
    EXPECT_EQ(le32(param, 12), 0u); // is_pal
    EXPECT_EQ(le32(param, 16), 1u); // is_upgrade_system
    EXPECT_EQ(le32(param, 20), 1u); // is_upgrade_uboot
    EXPECT_NE(out.find("Write is First.. Force Write to  Ping"), std::string::npos);

    auto v2 = three_images(10);
    ASSERT_EQ(board.run(board.firmware("v2.nbn", v2, "\"version\": \"V2.1.9\""), &out), 1)
        << out;
    EXPECT_EQ(board.sequence(3), 10001u);
    EXPECT_EQ(board.sequence(13), 10002u);
    ExpectBankHolds(board, v1, true);
    ExpectBankHolds(board, v2, false);
    EXPECT_EQ(board.read(0, 0, v2[2].data.size()), v2[2].data);

    auto v3 = three_images(20);
    ASSERT_EQ(board.run(board.firmware("v3.nbn", v3), &out, true), 1) << out;
    EXPECT_EQ(board.sequence(3), 10003u);
    EXPECT_EQ(board.sequence(13), 10002u);
    ExpectBankHolds(board, v3, true);
    ExpectBankHolds(board, v2, false);
}

// Every refusal leaves both sequence numbers as they were (ping 10001 is the
// running bank, so pong is written).
TEST_F(Install, RefusedFirmwareKeepsTheSequence)
{
    const struct {
        const char *what;
        std::vector<FirmwareImage> images;
        std::string top;
        const char *line;
        size_t flip = 0; // file offset of a byte to flip, 0 for none
    } cases[] = {
        {"flipped image byte", three_images(1), "", "rootfs                           CRC Check Error!!!",
         1740 + 64 + 300000 + 5000},
        {"wrong end magic", three_images(1), "\"end_magic\": \"ZUVX\"", "End Magic Different!!!"},
        {"wrong start magic", three_images(1), "", "Not Match Start Magic", 257},
        {"other version", three_images(1), "\"version\": \"V2.2.0\"", "Not Match F/W Version"},
        {"other model", three_images(1), "\"model\": \"NVR32X\"", "Not Match Model TYPE"},
        {"index 22", {{"k", random_bytes(1000, 2), 1, 4, 22, 0, ""}}, "", "invalid mtd num [22]"},
        {"index 0", {{"k", random_bytes(1000, 2), 1, 4, 0, 0, ""}}, "", "invalid mtd num [0]"},
        {"other bank's index", {{"k", random_bytes(1000, 2), 1, 4, 5, 0, ""}}, "",
         "invalid mtd num [5]"},
        {"pong header index", {{"k", random_bytes(1000, 2), 1, 4, 13, 0, ""}}, "",
         "invalid mtd num [13]"},
        {"img_type 17", {{"k", random_bytes(1000, 2), 17, 4, 14, 0, ""}}, "",
         "invalid img_type [17]"},
        {"image count 17", three_images(1), "\"count\": 17", "invalid image count [17]"},
        {"size past the file", {{"k", random_bytes(1000, 2), 1, 4, 14, 0, "\"size\": 4294967295"}},
         "", "Image Size Error"},
        {"image larger than partition",
         {{"k", random_bytes(1000, 2), 1, 4, 14, 0, ""},
          {"big", random_bytes(4 * kMiB + 1, 3), 1, 5, 15, 0, ""}},
         "", "[big] Image Write Error!!!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        board.set_sequence(3, 10001);
        board.set_sequence(13, 10000);
        std::string file = board.firmware("fw.nbn", c.images, c.top);
        if (c.flip)
            FlipFileByte(file, c.flip, 0x01);
        ExpectRefused(board, file, c.line);
        EXPECT_EQ(board.read(2, 0, 4), Bytes(4, 0)) << "app parameters untouched";
    }
}

TEST_F(Install, EmptyFirmwareAndEqualNumbers)
{
    Board board;
    board.set_sequence(3, 10005);
    board.set_sequence(13, 10007);
    std::string empty = board.firmware("empty.nbn", {});
    EXPECT_EQ(testsupport::read_bytes(empty).size(), 2960u);
    // An app-parameter block with its magic keeps is_normal and every other byte.
    Bytes param = random_bytes(4096, 77);
    memcpy(param.data(), "ZUVA", 4);
    const uint8_t is_normal[4] = {7, 0, 0, 0};
    memcpy(param.data() + 8, is_normal, 4);
    testsupport::write_bytes(board.partition(2), param);
    board.resize(2, 4 * kMiB);
    std::string out;
    ASSERT_EQ(board.run(empty, &out), 1) << out;
    EXPECT_EQ(board.sequence(3), 10008u);
    EXPECT_EQ(board.sequence(13), 10007u);
    Bytes after = board.read(2, 0, 4096);
    EXPECT_EQ(le32(after, 8), 7u);
    EXPECT_EQ(le32(after, 12), 0u);
    EXPECT_EQ(le32(after, 16), 1u);
    EXPECT_EQ(le32(after, 20), 1u);
    EXPECT_EQ(Bytes(after.begin() + 24, after.end()), Bytes(param.begin() + 24, param.end()));
    EXPECT_EQ(Bytes(after.begin() + 4, after.begin() + 8),
              Bytes(param.begin() + 4, param.begin() + 8));

    board.set_sequence(13, 10008);
    EXPECT_EQ(board.run(empty, &out), 0);
    EXPECT_NE(out.find("Sequence Number is same!!! ping_seq [10008] pong_seq [10008]"),
              std::string::npos)
        << out;
}

// The exit status callers rely on: 1 when the firmware was installed
// (blocking) or the upgrade thread was started (non-blocking, whatever the
// install then does), else 0; 0 also after "too few argument!!".
TEST_F(Install, ExitStatusOfTheProgram)
{
    Board board;
    board.set_sequence(3, 10001);
    board.set_sequence(13, 10000);
    std::vector<FirmwareImage> images = {{"kernel", random_bytes(5000, 4), 1, 4, 14, 0, ""}};
    const std::string good = "'" + board.firmware("good.nbn", images) + "'";
    const std::string refused =
        "'" + board.firmware("model.nbn", images, "\"model\": \"NVR32X\"") + "'";
    const std::string missing = "'" + board.root() + "/missing.nbn'";
    const struct {
        const char *what;
        std::string args;
        int status;
        const char *line;
        uint32_t ping, pong; // sequence numbers afterwards
    } cases[] = {
        {"no argument", "", 0, "too few argument!!\n", 10001, 10000},
        {"one argument", good, 0, "too few argument!!\n", 10001, 10000},
        {"blocking, missing file", missing + " 0", 0, "Cannot Find Filename", 10001, 10000},
        {"blocking, refused", refused + " 0", 0, "Not Match Model TYPE", 10001, 10000},
        {"non-blocking, missing file", missing + " 1", 1, "Cannot Find Filename", 10001, 10000},
        {"non-blocking, refused", refused + " 7", 1, "Not Match Model TYPE", 10001, 10000},
        {"blocking, installed", good + " 0", 1, "Firmware Upgrade Finish", 10001, 10002},
        {"non-blocking, installed", good + " 1", 1, "Firmware Upgrade Finish", 10003, 10002},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(testsupport::run_command("env " + board.env() + " " UPGRADER_PROGRAM " " +
                                               c.args + " 2>&1",
                                           &out),
                  c.status)
            << out;
        if (c.line[strlen(c.line) - 1] == '\n')
            EXPECT_EQ(out, c.line) << "the whole output";
        else
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(board.sequence(3), c.ping);
        EXPECT_EQ(board.sequence(13), c.pong);
    }
}

// Single-byte damage that the images' own CRCs cannot see is refused before
// anything is written: a table naming one partition twice (the kernel's pong
// index 14 -> 15, where the root file system goes) and a damaged legacy image
// header that is kept on the partition (its CRC is read back after it).
TEST_F(Install, DamagedTableOrKeptHeaderIsRefusedBeforeWriting)
{
    const auto images = three_images(5);
    const size_t rootfs_header = FWUP_HEADER_SIZE + 64 + images[0].data.size();
    const struct {
        const char *what;
        bool from_table; // offset into the image table, else into the file
        size_t offset;
        uint8_t mask;
        const char *line;
    } cases[] = {
        {"kernel's pong index 14 -> 15", true, 36, 0x01, "[rootfs] shares a partition with [kernel]"},
        {"rootfs's ping index 5 -> 4", true, 76 + 32, 0x01, "[rootfs] shares a partition with [kernel]"},
        {"u-boot's pong index 16 -> 14", true, 2 * 76 + 36, 0x1E, "[u-boot] shares a partition with [kernel]"},
        {"kept header: name byte", false, rootfs_header + 40, 0x01, "[rootfs] Image Header CRC Error!!!"},
        {"kept header: data size", false, rootfs_header + 15, 0x80, "[rootfs] Image Header CRC Error!!!"},
        {"kept header: its CRC", false, rootfs_header + 7, 0x01, "[rootfs] Image Header CRC Error!!!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        board.set_sequence(3, 10001);
        board.set_sequence(13, 10000);
        std::string file = board.firmware("fw.nbn", images);
        const size_t table = testsupport::read_bytes(file).size() - FWUP_TABLE_SIZE;
        FlipFileByte(file, c.from_table ? table + c.offset : c.offset, c.mask);
        ExpectRefused(board, file, c.line);
        for (int index = 14; index <= 16; index++)
            EXPECT_EQ(board.read(index, 0, 4 * kMiB), Bytes(4 * kMiB, 0))
                << "index " << index << " untouched";
        EXPECT_EQ(board.read(0, 0, 4096), Bytes(4096, 0)) << "boot loader untouched";
    }
}

// A sparse image whose chunks cover the partition but not the header's total
// (one byte of total_blks damaged) is refused; both numbers stay. Behind a
// legacy header its data CRC refuses it before writing; behind a header
// without the legacy magic the writer's block count does.
TEST_F(Install, SparseImageWithChunksBeyondItsTotalIsRefused)
{
    const struct {
        const char *what;
        bool legacy_magic;
        const char *line;
    } cases[] = {
        {"legacy header", true, "[rootfs] Image Data CRC Error!!!"},
        {"header without the legacy magic", false,
         "error: chunks cover 522240 blocks != total_blks 520192"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        board.set_sequence(3, 10001);
        board.set_sequence(13, 10000);
        const uint64_t size = 4177920ull * 512;
        board.resize(18, size);
        Bytes simg = sparse_image_of(board, size, {0, 7 * kMiB, 1500 * kMiB});
        ASSERT_EQ(le32(simg, 16), 522240u) << "total_blks of 4096-byte blocks";
        const std::vector<FirmwareImage> images = {
            {"kernel", random_bytes(5000, 1), 1, 4, 14, 0, ""}, {"rootfs", simg, 3, 8, 18, 0, ""}};
        std::string file = board.firmware("fs.nbn", images);
        const size_t rootfs_header = FWUP_HEADER_SIZE + 64 + 5000;
        // total_blks 0x7F800 -> 0x7F000, past the kernel and both legacy headers.
        FlipFileByte(file, rootfs_header + 64 + 17, 0x08);
        if (!c.legacy_magic)
            FlipFileByte(file, rootfs_header, 0x01);
        ExpectRefused(board, file, c.line);
    }
}

TEST_F(Install, SparseExt4ImageInTheFirmware)
{
    if (!testsupport::tool_available("mke2fs") || !testsupport::tool_available("e2fsck"))
        GTEST_SKIP() << "e2fsprogs is not installed";
    Board board;
    const uint64_t size = 4177920ull * 512;
    board.resize(8, size);
    std::string src = board.root() + "/tree", raw = board.root() + "/fs.raw";
    testsupport::run_command("mkdir -p '" + src + "'");
    testsupport::write_bytes(src + "/data", random_bytes(400000, 9));
    ASSERT_EQ(testsupport::run_command(
                  "truncate -s " + std::to_string(size) + " '" + raw +
                  "' && mke2fs -q -t ext4 -E nodiscard,lazy_itable_init=1,lazy_journal_init=1 -d '" +
                  src + "' -F '" + raw + "' && /usr/bin/python3 " UPGRADER_TEST_DIR "/make_sparse.py '" +
                  raw + "' '" + raw + ".simg' >/dev/null"),
              0);
    std::vector<FirmwareImage> images = {
        {"kernel", random_bytes(5000, 1), 1, 4, 14, 0, ""},
        {"rootfs", testsupport::read_bytes(raw + ".simg"), 3, 8, 18, 0, ""}};
    std::string out;
    ASSERT_EQ(board.run(board.firmware("fs.nbn", images), &out), 1) << out;
    EXPECT_NE(out.find("rootfs                           CRC Check was passed!!!"),
              std::string::npos);
    EXPECT_EQ(testsupport::run_command("e2fsck -fn '" + board.partition(8) + "' >/dev/null 2>&1"),
              0);
    EXPECT_EQ(board.read(4, 0, 5000), images[0].data);
    EXPECT_EQ(board.sequence(3), 10001u);
}

// The installer's last progress record tells where an install stopped.
TEST_F(Install, ProgressRecordOfTheLastStep)
{
    const struct {
        const char *what;
        std::vector<FirmwareImage> images;
        std::string top;
        size_t flip;
        int result;
        fwup_prgt_t last;
    } cases[] = {
        {"installed", three_images(3), "", 0, 1, {7, 4, 0, 0, 0}},
        {"CRC mismatch of a type 2 image", three_images(3), "", 1740 + 64 + 300000 + 64 + 9, 0,
         {3, 3, 1, 0, 0}},
        {"wrong end magic", three_images(3), "\"end_magic\": \"ZUVX\"", 0, 0, {7, 1, 1, 0, 0}},
        {"other version", three_images(3), "\"version\": \"V3.0.0\"", 0, 0, {0, 5, 1, 0, 0}},
        {"index 22", {{"k", random_bytes(100, 2), 1, 22, 14, 0, ""}}, "", 0, 0, {0, 2, 1, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        board.apply_env();
        std::string file = board.firmware("fw.nbn", c.images, c.top);
        if (c.flip) {
            Bytes data = testsupport::read_bytes(file);
            testsupport::flip_byte(data, c.flip, 0x10);
            testsupport::write_bytes(file, data);
        }
        EXPECT_EQ(fwup_upgrade_start_dual(file.c_str()), c.result);
        EXPECT_EQ(_prgt.stage, c.last.stage);
        EXPECT_EQ(_prgt.step, c.last.step);
        EXPECT_EQ(_prgt.error, c.last.error);
    }
    yq_sysdb_zmq_finalize();
}

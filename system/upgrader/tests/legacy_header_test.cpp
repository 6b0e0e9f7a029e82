// Legacy image headers that precede images in the firmware file and are
// skipped when writing (header flag 0): where one carries the legacy magic,
// its header CRC, its data size and its data CRC over the image as it stands
// in the file are checked before anything is written. mkimage makes the
// headers and dumpimage judges each damaged one too.
#include <gtest/gtest.h>

#include <cstring>

#include "board_fixture.h"
#include "daemon_test.h"
#include "fwupgrade_crc.h"
#include "fwupgrade_image.h"
#include "fwupgrade_local.h"
#include "progress_trace.h"
#include "yq_sysdb_proxy.h"

using namespace upgrader_test;
using testsupport::Bytes;

namespace {

using SkippedHeader = DaemonTest;

constexpr size_t kHeader = FWUP_LEGACY_HEADER_SIZE;

// A kernel and a boot loader behind skipped headers around a root file system
// that keeps its header on the partition.
std::vector<FirmwareImage> three_images()
{
    return {{"kernel", random_bytes(300000, 41), 1, 4, 14, 0, ""},
            {"rootfs", random_bytes(1000000, 42), 2, 5, 15, 1, ""},
            {"u-boot", random_bytes(70000, 43), 0, 6, 16, 0, ""}};
}

// File offsets of the images' legacy headers in a file of three_images().
constexpr size_t kKernelHeader = FWUP_HEADER_SIZE;
constexpr size_t kBootHeader = kKernelHeader + kHeader + 300000 + kHeader + 1000000;

uint32_t be32(const Bytes &d, size_t o)
{
    return (uint32_t)d[o] << 24 | (uint32_t)d[o + 1] << 16 | (uint32_t)d[o + 2] << 8 | d[o + 3];
}

void put_be32(Bytes &d, size_t o, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        d[o + i] = (uint8_t)(v >> (24 - 8 * i));
}

// Adds delta to the big-endian field at `field` of the header at `header` and
// gives the header a matching header CRC again.
void change_header_field(Bytes &file, size_t header, size_t field, int32_t delta)
{
    put_be32(file, header + field, be32(file, header + field) + (uint32_t)delta);
    put_be32(file, header + 4, 0);
    put_be32(file, header + 4, fwup_crc32(0, file.data() + header, kHeader));
}

// dumpimage's verdict on an image as the file holds it: its header and the
// record's size of data after it.
bool dumpimage_accepts(const Board &board, const Bytes &file, size_t header, size_t size)
{
    const std::string image = board.root() + "/one.img";
    testsupport::write_bytes(image, Bytes(file.begin() + (long)header,
                                          file.begin() + (long)(header + kHeader + size)));
    return testsupport::run_command("dumpimage -T firmware -l '" + image + "' >/dev/null 2>&1") ==
           0;
}

// Runs the program; on a refusal both banks, the boot loader, the app
// parameters and both numbers (ping 10001 running) are as before.
void ExpectRefusedUntouched(const Board &board, const std::string &file, const char *line)
{
    const std::string before = board.snapshot();
    std::string out;
    EXPECT_EQ(board.run(file, &out), 0) << out;
    EXPECT_NE(out.find(line), std::string::npos) << out;
    for (int index = 0; index <= 21; index++)
        EXPECT_TRUE(board.unchanged(before, index)) << "index " << index;
    EXPECT_EQ(board.sequence(3), 10001u);
    EXPECT_EQ(board.sequence(13), 10000u);
}

} // namespace

enum class Damage {
    flip,  // one bit of the byte at file offset `at`
    field, // `delta` added to the header field at `at`, its header CRC made again
    cut,   // the byte at file offset `at` removed
};

TEST_F(SkippedHeader, DamageIsRefusedBeforeAnythingIsWritten)
{
    const bool oracle = testsupport::tool_available("dumpimage");
    const size_t kernel_data = kKernelHeader + kHeader, boot_data = kBootHeader + kHeader;
    const struct {
        const char *what;
        size_t header; // the damaged image's header
        size_t size;   // its image size
        Damage damage;
        size_t at;
        int32_t delta;
        const char *line;
        bool judged = true; // dumpimage refuses it too (it takes the data's
                            // length from the file, not from the size field)
    } cases[] = {
        {"kernel data byte", kKernelHeader, 300000, Damage::flip, kernel_data + 1234, 0,
         "[kernel] Image Data CRC Error!!!"},
        {"boot-loader last data byte", kBootHeader, 70000, Damage::flip, boot_data + 69999, 0,
         "[u-boot] Image Data CRC Error!!!"},
        {"kernel header name byte", kKernelHeader, 300000, Damage::flip, kKernelHeader + 40, 0,
         "[kernel] Image Header CRC Error!!!"},
        {"kernel header CRC", kKernelHeader, 300000, Damage::flip, kKernelHeader + 5, 0,
         "[kernel] Image Header CRC Error!!!"},
        {"boot-loader header time", kBootHeader, 70000, Damage::flip, kBootHeader + 9, 0,
         "[u-boot] Image Header CRC Error!!!"},
        {"kernel data size one more", kKernelHeader, 300000, Damage::field, 12, 1,
         "[kernel] Image Size Error!!!", false},
        {"kernel data size one less", kKernelHeader, 300000, Damage::field, 12, -1,
         "[kernel] Image Size Error!!!", false},
        {"kernel data CRC", kKernelHeader, 300000, Damage::field, 24, 1,
         "[kernel] Image Data CRC Error!!!"},
        {"boot-loader data one byte short", kBootHeader, 70000, Damage::cut, boot_data + 500, 0,
         "[u-boot] Image Size Error!!!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        board.set_ping_running();
        const std::string file = board.firmware("fw.nbn", three_images());
        Bytes data = testsupport::read_bytes(file);
        if (oracle) {
            EXPECT_TRUE(dumpimage_accepts(board, data, c.header, c.size)) << "before the damage";
        }
        switch (c.damage) {
        case Damage::flip:
            testsupport::flip_byte(data, c.at, 0x04);
            break;
        case Damage::field:
            change_header_field(data, c.header, c.at, c.delta);
            break;
        case Damage::cut:
            data.erase(data.begin() + (long)c.at);
            break;
        }
        testsupport::write_bytes(file, data);
        if (oracle && c.judged) {
            EXPECT_FALSE(dumpimage_accepts(board, data, c.header, c.size)) << "dumpimage agrees";
        }
        ExpectRefusedUntouched(board, file, c.line);
    }
}

// A header without the legacy magic is skipped unchecked, as before: an intact
// image installs, a damaged one is found by the read-back after writing.
TEST_F(SkippedHeader, WithoutTheLegacyMagicNothingIsCheckedBeforeWriting)
{
    const struct {
        const char *what;
        size_t data_flip; // file offset of a data byte to flip, 0 for none
        int status;
        const char *line;
    } cases[] = {
        {"intact data", 0, 1, "Firmware Upgrade Finish"},
        {"damaged data", kKernelHeader + kHeader + 777, 0,
         "kernel                           CRC Check Error!!!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        board.set_ping_running();
        const auto images = three_images();
        const std::string file = board.firmware("fw.nbn", images);
        Bytes data = testsupport::read_bytes(file);
        testsupport::flip_byte(data, kKernelHeader + 2, 0x01);
        if (c.data_flip)
            testsupport::flip_byte(data, c.data_flip, 0x01);
        testsupport::write_bytes(file, data);
        std::string out;
        EXPECT_EQ(board.run(file, &out), c.status) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(board.sequence(13), c.status ? 10002u : 10000u);
        if (c.status) {
            EXPECT_EQ(board.read(14, 0, images[0].data.size()), images[0].data);
        }
    }
}

// A sparse image in which one don't-care chunk was made a block longer and a
// later one a block shorter still adds up to its total and its raw chunks'
// CRC, but would put the middle raw chunk one block off; the skipped header's
// data CRC refuses it. The undamaged file installs every chunk in its place.
TEST_F(SkippedHeader, SparseImageWithCompensatingDontCareSizes)
{
    const uint64_t size = 4177920ull * 512;
    const std::vector<uint64_t> data_at = {0, 7 * kMiB, 1500 * kMiB};
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "intact");
        Board board;
        board.set_ping_running();
        board.resize(8, size);
        board.resize(18, size);
        const Bytes simg = sparse_image_of(board, size, data_at);
        const std::vector<size_t> chunks = sparse_chunk_offsets(simg);
        ASSERT_EQ(chunks.size(), 6u) << "raw, don't care, raw, don't care, raw, don't care";
        const std::vector<FirmwareImage> images = {
            {"kernel", random_bytes(5000, 1), 1, 4, 14, 0, ""}, {"rootfs", simg, 3, 8, 18, 0, ""}};
        const std::string file = board.firmware("fs.nbn", images);
        if (!damaged) {
            std::string out;
            ASSERT_EQ(board.run(file, &out), 1) << out;
            EXPECT_EQ(board.sequence(13), 10002u);
            for (uint64_t at : data_at)
                EXPECT_EQ(board.read(18, at, 3 * 4096), random_bytes(3 * 4096, (uint32_t)at))
                    << "data at " << at;
            continue;
        }
        Bytes data = testsupport::read_bytes(file);
        const size_t image = FWUP_HEADER_SIZE + kHeader + 5000 + kHeader;
        ASSERT_EQ(Bytes(data.begin() + (long)image, data.begin() + (long)(image + simg.size())),
                  simg);
        for (auto [chunk, delta] : {std::pair{chunks[1], 1}, std::pair{chunks[3], -1}}) {
            const size_t field = image + chunk + 4; // chunk_sz, little-endian
            const uint32_t blocks = le32(data, field) + (uint32_t)delta;
            for (int i = 0; i < 4; i++)
                data[field + i] = (uint8_t)(blocks >> (8 * i));
        }
        testsupport::write_bytes(file, data);
        ExpectRefusedUntouched(board, file, "[rootfs] Image Data CRC Error!!!");
    }
}

// The check of a skipped header's image in the file is a CRC pass like the
// read-back: it pauses at each MiB and for each of the last bytes, after the
// checks of the header and before the first image is written. An image
// whose header has no legacy magic is not read before writing.
TEST_F(SkippedHeader, CheckOfTheImageInTheFilePausesLikeEveryCrcPass)
{
    const size_t size = 2 * kMiB + 5; // steps at 0 and 1 MiB, then five single bytes
    const struct {
        const char *what;
        size_t flip; // file offset of a byte to flip, 0 for none
        int result;
        size_t pauses;
        bool nonblocking = false; // on the thread "FW upgrade"
    } cases[] = {
        {"intact", 0, 1, 2 + 5},
        {"intact, non-blocking", 0, 1, 2 + 5, true},
        {"damaged data", kKernelHeader + kHeader + kMiB + 3, 0, 2 + 5},
        {"damaged data, non-blocking", kKernelHeader + kHeader + kMiB + 3, 0, 2 + 5, true},
        {"no legacy magic", kKernelHeader + 2, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        board.apply_env();
        board.set_ping_running();
        const std::vector<FirmwareImage> images = {
            {"kernel", random_bytes(size, 44), 1, 4, 14, 0, ""}};
        const std::string file = board.firmware("fw.nbn", images);
        if (c.flip) {
            Bytes data = testsupport::read_bytes(file);
            testsupport::flip_byte(data, c.flip, 0x10);
            testsupport::write_bytes(file, data);
        }
        const std::string before = board.snapshot();
        int result;
        std::vector<TraceEntry> entries;
        {
            ProgressTrace trace;
            result = fwup_upgrade_thread_start(file.c_str(), c.nonblocking);
            if (c.nonblocking) {
                EXPECT_EQ(result, 1) << "started";
                fwup_upgrade_thread_wait();
                result = board.sequence(13) == 10002u;
            }
            entries = trace.entries();
        }
        EXPECT_EQ(result, c.result);
        // The pauses between the last check's record (0, 5) and the next record.
        size_t at = 0;
        while (at < entries.size() &&
               (entries[at].pause || entries[at].record.stage != 0 || entries[at].record.step != 5))
            at++;
        ASSERT_LT(at, entries.size()) << "the checks' record";
        size_t pauses = 0;
        for (at++; at < entries.size() && entries[at].pause; at++) {
            EXPECT_EQ(entries[at].micros, (unsigned long)FWUP_CRC_PAUSE_US);
            pauses++;
        }
        EXPECT_EQ(pauses, c.pauses);
        if (c.result) {
            ASSERT_LT(at, entries.size());
            EXPECT_EQ(entries[at].record.stage, 2) << "then the kernel is written";
            EXPECT_EQ(entries[at].record.step, 2);
        } else {
            ASSERT_LT(at, entries.size());
            EXPECT_EQ(entries[at].record.stage, 0) << "then the refusal";
            EXPECT_EQ(entries[at].record.error, 1);
            EXPECT_TRUE(board.unchanged(before, 14)) << "nothing written";
            EXPECT_EQ(board.sequence(13), 10000u);
        }
    }
    yq_sysdb_zmq_finalize();
}

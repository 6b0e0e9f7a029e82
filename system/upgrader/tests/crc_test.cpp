// CRC-32 over memory and over partitions read back, against the check value
// and Python's zlib.crc32.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstring>
#include <random>
#include <vector>

#include "board_fixture.h"
#include "fwupgrade_crc.h"
#include "fwupgrade_image.h"
#include "fwupgrade_local.h"
#include "fwupgrade_progress.h"
#include "progress_trace.h"

using namespace upgrader_test;

TEST(Crc32, CheckValueAndContinuation)
{
    const char *text = "123456789";
    EXPECT_EQ(fwup_crc32(0, text, 9), 0xCBF43926u);
    EXPECT_EQ(fwup_crc32(fwup_crc32(0, text, 4), text + 4, 5), 0xCBF43926u);
    EXPECT_EQ(fwup_crc32(0, "", 0), 0u);
}

// Lengths around the 8-byte steps and the 1 MiB pieces, with and without the
// 64-byte skip, on a partition of random bytes.
TEST(Crc32, PartitionReadBackMatchesZlib)
{
    Board board(3 * kMiB);
    board.apply_env();
    testsupport::write_bytes(board.partition(5), random_bytes(3 * kMiB, 7));
    std::vector<uint32_t> lengths = {0, 1, 3, 7, 8, 9, 4095, 1048576 - 64, 1048576,
                                     1048580, 1048576 + 7, 2 * 1048576 + 13};
    std::mt19937 gen(2024);
    for (int i = 0; i < 8; i++)
        lengths.push_back(std::uniform_int_distribution<uint32_t>(0, 3 * kMiB - 64)(gen));
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (int flag : {0, 1})
        for (uint32_t length : lengths)
            ranges.push_back({flag ? 64u : 0u, length});
    std::vector<uint32_t> expect = python_crc32s(board.partition(5), ranges);
    ASSERT_EQ(expect.size(), ranges.size());
    size_t k = 0;
    for (int flag : {0, 1}) {
        for (uint32_t length : lengths) {
            SCOPED_TRACE("flag " + std::to_string(flag) + " length " + std::to_string(length));
            uint32_t expected = expect[k++];
            EXPECT_EQ(fwup_chk_crc(0, 5, length, flag, 1, 2), expected);
            EXPECT_EQ(fwup_crc_check(5, expected, length, 1, 2, flag), 1);
            EXPECT_EQ(fwup_crc_check(5, expected ^ 1, length, 1, 2, flag), 0);
        }
    }
}

TEST(Crc32, ThreeLettersWithAndWithoutSkip)
{
    Board board(kMiB);
    board.apply_env();
    testsupport::Bytes part(kMiB, 0);
    std::memcpy(part.data(), "abc", 3);
    std::memcpy(part.data() + 64, "abc", 3);
    testsupport::write_bytes(board.partition(6), part);
    EXPECT_EQ(fwup_chk_crc(0, 6, 3, 0, 1, 2), 0x352441C2u);
    EXPECT_EQ(fwup_chk_crc(0, 6, 3, 1, 1, 2), 0x352441C2u);
}

// A range past the end of the partition cannot match its CRC.
TEST(Crc32, RangePastPartitionEndFails)
{
    Board board(kMiB);
    board.apply_env();
    uint32_t whole = fwup_chk_crc(0, 7, kMiB, 0, 1, 2);
    EXPECT_EQ(fwup_crc_check(7, whole, kMiB, 1, 2, 0), 1);
    EXPECT_EQ(fwup_crc_check(7, whole, kMiB, 1, 2, 1), 0);
}

namespace {

struct Step {
    fwup_prgt_t record;
    long done; // data bytes done, from the image type 3 debug line
};

// Records _prgt at each read-back step: for img_type 3 every step logs a
// debug line right after storing its record.
void record_step(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
{
    const char *at = strstr(message, "Crc Check Dubug .. Current[");
    if (at)
        static_cast<std::vector<Step> *>(data)->push_back({_prgt, atol(strchr(at, '[') + 1)});
}

} // namespace

// One step per MiB read back, header skip or not, counting up to the total.
TEST(Crc32, ReadBackProgressStepsReachTheTotal)
{
    Board board(4 * kMiB);
    board.apply_env();
    testsupport::write_bytes(board.partition(5), random_bytes(4 * kMiB, 11));
    const long M = (long)kMiB;
    const struct {
        int flag;
        uint32_t length;
        std::vector<long> done; // data bytes done at each step
    } cases[] = {
        {0, 3 * kMiB, {0, M, 2 * M}},
        {1, 3 * kMiB, {0, M - 64, 2 * M - 64, 3 * M - 64}},
        {1, 3 * kMiB - 64, {0, M - 64, 2 * M - 64}},
        {0, 2 * kMiB + 100, {0, M, 2 * M}},
        {1, 2 * kMiB + 100, {0, M - 64, 2 * M - 64}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag) + " length " + std::to_string(c.length));
        std::vector<Step> steps;
        guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_MESSAGE, record_step, &steps);
        uint32_t crc = fwup_chk_crc(0, 5, c.length, c.flag, 3, 4);
        g_log_remove_handler(nullptr, handler);
        EXPECT_EQ(crc, python_crc32s(board.partition(5), {{c.flag ? 64u : 0u, c.length}}).at(0));
        ASSERT_EQ(steps.size(), c.done.size());
        for (size_t i = 0; i < steps.size(); i++) {
            const fwup_prgt_t &r = steps[i].record;
            EXPECT_EQ(r.stage, 4);
            EXPECT_EQ(r.step, 3);
            EXPECT_EQ(r.error, 0);
            EXPECT_EQ(r.current, (int32_t)i + 1);
            EXPECT_EQ(r.total, (int32_t)c.done.size()) << "the last step reaches the total";
            EXPECT_EQ(steps[i].done, c.done[i]) << "step " << i;
        }
    }
}

namespace {

// A step of a pass, stored as a progress record so that it lands in the trace
// between the pauses.
void trace_step(void *, uint64_t taken)
{
    fwup_set_prgt_state(99, 0, 0, (int32_t)taken, 0);
}

} // namespace

// Every pass pauses before its first eight bytes and at each MiB of the
// medium while eight or more bytes remain, and once for each of its last one
// to seven bytes, whatever the pieces it is given; its value is the CRC-32.
TEST(Crc32, PassPausesAtEveryMiBAndForEachOfTheLastBytes)
{
    const long M = (long)kMiB;
    const struct {
        uint64_t position; // medium offset of the first byte
        size_t length;
        size_t piece; // bytes given at a time
        std::vector<long> steps; // bytes taken at each step
        size_t tail_pauses;
    } cases[] = {
        {0, 0, kMiB, {}, 0},
        {0, 7, kMiB, {}, 7},
        {0, 8, kMiB, {0}, 0},
        {0, 13, 1, {0}, 5},
        {0, 2 * kMiB + 5, kMiB, {0, M}, 5},
        {0, 2 * kMiB + 5, 4093, {0, M}, 5},
        {0, 2 * kMiB + 100, kMiB, {0, M, 2 * M}, 4},
        {64, 2 * kMiB, kMiB - 64, {0, M - 64, 2 * M - 64}, 0},
        {64, 2 * kMiB - 64, kMiB, {0, M - 64}, 0},
        {64, kMiB - 61, kMiB, {0}, 3},
    };
    const Bytes data = random_bytes(3 * kMiB, 5);
    for (const auto &c : cases) {
        SCOPED_TRACE("position " + std::to_string(c.position) + " length " +
                     std::to_string(c.length) + " pieces of " + std::to_string(c.piece));
        std::vector<TraceEntry> entries;
        fwup_crc_pass pass;
        {
            ProgressTrace trace;
            fwup_crc_pass_begin(&pass, 0, c.position, c.length, trace_step, nullptr);
            for (size_t at = 0; at < c.length; at += c.piece)
                fwup_crc_pass_take(&pass, data.data() + at, std::min(c.piece, c.length - at));
            entries = trace.entries();
        }
        EXPECT_EQ(fwup_crc_pass_value(&pass), fwup_crc32(0, data.data(), c.length));
        EXPECT_EQ(pass.left, 0u);
        fwup_crc_pass_take(&pass, data.data(), 16);
        EXPECT_EQ(fwup_crc_pass_value(&pass), fwup_crc32(0, data.data(), c.length))
            << "bytes past the end are not taken";
        // Each step is followed by its pause; the last bytes' pauses come last.
        std::vector<std::string> expected, seen;
        for (long taken : c.steps) {
            expected.push_back("step " + std::to_string(taken));
            expected.push_back("pause 100");
        }
        for (size_t i = 0; i < c.tail_pauses; i++)
            expected.push_back("pause 100");
        for (const TraceEntry &e : entries)
            seen.push_back(e.pause ? "pause " + std::to_string(e.micros)
                                   : "step " + std::to_string(e.record.current));
        EXPECT_EQ(seen, expected);
    }
}

// The read-back of a partition pauses like every pass: at each step and for
// each of the last bytes.
TEST(Crc32, ReadBackPausesForEachOfTheLastBytes)
{
    Board board(3 * kMiB);
    board.apply_env();
    testsupport::write_bytes(board.partition(5), random_bytes(3 * kMiB, 13));
    const struct {
        int flag;
        uint32_t length;
        size_t steps, pauses;
    } cases[] = {
        {0, 3, 0, 3},
        {0, 1048580, 1, 5},
        {1, 1048580, 2, 6},
        {0, 2 * kMiB, 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag) + " length " + std::to_string(c.length));
        std::vector<TraceEntry> entries;
        uint32_t crc;
        {
            ProgressTrace trace;
            crc = fwup_chk_crc(0, 5, c.length, c.flag, 1, 2);
            entries = trace.entries();
        }
        EXPECT_EQ(crc, python_crc32s(board.partition(5), {{c.flag ? 64u : 0u, c.length}}).at(0));
        size_t steps = 0, pauses = 0;
        for (const TraceEntry &e : entries) {
            if (e.pause) {
                EXPECT_EQ(e.micros, (unsigned long)FWUP_CRC_PAUSE_US);
                pauses++;
            } else {
                steps++;
            }
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(pauses, c.pauses);
    }
}

// mkimage's legacy headers carry a valid header CRC; any one damaged byte of
// the 64, the CRC field included, breaks it.
TEST(Crc32, LegacyHeaderCrcOfMkimageOutput)
{
    if (!testsupport::tool_available("mkimage"))
        GTEST_SKIP() << "u-boot-tools is not installed";
    testsupport::TempDir dir;
    for (size_t size : {1u, 64u, 70000u}) {
        SCOPED_TRACE("data size " + std::to_string(size));
        testsupport::write_bytes(dir.file("data"), random_bytes(size, (uint32_t)size));
        ASSERT_EQ(testsupport::run_command("mkimage -A arm -O linux -T kernel -C none -a 0x8000 "
                                           "-e 0x8000 -n 'kernel image' -d '" +
                                           dir.file("data") + "' '" + dir.file("image") +
                                           "' >/dev/null"),
                  0);
        Bytes image = testsupport::read_bytes(dir.file("image"));
        ASSERT_EQ(image.size(), size + FWUP_LEGACY_HEADER_SIZE);
        EXPECT_TRUE(fwup_legacy_header_crc_ok(image.data()));
        for (size_t at = 0; at < FWUP_LEGACY_HEADER_SIZE; at++) {
            Bytes damaged(image.begin(), image.begin() + FWUP_LEGACY_HEADER_SIZE);
            testsupport::flip_byte(damaged, at, (uint8_t)(1u << (at % 8)));
            EXPECT_FALSE(fwup_legacy_header_crc_ok(damaged.data())) << "byte " << at;
        }
    }
}

// Module log: the level filter, the line format on a pipe, the 4095-character
// cut, whole lines under concurrent writers, level control and the dump.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bl_debug.h"
#include "bl_thread_info.h"
#include "bl_time.h"
#include "testsupport/testsupport.h"

using testsupport::split_lines;
using testsupport::StdoutCapture;

namespace {

class ModuleLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        bl_dbg_thr_init(nullptr);
        bl_dbg_allmodes_level_set(2);
    }
};

struct FilterCase {
    const char *label;
    uint32_t word;
    int32_t module_level; // set on the word's entry first; -1 leaves it
    int32_t message_level;
    bool printed;
};

const FilterCase kFilterCases[] = {
    {"default level admits 1", 0x0F010000, -1, 1, true},
    {"default level admits 2", 0x0F010000, -1, 2, true},
    {"default level refuses 3", 0x0F010000, -1, 3, false},
    {"default level refuses 4", 0x0F010000, -1, 4, false},
    {"default level refuses 5", 0x0F010000, -1, 5, false},
    {"level 0 message never prints", 0x0F010000, 5, 0, false},
    {"level 6 message is rejected", 0x0F010000, 5, 6, false},
    {"level -1 message is rejected", 0x0F010000, 5, -1, false},
    {"silent module prints nothing", 0x0F010000, 0, 1, false},
    {"level 5 module admits 5", 0x0F010000, 5, 5, true},
    {"level 3 module refuses 4", 0x0F010000, 3, 4, false},
    {"public interface word", 0x0A000000, -1, 1, true},
    {"low 16 bits are ignored", 0x0A00FFFF, -1, 2, true},
    {"event socket word", 0x06080000, -1, 1, true},
    {"base word", 0x06090000, -1, 2, true},
    {"ring memory word", 0x060A0000, -1, 1, true},
    {"watchdog word", 0x060B0000, -1, 1, true},
    {"frame buffer word", 0x08010000, -1, 1, true},
    {"command processor word", 0x08020000, -1, 1, true},
    {"ui socket word", 0x08030000, -1, 1, true},
    {"timer word", 0x08040000, -1, 1, true},
    {"sector store word", 0x08050000, -1, 1, true},
    {"image conversion word", 0x0D000000, -1, 1, true},
    {"jpeg word", 0x0D050000, -1, 1, true},
    {"sdk glue word", 0x0E000000, -1, 1, true},
    {"capture word", 0x0F010000, -1, 1, true},
    {"search word", 0x0F020000, -1, 1, true},
    {"shorthand word uses entry (0, 0)", 0x00000005, -1, 2, true},
    {"shorthand word 256", 0x00000100, -1, 1, true},
    {"word 0 is rejected", 0x00000000, -1, 1, false},
    {"system 32 is rejected", 0x20000000, -1, 1, false},
    {"system 0 beyond shorthand is rejected", 0x00010000, -1, 1, false},
};

class LogFilter : public ModuleLog, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(LogFilter, PrintsExactlyWhenAdmitted)
{
    const FilterCase &c = GetParam();
    if (c.module_level >= 0) {
        ASSERT_EQ(bl_dbg_level_set(c.word, c.module_level), 0);
    }
    std::string text = std::string("bl_test.c:") + c.label + "(7): value 42 %d\n";
    StdoutCapture capture;
    uint64_t before = bl_getmillisecond();
    int32_t result = bl_dbg_module_printf(c.word, c.message_level, "bl_test.c:%s(%d): value %d %%d\n", c.label, 7, 42);
    uint64_t after = bl_getmillisecond();
    std::string out = capture.stop();

    std::vector<std::string> lines = split_lines(out);
    std::string expected_tail = ": " + text;
    std::string printed_line;
    for (const std::string &line : lines)
        if (line.find(c.label) != std::string::npos && line.find("value 42") != std::string::npos)
            printed_line = line + "\n";
    if (!c.printed) {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(printed_line.empty()) << out;
        return;
    }
    ASSERT_FALSE(printed_line.empty()) << out;
    EXPECT_EQ(out, printed_line) << "exactly one line, nothing else";
    EXPECT_EQ(result, static_cast<int32_t>(printed_line.size()));
    size_t colon = printed_line.find(": ");
    ASSERT_NE(colon, std::string::npos);
    uint64_t stamp = std::stoull(printed_line.substr(0, colon));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(printed_line.substr(colon), expected_tail);
}

INSTANTIATE_TEST_SUITE_P(Table, LogFilter, ::testing::ValuesIn(kFilterCases),
                         [](const ::testing::TestParamInfo<FilterCase> &info) {
                             std::string name = info.param.label;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST_F(ModuleLog, InvalidSystemIdReportsThroughUnconditionalPrinter)
{
    StdoutCapture capture;
    EXPECT_EQ(bl_dbg_module_printf(0x20000000, 1, "never %d\n", 1), -1);
    std::string out = capture.stop();
    EXPECT_NE(out.find(": dbg_check_input: sysId or modId is error, sysID = 32, modID = 0!\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("never"), std::string::npos);
}

class LogCut : public ModuleLog, public ::testing::WithParamInterface<size_t> {};

TEST_P(LogCut, LineIsCutAt4095Characters)
{
    std::string text(GetParam(), 'x');
    StdoutCapture capture;
    int32_t result = bl_dbg_module_printf(BL_MOD_API, 1, "%s", text.c_str());
    std::string out = capture.stop();
    size_t prefix = out.find(": ") + 2;
    size_t expected = std::min<size_t>(prefix + text.size(), BL_DBG_LINE_MAX);
    EXPECT_EQ(out.size(), expected);
    EXPECT_EQ(result, static_cast<int32_t>(expected));
    EXPECT_EQ(out.substr(prefix), text.substr(0, expected - prefix));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LogCut, ::testing::Values(0, 1, 4000, 4079, 4080, 4081, 4095, 4096, 10000));

TEST_F(ModuleLog, FormatLongerThanTheLineKeepsItsText)
{
    // The caller's format alone exceeds the buffer: the line is still its
    // text, cut, with no stray conversion.
    std::string format(5000, 'f');
    format += "%s";
    StdoutCapture capture;
    bl_dbg_module_printf(BL_MOD_API, 1, format.c_str(), "tail");
    std::string out = capture.stop();
    EXPECT_EQ(out.size(), static_cast<size_t>(BL_DBG_LINE_MAX));
    EXPECT_EQ(out.find_first_not_of('f', out.find(": ") + 2), std::string::npos);
}

TEST_F(ModuleLog, ConcurrentWritersProduceOnlyWholeLines)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    StdoutCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                bl_dbg_module_printf(BL_MOD_CAPTURE, 1, "writer %d line %d payload %s end\n", t, i,
                                     "0123456789abcdefghijklmnopqrstuvwxyz");
        });
    for (std::thread &w : writers)
        w.join();
    std::string out = capture.stop();
    ASSERT_EQ(out.back(), '\n');
    std::vector<std::string> lines = split_lines(out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::string payload = " payload 0123456789abcdefghijklmnopqrstuvwxyz end";
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
    std::vector<int> last(kThreads, -1);
    for (const std::string &line : lines) {
        unsigned long long stamp = 0;
        int t = -1, i = -1, consumed = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%llu: writer %d line %d%n", &stamp, &t, &i, &consumed), 3) << line;
        ASSERT_EQ(line.substr(static_cast<size_t>(consumed)), payload) << line;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        ASSERT_GE(i, 0);
        ASSERT_LT(i, kLines);
        EXPECT_FALSE(seen[t][i]);
        seen[t][i] = true;
        EXPECT_GT(i, last[t]) << "lines of one thread keep their order";
        last[t] = i;
    }
}

TEST_F(ModuleLog, LevelChangesWhilePrintingKeepLinesWhole)
{
    std::atomic<bool> stop{false};
    StdoutCapture capture;
    std::thread changer([&] {
        for (int i = 0; !stop.load(); i++)
            bl_dbg_level_set(BL_MOD_SEARCH, i % 2 ? 0 : 3);
    });
    for (int i = 0; i < 5000; i++)
        bl_dbg_module_printf(BL_MOD_SEARCH, 1, "search line %d\n", i);
    stop = true;
    changer.join();
    for (const std::string &line : split_lines(capture.stop()))
        EXPECT_NE(line.find(": search line "), std::string::npos) << line;
}

struct LevelSetCase {
    uint32_t word;
    int32_t level;
    int32_t result;
};

TEST_F(ModuleLog, LevelSetTable)
{
    const LevelSetCase cases[] = {
        {0x0F010000, 3, 0},
        {0x0F010000, 0, 0},
        {0x0F010000, 5, 0},
        {0x0F010000, 6, BL_DBG_ERR_PARAM},
        {0x0F010000, -1, BL_DBG_ERR_PARAM},
        {0x00000005, 3, 0},
        {0x00000000, 3, BL_DBG_ERR_PARAM},
        {0x20000000, 3, BL_DBG_ERR_PARAM},
        {0x80000000, 3, BL_DBG_ERR_PARAM},
    };
    for (const LevelSetCase &c : cases) {
        bl_dbg_allmodes_level_set(2);
        StdoutCapture quiet;
        EXPECT_EQ(bl_dbg_level_set(c.word, c.level), c.result) << std::hex << c.word << " " << std::dec << c.level;
        quiet.stop();
        if (c.word > 256 && (c.word >> 24) >= 1 && (c.word >> 24) <= 31) {
            EXPECT_EQ(bl_dbg_level_get(c.word), c.result == 0 ? c.level : 2);
        }
    }
}

TEST_F(ModuleLog, ShorthandWordChangesNothing)
{
    // Entry (0, 0) keeps level 2: level 3 still does not print through it.
    EXPECT_EQ(bl_dbg_level_set(0x00000005, 5), 0);
    StdoutCapture capture;
    EXPECT_EQ(bl_dbg_module_printf(0x00000005, 3, "three\n"), -1);
    EXPECT_GT(bl_dbg_module_printf(0x00000005, 2, "two\n"), 0);
    std::string out = capture.stop();
    EXPECT_EQ(out.find("three"), std::string::npos);
    EXPECT_NE(out.find(": two\n"), std::string::npos);
}

TEST_F(ModuleLog, LevelGetRejectsShorthandAndBadSystems)
{
    StdoutCapture capture;
    EXPECT_EQ(bl_dbg_level_get(0x00000005), -1);
    EXPECT_EQ(bl_dbg_level_get(0x80000000), -1);
    EXPECT_EQ(bl_dbg_level_get(0x20000000), -1);
    std::string out = capture.stop();
    EXPECT_NE(out.find("bl_dbg_level_get: moduleId error 5!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("bl_dbg_level_get: sysId or modId is error, sysID = -128, modID = 0!\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("bl_dbg_level_get: sysId or modId is error, sysID = 32, modID = 0!\n"), std::string::npos);
    EXPECT_EQ(bl_dbg_level_get(0x0F01ABCD), 2);
}

TEST_F(ModuleLog, AllModesZeroSilencesSystemsButNotTheUnconditionalPrinter)
{
    ASSERT_EQ(bl_dbg_allmodes_level_set(0), 0);
    StdoutCapture capture;
    EXPECT_EQ(bl_dbg_module_printf(BL_MOD_API, 1, "module\n"), -1);
    EXPECT_EQ(bl_dbg_module_printf(0x1F000000, 1, "module\n"), -1);
    EXPECT_GT(bl_dbg_real_printf("real %d\n", 3), 0);
    EXPECT_GT(bl_dbg_module_printf(0x00000001, 1, "row zero\n"), 0);
    std::string out = capture.stop();
    EXPECT_EQ(out.find("module"), std::string::npos);
    EXPECT_NE(out.find(": real 3\n"), std::string::npos);
    EXPECT_NE(out.find(": row zero\n"), std::string::npos);
    EXPECT_EQ(bl_dbg_level_get(0x01000000), 0);
    EXPECT_EQ(bl_dbg_level_get(0x1FFF0000), 0);
}

TEST_F(ModuleLog, AllModesAboveFiveChangesNothing)
{
    StdoutCapture capture;
    EXPECT_EQ(bl_dbg_allmodes_level_set(6), BL_DBG_ERR_PARAM);
    std::string out = capture.stop();
    EXPECT_NE(out.find("fatal: param is error, level = 6\n"), std::string::npos);
    EXPECT_EQ(bl_dbg_level_get(BL_MOD_API), 2);
}

TEST_F(ModuleLog, ModuleNameRejectsBadIdsAndTakesLongNames)
{
    StdoutCapture capture;
    bl_dbg_module_name_set(32, 0, "x");
    bl_dbg_module_name_set(1, 256, "x");
    bl_dbg_module_name_set(1, 1, "a name well over sixteen bytes long");
    bl_dbg_module_name_set(1, 2, nullptr);
    std::string out = capture.stop();
    EXPECT_NE(out.find("sysID = 32, modID = 0!"), std::string::npos);
    EXPECT_NE(out.find("sysID = 1, modID = 256!"), std::string::npos);
}

TEST_F(ModuleLog, DumpOf17BytesPrintsTwoRows)
{
    uint8_t bytes[17];
    for (int i = 0; i < 16; i++)
        bytes[i] = static_cast<uint8_t>('A' + i);
    bytes[3] = 0;
    bytes[16] = 0x7F;
    StdoutCapture capture;
    bl_dbg_buf_printf(bytes, 17);
    bl_dbg_buf_printf(nullptr, 4);
    bl_dbg_buf_printf(bytes, 0);
    std::string out = capture.stop();
    char header[64];
    snprintf(header, sizeof header, "Buffer = %p, Length = 17", static_cast<void *>(bytes));
    std::vector<std::string> expected = {
        "---begin of BUFFER DUMP---",
        header,
        "  41 42 43 00 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 ABC.EFGHIJKLMNOP",
        "  7f                                              .               ",
        "",
        "---end of BUFFER DUMP---",
    };
    EXPECT_EQ(split_lines(out), expected);
}

TEST_F(ModuleLog, BuildStamp)
{
    EXPECT_EQ(bl_getint_buildtime(), 0x2019013100185100ull);
    char buf[64];
    EXPECT_EQ(bl_getstr_buildtime(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "build time:2019-01-31 00:18:51");
    char small[6];
    bl_getstr_buildtime(small, sizeof small);
    EXPECT_STREQ(small, "build");
    EXPECT_EQ(bl_getstr_buildtime(nullptr, 10), nullptr);
}

} // namespace

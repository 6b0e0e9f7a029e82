// Debug log files: the memcheck log under /tmp/log (appending, truncation
// after 10 MiB written by the process, no symbolic links followed) and the
// level-raising dump into a caller's file.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_debug.h"
#include "bl_thread_info.h"
#include "testsupport/testsupport.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

class MemcheckLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        bl_dbg_thr_init(nullptr);
        unlink(BL_DBG_FILE_PATH);
    }
    void TearDown() override { unlink(BL_DBG_FILE_PATH); }
};

TEST_F(MemcheckLog, AppendsFormattedTexts)
{
    EXPECT_EQ(bl_dbg_file_printf("first %d\n", 1), 8);
    EXPECT_EQ(bl_dbg_file_printf("second %s\n", "x"), 9);
    EXPECT_EQ(read_file(BL_DBG_FILE_PATH), "first 1\nsecond x\n");
    struct stat st;
    ASSERT_EQ(stat(BL_DBG_FILE_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat(BL_DBG_FILE_DIR, &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "the log folder is not open to others";
}

TEST_F(MemcheckLog, CreatesTheFolderWhenMissing)
{
    rmdir(BL_DBG_FILE_DIR);
    if (access(BL_DBG_FILE_DIR, F_OK) == 0)
        GTEST_SKIP() << BL_DBG_FILE_DIR << " holds other files";
    EXPECT_EQ(bl_dbg_file_printf("x"), 1);
    EXPECT_EQ(read_file(BL_DBG_FILE_PATH), "x");
}

TEST_F(MemcheckLog, DoesNotFollowASymbolicLink)
{
    TempDir dir;
    std::string target = dir.file("target");
    write_file(target, "keep");
    bl_dbg_file_printf("make the folder\n");
    unlink(BL_DBG_FILE_PATH);
    ASSERT_EQ(symlink(target.c_str(), BL_DBG_FILE_PATH), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bl_dbg_file_printf("redirected?\n"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(BL_DBG_FILE_PATH ": "), std::string::npos) << err;
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(MemcheckLog, TruncatesAfterTenMiBWrittenByThisProcess)
{
    // One process per test: the byte counter starts at 0 here.
    std::string chunk(4000, 'a');
    chunk.back() = '\n';
    int64_t written = 0;
    while (written <= BL_DBG_FILE_LIMIT) {
        ASSERT_EQ(bl_dbg_file_printf("%s", chunk.c_str()), 4000);
        written += 4000;
    }
    struct stat st;
    ASSERT_EQ(stat(BL_DBG_FILE_PATH, &st), 0);
    EXPECT_EQ(st.st_size, written) << "no truncation before the limit is passed";
    EXPECT_EQ(bl_dbg_file_printf("fresh\n"), 6);
    EXPECT_EQ(read_file(BL_DBG_FILE_PATH), "fresh\n");
    EXPECT_EQ(bl_dbg_file_printf("more\n"), 5);
    EXPECT_EQ(read_file(BL_DBG_FILE_PATH), "fresh\nmore\n");
}

TEST_F(MemcheckLog, CounterIgnoresThePreviousSizeOfTheFile)
{
    // A file left large by an earlier run is appended to, not truncated.
    ASSERT_EQ(bl_dbg_file_printf("start\n"), 6);
    ASSERT_EQ(truncate(BL_DBG_FILE_PATH, BL_DBG_FILE_LIMIT + 100), 0);
    EXPECT_EQ(bl_dbg_file_printf("tail\n"), 5);
    struct stat st;
    ASSERT_EQ(stat(BL_DBG_FILE_PATH, &st), 0);
    EXPECT_EQ(st.st_size, BL_DBG_FILE_LIMIT + 105);
}

TEST(DumpLog, MissingFileWritesNothing)
{
    bl_dbg_thr_init(nullptr);
    TempDir dir;
    std::string path = dir.file("absent.log");
    EXPECT_EQ(dbg_dump_log(path.c_str(), 3, "text"), -1);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(dbg_dump_log(dir.path().c_str(), 3, "text"), -1) << "a folder is not a regular file";
}

TEST(DumpLog, AppendsTextWithTerminatorAndRaisesLevels)
{
    bl_dbg_thr_init(nullptr);
    bl_dbg_allmodes_level_set(2);
    TempDir dir;
    std::string path = dir.file("dump.log");
    write_file(path, "old");
    EXPECT_EQ(dbg_dump_log(path.c_str(), 4, "new"), 0);
    EXPECT_EQ(read_file(path), std::string("oldnew\0", 7));
    EXPECT_EQ(bl_dbg_level_get(BL_MOD_CAPTURE), 4);
    EXPECT_EQ(bl_dbg_level_get(0x01000000), 4);
}

} // namespace

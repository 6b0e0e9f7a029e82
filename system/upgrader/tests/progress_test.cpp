// The progress file: last percentage only, replaced without following links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "board_fixture.h"
#include "fwupgrade_progress.h"

using namespace upgrader_test;

// Each test builds a Board, applies its environment and then looks for the file under that board's
// root. One feeds records straight to the update function; the other goes through the mmc
// callback, with a symlink waiting at the file's path.
TEST(Progress, FileHoldsOnlyTheLastPercentage)
{
    Board board;
    board.apply_env();
    std::string path = board.root() + "/tmp/fw_prgt";
    // Order matters: 5 written over 45 without truncation would read 55. A total of 0 must give 0
    // instead of a division.
    const struct {
        int32_t current, total;
        const char *text;
    } cases[] = {{45, 100, "45"}, {5, 100, "5"}, {0, 100, "0"}, {7, 0, "0"},
                 {1, 3, "33"},    {100, 100, "100"}};
    for (const auto &c : cases) {
        fwup_prgt_t record = {1, 2, 0, c.current, c.total};
        _fwup_update_progress(&record);
        EXPECT_EQ(testsupport::read_file(path), c.text);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Progress, PlantedLinkIsReplacedNotFollowed)
{
    Board board;
    board.apply_env();
    std::string victim = board.root() + "/victim";
    testsupport::write_file(victim, "keep");
    std::string path = board.root() + "/tmp/fw_prgt";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    _mmc_prog = {YQ_MMC_PRGT_WRITING, 50, 100, 0};
    yq_mmc_prog_t copy{};
    fwup_mmc_prog_cb_func(&copy, 0);
    EXPECT_EQ(copy.cur_block_cnt, 50);
    EXPECT_EQ(testsupport::read_file(victim), "keep");
    EXPECT_EQ(testsupport::read_file(path), "50");
    struct stat st;
    // lstat looks at the path itself; stat would follow a surviving link and find the victim, also
    // a regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

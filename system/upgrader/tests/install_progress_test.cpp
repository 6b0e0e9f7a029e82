// The progress records of an install, every one in the order the installer
// stores them: the checks, each image's write and read-back, then the end
// magic, the sequence update (the commit) and after it the boot-loader copy
// and the upgrade flags.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "board_fixture.h"
#include "daemon_test.h"
#include "fwupgrade_local.h"
#include "progress_trace.h"
#include "yq_sysdb_proxy.h"

using namespace upgrader_test;
using testsupport::Bytes;

namespace {

using InstallProgress = DaemonTest;

std::string text(const fwup_prgt_t &r)
{
    return "(" + std::to_string(r.stage) + "," + std::to_string(r.step) + "," +
           std::to_string(r.error) + "," + std::to_string(r.current) + "," +
           std::to_string(r.total) + ")";
}

std::vector<std::string> texts(const std::vector<fwup_prgt_t> &records)
{
    std::vector<std::string> out;
    for (const fwup_prgt_t &r : records)
        out.push_back(text(r));
    return out;
}

// A kernel with a skipped legacy header (one read-back MiB), a root file system
// that keeps its header (three MiB read back) and a boot loader.
std::vector<FirmwareImage> images_with_boot_loader()
{
    return {{"kernel", random_bytes(300000, 31), 1, 4, 14, 0, ""},
            {"rootfs", random_bytes(2621440 + 3, 32), 2, 5, 15, 1, ""},
            {"u-boot", random_bytes(70000, 33), 0, 6, 16, 0, ""}};
}

// Records up to the end of the last image's read-back.
const std::vector<std::string> kImagesWritten = {
    "(0,0,0,0,0)", "(0,2,0,0,0)", "(0,3,0,0,0)", "(0,4,0,0,0)", "(0,5,0,0,0)",
    // kernel, img_type 1
    "(2,2,0,0,0)", "(2,3,0,1,1)",
    // rootfs, img_type 2
    "(3,2,0,0,0)", "(3,3,0,1,3)", "(3,3,0,2,3)", "(3,3,0,3,3)",
    // boot loader, img_type 0, written to the bank like the others
    "(1,2,0,0,0)", "(1,3,0,1,1)",
    // end magic, then the commit
    "(7,0,0,0,0)", "(7,1,0,0,0)", "(7,2,0,0,0)"};

std::vector<std::string> after_images(std::vector<std::string> rest)
{
    std::vector<std::string> all = kImagesWritten;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

} // namespace

// The running bank is ping (10001), so pong is written and committed as 10002
// before the boot loader is copied; a failure after the commit keeps it.
TEST_F(InstallProgress, RecordsFollowTheStepsAndTheCommitComesFirst)
{
    const struct {
        const char *what;
        int missing_partition; // -1: none
        int result;
        std::vector<std::string> records;
        bool flags_set;
    } cases[] = {
        {"clean install", -1, 1,
         after_images({"(7,3,0,0,0)", "(7,3,0,1,1)", "(7,4,0,0,0)"}), true},
        {"boot-loader partition missing", 0, 0, after_images({"(7,3,0,0,0)", "(7,3,1,0,0)", "(0,0,1,0,0)"}),
         false},
        {"app-parameter partition missing", 2, 0,
         after_images({"(7,3,0,0,0)", "(7,3,0,1,1)", "(7,3,1,0,0)", "(0,0,1,0,0)"}), false},
    };
    const auto images = images_with_boot_loader();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        board.apply_env();
        board.set_ping_running();
        const std::string file = board.firmware("fw.nbn", images);
        if (c.missing_partition >= 0) {
            ASSERT_EQ(unlink(board.partition(c.missing_partition).c_str()), 0);
        }
        int result;
        std::vector<fwup_prgt_t> records;
        {
            ProgressTrace trace;
            result = fwup_upgrade_thread_start(file.c_str(), 0);
            records = trace.records();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(texts(records), c.records);
        EXPECT_EQ(board.sequence(3), 10001u);
        EXPECT_EQ(board.sequence(13), 10002u) << "committed before the boot-loader copy";
        for (const FirmwareImage &im : images)
            EXPECT_EQ(board.read(im.pong, im.flag ? 64 : 0, im.data.size()), im.data) << im.name;
        if (c.missing_partition != 0) {
            EXPECT_EQ(board.read(0, 0, images[2].data.size()), images[2].data);
        }
        if (c.missing_partition != 2) {
            EXPECT_EQ(le32(board.read(2, 0, 24), 16), c.flags_set ? 1u : 0u)
                << "is_upgrade_system";
        }
    }
    yq_sysdb_zmq_finalize();
}

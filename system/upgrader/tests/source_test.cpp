// Where the firmware file comes from: a loop-mounted archive (".bin", ".nbs"),
// the HTTP file system for URLs, or the named file itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "board_fixture.h"
#include "daemon_test.h"

using namespace upgrader_test;
using testsupport::run_command;

namespace {

using Source = DaemonTest;

// The tests run the upgrader on a package with one kernel image and judge it by its printed lines,
// the files it leaves and the bytes on the board. The archive test packs the package into an ext2
// image and runs in a private mount namespace; the URL test puts a shell script in place of
// httpfs2, whose call log shows whether it was started.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

TEST_F(Source, ArchiveIsMovedAndMountedReadOnly)
{
    // A new mount namespace needs rights that containers often withhold, so their absence skips
    // the test.
    if (run_command("unshare -m --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "no private mount namespaces in this container";
    Board board;
    std::string tree = board.root() + "/tree";
    run_command("mkdir -p '" + tree + "' '" + board.root() + "/probe'");
    std::vector<FirmwareImage> images = {{"kernel", random_bytes(20000, 5), 1, 4, 14, 0, ""}};
    std::string nbn = board.firmware("built.nbn", images);
    ASSERT_EQ(run_command("cp '" + nbn + "' '" + tree + "/61723.nbn'"), 0);
    std::string archive = board.root() + "/update.bin";
    ASSERT_EQ(run_command("mke2fs -q -t ext2 -d '" + tree + "' -F '" + archive + "' 4M"), 0);
    // Namespaces may be allowed where loop devices are not. This trial mount disappears with its
    // namespace when the command ends.
    if (run_command("unshare -m --propagation private mount -o loop,ro '" + archive + "' '" +
                    board.root() + "/probe' 2>/dev/null") != 0)
        GTEST_SKIP() << "loop mounts are not possible in this container";

    std::string out;
    // findmnt has to share the program's shell because the mount exists in that namespace alone.
    // The escaped $? is expanded by the inner shell after the program has ended. The status
    // returned here is that of findmnt, so the program's own is echoed as text.
    int status = run_command("unshare -m --propagation private sh -c \"env " + board.env() +
                                 " " UPGRADER_PROGRAM " '" + archive + "' 1; echo exit=\\$?; "
                                 "findmnt -no OPTIONS '" + board.root() +
                                 "/mnt/squashfs_nbn'\" 2>&1",
                             &out);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
    for (const char *option : {"ro", "nosuid", "nodev", "noexec"})
        EXPECT_NE(out.find(option), std::string::npos) << option << "\n" << out;
    // The archive is moved, not copied: update.bin leaves its place and turns up as firmware.bin.
    EXPECT_FALSE(exists(archive));
    EXPECT_TRUE(exists(board.root() + "/tmp/plimo/firmware.bin"));
    EXPECT_EQ(board.sequence(3), 10001u);
    EXPECT_EQ(board.read(4, 0, 20000), images[0].data);
}

TEST_F(Source, UrlsGoThroughTheHttpFileSystem)
{
    Board board;
    std::string served = board.root() + "/served";
    std::string bin = board.root() + "/ROVOD/data/httpfs";
    run_command("mkdir -p '" + served + "' '" + bin + "'");
    // Stand-in for the HTTP file system: "mounts" by copying the served file.
    testsupport::write_file(bin + "/httpfs2",
                            "#!/bin/sh\necho \"$1\" >> \"$0.calls\"\n"
                            "[ -f \"" + served + "/${1##*/}\" ] || exit 3\n"
                            "cp \"" + served + "/${1##*/}\" \"$2/\"\n");
    chmod((bin + "/httpfs2").c_str(), 0755);
    std::vector<FirmwareImage> images = {{"kernel", random_bytes(10000, 6), 1, 4, 14, 0, ""}};
    // The script cuts the URL down to what follows its last slash, so a request for /fw/v1.nbn
    // finds this copy, while missing.nbn finds nothing and exits with 3.
    run_command("cp '" + board.firmware("v1.nbn", images) + "' '" + served + "/v1.nbn'");

    // Non-blocking runs: the exit status is 1 once the thread has started, so
    // the outcome shows in the lines.
    const struct {
        const char *name;
        bool calls_httpfs;
        const char *line;
    } cases[] = {
        {"http://192.0.2.1/fw/missing.nbn", true, "httpfs Fail"},
        {"-http://192.0.2.1/fw/v1.nbn", false, "not a URL"},
        {"http://192.0.2.1/fw/v1.txt", false, "fw upgrade finish Time->"},
        {"http://192.0.2.1/fw/v1.bin", false, "cannot move"},
        {"http://192.0.2.1/fw/v1.nbn", true, "Firmware Upgrade Finish"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A log left by an earlier case would pass for a call in this one. When there is none,
        // unlink just fails.
        unlink((bin + "/httpfs2.calls").c_str());
        std::string out;
        EXPECT_EQ(board.run(c.name, &out, true), 1) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(exists(bin + "/httpfs2.calls"), c.calls_httpfs);
    }
    EXPECT_EQ(board.sequence(3), 10001u);
    EXPECT_EQ(board.read(4, 0, 10000), images[0].data);
}

// Power cuts during an install: the program is killed before each of its
// partition calls in turn (a preloaded hook numbers them), so every point of
// an install is cut once, before and after the commit alike, however fast the
// machine runs; the running bank must stay intact and the written bank may
// only have the higher number when every one of its images is there.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "board_fixture.h"
#include "daemon_test.h"

using namespace upgrader_test;
using testsupport::Bytes;

namespace {

using PowerCut = DaemonTest;

// One partition call of the program, as the hook logs it.
struct StorageCall {
    unsigned long number;
    std::string call;
    int index;
};

// Starts the program on `file`, cut before partition call `cut_before` (0:
// never); the hook logs every call to `log` when it is not empty.
pid_t start_upgrader(const Board &board, const std::string &file, unsigned long cut_before,
                     const std::string &log)
{
    std::string preload = UPGRADER_SANITIZER_RUNTIME;
    preload += (preload.empty() ? "" : ":") + std::string(UPGRADER_CUT_HOOK);
    const std::string cut = std::to_string(cut_before);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("MMCSTORE_DEVICE_PREFIX", board.prefix().c_str(), 1);
        setenv("UPGRADER_ROOT", board.root().c_str(), 1);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("UPGRADER_CUT_BEFORE", cut.c_str(), 1);
        if (!log.empty())
            setenv("UPGRADER_CUT_LOG", log.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(UPGRADER_PROGRAM, UPGRADER_PROGRAM, file.c_str(), "0", (char *)nullptr);
        _exit(127);
    }
    return pid;
}

std::vector<StorageCall> read_calls(const std::string &log)
{
    std::vector<StorageCall> calls;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        StorageCall c;
        words >> c.number >> c.call >> c.index;
        calls.push_back(c);
    }
    return calls;
}

bool bank_holds(const Board &board, const std::vector<FirmwareImage> &images, bool ping)
{
    for (const FirmwareImage &im : images)
        if (board.read(ping ? im.ping : im.pong, im.flag ? 64 : 0, im.data.size()) != im.data)
            return false;
    return true;
}

} // namespace

TEST_F(PowerCut, KilledInstallsLeaveOneBootableBank)
{
    Board board;
    std::vector<FirmwareImage> v1 = {{"kernel", random_bytes(1500000, 1), 1, 4, 14, 0, ""},
                                 {"rootfs", random_bytes(2500000, 2), 2, 5, 15, 1, ""}};
    std::vector<FirmwareImage> v2 = {{"kernel", random_bytes(1500000, 3), 1, 4, 14, 0, ""},
                                 {"rootfs", random_bytes(2500000, 4), 2, 5, 15, 1, ""}};
    std::string out;
    ASSERT_EQ(board.run(board.firmware("v1.nbn", v1), &out), 1) << out;
    std::string v2_file = board.firmware("v2.nbn", v2);

    std::string snapshot = board.root() + "/snapshot";
    ASSERT_EQ(testsupport::run_command("mkdir -p '" + snapshot + "' && cp --sparse=always '" +
                                       board.prefix() + "'* '" + snapshot + "/'"),
              0);
    auto restore = [&] {
        ASSERT_EQ(testsupport::run_command("cp --sparse=always '" + snapshot + "'/mmcblk0p* '" +
                                           board.root() + "/'"),
                  0);
    };

    // The partition calls of an uninterrupted install; the commit is the
    // write of pong's header (index 13), after both images were written.
    const std::string log = board.root() + "/calls.log";
    pid_t pid = start_upgrader(board, v2_file, 0, log);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    ASSERT_EQ(board.sequence(13), 10002u);
    const std::vector<StorageCall> calls = read_calls(log);
    unsigned long commit = 0;
    bool kernel_written = false, rootfs_written = false;
    for (const StorageCall &c : calls) {
        if (c.call != "write")
            continue;
        if (c.index == 13) {
            commit = c.number;
            break;
        }
        kernel_written |= c.index == 14;
        rootfs_written |= c.index == 15;
    }
    ASSERT_GT(commit, 0u) << "pong's header is written";
    ASSERT_TRUE(kernel_written && rootfs_written) << "both images come before the commit";
    ASSERT_LT(commit, calls.size()) << "the flags follow the commit";

    int committed = 0, kept = 0;
    for (unsigned long cut = 1; cut <= calls.size(); cut++) {
        const StorageCall &c = calls[cut - 1];
        SCOPED_TRACE("cut before call " + std::to_string(cut) + " (" + c.call + " of index " +
                     std::to_string(c.index) + ")");
        restore();
        pid = start_upgrader(board, v2_file, cut, "");
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        uint32_t ping = board.sequence(3), pong = board.sequence(13);
        ASSERT_EQ(ping, 10001u) << "the running bank's number never changes";
        ASSERT_TRUE(bank_holds(board, v1, true)) << "the running bank is never written";
        if (pong == 10002u) {
            committed++;
            ASSERT_GT(cut, commit) << "committed only by the commit's write";
            ASSERT_TRUE(bank_holds(board, v2, false)) << "committed bank is complete";
        } else {
            ASSERT_EQ(pong, 10000u);
            ASSERT_LE(cut, commit) << "a completed commit stays";
            kept++;
        }
    }
    std::printf("%zu cuts: %d committed, %d kept the running bank (commit at call %lu)\n",
                calls.size(), committed, kept, commit);
    EXPECT_GT(committed, 0);
    EXPECT_GT(kept, 0);
}

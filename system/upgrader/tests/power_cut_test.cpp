// Power cuts during an install: the program is killed at points spread over a
// whole install, many times; the running bank must stay intact and the written
// bank may only have the higher number when every one of its images is there.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "board_fixture.h"
#include "daemon_test.h"

using namespace upgrader_test;
using testsupport::Bytes;

namespace {

using PowerCut = DaemonTest;

pid_t start_upgrader(const Board &board, const std::string &file)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("MMCSTORE_DEVICE_PREFIX", board.prefix().c_str(), 1);
        setenv("UPGRADER_ROOT", board.root().c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(UPGRADER_PROGRAM, UPGRADER_PROGRAM, file.c_str(), "0", (char *)nullptr);
        _exit(127);
    }
    return pid;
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

    // Length of an uninterrupted install.
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = start_upgrader(board, v2_file);
    int status = 0;
    waitpid(pid, &status, 0);
    auto whole = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    ASSERT_EQ(board.sequence(13), 10002u);

    const int runs = 40;
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    int committed = 0, kept = 0;
    for (int run = 0; run < runs; run++) {
        restore();
        auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
            whole * ((run + jitter(gen)) * 1.4 / runs));
        pid = start_upgrader(board, v2_file);
        usleep((useconds_t)delay.count());
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);

        SCOPED_TRACE("run " + std::to_string(run) + " cut after " +
                     std::to_string(delay.count()) + " us");
        uint32_t ping = board.sequence(3), pong = board.sequence(13);
        ASSERT_EQ(ping, 10001u) << "the running bank's number never changes";
        ASSERT_TRUE(bank_holds(board, v1, true)) << "the running bank is never written";
        if (pong == 10002u) {
            committed++;
            ASSERT_TRUE(bank_holds(board, v2, false)) << "committed bank is complete";
        } else {
            ASSERT_EQ(pong, 10000u);
            kept++;
        }
    }
    std::printf("%d cuts: %d committed, %d kept the running bank (install %lld us)\n", runs,
                committed, kept,
                (long long)std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
    EXPECT_GT(committed, 0);
    EXPECT_GT(kept, 0);
}

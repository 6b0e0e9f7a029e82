// Debug log: modes, line prefix, rotation at the size limit, cut of long
// lines, and safe opening (no symbolic links, private file and directory,
// nothing but a regular file written; FIFOs and devices at the path in a
// time-limited child).
#include <gtest/gtest.h>

#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/kvt_def_internal.h"
#include "kvt_util.h"
#include "testsupport/testsupport.h"

namespace {

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs body in a child that SIGALRM ends after a few seconds: 0 when body
// returned 0, -1 when the child hung or was killed (SIGPIPE included).
int in_time_limited_child(const std::function<int()> &body)
{
    return testsupport::run_in_child([&body] {
        signal(SIGPIPE, SIG_DFL);
        alarm(10);
        return body();
    });
}

int print_line()
{
    return kvt_debug_print(const_cast<char *>("[%s][%d] line\n"), "f", 1);
}

class DebugLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        tmp_ = std::make_unique<testsupport::TempDir>("kvt_log_test");
        dir_ = tmp_->path();
        path_ = dir_ + "/kvtlog";
    }
    void TearDown() override
    {
        kvt_util_set_debug_mode(KVT_DEBUG_NONE, nullptr, 0);
        tmp_.reset();
    }
    void use_file(unsigned limit, const std::string &path = "")
    {
        kvt_util_set_debug_mode(KVT_DEBUG_FILE, const_cast<char *>((path.empty() ? path_ : path).c_str()),
                                limit);
    }
    std::unique_ptr<testsupport::TempDir> tmp_;
    std::string dir_, path_;
};

TEST_F(DebugLog, OffAndUnknownModesWriteNothing)
{
    for (int mode : {int(KVT_DEBUG_NONE), int(KVT_DEBUG_END), -1, 7}) {
        kvt_util_set_debug_mode(mode, const_cast<char *>(path_.c_str()), 0);
        EXPECT_EQ(kvt_debug_print(const_cast<char *>("[%s][%d] hello\n"), "f", 1), -1) << mode;
    }
    EXPECT_FALSE(exists(path_));
}

TEST_F(DebugLog, FileLinesCarryTheTimePrefix)
{
    use_file(0);
    const char *format = "[%s][%d] kvt_id[%u] started\n";
    int n = kvt_debug_print(const_cast<char *>(format), "kvt_session_start", 120, 5u);
    EXPECT_EQ(n, int(strlen("[kvt_session_start][120] kvt_id[5] started\n")));
    std::string text = read_all(path_);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[\d{4}\]\d{2}:\d{2}:\d{2}\.\d{3}\] \[kvt_session_start\]\[120\] kvt_id\[5\] started\n)")))
        << text;
    EXPECT_EQ(text.find(']', 0), 5u);
    EXPECT_EQ(text.substr(19, 2), " [");
}

TEST_F(DebugLog, StdoutModeWritesToStandardOutput)
{
    kvt_util_set_debug_mode(KVT_DEBUG_STDOUT, nullptr, 0);
    testing::internal::CaptureStdout();
    int n = kvt_debug_print(const_cast<char *>("value %d\n"), 42);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 9);
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d{4}\][0-9:.]{12}\] value 42\n)"))) << out;
    EXPECT_FALSE(exists(path_));
}

TEST_F(DebugLog, RotatesAtTheLimit)
{
    use_file(1000);
    const std::string body(79, 'x');
    int lines = 0;
    struct stat st{};
    // 100 bytes per line: the tenth line brings the file to 1000 bytes.
    while (stat(path_.c_str(), &st) != 0 || st.st_size < 1000) {
        ASSERT_GT(kvt_debug_print(const_cast<char *>("%s\n"), body.c_str()), 0);
        ASSERT_LT(++lines, 20);
    }
    EXPECT_EQ(st.st_size, 1000);
    EXPECT_FALSE(exists(path_ + ".bak"));
    std::string before = read_all(path_);

    kvt_debug_print(const_cast<char *>("%s\n"), "after rotation");
    EXPECT_EQ(read_all(path_ + ".bak"), before);
    std::string fresh = read_all(path_);
    EXPECT_NE(fresh.find("after rotation"), std::string::npos);
    EXPECT_LT(fresh.size(), 100u);

    // A second rotation replaces the older backup.
    for (int i = 0; i < 30; i++)
        kvt_debug_print(const_cast<char *>("%s\n"), body.c_str());
    EXPECT_EQ(read_all(path_ + ".bak").find("after rotation"), std::string::npos);
}

TEST_F(DebugLog, NoLimitGrowsWithoutRotation)
{
    use_file(0);
    const std::string body(500, 'y');
    for (int i = 0; i < 10; i++)
        kvt_debug_print(const_cast<char *>("%s\n"), body.c_str());
    EXPECT_GT(read_all(path_).size(), 5000u);
    EXPECT_FALSE(exists(path_ + ".bak"));
}

TEST_F(DebugLog, LongMessagesAreCut)
{
    use_file(0);
    const std::string body(9000, 'z');
    EXPECT_EQ(kvt_debug_print(const_cast<char *>("%s"), body.c_str()), 9000);
    std::string text = read_all(path_);
    EXPECT_EQ(text.size(), size_t(KVT_DEBUG_LINE_MAX - 1));
}

TEST_F(DebugLog, DoesNotFollowASymbolicLink)
{
    std::string target = dir_ + "/target";
    { std::ofstream(target) << "precious\n"; }
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    use_file(0);
    EXPECT_EQ(kvt_debug_print(const_cast<char *>("%s\n"), "line"), -1);
    EXPECT_EQ(read_all(target), "precious\n");
}

TEST_F(DebugLog, CreatesMissingDirectoriesPrivately)
{
    std::string nested = dir_ + "/logs/deeper/kvtlog";
    use_file(0, nested);
    ASSERT_GT(kvt_debug_print(const_cast<char *>("%s\n"), "first line"), 0);
    EXPECT_NE(read_all(nested).find("first line"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir_ + "/logs/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "log file readable by others";
}

TEST_F(DebugLog, UnwritablePathReportsFailure)
{
    use_file(0, "/proc/kvt_no_such_dir/kvtlog");
    EXPECT_EQ(kvt_debug_print(const_cast<char *>("%s\n"), "lost"), -1);
    // Opens but refuses every byte (ENOSPC): the line is lost, so -1 as well.
    use_file(0, "/dev/full");
    EXPECT_EQ(kvt_debug_print(const_cast<char *>("%s\n"), "lost"), -1);
}

TEST_F(DebugLog, PathIsKeptUpTo127Characters)
{
    std::string long_dir = dir_ + "/" + std::string(200, 'd');
    use_file(0, long_dir);
    EXPECT_EQ(strlen(g_kvt_debug_file_dir), size_t(KVT_DEBUG_DIR_MAX - 1));
    EXPECT_EQ(std::string(g_kvt_debug_file_dir), long_dir.substr(0, KVT_DEBUG_DIR_MAX - 1));
}

}  // namespace

namespace {

// Something other than a regular file at the log's path (a FIFO nobody
// reads, a FIFO with a reader waiting, a device): the line is dropped at
// once and nothing reaches it.
TEST_F(DebugLog, SpecialFilesAtThePathAreNeitherWaitedForNorWritten)
{
    struct Case {
        const char *name;
        bool fifo, reader;
        std::string path;
    } cases[] = {
        {"fifo without a reader", true, false, path_},
        {"fifo with a reader", true, true, path_},
        {"device", false, false, "/dev/null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path_.c_str());
        if (c.fifo) {
            ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
        }
        EXPECT_EQ(in_time_limited_child([&] {
                      int reader = c.reader ? open(c.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
                      if (c.reader && reader < 0)
                          return 2;
                      use_file(0, c.path);
                      if (print_line() != -1)
                          return 3;
                      char byte;
                      if (reader >= 0 && read(reader, &byte, 1) > 0)
                          return 4;
                      return 0;
                  }),
                  0);
        struct stat st;
        if (c.fifo) {
            ASSERT_EQ(lstat(path_.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
        }
    }
}

// Several threads logging while a reader comes and goes at a FIFO: no
// thread waits for it and no write raises SIGPIPE.
TEST_F(DebugLog, ThreadsLoggingAtAFifoNeitherHangNorDie)
{
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(in_time_limited_child([&] {
                  use_file(1000);
                  std::atomic<bool> done{false};
                  std::thread reader([&] {
                      while (!done) {
                          int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
                          if (fd >= 0)
                              close(fd);
                      }
                  });
                  std::atomic<int> written{0};
                  std::vector<std::thread> loggers;
                  for (int t = 0; t < 4; t++)
                      loggers.emplace_back([&] {
                          for (int i = 0; i < 500; i++)
                              if (print_line() != -1)
                                  written++;
                      });
                  for (auto &logger : loggers)
                      logger.join();
                  done = true;
                  reader.join();
                  return written == 0 ? 0 : 1;
              }),
              0);
}

// The backup's name taken by a link to another file or by a folder: the
// rotation replaces the link without following it, or empties the log
// when no backup can be made; the link's target and the folder are left
// as they were, and the log keeps to its limit.
TEST_F(DebugLog, RotationLeavesWhatIsPlantedAtTheBackupAlone)
{
    const std::string target = dir_ + "/target";
    const std::string body(79, 'x');
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "link");
        unlink(path_.c_str());
        unlink((path_ + ".bak").c_str());
        rmdir((path_ + ".bak").c_str());
        testsupport::write_file(target, "precious\n");
        if (folder)
            ASSERT_EQ(mkdir((path_ + ".bak").c_str(), 0700), 0);
        else
            ASSERT_EQ(symlink(target.c_str(), (path_ + ".bak").c_str()), 0);
        use_file(1000);
        for (int i = 0; i < 10; i++)
            ASSERT_GT(kvt_debug_print(const_cast<char *>("%s\n"), body.c_str()), 0);
        const std::string full = read_all(path_);
        ASSERT_EQ(full.size(), 1000u);
        ASSERT_GT(kvt_debug_print(const_cast<char *>("%s\n"), "after rotation"), 0);
        EXPECT_EQ(read_all(target), "precious\n");
        std::string fresh = read_all(path_);
        EXPECT_NE(fresh.find("after rotation"), std::string::npos);
        EXPECT_LT(fresh.size(), 100u);
        struct stat st;
        ASSERT_EQ(lstat((path_ + ".bak").c_str(), &st), 0);
        if (folder) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(read_all(path_ + ".bak"), full);
        }
    }
}

}  // namespace

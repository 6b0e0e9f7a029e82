// Command proxy process, each case in a forked host process: wait statuses
// pass through, commands are cut to 255 characters, popen output arrives
// line by line, two threads run commands at once, and the proxy dies with
// its host.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bl_proxy.h"
#include "bl_thread_info.h"
#include "testsupport/testsupport.h"

namespace {

std::string read_stream(FILE *stream)
{
    std::string text;
    char line[512];
    while (fgets(line, sizeof line, stream) != nullptr)
        text += line;
    return text;
}

bool process_gone(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return true;
    // A zombie waiting for its new parent counts as gone.
    std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

class Proxy : public ::testing::Test {
protected:
    void SetUp() override { bl_dbg_thr_init(nullptr); }
};

TEST_F(Proxy, RequestsBeforeTheStartFail)
{
    EXPECT_EQ(testsupport::run_in_child([] {
                  if (bl_proxy_system("true") != -1)
                      return 1;
                  if (bl_proxy_popen("echo x", "r") != nullptr)
                      return 2;
                  return 0;
              }),
              0);
}

TEST_F(Proxy, ExitStatusesPassThroughAndCommandsAreCut)
{
    testsupport::TempDir dir("proxy");
    std::string marker = dir.file("marker");
    EXPECT_EQ(testsupport::run_in_child([&] {
                  if (bl_proxy_init() != 0 || bl_proxy_init() != 0)
                      return 1;
                  pid_t child = gs_proxy_child_pid;
                  if (bl_proxy_init() != 0 || gs_proxy_child_pid != child)
                      return 2; // no second child
                  struct Case {
                      const char *cmd;
                      int exit_code;
                  } cases[] = {{"exit 3", 3}, {"true", 0}, {"false", 1}, {"sh -c 'exit 200'", 200},
                               {"/nonexistent/program 2>/dev/null", 127}};
                  for (const Case &c : cases) {
                      int status = bl_proxy_system(c.cmd);
                      if (!WIFEXITED(status) || WEXITSTATUS(status) != c.exit_code) {
                          fprintf(stderr, "%s gave %d\n", c.cmd, status);
                          return 3;
                      }
                  }
                  // 300 characters: the first 255 run, the rest is cut off.
                  std::string cmd = "echo " + std::string(250, 'a') + std::string(45, 'b');
                  FILE *out = bl_proxy_popen(cmd.c_str(), "r");
                  if (out == nullptr)
                      return 4;
                  std::string text = read_stream(out);
                  bl_proxy_pclose(out);
                  if (text != std::string(250, 'a') + "\n") {
                      fprintf(stderr, "cut command printed %zu bytes\n", text.size());
                      return 5;
                  }
                  std::string redirect = "echo ran > " + marker + "; " + std::string(260, ' ') + "; exit 9";
                  int status = bl_proxy_system(redirect.c_str());
                  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                      return 6;
                  bl_proxy_exit();
                  return 0;
              }),
              0);
    EXPECT_EQ(testsupport::read_file(marker), "ran\n");
}

TEST_F(Proxy, PopenOutputArrivesLineByLine)
{
    EXPECT_EQ(testsupport::run_in_child([] {
                  if (bl_proxy_init() != 0)
                      return 1;
                  FILE *out = bl_proxy_popen("echo first; sleep 0.2; echo second", "w");
                  if (out == nullptr)
                      return 2;
                  char line[64];
                  if (fgets(line, sizeof line, out) == nullptr || strcmp(line, "first\n") != 0)
                      return 3;
                  if (fgets(line, sizeof line, out) == nullptr || strcmp(line, "second\n") != 0)
                      return 4;
                  if (fgets(line, sizeof line, out) != nullptr || !feof(out))
                      return 5;
                  bl_proxy_pclose(out);
                  bl_proxy_exit();
                  return 0;
              }),
              0);
}

TEST_F(Proxy, TwoThreadsRunCommandsConcurrently)
{
    EXPECT_EQ(testsupport::run_in_child([] {
                  if (bl_proxy_init() != 0)
                      return 1;
                  auto start = std::chrono::steady_clock::now();
                  int status[2] = {-1, -1};
                  std::thread a([&] { status[0] = bl_proxy_system("sleep 1; exit 4"); });
                  std::thread b([&] { status[1] = bl_proxy_system("sleep 1; exit 5"); });
                  a.join();
                  b.join();
                  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                  bl_proxy_exit();
                  if (WEXITSTATUS(status[0]) != 4 || WEXITSTATUS(status[1]) != 5)
                      return 2;
                  return seconds < 1.8 ? 0 : 3;
              }),
              0);
}

TEST_F(Proxy, ProxyDiesWithItsHost)
{
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    int rc = testsupport::run_in_child([&] {
        close(pids[0]);
        if (bl_proxy_init() != 0)
            return 1;
        pid_t proxy = gs_proxy_child_pid;
        return write(pids[1], &proxy, sizeof proxy) == sizeof proxy ? 0 : 2;
    });
    close(pids[1]);
    ASSERT_EQ(rc, 0);
    pid_t proxy = 0;
    ASSERT_EQ(read(pids[0], &proxy, sizeof proxy), static_cast<ssize_t>(sizeof proxy));
    close(pids[0]);
    ASSERT_GT(proxy, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!process_gone(proxy) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(process_gone(proxy));
}

TEST_F(Proxy, ExitKillsTheChildAndLaterRequestsFail)
{
    EXPECT_EQ(testsupport::run_in_child([] {
                  if (bl_proxy_init() != 0)
                      return 1;
                  pid_t child = gs_proxy_child_pid;
                  testsupport::StdoutCapture capture;
                  bl_proxy_exit();
                  std::string out = capture.stop();
                  if (out.find("send signal kill to child process\n") == std::string::npos)
                      return 2;
                  if (kill(child, 0) == 0)
                      return 3;
                  return bl_proxy_system("true") == -1 ? 0 : 4;
              }),
              0);
}

} // namespace

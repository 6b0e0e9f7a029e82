// System-command client against the stand-in service on its fixed socket
// paths, and against a scripted peer for the reply texts that decide
// success; missing sockets make initialisation fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bl_sys_api.h"
#include "bl_thread_info.h"
#include "testsupport/testsupport.h"

namespace {

// Removes a socket file left at path, as a crashed service would leave it.
void remove_socket_file(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid())
        unlink(path);
}

// The stand-in service, started on the fixed paths and stopped on scope exit.
class Service {
public:
    Service()
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/python3", "python3", SYSCMD_SERVICE_SCRIPT, "--timeout", "20", (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        char ready[6] = {};
        ready_ = read(out[0], ready, 5) == 5 && std::string(ready) == "ready";
        // Kept open: the service's line may end in a write of its own, which
        // a closed pipe would answer with SIGPIPE.
        out_ = out[0];
    }
    ~Service()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        remove_socket_file(BL_SYSCMD_COMM_PATH);
        remove_socket_file(BL_SYSCMD_WAITRET_PATH);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
};

// A peer on one fixed path that answers every command with reply(cmd),
// each connection on a thread of its own.
class ScriptedPeer {
public:
    ScriptedPeer(const char *path, std::function<std::string(const std::string &)> reply)
        : path_(path), reply_(std::move(reply))
    {
        remove_socket_file(path);
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path);
        bind(listener_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        listen(listener_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer()
    {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int conn : conns_)
                shutdown(conn, SHUT_RDWR);
        }
        for (std::thread &t : conn_threads_)
            t.join();
        for (int conn : conns_)
            close(conn);
        remove_socket_file(path_);
    }

private:
    void serve()
    {
        int conn;
        while ((conn = accept(listener_, nullptr, nullptr)) >= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            conns_.push_back(conn);
            conn_threads_.emplace_back([this, conn] { answer(conn); });
        }
    }
    void answer(int conn)
    {
        char buf[4096];
        ssize_t n;
        while ((n = recv(conn, buf, sizeof buf, 0)) > 0) {
            std::string answer = reply_(std::string(buf, static_cast<size_t>(n)));
            if (answer == "<close>") {
                shutdown(conn, SHUT_RDWR);
                break;
            }
            send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }
    const char *path_;
    std::function<std::string(const std::string &)> reply_;
    int listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> conns_;
    std::vector<std::thread> conn_threads_;
};

class SysCmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        bl_dbg_thr_init(nullptr);
        remove_socket_file(BL_SYSCMD_COMM_PATH);
        remove_socket_file(BL_SYSCMD_WAITRET_PATH);
    }
};

TEST_F(SysCmd, MissingSocketsMakeInitFail)
{
    EXPECT_EQ(bl_sys_cmd_init(), -1);
    EXPECT_EQ(bl_sys_cmd("true"), -1);
    {
        // COMM present, WAITRET missing: -1 and no channel stays open.
        ScriptedPeer comm(BL_SYSCMD_COMM_PATH, [](const std::string &) { return std::string("ok"); });
        EXPECT_EQ(bl_syscmd_socket_init(), -1);
        EXPECT_EQ(bl_syscmd_socket_handle_comm("true"), -1);
    }
    EXPECT_EQ(bl_system("true"), -1);
}

TEST_F(SysCmd, StandInServiceRunsCommandsOnBothChannels)
{
    Service service;
    ASSERT_TRUE(service.ready());
    ASSERT_EQ(bl_sys_cmd_init(), 0);
    EXPECT_EQ(bl_sys_cmd_init(), 0);
    EXPECT_EQ(bl_system("true"), 0);
    EXPECT_EQ(bl_system("exit 3"), -1);
    EXPECT_EQ(bl_sys_cmd("false"), -1);

    char out[64];
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(bl_system_withret("echo hello", out, sizeof out), 0);
    EXPECT_STREQ(out, "hello\n");
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(bl_syscmd_socket_handle_waitret("printf 0123456789abcdef", out, 10), 0);
    EXPECT_EQ(std::string(out, 11), "0123456789#");
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(bl_sys_cmd_shortwaitret("printf comm", out, sizeof out), 0);
    EXPECT_STREQ(out, "comm");
    // A command that prints nothing gives an empty text.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(bl_sys_cmd_waitret("true", out, sizeof out), 0);
    EXPECT_EQ(out[0], '\0');

    // Too long: refused before anything is sent, so the next reply is the
    // next command's own.
    EXPECT_EQ(bl_sys_cmd(std::string(4096, 'x').c_str()), -1);
    EXPECT_EQ(bl_sys_cmd(nullptr), -1);
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(bl_sys_cmd_waitret("echo after", out, sizeof out), 0);
    EXPECT_STREQ(out, "after\n");

    // The channels work in parallel: a WAITRET command that runs until the
    // test lets it end does not hold COMM back (no timing involved: the
    // command marks its start and waits for a gate file).
    testsupport::TempDir gates("syscmd_gates");
    const std::string started = gates.file("started"), open = gates.file("open");
    std::atomic<bool> slow_done{false};
    std::thread slow([&] {
        char buf[16];
        const std::string cmd =
            "touch " + started + "; while [ ! -e " + open + " ]; do sleep 0.02; done; echo slow";
        EXPECT_EQ(bl_sys_cmd_waitret(cmd.c_str(), buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "slow\n");
        slow_done = true;
    });
    struct stat st;
    for (int i = 0; i < 2000 && stat(started.c_str(), &st) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool began = stat(started.c_str(), &st) == 0;
    EXPECT_TRUE(began) << "the WAITRET command never started";
    if (began) {
        EXPECT_EQ(bl_sys_cmd("true"), 0);
        EXPECT_FALSE(slow_done.load());
    }
    testsupport::write_file(open, "");
    slow.join();
    EXPECT_TRUE(slow_done.load());

    EXPECT_EQ(bl_syscmd_socket_deinit(), 0);
    EXPECT_EQ(bl_sys_cmd("true"), -1);
}

TEST_F(SysCmd, ReplyTextsDecideSuccess)
{
    static const std::string prefix = BL_SYSCMD_FAIL_PREFIX;
    auto reply = [](const std::string &cmd) {
        if (cmd == "fail exactly")
            return prefix + cmd;
        if (cmd == "fail with tail")
            return prefix + cmd + " (exit 1)";
        if (cmd == "shifted")
            return "x" + prefix + cmd;
        if (cmd == "other command")
            return prefix + "something else";
        if (cmd == "one blank")
            return std::string("==SysCmd RUN FAIL:") + cmd;
        if (cmd == "hang up")
            return std::string("<close>");
        return std::string("done");
    };
    ScriptedPeer comm(BL_SYSCMD_COMM_PATH, reply);
    ScriptedPeer waitret(BL_SYSCMD_WAITRET_PATH, reply);
    ASSERT_EQ(bl_syscmd_socket_init(), 0);
    struct Case {
        const char *cmd;
        int32_t expected;
    } cases[] = {{"fail exactly", -1}, {"fail with tail", -1}, {"shifted", 0},
                 {"other command", 0}, {"one blank", 0},       {"anything", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        char out[128] = {};
        EXPECT_EQ(bl_syscmd_socket_handle_comm(c.cmd), c.expected);
        EXPECT_EQ(bl_syscmd_socket_handle_waitret(c.cmd, out, sizeof out), c.expected);
        if (c.expected == 0) {
            EXPECT_STREQ(out, reply(c.cmd).c_str());
        }
    }
    // A peer that hangs up: the lost reply is a failure, and so is every
    // later command on that channel.
    EXPECT_EQ(bl_syscmd_socket_handle_comm("hang up"), -1);
    EXPECT_EQ(bl_syscmd_socket_handle_comm("anything"), -1);
    EXPECT_EQ(bl_syscmd_socket_handle_waitret("anything", nullptr, 0), 0);
    bl_syscmd_socket_deinit();
}

// A reply that comes after the wait ran out is never read as the answer of
// a later command: the channel is opened afresh after the time-out.
TEST_F(SysCmd, ALateReplyNeverAnswersTheNextCommand)
{
    auto reply = [](const std::string &cmd) {
        if (cmd == "slow")
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return "out:" + cmd;
    };
    ScriptedPeer comm(BL_SYSCMD_COMM_PATH, reply);
    ScriptedPeer waitret(BL_SYSCMD_WAITRET_PATH, reply);
    uint32_t before = bl_syscmd_set_timeout_ms(400);
    ASSERT_EQ(bl_syscmd_socket_init(), 0);
    for (auto handler : {bl_syscmd_socket_handle_commwaitret, bl_syscmd_socket_handle_waitret}) {
        char out[64] = {};
        EXPECT_EQ(handler("slow", out, sizeof out), -1);
        for (const char *cmd : {"fast", "third"}) {
            std::memset(out, 0, sizeof out);
            EXPECT_EQ(handler(cmd, out, sizeof out), 0) << cmd;
            EXPECT_EQ(std::string(out), std::string("out:") + cmd);
        }
    }
    bl_syscmd_socket_deinit();
    bl_syscmd_set_timeout_ms(before);
}

} // namespace

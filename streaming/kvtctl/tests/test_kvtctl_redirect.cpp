// libkvtctl over libkvt and scripted servers: a channel stopped while its
// server answers the TEARDOWN with a 302 stays stopped: no new report of a
// connection, and the new location gets no connection, also past the
// bridge's reconnect delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "kvtctl.h"
#include "redirect_server.h"
#include "stall_recorder.h"

using namespace std::chrono_literals;

namespace {

constexpr int kChannel = 3;

std::mutex g_mutex;
std::vector<int> g_codes;

void on_report(void *, int ch, int code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (ch == kChannel)
        g_codes.push_back(code);
}

size_t connected_reports()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return (size_t)std::count(g_codes.begin(), g_codes.end(), (int)KVTCTL_CONNECTED);
}

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class KvtctlRedirect : public KvtctlTest {};

TEST_F(KvtctlRedirect, AChannelStoppedWhileItsTeardownIsRedirectedStaysStopped)
{
    redirect::Journal log;
    redirect::Server old_server, new_server;
    old_server.name = "old";
    old_server.journal = &log;
    old_server.session_id = "0ld5e55";
    new_server.session_id = "n3w5e55";
    old_server.redirect_at = redirect::kTeardown;
    old_server.location = redirect::location_of(new_server);
    old_server.start();
    new_server.start(1, 6);  // past the bridge's reconnect delay of 3 s
    kvtctl_regiter_cb_func(nullptr, on_report);
    ASSERT_EQ(kvtctl_init(), 0);
    ASSERT_EQ(kvtctl_add(kChannel, (char *)"127.0.0.1", old_server.peer.port(), (char *)"test",
                         nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvtctl_start(kChannel), 0);
    EXPECT_TRUE(wait_for([] { return connected_reports() == 1; }, 10s));
    EXPECT_EQ(kvtctl_stop(kChannel), 0);
    EXPECT_TRUE(wait_for([&] { return log.find("old TEARDOWN") >= 0; }, 10s));
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(connected_reports(), 1u);
    EXPECT_EQ(new_server.peer.accepted(), 0);
    EXPECT_EQ(kvtctl_finalize(), 0);
    kvtctl_regiter_cb_func(nullptr, nullptr);
}

} // namespace

// Starts and stops of the bridge called from the application's callbacks
// through the RTSP server stand-in: the server-address callback, which
// rtsvctl_init's server start calls, and the credentials callback, which
// the server's thread calls when a client connects. Each call either
// completes or is refused without a change, nothing hangs or aborts, and
// the bridge starts again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "peer_util.h"
#include "rtsv_host.h"
#include "rtsvctl.h"
#include "server_util.h"
#include "testsupport/latch.h"

namespace {

using testsupport::Latch;

std::function<void()> g_calls_to_make;  // run once by the next callback
testsupport::HeldCallback g_held;
std::atomic<bool> g_armed{false};

void run_armed()
{
    if (g_armed.exchange(false))
        g_held.run(g_calls_to_make);
}

int address_calling(void *user, char *address, char *address2)
{
    run_armed();
    return loopback(user, address, address2);
}

int credentials_calling(void *user, char *name, char *password)
{
    run_armed();
    return credentials(user, name, password);
}

// The start and stop calls, each with its result appended.
std::vector<int> g_results;
void record(int result)
{
    g_results.push_back(result);
}

void every_start_and_stop(int port)
{
    record(rtsvctl_init(port));
    record(rtsvctl_finalize());
    int ep = rtsvctl_add(5, "from_callback", 1, 0);
    record(ep > 0 ? 1 : ep);
    record(rtsvctl_add_track(ep, "video", 101) > 0 ? 1 : -1);
    record(rtsvctl_delete(5));
    rtsvctl_bypass_frame_turn_on(1);
    rtsvctl_bypass_frame_turn_on(0);
}

// From the application's thread the bridge stops (unless it is stopped),
// starts again and takes an entry point with a track.
void expect_a_later_start_works(bool running = true)
{
    EXPECT_EQ(rtsvctl_finalize(), running ? 0 : -1);
    ASSERT_GT(start_bridge_server(), 0);
    int ep = rtsvctl_add(1, "later", 1, 0);
    EXPECT_GT(ep, 0);
    EXPECT_GT(rtsvctl_add_track(ep, "video", 101), 0);
    EXPECT_EQ(rtsvctl_finalize(), 0);
}

class ServerCallbackStop : public testing::Test {
protected:
    void SetUp() override { g_results.clear(); }
    void TearDown() override
    {
        g_armed = false;
        g_held = testsupport::HeldCallback();
        rtsvctl_finalize();
        rtsvctl_regiter_user_cb_func(nullptr, credentials);
        rtsvctl_regiter_svrip_cb_func(nullptr, loopback);
    }
};

// Inside rtsvctl_init: the inner start and stop are refused, as are the
// entry calls (the server is not up yet); the outer start completes.
TEST_F(ServerCallbackStop, FromTheServerAddressCallback)
{
    int port = free_loopback_port();
    Latch done;
    g_held = {nullptr, nullptr, &done};
    g_calls_to_make = [port] { every_start_and_stop(port); };
    rtsvctl_regiter_user_cb_func(nullptr, credentials);
    rtsvctl_regiter_svrip_cb_func(nullptr, address_calling);
    g_armed = true;
    ASSERT_EQ(rtsvctl_init(port), 0);
    done.wait();
    // init, finalize, add, add_track, delete
    EXPECT_EQ(g_results, (std::vector<int>{-1, -1, -1, -1, -1}));
    EXPECT_EQ(rtsv_host_port(), port);
    expect_a_later_start_works();
}

// On the server's thread when a client connects: start and stop are
// refused (a stop would wait for this very thread), entry points are made
// and deleted; the server goes on serving.
TEST_F(ServerCallbackStop, FromTheCredentialsCallback)
{
    int port = start_bridge_server();
    ASSERT_GT(port, 0);
    Latch done;
    g_held = {nullptr, nullptr, &done};
    g_calls_to_make = [port] { every_start_and_stop(port); };
    rtsvctl_regiter_user_cb_func(nullptr, credentials_calling);
    g_armed = true;
    RtspConnection client(port);
    done.wait();
    EXPECT_EQ(g_results, (std::vector<int>{-1, -1, 1, 1, 0}));
    EXPECT_EQ(rtsv_host_port(), port);
    int ep = rtsvctl_add(2, "after", 1, 0);
    EXPECT_GT(ep, 0);
    EXPECT_EQ(rtsvctl_delete(2), 0);
    expect_a_later_start_works();
}

// The credentials callback still runs when the application's thread stops
// the bridge, which waits for the server's thread: the callback's calls are
// refused at once, and the outer stop completes.
TEST_F(ServerCallbackStop, CredentialsCallbackInFlightDuringFinalize)
{
    int port = start_bridge_server();
    ASSERT_GT(port, 0);
    Latch entered, go, done;
    g_held = {&entered, &go, &done};
    g_calls_to_make = [port] { every_start_and_stop(port); };
    rtsvctl_regiter_user_cb_func(nullptr, credentials_calling);
    g_armed = true;
    RtspConnection client(port);
    entered.wait();
    int outer = 1;
    std::thread stopper([&] { outer = rtsvctl_finalize(); });
    // Entry calls are refused once the stop has taken the entries; from
    // then on it waits for the server's thread.
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool stopping = false;
    while (!(stopping = rtsvctl_set_vloss(12345) == -1) && std::chrono::steady_clock::now() < guard)
        std::this_thread::yield();
    EXPECT_TRUE(stopping);
    go.open();
    done.wait();
    stopper.join();
    EXPECT_EQ(outer, 0);
    EXPECT_EQ(g_results, (std::vector<int>{-1, -1, -1, -1, -1}));
    EXPECT_EQ(rtsv_host_port(), 0);
    expect_a_later_start_works(false);
}

} // namespace

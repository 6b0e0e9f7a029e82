// Software watchdog: argument checks, pauses and feeds; silent modules are
// reported from the 32nd check on, counted over all of them, and after ten
// reports the check thread ends and the thread registry reports it. Checks
// run every 50 ms here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "bl_thread_info.h"
#include "bl_watchdog.h"
#include "testsupport/testsupport.h"

namespace {

bl_wdg_module module(int32_t id, const char *name, int32_t state = BL_WDG_WATCHING)
{
    bl_wdg_module m{};
    m.id = id;
    m.state = state;
    std::strncpy(m.name, name, sizeof m.name - 1);
    return m;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// The watchdog is loaded once per process and has no tear-down: every case
// runs in a child process of its own, which starts the registry itself.
class Watchdog : public ::testing::Test {
protected:
    static void in_own_process(const std::function<void()> &body)
    {
        int rc = testsupport::run_in_child([&] {
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(rc, 0) << "the case failed in its process (see above)";
    }
};

TEST_F(Watchdog, CallsBeforeInitAndOutOfRangeIdsFail)
{
    in_own_process([] {
        bl_dbg_thr_init(nullptr);
        EXPECT_EQ(bl_wdg_feed(1), -1);
        EXPECT_EQ(bl_wdg_pause(1, 5), -1);
        EXPECT_EQ(bl_wdg_stop(1), -1);
        EXPECT_EQ(bl_wdg_all_stop(), -1);
        bl_wdg_module mods[] = {module(1, "alpha"), module(40, "out of range")};
        ASSERT_EQ(bl_wdg_init(mods, 2), 0);
        for (int32_t id : {0, 32, -1})
            EXPECT_EQ(bl_wdg_feed(id), -1) << id;
        EXPECT_EQ(bl_wdg_feed(1), 0);
        EXPECT_EQ(bl_wdg_feed(31), 0);
    });
}

TEST_F(Watchdog, PauseIsCappedAndAFeedEndsIt)
{
    in_own_process([] {
        bl_dbg_thr_init(nullptr);
        bl_wdg_set_check_period_ms(50);
        bl_wdg_module mods[] = {module(3, "camera")};
        testsupport::StdoutCapture capture;
        ASSERT_EQ(bl_wdg_init(mods, 1), 0);
        EXPECT_EQ(bl_wdg_pause(3, 10000), 0);
        EXPECT_EQ(bl_wdg_feed(3), 0);
        EXPECT_EQ(bl_wdg_pause(3, 1), 0);
        // A second init keeps the first table: module 3 is still "camera".
        bl_wdg_module other[] = {module(3, "replaced")};
        EXPECT_EQ(bl_wdg_init(other, 1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(bl_wdg_stop(3), 0);
        std::string out = capture.stop();
        EXPECT_NE(out.find("The mod camera pause 4094 s from now"), std::string::npos) << out;
        EXPECT_NE(out.find("The Mod camera Start From Now"), std::string::npos);
        EXPECT_NE(out.find("The mod camera pause 1 s from now"), std::string::npos);
        EXPECT_NE(out.find("The Mod camera Pause Time Out"), std::string::npos);
        EXPECT_NE(out.find("The Mod camera Stop Now"), std::string::npos);
        EXPECT_EQ(out.find("replaced"), std::string::npos);
    });
}

std::atomic<int> g_alarms{0};
std::string g_alarm_name;
uint32_t g_alarm_mode;
std::atomic<uint64_t> g_registry_ms{5000000};
uint64_t registry_clock() { return g_registry_ms.load(); }
void on_alarm(uint64_t, const bl_dbg_thr_alarm *alarm)
{
    g_alarm_name = alarm->short_name;
    g_alarm_mode = alarm->mode;
    g_alarms++;
}

bool wait_for(const std::function<bool()> &done, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Checks every 50 ms. Module 1 feeds every 5 checks and is never reported;
// modules 2 and 3 never feed, so from the 32nd check each check reports both
// and the countdown of ten runs out after five checks. The check thread then
// ends; its registry entry stays and stops beating, so the registry's
// heartbeat check reports it 65 s later (on the registry's own clock) to the
// host's alarm callback.
TEST_F(Watchdog, TenReportsEndTheCheckThreadAndTheRegistryReportsIt)
{
    in_own_process([] {
        bl_dbg_thr_set_clock(registry_clock);
        bl_dbg_thr_init_param callbacks{nullptr, nullptr, nullptr, on_alarm};
        bl_dbg_thr_init(&callbacks);
        bl_wdg_set_check_period_ms(50);
        bl_wdg_module mods[] = {module(1, "feeder"), module(2, "silent_a"), module(3, "silent_b"),
                                module(4, "stopped", BL_WDG_STOPPED)};
        testsupport::StdoutCapture capture;
        ASSERT_EQ(bl_wdg_init(mods, 4), 0);
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            while (feeding) {
                bl_wdg_feed(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
        // 32 checks of silence, five checks of reports, then the thread ends:
        // its entry's last beat stops moving.
        auto last_beat = [] {
            bl_dbg_thr_info all[BL_DBG_THR_MAX];
            int n = bl_dbg_thr_get_all_info(all, BL_DBG_THR_MAX);
            for (int i = 0; i < n; i++)
                if (std::string(all[i].short_name) == "bl_wdog")
                    return all[i].active_pts;
            return uint64_t{0};
        };
        uint64_t seen = 0;
        ASSERT_TRUE(wait_for(
            [&] {
                uint64_t beat = last_beat();
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                seen = beat;
                return beat != 0 && last_beat() == beat;
            },
            30000));
        EXPECT_NE(seen, 0u) << "the ended thread's entry stays";
        bl_dbg_thr_detection();
        EXPECT_EQ(g_alarms.load(), 0) << "the ended thread's last beat is recent";
        g_registry_ms += 65001;
        bl_dbg_thr_detection();
        feeding = false;
        feeder.join();
        std::string out = capture.stop();
        EXPECT_EQ(count_of(out, "Mod feeder may be exit"), 0u);
        EXPECT_EQ(count_of(out, "Mod stopped may be exit"), 0u);
        EXPECT_EQ(count_of(out, "Mod silent_a may be exit"), 5u);
        EXPECT_EQ(count_of(out, "Mod silent_b may be exit"), 5u);
        std::regex report(R"(Mod silent_\w may be exit, wdog will restart ipc in (\d+) second)");
        std::vector<int> countdown;
        for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it)
            countdown.push_back(std::stoi((*it)[1]));
        EXPECT_EQ(countdown, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
        EXPECT_EQ(g_alarms.load(), 1);
        EXPECT_EQ(g_alarm_name, "bl_wdog");
        EXPECT_EQ(g_alarm_mode, BL_DBG_THR_ALARM_HEART);
        EXPECT_NE(out.find("thread_name:bl_wdog_check_mod_thr(bl_wdog) has exit, error"), std::string::npos);
    });
}

} // namespace

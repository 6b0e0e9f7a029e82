// Software watchdog: argument checks, pauses and feeds answer at once; the
// slow case watches modules for 38 s of real checks (reports from the 32nd
// check on, counted over all silent modules, and watching goes on after ten).
#include <gtest/gtest.h>

#include <chrono>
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

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override { bl_dbg_thr_init(nullptr); }
};

TEST_F(Watchdog, CallsBeforeInitAndOutOfRangeIdsFail)
{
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
}

TEST_F(Watchdog, PauseIsCappedAndAFeedEndsIt)
{
    bl_wdg_module mods[] = {module(3, "camera")};
    testsupport::StdoutCapture capture;
    ASSERT_EQ(bl_wdg_init(mods, 1), 0);
    EXPECT_EQ(bl_wdg_pause(3, 10000), 0);
    EXPECT_EQ(bl_wdg_feed(3), 0);
    EXPECT_EQ(bl_wdg_pause(3, 1), 0);
    // A second init keeps the first table: module 3 is still "camera".
    bl_wdg_module other[] = {module(3, "replaced")};
    EXPECT_EQ(bl_wdg_init(other, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    EXPECT_EQ(bl_wdg_stop(3), 0);
    std::string out = capture.stop();
    EXPECT_NE(out.find("The mod camera pause 4094 s from now"), std::string::npos) << out;
    EXPECT_NE(out.find("The Mod camera Start From Now"), std::string::npos);
    EXPECT_NE(out.find("The mod camera pause 1 s from now"), std::string::npos);
    EXPECT_NE(out.find("The Mod camera Pause Time Out"), std::string::npos);
    EXPECT_NE(out.find("The Mod camera Stop Now"), std::string::npos);
    EXPECT_EQ(out.find("replaced"), std::string::npos);
}

// Module 1 feeds every 20 s and is never reported; modules 2 and 3 never
// feed, so from the 32nd check each check reports both and the countdown
// of ten runs out after five checks; the watchdog then goes on reporting.
TEST_F(Watchdog, SilentModulesAreReportedFromThe32ndCheckAndWatchingGoesOn)
{
    bl_wdg_module mods[] = {module(1, "feeder"), module(2, "silent_a"), module(3, "silent_b"),
                            module(4, "stopped", BL_WDG_STOPPED)};
    testsupport::StdoutCapture capture;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(bl_wdg_init(mods, 4), 0);
    auto at = [&](int seconds) { std::this_thread::sleep_until(start + std::chrono::milliseconds(seconds * 1000)); };
    bl_wdg_feed(1);
    at(20);
    bl_wdg_feed(1);
    at(30);
    std::string before = capture.stop();
    EXPECT_EQ(count_of(before, "may be exit"), 0u) << "reported before the 32nd check";
    testsupport::StdoutCapture rest;
    at(38);
    std::string out = rest.stop();
    EXPECT_EQ(count_of(out, "Mod feeder may be exit"), 0u);
    EXPECT_EQ(count_of(out, "Mod stopped may be exit"), 0u);
    // Checks 32 to 38 (or 39): each reports both silent modules.
    size_t a = count_of(out, "Mod silent_a may be exit");
    size_t b = count_of(out, "Mod silent_b may be exit");
    EXPECT_GE(a, 6u);
    EXPECT_LE(a, 8u);
    EXPECT_EQ(a, b);
    // The countdown runs 10, 9, ... twice as fast with two silent modules and
    // starts again after ten reports.
    std::regex report(R"(Mod silent_a may be exit, wdog will restart ipc in (\d+) second)");
    std::vector<int> countdown;
    for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it)
        countdown.push_back(std::stoi((*it)[1]));
    ASSERT_GE(countdown.size(), 6u);
    EXPECT_EQ(std::vector<int>(countdown.begin(), countdown.begin() + 6), (std::vector<int>{10, 8, 6, 4, 2, 10}));
}

} // namespace

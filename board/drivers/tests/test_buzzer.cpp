// Buzzer driver on the stepped tick: the 9-on/22-off pulse of alarm
// beeping, forcing, timed beeps and the front-key hook.
#include "driver_fixture.h"

#include <drv_buzzer.h>

namespace boardtest {
namespace {

// Records the buzzer pin tick by tick and compares the result with a string of expected levels.
// Commands go in through ioctl or, for the front key, through a direct call of the driver's hook.
// The base pattern is a cycle of 31 ticks, nine high and 22 low, which begins on the first tick
// after the command. Timed beeps cut that same cycle short, while forcing overrides it.
constexpr unsigned kBuzzerBit = 0;

class BuzzerTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        file_ = load_and_open("buzzer", "drv_buzzer");
    }
    static int pin() { return kgpio_output_level(kGroup, kBuzzerBit); }
    // Pin level after each of count ticks, as a string of 0 and 1.
    static std::string trace(int count) {
        std::string levels;
        for (int i = 0; i < count; i++) {
            kstandin_step(1);
            levels += pin() == 1 ? '1' : '0';
        }
        return levels;
    }
    kfile *file_ = nullptr;
};

TEST_F(BuzzerTest, AlarmBeepingPulsesNineOnTwentyTwoOffUntilOff) {
    kstandin_step(5);
    EXPECT_EQ(pin(), 0) << "idles low";
    ASSERT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_ON, nullptr), 0);
    const std::string cycle = std::string(9, '1') + std::string(22, '0');
    // 62 ticks are two full cycles, which also checks that the second pulse starts right after the
    // 22nd low tick.
    EXPECT_EQ(trace(62), cycle + cycle);
    ASSERT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_OFF, nullptr), 0);
    EXPECT_EQ(trace(40), std::string(40, '0'));
}

TEST_F(BuzzerTest, ForceOnHoldsThePinAndSuspendsPulsingUntilForceOff) {
    ASSERT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_ON, nullptr), 0);
    // After 12 ticks the pulse is in its low part, so FORCE_ON has to raise the pin.
    kstandin_step(12);
    ASSERT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_FORCE_ON, nullptr), 0);
    // 40 ticks are longer than one cycle, so pulsing that went on underneath would show up as
    // zeros.
    EXPECT_EQ(trace(40), std::string(40, '1'));
    ASSERT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_OFF, nullptr), 0);
    EXPECT_EQ(trace(5), std::string(5, '1')) << "OFF does not cut a forced pin";
    ASSERT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_FORCE_OFF, nullptr), 0);
    EXPECT_EQ(pin(), 0);
    // The earlier OFF had ended alarm beeping although the pin stayed high, so no pulse resumes
    // once forcing ends.
    EXPECT_EQ(trace(40), std::string(40, '0'));
}

TEST_F(BuzzerTest, TimedBeepSoundsForAboutThreeDwellTimesThenStops) {
    struct Case {
        uint32_t type;
        uint32_t dwell;
    } cases[] = {{0, 5}, {1, 5}, {0, 20}};
    for (const Case &c : cases) {
        _BUZZ_BUZZER_T pattern{c.type, c.dwell};
        ASSERT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_PATTERN, &pattern), 0);
        // 200 ticks outlast the longest case, so each beep is over before the next case starts.
        std::string levels = trace(200);
        // Pulse cycle from the first tick, cut after 3 x dwell ticks.
        std::string expected;
        for (int tick = 1; tick <= 200; tick++) {
            // Dwell 5 sounds through tick 16, which holds one pulse, ticks 1 to 9. Dwell 20 sounds
            // through tick 61, which adds a second pulse at ticks 32 to 40.
            bool sounding = tick <= static_cast<int>(3 * c.dwell) + 1;
            // Maps ticks to places 1 to 31 in the cycle: tick 31 gives 31 and tick 32 gives 1
            // again.
            int in_cycle = (tick - 1) % 31 + 1;
            expected += sounding && in_cycle <= 9 ? '1' : '0';
        }
        EXPECT_EQ(levels, expected) << "type " << c.type << " dwell " << c.dwell;
    }
}

TEST_F(BuzzerTest, InvalidPatternTypeChangesNothingAndReturnsZero) {
    _BUZZ_BUZZER_T pattern{2, 10};
    // The call succeeds even for a bad type, so the log line is the caller's only sign of it.
    EXPECT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_PATTERN, &pattern), 0);
    EXPECT_TRUE(log_has("type is invalid\n"));
    EXPECT_EQ(trace(20), std::string(20, '0'));
    EXPECT_EQ(kdev_ioctl(file_, _IO('l', 5), nullptr), -EINVAL);
    EXPECT_TRUE(log_has("drv_buzz_ioctl Invalid cmd\n"));
    EXPECT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_PATTERN, KSTANDIN_BAD_USER_PTR), -EFAULT);
}

TEST_F(BuzzerTest, FrontKeyHookStartsOneShortBeepUnlessAlarmBeepingIsOn) {
    drv_buzz_chk_from_frontkey(0);
    EXPECT_EQ(trace(10), std::string(10, '0'));
    drv_buzz_chk_from_frontkey(1);
    // Four high ticks match the 3 x dwell + 1 rule above for a dwell of 1.
    EXPECT_EQ(trace(10), "1111000000");

    ASSERT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_ON, nullptr), 0);
    kstandin_step(31);
    drv_buzz_chk_from_frontkey(1);
    ASSERT_EQ(kdev_ioctl(file_, BUZZ_BUZZER_OFF, nullptr), 0);
    EXPECT_EQ(trace(10), std::string(10, '0')) << "no timed beep was started";
    // Three hook calls leave this count at one, so the hook does not raise it on every call.
    EXPECT_EQ(kboard_active_ch_calls(), 1);
}

} // namespace
} // namespace boardtest

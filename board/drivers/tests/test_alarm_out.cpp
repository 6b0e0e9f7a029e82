// Alarm-output driver on the stepped tick: the countdown in rounds of ten
// ticks, "on" without the countdown, force-off mode and polarity.
#include "driver_fixture.h"

#include <drv_alarm_out.h>

namespace boardtest {
namespace {

// Drives the alarm-output module with ioctl commands and judges it by the level of one relay pin.
// SetUp loads the module and opens its node afresh for each test. Ticks pass when a test steps
// them, so the tests can count to the exact round in which the pin changes. They step in whole
// rounds of ten, which keeps each new command on a round boundary.
constexpr unsigned kRelayBit = 3;
constexpr unsigned kRoundTicks = 10;

class AlarmOutTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        file_ = load_and_open("alarm_out", "drv_alarm_out");
    }
    long on(int ch, int period) {
        alarm_out_cmd cmd{ch, period};
        return kdev_ioctl(file_, ALARM_OUT_ON, &cmd);
    }
    static int relay() { return kgpio_output_level(kGroup, kRelayBit); }
    // Rounds until the relay drops (the rounds run at ticks 10, 20, ...).
    int rounds_until_off(int limit) {
        for (int round = 1; round <= limit; round++) {
            kstandin_step(kRoundTicks);
            if (relay() == 0)
                return round;
        }
        return -1;
    }
    kfile *file_ = nullptr;
};

TEST_F(AlarmOutTest, PinIsNotWrittenBeforeTheFirstCommand) {
    // A hundred ticks cover ten rounds, so the periodic work itself must leave the pin alone.
    kstandin_step(100);
    EXPECT_EQ(kgpio_writes(nullptr, 0), 0u);
}

TEST_F(AlarmOutTest, EnabledCountdownSwitchesOffInRoundPeriodPlusOne) {
    ASSERT_EQ(kdev_ioctl(file_, ALARM_OUT_ENABLE, nullptr), 0);
    // Period 0 drops in round 1 and period 7 in round 8. Each pass ends with the relay off on a
    // round boundary, so the next count starts clean.
    for (int period : {0, 1, 3, 7}) {
        ASSERT_EQ(on(0, period), 0);
        EXPECT_EQ(relay(), 1);
        EXPECT_EQ(kgpio_direction(kGroup, kRelayBit), 1);
        EXPECT_EQ(rounds_until_off(20), period + 1) << "period " << period;
    }
}

TEST_F(AlarmOutTest, WithoutEnableTheOutputStaysOnUntilOff) {
    ASSERT_EQ(on(0, 2), 0);
    // With the countdown enabled, period 2 would end in round 3; thirty rounds show that it is not
    // running.
    EXPECT_EQ(rounds_until_off(30), -1);
    ASSERT_EQ(ioctl_word(file_, ALARM_OUT_OFF, 5), 0) << "the channel of OFF is not used";
    EXPECT_EQ(relay(), 0);
    EXPECT_EQ(on(1, 2), -EINVAL) << "one channel only";
}

TEST_F(AlarmOutTest, ForceOffHoldsTheOutputInactiveAndEndingItRestoresThePin) {
    ASSERT_EQ(on(0, ALARM_OUT_PERIOD_FOREVER), 0);
    ASSERT_EQ(kdev_ioctl(file_, ALARM_OUT_ARI_ON, nullptr), 0);
    kstandin_step(kRoundTicks);
    EXPECT_EQ(relay(), 0);
    // A command in force-off mode is forced off again at the next round.
    ASSERT_EQ(ioctl_word(file_, ALARM_OUT_SET_ALL, 1), 0);
    EXPECT_EQ(relay(), 1);
    kstandin_step(kRoundTicks);
    EXPECT_EQ(relay(), 0);
    ASSERT_EQ(kdev_ioctl(file_, ALARM_OUT_ARI_OFF, nullptr), 0);
    // No tick is stepped after ARI_OFF, so the ioctl itself has to write the kept state back to
    // the pin.
    EXPECT_EQ(relay(), 1) << "the state word was kept";
    kstandin_step(3 * kRoundTicks);
    EXPECT_EQ(relay(), 1);
}

TEST_F(AlarmOutTest, InvertedPolarityDrivesTheActiveLevelLow) {
    ASSERT_EQ(ioctl_word(file_, ALARM_OUT_CHG_MODE, 1), 0);
    EXPECT_EQ(read_word(file_, ALARM_OUT_GET_MODE), 1u);
    ASSERT_EQ(kdev_ioctl(file_, ALARM_OUT_ENABLE, nullptr), 0);
    ASSERT_EQ(on(0, 1), 0);
    EXPECT_EQ(relay(), 0);
    // Period 1 runs out in round 2, and off is level 1 here.
    kstandin_step(2 * kRoundTicks);
    EXPECT_EQ(relay(), 1) << "countdown follows the active level";
    kstandin_step(5 * kRoundTicks);
    EXPECT_EQ(relay(), 1);

    // GET_MODE has the same type and number, but its direction and size bits make the whole value
    // differ.
    EXPECT_EQ(kdev_ioctl(file_, _IO('s', 7), nullptr), -EINVAL) << "unknown value with a known number";
    EXPECT_EQ(kdev_ioctl(file_, _IO('s', 8), nullptr), -EINVAL);
    EXPECT_EQ(kdev_ioctl(file_, ALARM_OUT_ON, KSTANDIN_BAD_USER_PTR), -EFAULT);
}

} // namespace
} // namespace boardtest

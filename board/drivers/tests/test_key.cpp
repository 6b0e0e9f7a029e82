// Front-key driver on the stepped tick: three-round acceptance, the enable
// flag, and the undebounced KEY_GET_RESULT.
#include "driver_fixture.h"

#include <drv_key.h>

namespace boardtest {
namespace {

// Sets the level of the key's input pin, steps the tick and looks at what the driver queues for
// poll and read. A new level has to hold for three ticks before it is queued, and only while the
// enable flag is set. KEY_GET_RESULT bypasses both the flag and the wait.
constexpr unsigned kKeyBit = 1;

class KeyTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        file_ = load_and_open("key", "drv_key");
    }
    // The key is active low: a press puts 0 on the pin, while the driver reports it as 1.
    static void press(bool pressed) { kgpio_set_input(kGroup, kKeyBit, pressed ? 0 : 1); }
    kfile *file_ = nullptr;
};

TEST_F(KeyTest, PressIsReportedAfterThreeTicksAndNotAfterTwo) {
    ASSERT_EQ(kdev_ioctl(file_, KEY_FLAG_ENABLE, nullptr), 0);
    press(true);
    kstandin_step(2);
    press(false);
    // Ten more ticks would bring out a late report of the short press.
    kstandin_step(10);
    EXPECT_EQ(kdev_poll(file_), 0u) << "a two-tick press was reported";

    press(true);
    kstandin_step(2);
    EXPECT_EQ(kdev_poll(file_), 0u);
    kstandin_step(1);
    ssize_t ret = 0;
    EXPECT_EQ(read_entries(file_, 4, &ret), std::vector<uint32_t>({1}));
    EXPECT_EQ(ret, 1) << "read() returns entries, not bytes";
    press(false);
    // A release needs the same three ticks as a press and is queued as an entry of 0.
    kstandin_step(3);
    EXPECT_EQ(read_entries(file_, 4, &ret), std::vector<uint32_t>({0}));
}

TEST_F(KeyTest, DisabledQueueStaysEmptyAndGetResultReadsThePinNow) {
    press(true);
    EXPECT_EQ(read_word(file_, KEY_GET_RESULT), 1u);
    kstandin_step(5);
    EXPECT_EQ(kdev_poll(file_), 0u) << "the enable flag is 0 at load";
    ASSERT_EQ(kdev_ioctl(file_, KEY_FLAG_ENABLE, nullptr), 0);
    // No tick is stepped between enable and disable, so the held key cannot be queued in between.
    ASSERT_EQ(kdev_ioctl(file_, KEY_FLAG_DISABLE, nullptr), 0);
    press(false);
    EXPECT_EQ(read_word(file_, KEY_GET_RESULT), 0u);
    kstandin_step(5);
    EXPECT_EQ(kdev_poll(file_), 0u);

    EXPECT_EQ(kdev_ioctl(file_, _IO('a', 3), nullptr), -EINVAL);
    EXPECT_EQ(kdev_ioctl(file_, _IO('s', 0), nullptr), -EINVAL);
    EXPECT_EQ(kdev_ioctl(file_, KEY_GET_RESULT, KSTANDIN_BAD_USER_PTR), -EFAULT);
}

} // namespace
} // namespace boardtest

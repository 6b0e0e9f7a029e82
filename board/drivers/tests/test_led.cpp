// LED driver: the pin table of the known models, masks, ignored ids, and
// blinks with bounded, interruptible sleeps.
#include "driver_fixture.h"

#include <drv_led.h>

#include <map>

namespace boardtest {
namespace {

// Checks the LED driver against a table of its own that maps LED ids to GPIO pins. Commands go in
// through ioctl; the results are read from pin levels, from the log of pin writes and from the
// total of simulated sleep. An LED is lit when its pin is low. Ids without a pin are accepted and
// cause no pin write.
struct Pin {
    unsigned group;
    unsigned bit;
};
// The map iterates in ascending id order, and lit() passes that order on, so expected lists must
// be sorted by id.
const std::map<int, Pin> kLedPins = {
    {LED_POWER_YG, {4, 0}}, {LED_POWER_RED, {4, 1}}, {LED_STATUS, {16, 0}},
    {LED_ETH1, {16, 1}},    {LED_ETH2, {16, 2}},
};

class LedTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        file_ = load_and_open("led", "drv_led");
    }
    // Ids of the lit LEDs (pins driven low).
    static std::vector<int> lit() {
        std::vector<int> ids;
        for (const auto &[id, pin] : kLedPins)
            if (kgpio_output_level(pin.group, pin.bit) == 0)
                ids.push_back(id);
        return ids;
    }
    kfile *file_ = nullptr;
};

TEST_F(LedTest, MaskLightsExactlyTheLedsOfItsBits) {
    struct Case {
        uint32_t mask;
        std::vector<int> lit;
    } cases[] = {
        {0x00E00006, {1, 2, 21, 22, 23}},
        {0x4, {2}},
        {0x200006, {1, 2, 21}},
        {0xFFFFFFFF, {1, 2, 21, 22, 23}},
        {0, {}},
    };
    // In 0x00E00006 the 6 is bits 1 and 2, and the E is bits 21 to 23. The next mask, 0x4, must
    // also darken the other four LEDs, since a mask sets the whole state.
    for (const Case &c : cases) {
        ASSERT_EQ(ioctl_word(file_, LED_CNTL_MASK, c.mask), 0);
        EXPECT_EQ(lit(), c.lit) << std::hex << c.mask;
    }
    for (const auto &[id, pin] : kLedPins)
        EXPECT_EQ(kgpio_direction(pin.group, pin.bit), 1) << id;
}

TEST_F(LedTest, OnAndOffIgnoreIdsThatAreNotAvailable) {
    ASSERT_EQ(ioctl_word(file_, LED_CNTL_ON, LED_STATUS), 0);
    EXPECT_EQ(lit(), std::vector<int>({LED_STATUS}));
    // Dropping the write for LED_STATUS lets the count below cover the ignored ids alone.
    kgpio_clear_writes();
    // 0, 3, 20 and 31 fit in a mask but have no LED; 32 is LED_NR, the first id out of range; the
    // last value is -1 when read as an int.
    for (uint32_t id : {0u, 3u, 20u, 31u, 32u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ioctl_word(file_, LED_CNTL_ON, id), 0) << id;
        EXPECT_EQ(ioctl_word(file_, LED_CNTL_OFF, id), 0) << id;
    }
    EXPECT_EQ(kgpio_writes(nullptr, 0), 0u);
    ASSERT_EQ(ioctl_word(file_, LED_CNTL_OFF, LED_STATUS), 0);
    EXPECT_EQ(lit(), std::vector<int>());
}

TEST_F(LedTest, BlinkLightsSleepsDarkensSleepsAndIsBounded) {
    LED_BLINK blink{LED_ETH1, 300, 700};
    ASSERT_EQ(kdev_ioctl(file_, LED_CNTL_BLINK, &blink), 0);
    kgpio_write writes[4];
    // The assertion also guards the two array reads that follow.
    ASSERT_EQ(kgpio_writes(writes, 4), 2u);
    EXPECT_EQ(writes[0].level, 0);
    EXPECT_EQ(writes[1].level, 1);
    // 300 ms lit plus 700 ms dark. The total keeps growing over the test, so the next blink adds
    // its 30 ms to it.
    EXPECT_EQ(kstandin_slept_ms(), 1000u);

    LED_BLINK missing{5, 10, 20};
    EXPECT_EQ(kdev_ioctl(file_, LED_CNTL_BLINK, &missing), 0);
    EXPECT_EQ(kstandin_slept_ms(), 1030u) << "an unavailable LED still sleeps";

    LED_BLINK out_of_bounds[] = {{LED_ETH1, LED_BLINK_MAX_MS + 1, 0},
                                 {LED_ETH1, 0, LED_BLINK_MAX_MS + 1},
                                 {LED_ETH1, -1, 10}};
    for (LED_BLINK &b : out_of_bounds)
        EXPECT_EQ(kdev_ioctl(file_, LED_CNTL_BLINK, &b), -EINVAL) << b.on_time << "/" << b.off_time;
    // The total has not moved, so bad times are refused before any sleep begins.
    EXPECT_EQ(kstandin_slept_ms(), 1030u);
}

TEST_F(LedTest, InterruptedBlinkEndsDarkWithEintr) {
    // Raised before the ioctl, so the first sleep ends at once with nothing added to the total.
    // The driver must still darken the LED on this early way out.
    kstandin_interrupt();
    LED_BLINK blink{LED_POWER_YG, 5000, 5000};
    EXPECT_EQ(kdev_ioctl(file_, LED_CNTL_BLINK, &blink), -EINTR);
    EXPECT_EQ(lit(), std::vector<int>());
    EXPECT_EQ(kstandin_slept_ms(), 0u);

    EXPECT_EQ(kdev_ioctl(file_, _IO('s', 4), nullptr), -EINVAL);
    EXPECT_EQ(kdev_ioctl(file_, LED_CNTL_MASK, KSTANDIN_BAD_USER_PTR), -EFAULT);
    // Number 0 is also LED_CNTL_ON, but the type letter differs.
    EXPECT_EQ(kdev_ioctl(file_, _IOW('l', 0, int), nullptr), -EINVAL);
}

// Does without LedTest, whose SetUp would load the module before the model could be set. It
// therefore resets the simulated board itself, before and after.
TEST(LedModel, UnknownModelLoadsWithNoLed) {
    kstandin_reset();
    kboard_set_model(7);
    ASSERT_EQ(kmod_load("led"), 0);
    EXPECT_NE(std::string(kstandin_log()).find("[Led Driver!! Unknown Model! Table Init Fail!!\n"),
              std::string::npos);
    int err = 0;
    kfile *file = kdev_open("drv_led", 1, &err);
    ASSERT_NE(file, nullptr);
    // With all bits set, any LED left in the driver's table would cause a write.
    uint32_t mask = 0xFFFFFFFF;
    EXPECT_EQ(kdev_ioctl(file, LED_CNTL_MASK, &mask), 0);
    EXPECT_EQ(kgpio_writes(nullptr, 0), 0u);
    kdev_close(file);
    kstandin_reset();
}

} // namespace
} // namespace boardtest

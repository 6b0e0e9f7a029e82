// Alarm-input driver on the stepped tick: masking at load, ten-round
// debouncing, the read queue (cap, entry counts, failed copies, blocking and
// interrupted reads), polarity and the ioctl rules.
#include "driver_fixture.h"

#include <drv_alarm_in.h>

#include <atomic>
#include <thread>

namespace boardtest {
namespace {

// Checks the alarm-input driver from outside, through its node, its ioctls and simulated pins.
// Most cases follow one path: set pin levels, step the tick by a known number of rounds, then
// compare what poll, read or an ioctl reports. The fixture loads the module afresh for each test
// and opens the node non-blocking, so an empty queue gives -EAGAIN instead of a hang. Entries are
// queued only when both the enable flag and the input's mask bit are set, which is why the queue
// tests begin by setting them.
constexpr unsigned kFirstInputBit = 4;

// Input 2, for example, is pin bit 6, and making it active drives that pin to 0.
void set_input(int input, bool active) {
    // Inputs are active low.
    kgpio_set_input(kGroup, kFirstInputBit + input, active ? 0 : 1);
}

class AlarmInTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        file_ = load_and_open("alarm_in", "drv_alarm_in");
    }
    // Opens both gates, the queueing flag and the per-input mask. A failed ASSERT here leaves only
    // this helper, not the calling test.
    void enable_all() {
        ASSERT_EQ(ioctl_word(file_, ALARM_IN_ENABLE, 1), 0);
        ASSERT_EQ(kdev_ioctl(file_, ALARM_IN_ALL_ON, nullptr), 0);
    }
    kfile *file_ = nullptr;
};

TEST_F(AlarmInTest, AtLoadEveryInputIsMaskedButGetDataReportsThePins) {
    ASSERT_EQ(ioctl_word(file_, ALARM_IN_ENABLE, 1), 0);
    set_input(0, true);
    set_input(2, true);
    // Fifty rounds are five times the debounce length, so an unmasked input would certainly have
    // toggled.
    kstandin_step(50);
    EXPECT_EQ(kdev_poll(file_), 0u) << "masked inputs must not change the debounced state";
    // Inputs 0 and 2 give 0x1 + 0x4 = 0x5, although both are masked.
    EXPECT_EQ(read_word(file_, ALARM_IN_GET_DATA), 0x5u);
    EXPECT_EQ(read_word(file_, ALARM_IN_GET_ONOFF), 0u);

    ASSERT_EQ(kdev_ioctl(file_, ALARM_IN_ALL_ON, nullptr), 0);
    EXPECT_EQ(read_word(file_, ALARM_IN_GET_ONOFF), 0xFFFFu);
    ASSERT_EQ(kdev_ioctl(file_, ALARM_IN_ALL_OFF, nullptr), 0);
    // The argument is a channel number, not a mask. Setting 3 and 1 gives 0x8 + 0x2 = 0xA, and
    // clearing 3 leaves 0x2; read as masks, the same calls would end at 0.
    ASSERT_EQ(ioctl_word(file_, ALARM_IN_SET_ONOFF, 3), 0);
    ASSERT_EQ(ioctl_word(file_, ALARM_IN_SET_ONOFF, 1), 0);
    ASSERT_EQ(ioctl_word(file_, ALARM_IN_CLR_ONOFF, 3), 0);
    EXPECT_EQ(read_word(file_, ALARM_IN_GET_ONOFF), 0x2u);
}

TEST_F(AlarmInTest, DebouncedStateTogglesOnTheTenthRoundAndNotBefore) {
    enable_all();
    // Nine rounds of difference, then back: nothing.
    set_input(0, true);
    kstandin_step(9);
    set_input(0, false);
    // Agreeing rounds must clear the count. If the nine survived, the first differing round of the
    // next part would already toggle the state.
    kstandin_step(20);
    EXPECT_EQ(kdev_poll(file_), 0u);

    // Ten rounds: the tenth toggles and queues 1.
    set_input(0, true);
    kstandin_step(9);
    EXPECT_EQ(kdev_poll(file_), 0u) << "toggled before the tenth round";
    kstandin_step(1);
    EXPECT_NE(kdev_poll(file_), 0u) << "not toggled on the tenth round";
    ssize_t ret = 0;
    EXPECT_EQ(read_entries(file_, 16, &ret), std::vector<uint32_t>({1}));

    // Release: ten more rounds give 0.
    set_input(0, false);
    kstandin_step(10);
    EXPECT_EQ(read_entries(file_, 16, &ret), std::vector<uint32_t>({0}));
}

TEST_F(AlarmInTest, ChangeOfOtherInputsQueuesBitZeroOfTheState) {
    enable_all();
    set_input(2, true);
    kstandin_step(10);
    ssize_t ret = 0;
    // Input 2 changed, but the entry carries bit 0 of the state, and input 0 is still inactive.
    EXPECT_EQ(read_entries(file_, 16, &ret), std::vector<uint32_t>({0}));
    set_input(0, true);
    set_input(3, true);
    // Both inputs reach their tenth round together, so the state changes once and a single entry
    // with bit 0 set is queued.
    kstandin_step(10);
    EXPECT_EQ(read_entries(file_, 16, &ret), std::vector<uint32_t>({1})) << "one entry per round";
}

TEST_F(AlarmInTest, QueueCapsAt128AndQueuesNothingWhileDisabled) {
    ASSERT_EQ(kdev_ioctl(file_, ALARM_IN_ALL_ON, nullptr), 0);
    // This change is debounced while queueing is off. It is already part of the state when the
    // flag is set, so it does not show up among the entries below.
    set_input(1, true);
    kstandin_step(10);
    EXPECT_EQ(kdev_poll(file_), 0u) << "the enable flag is 0 at load";

    ASSERT_EQ(ioctl_word(file_, ALARM_IN_ENABLE, 1), 0);
    // Even steps press and odd ones release, so the entries alternate from 1. Of the 140 changes,
    // 12 find the queue full and are dropped.
    for (int change = 0; change < 140; change++) {
        set_input(0, change % 2 == 0);
        kstandin_step(10);
    }
    ssize_t ret = 0;
    std::vector<uint32_t> entries = read_entries(file_, 200, &ret);
    ASSERT_EQ(entries.size(), 128u);
    for (size_t i = 0; i < entries.size(); i++)
        ASSERT_EQ(entries[i], i % 2 == 0 ? 1u : 0u) << "entry " << i;
    // The state went on changing while the queue was full: 140 changes end
    // with input 0 released, and the next change is a press.
    set_input(0, true);
    kstandin_step(10);
    EXPECT_EQ(read_entries(file_, 16, &ret), std::vector<uint32_t>({1}));
}

// read() counts entries: with five queued (1, 0, 1, 0, 1), counts 2, 1 and 5
// return 2, 1 and the two left.
TEST_F(AlarmInTest, ReadCountsEntriesAndKeepsWhatItCouldNotCopy) {
    enable_all();
    // Kept across calls of queue_five. Five flips end on the opposite level, so the batches are 1
    // 0 1 0 1, then 0 1 0 1 0, then 1 0 1 0 1 again.
    bool active = false;
    auto queue_five = [&] {
        for (int change = 0; change < 5; change++) {
            active = !active;
            set_input(0, active);
            kstandin_step(10);
        }
    };
    queue_five();
    ssize_t ret = 0;
    const struct {
        size_t count;
        std::vector<uint32_t> entries;
    } reads[] = {{2, {1, 0}}, {1, {1}}, {5, {0, 1}}};
    for (const auto &r : reads) {
        EXPECT_EQ(read_entries(file_, r.count, &ret), r.entries) << "count " << r.count;
        EXPECT_EQ(ret, static_cast<ssize_t>(r.entries.size())) << "count " << r.count;
    }
    uint32_t word = 0;
    EXPECT_EQ(kdev_read(file_, &word, 1), -EAGAIN);

    queue_five();
    EXPECT_EQ(read_entries(file_, 5, &ret), std::vector<uint32_t>({0, 1, 0, 1, 0}));
    EXPECT_EQ(ret, 5);

    queue_five();
    // Count 0 is tried with entries queued, since board_readq_read looks for an entry before it
    // looks at count and would return -EAGAIN on an empty queue.
    EXPECT_EQ(read_entries(file_, 0, &ret).size(), 0u);
    EXPECT_EQ(ret, 0) << "count 0 copies nothing";
    // The very first copy fails, so the result is the error and all five entries stay queued.
    EXPECT_EQ(kdev_read(file_, KSTANDIN_BAD_USER_PTR, 1), -EFAULT);
    // One copy succeeds and the next fails: the call reports the 1 it delivered, and the entry
    // that failed is the first one returned by the following read.
    kstandin_fail_copy_after(1);
    EXPECT_EQ(read_entries(file_, 3, &ret), std::vector<uint32_t>({1}));
    EXPECT_EQ(ret, 1) << "the second copy failed";
    // The four remaining entries are still there, in order.
    EXPECT_EQ(read_entries(file_, 5, &ret), std::vector<uint32_t>({0, 1, 0, 1}));
    EXPECT_EQ(kdev_read(file_, &word, 1), -EAGAIN);
}

TEST_F(AlarmInTest, BlockingReadWakesOnAnEntryAndAnInterruptionRemovesNothing) {
    enable_all();
    kfile *blocking = open("drv_alarm_in", false);
    // Starts at 1, a value the interrupted read must replace with its error.
    std::atomic<ssize_t> ret{1};
    uint32_t word = 0;
    std::thread reader([&] { ret = kdev_read(blocking, &word, 1); });
    kstandin_interrupt();
    reader.join();
    EXPECT_EQ(ret.load(), -KSTANDIN_ERESTARTSYS);

    // 0xFF is neither of the two entry values, so a 1 here must come from the read.
    uint32_t got = 0xFF;
    std::thread waiter([&] { ret = kdev_read(blocking, &got, 1); });
    // It does not matter whether the waiter is asleep yet, because the read checks the queue
    // before it waits.
    set_input(0, true);
    kstandin_step(10);
    waiter.join();
    EXPECT_EQ(ret.load(), 1);
    EXPECT_EQ(got, 1u);
}

TEST_F(AlarmInTest, PolarityBitsInvertInputs) {
    // Inverts inputs 0 and 1. Input 0 is idle and now reads active, while input 1 is driven active
    // and now reads idle, which gives 0x1.
    ASSERT_EQ(ioctl_word(file_, ALARM_IN_CHG_MODE, 0x3), 0);
    set_input(1, true);
    EXPECT_EQ(read_word(file_, ALARM_IN_GET_DATA), 0x1u);
    enable_all();
    // The debounced state starts at 0, so the inverted input 0 counts as a change and is queued
    // after ten rounds without its pin moving.
    kstandin_step(10);
    ssize_t ret = 0;
    // Input 0 reads active through its inverted polarity.
    EXPECT_EQ(read_entries(file_, 16, &ret), std::vector<uint32_t>({1}));
}

TEST_F(AlarmInTest, CommonIoctlRules) {
    // The two rejected commands carry a null argument and still expect -EINVAL, so type and number
    // are judged before the pointer. The bad pointer is tried with one command that reads from the
    // driver and one that writes to it.
    struct Case {
        unsigned cmd;
        void *arg;
        long expected;
    } cases[] = {
        {_IOR('a', 8, int), nullptr, -EINVAL},             // another type letter
        {_IOR('s', 9, int), nullptr, -EINVAL},             // number above the limit
        {ALARM_IN_GET_DATA, KSTANDIN_BAD_USER_PTR, -EFAULT},
        {ALARM_IN_CHG_MODE, KSTANDIN_BAD_USER_PTR, -EFAULT},
        {ALARM_IN_SCAN_ARI_PANIC_BIT, nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kdev_ioctl(file_, c.cmd, c.arg), c.expected) << std::hex << c.cmd;
    EXPECT_EQ(ioctl_word(file_, ALARM_IN_SET_ONOFF, 32), -EINVAL) << "channel out of range";
    EXPECT_TRUE(log_has("ALARM_IN_SCAN_ARI_PANIC_BIT Ioctl Not Implemented!!\n"));
}

TEST(AlarmInModel, UnknownModelHasNoInputs) {
    kstandin_reset();
    kboard_set_model(3);
    ASSERT_EQ(kmod_load("alarm_in"), 0);
    int err = 0;
    kfile *file = kdev_open("drv_alarm_in", 1, &err);
    ASSERT_NE(file, nullptr);
    uint32_t polarity = 0xA0;
    ASSERT_EQ(kdev_ioctl(file, ALARM_IN_CHG_MODE, &polarity), 0);
    for (unsigned bit = 4; bit < 8; bit++)
        kgpio_set_input(kGroup, bit, 0);
    uint32_t value = 0;
    ASSERT_EQ(kdev_ioctl(file, ALARM_IN_GET_DATA, &value), 0);
    // With no inputs only the polarity word remains. Were the four low pins read as active inputs,
    // they would add 0x0F and give 0xAF.
    EXPECT_EQ(value, 0xA0u);
    kdev_close(file);
    kstandin_reset();
}

} // namespace
} // namespace boardtest

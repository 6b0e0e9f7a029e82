// libboardio against the five drivers and the extension driver running on
// the kernel stand-in (reached through its open/ioctl bridge), a stand-in
// watchdog node and a pty in place of a serial port.
#include <yq_boardio.h>

#include <drv_alarm_in.h>
#include <drv_alarm_out.h>
#include <drv_buzzer.h>
#include <drv_ext.h>
#include <drv_key.h>
#include <drv_led.h>
#include <kstandin/kstandin.h>
#include <kstandin/posix_bridge.h>
#include <testsupport/testsupport.h>

#include "watchdog_node.h"

#include <gtest/gtest.h>
#include <linux/watchdog.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

// The pty driver keeps only 8 data bits without parity, so the setting the
// library applied is also taken at tcsetattr itself.
static termios g_applied;
// Being defined in the test program, this is found before the C library's tcsetattr, so calls made
// by the library under test pass through here. The setting is copied before it is forwarded,
// because the terminal may alter what it keeps.
extern "C" int tcsetattr(int fd, int action, const termios *tio) {
    using Fn = int (*)(int, int, const termios *);
    // RTLD_NEXT looks past this definition to the next one; calling tcsetattr by name here would
    // recurse. The static keeps the result of a single lookup.
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    g_applied = *tio;
    return next(fd, action, tio);
}

namespace {

// These are module names for kmod_load and kmod_unload. They differ from node names: module "led"
// serves node "drv_led".
const char *const kModules[] = {"alarm_in", "alarm_out", "led", "buzzer", "key", "drv_ext"};

class BoardioTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears whatever an earlier test left behind, before the modules are loaded into it.
        kstandin_reset();
        kposix_clear_aliases();
        for (const char *module : kModules)
            ASSERT_EQ(kmod_load(module), 0) << module;
        ASSERT_EQ(test_watchdog_node_add(), 0);
    }
    void TearDown() override {
        quiet([] {
            // The watchdog descriptor has its own close call, so both are needed before the open
            // count below can be expected to reach zero. A descriptor leaked by a test shows up
            // there.
            yq_dev_close();
            yq_dev_close_watchdog();
        });
        EXPECT_EQ(kposix_open_count(), 0);
        kposix_clear_aliases();
        kstandin_reset();
    }
    // Standard output of body.
    static std::string output_of(const std::function<void()> &body) {
        return testsupport::stdout_of(body);
    }
    static void quiet(const std::function<void()> &body) { output_of(body); }
    // Captures the result by reference because output_of only hands back the text.
    static int quiet_int(const std::function<int()> &body) {
        int ret = 0;
        output_of([&] { ret = body(); });
        return ret;
    }
    static bool has(const std::string &text, const std::string &part) {
        return text.find(part) != std::string::npos;
    }
    static kioctl_record last_ioctl() {
        kioctl_record records[4096];
        size_t count = kstandin_ioctls(records, 4096);
        // EXPECT_GT records a failure but does not stop the function, so the empty case still
        // needs a return value: a zeroed record.
        EXPECT_GT(count, 0u);
        return count ? records[count - 1] : kioctl_record{};
    }
};

// Runs a table of library calls, one row each, and checks that a call returns 1 and issues exactly
// one ioctl with the expected node, command and first argument word.
TEST_F(BoardioTest, EachOperationReachesItsNodeWithItsCommand) {
    // Shared by the alarm_in_get_data and key_get_result rows through reference captures, so after
    // the loop it holds what the later key row stored.
    unsigned int out = 0;
    struct Case {
        const char *what;
        // Must yield 1 for success. The led_blink row returns the 1 itself, so for that row only
        // the ioctl record proves anything.
        std::function<int()> call;
        const char *node;
        unsigned cmd;
        // False for the two buzzer commands, whose argument word is not compared.
        bool has_word;
        unsigned word;
    } cases[] = {
        {"alarm_in_get_data", [&] { return yq_dev_alarm_in_get_data(&out); }, "drv_alarm_in",
         ALARM_IN_GET_DATA, true, 0x1},
        {"alarm_in_set_mode", [] { return yq_dev_alarm_in_set_mode(0); }, "drv_alarm_in",
         ALARM_IN_CHG_MODE, true, 0},
        {"alarm_out_set_mode", [] { return yq_dev_alarm_out_set_mode(0); }, "drv_alarm_out",
         ALARM_OUT_CHG_MODE, true, 0},
        {"alarm_out_trigger", [] { return yq_dev_alarm_out_trigger(0, 7); }, "drv_alarm_out",
         ALARM_OUT_ON, true, 0},
        {"alarm_out_trigger_ch", [] { return yq_dev_alarm_out_trigger_ch(0); }, "drv_alarm_out",
         ALARM_OUT_ON, true, 0},
        {"alarm_out_release", [] { return yq_dev_alarm_out_release(0); }, "drv_alarm_out",
         ALARM_OUT_OFF, true, 0},
        {"led_blink", [] { yq_dev_led_blink(LED_STATUS, 10, 20); return 1; }, "drv_led",
         LED_CNTL_BLINK, true, LED_STATUS},
        {"led_on", [] { return yq_dev_led_on(LED_POWER_YG); }, "drv_led", LED_CNTL_ON, true,
         LED_POWER_YG},
        {"led_off", [] { return yq_dev_led_off(LED_POWER_RED); }, "drv_led", LED_CNTL_OFF, true,
         LED_POWER_RED},
        {"led_mask", [] { return yq_dev_led_mask(0x600006); }, "drv_led", LED_CNTL_MASK, true,
         0x600006},
        {"buzzer_on", [] { return yq_dev_buzzer_on(); }, "drv_buzzer", BUZZ_BUZZER_ON, false, 0},
        {"buzzer_off", [] { return yq_dev_buzzer_off(); }, "drv_buzzer", BUZZ_BUZZER_OFF, false, 0},
        {"key_get_result", [&] { return yq_dev_key_get_result(&out); }, "drv_key", KEY_GET_RESULT,
         true, 1},
        {"rs485_rtsn", [] { return yq_dev_drv_ext_set_rs485_rtsn(1); }, "drv_ext",
         DRV_EXT_SET_RS485_RTSN, true, 1},
        {"wtg_enable", [] { return yq_dev_wtg_enable(); }, "watchdog", WDIOC_SETOPTIONS, true,
         WDIOS_ENABLECARD},
        {"wtg_set_timeout", [] { return yq_dev_wtg_set_timeout(30); }, "watchdog", WDIOC_SETTIMEOUT,
         true, 30},
        {"wtg_alive", [] { return yq_dev_wtg_alive(); }, "watchdog", WDIOC_KEEPALIVE, true, 0},
        {"system_reset", [] { return yq_dev_system_reset(); }, "watchdog", WDIOC_SETTIMEOUT, true, 1},
    };
    // The driver sets bit i when a pin reads 0, so this low level produces the 0x1 expected in the
    // alarm_in_get_data row.
    kgpio_set_input(12, 4, 0); // alarm input 0 active
    kgpio_set_input(12, 1, 0); // key pressed
    quiet([] {
        yq_dev_open();
        // Called before the open because it returns 0 and prints a message once a descriptor is
        // held.
        yq_dev_init_watchdog();
        yq_dev_open_watchdog();
    });
    for (const Case &c : cases) {
        // Without clearing before each call, the count of one below would include the records of
        // earlier rows.
        kstandin_clear_ioctls();
        int ret = 0;
        std::string out_text = output_of([&] { ret = c.call(); });
        EXPECT_EQ(ret, 1) << c.what << ": " << out_text;
        // A null buffer of size 0 asks for the count only. This is an ASSERT because last_ioctl
        // would describe the wrong call if the count were not one.
        ASSERT_EQ(kstandin_ioctls(nullptr, 0), 1u) << c.what;
        kioctl_record record = last_ioctl();
        EXPECT_STREQ(record.node, c.node) << c.what;
        EXPECT_EQ(record.cmd, c.cmd) << c.what;
        EXPECT_EQ(record.result, 0) << c.what;
        if (c.has_word) {
            EXPECT_EQ(record.arg_word, c.word) << c.what;
        }
    }
    EXPECT_EQ(out, 1u) << "key pressed";
    // The trigger rows drove the pin to 1. With mode word 0 the active level is 1, so the release
    // row that follows leaves it at 0.
    EXPECT_EQ(kgpio_output_level(12, 3), 0) << "alarm output released last";
}

// Opens everything twice and closes once; the descriptor count must go 0, 6, 6, 0.
TEST_F(BoardioTest, SecondOpenKeepsTheDescriptorsAndCloseReleasesThem) {
    std::string first = output_of([] { EXPECT_EQ(yq_dev_open(), 1); });
    for (const char *line : {"DEVICE OPEN... Alarm In   fd[", "DEVICE OPEN... Alarm Out  fd[",
                             "DEVICE OPEN... Led        fd[", "DEVICE OPEN... Buzzer     fd[",
                             "DEVICE OPEN... Key        fd[", "DEVICE OPEN... Drv ext   fd["})
        EXPECT_TRUE(has(first, line)) << line;
    // One descriptor for each module in kModules. The watchdog is not among them, since it is
    // opened by a separate call.
    EXPECT_EQ(kposix_open_count(), 6);
    std::string second = output_of([] { EXPECT_EQ(yq_dev_open(), 1); });
    EXPECT_TRUE(has(second, "yq_dev_open_led already opend fd[")) << second;
    EXPECT_EQ(kposix_open_count(), 6) << "a second open leaked descriptors";
    std::string closing = output_of([] { yq_dev_close(); });
    // Matched as one string, so the order of the six lines and the absence of text between them
    // are checked too.
    EXPECT_TRUE(has(closing, "CLOSE[0]\nCLOSE[1]\nCLOSE[2]\nCLOSE[3]\nCLOSE[4]\nCLOSE[9]\n")) << closing;
    EXPECT_EQ(kposix_open_count(), 0);
}

// Covers three ways to fail: a slot that was never opened, a node that does not exist, and an
// ioctl the driver rejects.
TEST_F(BoardioTest, MissingNodeAndFailedIoctlReportFailure) {
    // 77 is a marker no call here would store, which separates "left untouched" from "set to 0" in
    // the checks below.
    unsigned int out = 77;
    std::string before = output_of([&] { EXPECT_EQ(yq_dev_alarm_in_get_data(&out), 0); });
    EXPECT_EQ(out, 77u) << "a closed slot leaves *out untouched";
    EXPECT_TRUE(has(before, "yq_dev_alarm_in_get_data Ioctl Error fd[-1]\n"));

    // Removing one module makes just its node fail to open; the alarm nodes stay usable for the
    // ioctl failures further down.
    ASSERT_EQ(kmod_unload("led"), 0);
    std::string opened = output_of([] { yq_dev_open(); });
    EXPECT_TRUE(has(opened, "DEVICE OPEN Error... Led       fd[-1]\n")) << opened;
    std::string led = output_of([] { EXPECT_EQ(yq_dev_led_on(LED_STATUS), 0); });
    EXPECT_TRUE(has(led, "yq_dev_led_on Ioctl Error fd[-1]\n")) << led;

    // Makes the driver's user copy fail, so the descriptor is valid and the error comes from the
    // ioctl itself: the message shows ret[-1], not fd[-1].
    kstandin_fail_copy_after(0);
    std::string failed = output_of([&] { EXPECT_EQ(yq_dev_alarm_in_get_data(&out), 0); });
    EXPECT_EQ(out, 0u) << "a failed ioctl stores 0";
    EXPECT_TRUE(has(failed, "yq_dev_alarm_in_get_data Ioctl Error ret[-1]\n")) << failed;
    // The alarm-output driver accepts channel 0 only, so channel 1 cannot succeed.
    std::string refused = output_of([] { EXPECT_EQ(yq_dev_alarm_out_trigger(1, 5), 0); });
    EXPECT_TRUE(has(refused, "yq_dev_alarm_out_trigger ALARM_OUT_ON Ioctl Error ret[-1]\n"));
}

// Walks the descriptor through closed and open states. The order matters: the same keepalive and
// init calls are expected to give opposite results before and after the open.
TEST_F(BoardioTest, WatchdogOpensOnceAndInitRefusesWhileOpen) {
    std::string text = output_of([] {
        EXPECT_EQ(yq_dev_wtg_alive(), 0);
        EXPECT_EQ(yq_dev_init_watchdog(), 1);
        int fd = yq_dev_open_watchdog();
        EXPECT_GE(fd, 0);
        EXPECT_EQ(yq_dev_open_watchdog(), fd);
        EXPECT_EQ(yq_dev_init_watchdog(), 0);
        // Succeeds only if neither the second open nor the refused init disturbed the descriptor.
        EXPECT_EQ(yq_dev_wtg_alive(), 1) << "the descriptor was kept";
    });
    EXPECT_TRUE(has(text, "yq_dev_wtg_alive Ioctl Error fd[-1]\n"));
    EXPECT_TRUE(has(text, "yq_dev_open_watchdog already opend fd["));
    EXPECT_TRUE(has(text, "watchdog is opened, please close the watchdog\n"));
}

// Adds a pty pair in place of serial port 1. The library opens the slave side through the alias,
// while the test plays the remote peer on master_.
class UartTest : public BoardioTest {
protected:
    void SetUp() override {
        // Has to run first, since the base SetUp clears all aliases and would drop the one added
        // below.
        BoardioTest::SetUp();
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        ASSERT_EQ(kposix_alias("/dev/ttyAMA1", name), 0);
    }
    void TearDown() override {
        close(slave_);
        close(master_);
        BoardioTest::TearDown();
    }
    // Starting at -1 means the close in TearDown just fails harmlessly if SetUp stopped before
    // openpty filled these in.
    int master_ = -1;
    int slave_ = -1;
};

// Requests 115200 baud, 7 data bits, parity 2 (even) and 2 stop bits, then sends bytes both ways.
TEST_F(UartTest, InitAppliesTheRequestedRawSettingAndBytesReachThePeer) {
    int fd = -1;
    std::string text = output_of([&] {
        fd = yq_dev_uart_open(1);
        EXPECT_EQ(yq_dev_uart_open(1), fd);
        EXPECT_EQ(yq_drv_uart_act_init(1, 115200, 7, 2, 2), 1);
    });
    ASSERT_GE(fd, 0) << text;
    EXPECT_TRUE(has(text, "yq_dev_uart_open already opend fd[")) << text;
    // Data bits and parity are read from the captured request, because tcgetattr on the pty would
    // report 8 bits without parity. Speed and stop bits are read back from the descriptor.
    EXPECT_EQ(g_applied.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    // PARODD is in the mask so that odd parity, which sets both flags, fails the comparison.
    EXPECT_EQ(g_applied.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB)) << "even parity";
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    EXPECT_TRUE(tio.c_cflag & CREAD);
    // Zero local flags mean no line buffering, echo or signal characters; zero input and output
    // flags mean no byte translation.
    EXPECT_EQ(tio.c_lflag, 0u);
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_iflag, 0u);
    // This includes VMIN and VTIME. With both at 0, a read returns at once with whatever has
    // arrived, possibly nothing.
    for (cc_t c : tio.c_cc)
        EXPECT_EQ(c, 0);

    EXPECT_EQ(quiet_int([] { return yq_drv_uart_act_wrtie(1, "hello", 5); }), 5);
    char got[16] = {};
    // Waits up to two seconds, so lost bytes fail the test instead of blocking it in read.
    pollfd pfd{master_, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    ASSERT_EQ(read(master_, got, sizeof(got)), 5);
    EXPECT_EQ(std::string(got, 5), "hello");

    ASSERT_EQ(write(master_, "ok", 2), 2);
    // Needed because the port's read does not wait: without the poll it could return 0 before "ok"
    // has crossed the pty.
    pollfd sfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&sfd, 1, 2000), 1);
    char back[8] = {};
    EXPECT_EQ(quiet_int([&] { return yq_drv_uart_act_read(1, back, sizeof(back)); }), 2);
    EXPECT_EQ(std::string(back, 2), "ok");
}

TEST_F(UartTest, OutOfRangeArgumentsFallBackTo9600EightNoneOne) {
    int fd = -1;
    std::string text = output_of([&] {
        fd = yq_dev_uart_open(1);
        // All four values are out of range, yet init still returns 1: each is reported and
        // replaced by its own default.
        EXPECT_EQ(yq_drv_uart_act_init(1, 14400, 9, 3, 3), 1);
    });
    for (const char *line : {"yq_drv_uart_act_init baudrate range out [14400]\n",
                             "yq_drv_uart_act_init databit range out [9]\n",
                             "yq_drv_uart_act_init parity range out [3]\n",
                             "yq_drv_uart_act_init stopbits range out [3]\n"})
        EXPECT_TRUE(has(text, line)) << line;
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(tio.c_cflag & (PARENB | CSTOPB));
    // Repeats the check on the captured request, since the pty would show 8 data bits without
    // parity whatever the library asked for.
    EXPECT_EQ(g_applied.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
}

// Separates port numbers outside the range, valid ports that are not open, and an open port that
// is not a terminal.
TEST_F(UartTest, BadPortsClosedPortsAndNonTerminals) {
    // /dev/null opens normally but rejects terminal settings, which takes init as far as its
    // tcsetattr error path.
    ASSERT_EQ(kposix_alias("/dev/ttyAMA2", "/dev/null"), 0);
    std::string text = output_of([] {
        EXPECT_EQ(yq_dev_uart_open(4), -1);
        EXPECT_EQ(yq_dev_uart_open(-1), -1);
        // Closing port 4, which is out of range, returns 0, while closing the valid but unopened
        // port 3 returns 1.
        EXPECT_EQ(yq_dev_uart_close(4), 0);
        EXPECT_EQ(yq_dev_uart_close(3), 1);
        // Both calls return 0 but differ in the message: port 3 reports fd[-1], port 7 reports
        // uart[7].
        EXPECT_EQ(yq_drv_uart_act_init(3, 9600, 8, 0, 1), 0);
        EXPECT_EQ(yq_drv_uart_act_init(7, 9600, 8, 0, 1), 0);
        EXPECT_EQ(yq_drv_uart_act_wrtie(9, "x", 1), 0);
        EXPECT_GE(yq_dev_uart_open(2), 0);
        EXPECT_EQ(yq_drv_uart_act_init(2, 9600, 8, 0, 1), 0) << "tcsetattr on /dev/null fails";
        EXPECT_EQ(yq_dev_uart_close(2), 1);
    });
    // Some strings stop early because the text after them, such as a descriptor number, varies
    // between runs.
    for (const char *line : {"DEVICE OPEN... Worng Uart4\n", "yq_dev_uart_close /dev/ttyAMA4 worng uart id[4]\n",
                             "yq_dev_uart_close It is not open. fd[-1]\n",
                             "yq_drv_uart_act_init Worng Uart Device fd[-1]\n",
                             "yq_drv_uart_act_init Worng Uart Device uart[7]\n",
                             "yq_drv_uart_act_wrtie Worng Uart Device uart[9]\n",
                             "yq_drv_uart_act_init tcsetattr error", "yq_dev_uart_close /dev/ttyAMA2 closed fd["})
        EXPECT_TRUE(has(text, line)) << line << "\n" << text;
}

} // namespace

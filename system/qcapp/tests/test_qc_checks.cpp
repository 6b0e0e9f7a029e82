// qcapp's checks one by one: the RTC comparison, the network check, board
// identity and QC mode, and the LED stimulus thread's end.
#include "qc_harness.h"

#include <drv_led.h>
#include <kstandin/kstandin.h>
#include <kstandin/posix_bridge.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace qctest {
namespace {

// Gives each test a fresh fake system, a cleared board state and a scripted server of its own. The
// functions under test reach the fake through qc_set_system() and print to stdout, so calls go
// through quiet(), which captures the text for tests that check it. The table tests change the
// fake's settings between calls on the same thread. The LED test alone starts the server and runs
// whole exchanges through testQC() over a real loopback connection.
class ChecksTest : public ::testing::Test {
protected:
    void SetUp() override {
        prepare_board(fake_);
        qc_set_system(&fake_.system());
        // The link state and qc_board are global and would carry over from an earlier test.
        qc_link_reset();
        memset(&qc_board, 0, sizeof(qc_board));
    }
    void TearDown() override {
        // Devices are closed while the device folder still points at the fake root, before that
        // and the kernel state are reset.
        quiet([] { dev_close(); });
        kposix_set_dev_dir(nullptr);
        kstandin_reset();
    }
    static std::string quiet(const std::function<void()> &body) {
        return testsupport::stdout_of(body);
    }
    // A connection to the scripted server, as the session makes it.
    int connect_server() {
        // The server takes one connection, so call this once per test and after the script fields
        // are set. The caller owns the returned socket and has to close it, or the server's
        // destructor waits in join().
        server_.start();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server_.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        return fd;
    }
    FakeSystem fake_;
    ScriptedServer server_;
};

// Pass when read-back minus set is under 3 s, an earlier read-back included.
TEST_F(ChecksTest, RtcPassesOnAReadBackDifferenceUnderThreeSeconds) {
    struct Case {
        long offset;
        int pass;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 0}, {3600, 0}, {-1, 1}, {-3600, 1}};
    // Year 24 means 2024, as the date command below shows. With offset 2 the read-back is 13:05:09
    // and passes; with 3 it is 13:05:10 and fails.
    const qc_rtc_time leap_day{24, 2, 29, 13, 5, 7};
    for (const Case &c : cases) {
        fake_.rtc_offset_seconds = c.offset;
        int pass = -1;
        quiet([&] { pass = rtcTestQC(&leap_day); });
        EXPECT_EQ(pass, c.pass) << "offset " << c.offset;
    }
    const Command date = fake_.commands().at(0);
    EXPECT_EQ(date.argv, std::vector<std::string>({"date", "-s", "2024-02-29 13:05:07"}));
    EXPECT_FALSE(std::filesystem::exists(fake_.path("/rtc_test"))) << "read-back file removed";

    fake_.rtc_readable = false;
    int pass = -1;
    quiet([&] { pass = rtcTestQC(&leap_day); });
    EXPECT_EQ(pass, 0) << "no read-back";
    const qc_rtc_time bad_month{24, 13, 1, 0, 0, 0};
    quiet([&] { pass = rtcTestQC(&bad_month); });
    EXPECT_EQ(pass, 0);
}

TEST_F(ChecksTest, RtcReadBackTextParses) {
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"Thu Feb 29 13:05:08 2024  0.000000 seconds\n", true},
        {"Mon Jan  1 00:00:00 2001", true},
        {"Xyz Feb 29 13:05:08 2024", false},
        {"Thu Fev 29 13:05:08 2024", false},
        {"Thu Feb 29 25:05:08 2024", false},
        {"2024-02-29 13:05:08.123456+00:00", false},
        {"", false},
    };
    for (const Case &c : cases) {
        long seconds = 0;
        // Failure is a negative result. The second row shows that the fraction may be missing; an
        // unknown day or month name, hour 25 and the ISO form are refused.
        quiet([&] { seconds = qc_parse_rtc_text(c.text); });
        EXPECT_EQ(seconds >= 0, c.ok) << c.text;
    }
}

// Any address byte 255 fails before the link is looked at.
TEST_F(ChecksTest, NetworkCheckRefusesAnyByte255AndThenLooksAtTheLink) {
    struct Case {
        const char *name;
        int request;
        const char *address;
        const char *board;
        const char *carrier_if;
        const char *carrier;
        int pass;
        bool link_looked_at;
    } cases[] = {
        {"third byte 255", 0, "10.0.255.1", "3519A", "eth0", "1\n", 0, false},
        {"first byte 255", 0, "255.0.0.1", "3519A", "eth0", "1\n", 0, false},
        {"last byte 255", 0, "192.168.1.255", "KESTO", "eth1", "1\n", 0, false},
        {"254 everywhere", 0, "254.254.254.254", "KESTO", "eth1", "1\n", 1, true},
        {"plain", 0, "192.168.1.20", "3519A_2", "eth0", "1\n", 1, true},
        {"link down", 0, "192.168.1.20", "3519A", "eth0", "0\n", 0, true},
        {"other boards use eth1", 0, "192.168.1.20", "KESTO", "eth1", "1\n", 1, true},
        {"no carrier file", 0, "192.168.1.20", "KESTO", "none", "1\n", 0, true},
        {"request failed", -1, "0.0.0.0", "3519A", "eth0", "1\n", 0, false},
    };
    for (const Case &c : cases) {
        // Leaves a carrier file for one interface alone, so a check that opens the wrong one fails
        // for want of the file.
        std::filesystem::remove_all(fake_.path("/sys/class/net"));
        fake_.write(std::string("/sys/class/net/") + c.carrier_if + "/carrier", c.carrier);
        fake_.ipv4_result = c.request;
        in_addr addr{};
        // inet_pton() stores network byte order, the form in which the fake hands out its address.
        inet_pton(AF_INET, c.address, &addr);
        fake_.ipv4 = addr.s_addr;
        snprintf(qc_board.board_type, sizeof(qc_board.board_type), "%s", c.board);
        size_t before = fake_.commands().size();
        int pass = -1;
        quiet([&] { pass = networkTestQC(); });
        EXPECT_EQ(pass, c.pass) << c.name;
        // networkTestQC() runs ifconfig once the address has passed, so a longer command list
        // shows that it went on to the link.
        EXPECT_EQ(fake_.commands().size() > before, c.link_looked_at) << c.name;
    }
}

TEST_F(ChecksTest, BoardTypeAndValuesFromTheCommandLine) {
    // The first two rows both contain 3519A and kesto2, but joined as 3519A_kesto2 they give
    // 3519A_2, while apart they give KESTO2. With neither word the board is KESTO.
    struct Case {
        const char *cmdline;
        const char *board;
    } boards[] = {
        {"model_type=3519A_kesto2 fw_ver=1", "3519A_2"},
        {"kesto2 model_type=x 3519A", "KESTO2"},
        {"root=/dev/mmcblk0p2 board=3519A", "3519A"},
        {"root=/dev/mmcblk0p2", "KESTO"},
    };
    for (const Case &c : boards) {
        char out[QC_ID_MAX];
        qc_board_type(c.cmdline, out);
        EXPECT_STREQ(out, c.board) << c.cmdline;
    }
    // A value ends at a space or line end, and the 40-digit one is cut to 31 characters so that it
    // fits the buffer with its terminator.
    struct Value {
        const char *text;
        const char *key;
        const char *value;
    } values[] = {
        {"pcp=10.1.2.3 more words\n", "pcp=", "10.1.2.3"},
        {"pcp=10.1.2.3\r\n", "pcp=", "10.1.2.3"},
        {"a ethaddr=00:11:22:33:44:55", "ethaddr=", "00:11:22:33:44:55"},
        {"fw_ver=0123456789012345678901234567890123456789", "fw_ver=", "0123456789012345678901234567890"},
        {"nothing here", "fw_ver=", ""},
    };
    for (const Value &v : values) {
        char out[QC_ID_MAX];
        qc_value_after(v.text, v.key, out);
        EXPECT_STREQ(out, v.value) << v.text;
    }
}

TEST_F(ChecksTest, QcModeReadsTheServerAddressFromTheMarker) {
    // The link's target doesn't exist in the fake root, so the disk has to be recognised from the
    // link itself.
    std::filesystem::create_directory_symlink("../devices/pci0000:00/usb2/2-1/host3/block/sdc",
                                              fake_.path("/sys/block/sdc"));
    fake_.marker = "mode=on\npcp=192.168.10.5 port 5555\n";
    int qc = -1;
    std::string out = quiet([&] { qc = initQC(); });
    EXPECT_EQ(qc, 1) << out;
    EXPECT_STREQ(qc_board.server_ip, "192.168.10.5");
    EXPECT_NE(out.find("mounted [" + fake_.root() + "/dev/sdc1]->[" + fake_.root() + "/mnt/qcusb]"),
              std::string::npos)
        << out;

    // This line has no board word, so the type falls back to KESTO.
    fake_.write("/proc/cmdline", "console=ttyAMA0 ethaddr=aa:bb fw_ver=9\n");
    out = quiet([] { cmdline_init(); });
    EXPECT_STREQ(qc_board.board_type, "KESTO");
    EXPECT_STREQ(qc_board.ethaddr, "aa:bb");
    EXPECT_NE(out.find("BOARD_TYPE [KESTO]\n"), std::string::npos);
}

TEST_F(ChecksTest, UsbCheckCountsUsbDisksAndMice) {
    std::filesystem::create_directory_symlink("../devices/pci0000:00/usb1/1-1/host0/block/sda",
                                              fake_.path("/sys/block/sda"));
    int pass = -1;
    quiet([&] { pass = usbTestQC(); });
    EXPECT_EQ(pass, 0) << "the QC disk alone";
    // Disk and mouse make 2, which reaches USB_DEVICES_NEEDED; the disk alone counts 1.
    fake_.write("/dev/input/mouse1", "");
    quiet([&] { pass = usbTestQC(); });
    EXPECT_EQ(pass, 1);
}

TEST_F(ChecksTest, LedThreadCyclesForTheWholeExchangeAndIsJoinedWithinOneCycle) {
    for (const char *module : {"led", "drv_ext"})
        ASSERT_EQ(kmod_load(module), 0);
    quiet([] { dev_init(); });
    // A cycle (2.6 s) takes 260 ms here, long against the time the main
    // thread may take to see the reply on a loaded machine; the server
    // judges for about two and a half cycles.
    fake_.sleep_divisor = 10;
    qc_set_system(&fake_.system());
    // Set before connect_server() starts the thread that reads it.
    server_.led_reply_delay_ms = 700;
    int sock = connect_server();
    // The second run shows that the stop flag left at 1 by the first is cleared; otherwise the LED
    // thread would quit without a cycle.
    for (int run = 0; run < 2; run++) {
        size_t before = ioctl_count("drv_led", LED_CNTL_MASK);
        int done = -1;
        quiet([&] { done = testQC(sock, 6); });
        EXPECT_EQ(done, 1);
        // Counts the ioctls of all devices, so it can be compared with the server's total taken
        // when the reply was out.
        size_t at_return = kstandin_ioctls(nullptr, 0);
        size_t masks = ioctl_count("drv_led", LED_CNTL_MASK) - before;
        // Twelve masks are two full cycles of five patterns and the closing 0.
        EXPECT_GE(masks, 12u) << "run " << run << ": the LEDs cycled during the exchange";
        // One cycle is six masks; the thread ends within it.
        EXPECT_LE(at_return - server_.led_ioctls_at_reply, 6u + 1u) << "run " << run;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(kstandin_ioctls(nullptr, 0), at_return) << "the thread outlived the test";
    }
    int done = -1;
    quiet([&] { done = testQC(sock, 7); });
    EXPECT_EQ(done, 1);
    close(sock);
}

} // namespace
} // namespace qctest

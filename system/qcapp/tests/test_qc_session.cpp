// Whole qcapp sessions against the scripted QC server, with the board
// drivers on the kernel stand-in and a fake outside world.
#include "qc_harness.h"

#include <boardparam.h>
#include <drv_buzzer.h>
#include <drv_ext.h>
#include <drv_led.h>
#include <kstandin/kstandin.h>
#include <kstandin/posix_bridge.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qctest {
namespace {

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv(BOARDPARAM_FILE_ENV, fake_.path("/vendor").c_str(), 1);
        prepare_board(fake_);
        // One USB disk (the QC disk) and a USB mouse.
        std::filesystem::create_directory_symlink(
            "../devices/pci0000:00/0000:00:14.0/usb1/1-1/host0/block/sda", fake_.path("/sys/block/sda"));
        std::filesystem::create_directory_symlink("../devices/platform/ata/host1/block/sdb",
                                                  fake_.path("/sys/block/sdb"));
        fake_.write("/dev/input/mouse0", "");
        fake_.write("/proc/cmdline",
                    "console=ttyAMA0 model_type=3519A_kesto2 ethaddr=00:11:22:33:44:55 fw_ver=1.2.3\n");
        fake_.write("/sys/class/net/eth0/carrier", "1\n");
    }
    void TearDown() override {
        kposix_set_dev_dir(nullptr);
        kstandin_reset();
        unsetenv(BOARDPARAM_FILE_ENV);
    }
    // Runs one session; returns its standard output.
    std::string run_session() {
        server_.start();
        qc_system sys = fake_.system();
        sys.port = server_.port();
        std::string out = testsupport::stdout_of([&] { EXPECT_EQ(qc_run(&sys), 0); });
        server_.join();
        return out;
    }
    static bool has(const std::string &text, const std::string &part) {
        return text.find(part) != std::string::npos;
    }
    std::vector<uint8_t> results_of(int test) {
        std::vector<uint8_t> results;
        for (const Received &r : server_.received())
            if (r.code == QC_CODE_TEST && r.test == test)
                results.push_back(r.result);
        return results;
    }
    FakeSystem fake_;
    ScriptedServer server_;
};

TEST_F(SessionTest, EveryTestRunsInOrderWithWholePacketsAndEndsAtTestEnd) {
    server_.rounds = {{1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13}};
    server_.end_results = {QC_RESULT_END};
    server_.led_reply_delay_ms = 20; // the operator looks at the LEDs and the RS-485 line
    std::string out = run_session();

    EXPECT_TRUE(has(out, "\033[33m [main] QC TEST END \033[0m\n")) << out;
    EXPECT_EQ(server_.tests_run(), std::vector<int>({1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13}));
    ASSERT_GT(server_.received().size(), 0u);
    EXPECT_EQ(server_.bytes_received(), server_.received().size() * QC_PACKET_SIZE);
    EXPECT_EQ(server_.fragments(), 3 * server_.replies());

    // Identity, vendor code and the measured results.
    const std::vector<Received> received = server_.received();
    EXPECT_EQ(received.front().code, QC_CODE_START);
    EXPECT_EQ(received.front().text, "3519A_2^00:11:22:33:44:55^1.2.3");
    char vendor[BOARDPARAM_VENDOR_MAX];
    ASSERT_EQ(boardparam_get_vendor(vendor), 0);
    EXPECT_STREQ(vendor, "ACME");
    bool vendor_reported = false;
    for (const Received &r : received)
        vendor_reported |= r.code == QC_CODE_VCODE_WRITE && r.result == QC_RESULT_PASS;
    EXPECT_TRUE(vendor_reported);
    EXPECT_EQ(results_of(1), std::vector<uint8_t>({QC_RESULT_ASK, QC_RESULT_PASS}));
    for (int test : {2, 3, 4, 9, 11})
        EXPECT_EQ(results_of(test), std::vector<uint8_t>({QC_RESULT_PASS})) << "test " << test;
    EXPECT_EQ(results_of(8), std::vector<uint8_t>({QC_RESULT_OPERATOR, QC_RESULT_PASS}));
    EXPECT_EQ(results_of(10), std::vector<uint8_t>({QC_RESULT_ASK}));

    // Modules, clock and audio through argument lists.
    std::vector<std::string> loaded;
    bool date_set = false;
    bool audio_started = false;
    for (const Command &c : fake_.commands()) {
        if (c.argv[0] == "insmod")
            loaded.push_back(c.argv[1]);
        if (c.argv[0] == "date")
            date_set = c.argv == std::vector<std::string>({"date", "-s", "2024-02-29 13:05:07"});
        if (c.argv[0] == "./sample_audio_3519a")
            audio_started = c.background && c.cwd == fake_.root() + "/KESTO/data/qc/";
    }
    const std::string dir = fake_.root() + "/KESTO/driver/platform/board/";
    EXPECT_EQ(loaded, std::vector<std::string>({dir + "alarm_in.ko", dir + "alarm_out.ko",
                                                dir + "buzzer.ko", dir + "drv_ext.ko", dir + "key.ko",
                                                dir + "led.ko"}));
    EXPECT_TRUE(date_set);
    EXPECT_TRUE(audio_started);
    EXPECT_EQ(fake_.stopped(), std::vector<long>({4242}));

    // The stimuli reached the drivers.
    std::vector<uint32_t> masks = ioctl_words("drv_led", LED_CNTL_MASK);
    ASSERT_GE(masks.size(), 6u);
    EXPECT_EQ(std::vector<uint32_t>(masks.begin(), masks.begin() + 6),
              std::vector<uint32_t>({0x4, 0x6, 0x200006, 0x600006, 0xE00006, 0}));
    std::vector<uint32_t> rs485 = ioctl_words("drv_ext", DRV_EXT_SET_RS485_RTSN);
    ASSERT_GE(rs485.size(), 2u);
    EXPECT_EQ(rs485[0], 1u);
    EXPECT_EQ(rs485[1], 0u);
    EXPECT_EQ(ioctl_count("drv_buzzer", BUZZ_BUZZER_FORCE_ON), 1u);
    EXPECT_EQ(ioctl_count("drv_buzzer", BUZZ_BUZZER_FORCE_OFF), 1u);
    EXPECT_EQ(kposix_open_count(), 0) << "devices closed at the end";
}

struct Ending {
    const char *name;
    std::vector<std::vector<uint8_t>> rounds;
    std::vector<int> end_results;
    const char *vendor;
    const char *line;
    std::vector<int> tests;
    int qc_starts;
};

class SessionEndTest : public SessionTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(SessionEndTest, EndsWhereTheServerSays) {
    const Ending &e = GetParam();
    server_.rounds = e.rounds;
    server_.end_results = e.end_results;
    server_.vendor = e.vendor;
    std::string out = run_session();
    EXPECT_TRUE(has(out, e.line)) << out;
    EXPECT_EQ(server_.tests_run(), e.tests);
    int starts = 0;
    for (const Received &r : server_.received())
        starts += r.code == QC_CODE_START;
    EXPECT_EQ(starts, e.qc_starts);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SessionEndTest,
    ::testing::Values(
        Ending{"EmptyList", {}, {5}, "ACME", "\33[33m [main] Fail TEST is 0 \33[0m\n", {}, 1},
        Ending{"VendorNone", {{2, 9, 13}}, {5}, "NONE",
               "\33[33m [main] Don't Write Vcode!! please select vendor and reboot equipment \33[0m\n", {}, 1},
        Ending{"Restart", {{2, 9, 13}}, {3}, "ACME", "\33[33m [main] QC TEST RESTART \33[0m\n", {2, 9, 13}, 1},
        Ending{"GoOnThenEmpty", {{13}}, {4}, "ACME", "\33[33m [main] Fail TEST is 0 \33[0m\n", {13}, 2},
        Ending{"TwoRounds", {{9, 13}, {13}}, {4, 5}, "ACME", "\033[33m [main] QC TEST END \033[0m\n",
               {9, 13, 13}, 2},
        Ending{"UnknownTest", {{2, 14, 13}}, {5}, "ACME", "\33[33m [main] QC TEST ERROR \33[0m\n", {2}, 1},
        Ending{"TestZero", {{0}}, {5}, "ACME", "\33[33m [main] QC TEST ERROR \33[0m\n", {}, 1},
        Ending{"ServerFailsATest", {{13}}, {0}, "ACME", "\33[33m [main] QC TEST ERROR \33[0m\n", {13}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionTest, ClosedConnectionEndsTheRun) {
    server_.rounds = {{2, 13}};
    server_.close_after_packets = 2; // QC start and the vendor request
    std::string out = run_session();
    EXPECT_TRUE(has(out, "FAIL RECV PACKET"));
    // Once the link is lost nothing is retried.
    size_t failures = 0;
    for (size_t at = out.find("FAIL "); at != std::string::npos; at = out.find("FAIL ", at + 1))
        failures++;
    EXPECT_LE(failures, 2u) << out;
    EXPECT_EQ(kposix_open_count(), 0);
}

TEST_F(SessionTest, NoQcDiskOrNoMarkerIsNotQcMode) {
    fake_.mount_ok = false;
    qc_system sys = fake_.system();
    std::string out = testsupport::stdout_of([&] {
        EXPECT_EQ(qc_run(&sys), 0);
        fake_.mount_ok = true;
        fake_.marker.clear();
        std::remove(fake_.path("/mnt/qcusb/zuv_qc_mode_on.txt").c_str());
        EXPECT_EQ(qc_run(&sys), 0);
    });
    EXPECT_TRUE(has(out, "initQC mount error!!! ret[-1]"));
    EXPECT_TRUE(has(out, "NOT EXIST "));
    size_t lines = 0;
    for (size_t at = out.find("It is not QCMODE"); at != std::string::npos;
         at = out.find("It is not QCMODE", at + 1))
        lines++;
    EXPECT_EQ(lines, 2u);
    for (const Command &c : fake_.commands())
        EXPECT_NE(c.argv[0], "insmod") << "modules loaded outside QC mode";
}

} // namespace
} // namespace qctest

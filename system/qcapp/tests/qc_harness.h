// Test harness of qcapp: a fake outside world (root folder, command runner,
// mounts, sleeps, interface address) and a scripted QC server on loopback
// that answers the appliance and sends each reply in three TCP fragments.
#pragma once

#include "app_qc.h"

#include <testsupport/testsupport.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qctest {

struct Command {
    std::vector<std::string> argv;
    std::string cwd;
    std::string output;
    bool background = false;
};

// The outside world of one run, rooted in a temporary folder.
class FakeSystem {
public:
    FakeSystem();
    ~FakeSystem();
    const qc_system &system() const { return sys_; }
    const std::string &root() const { return dir_.path(); }
    std::string path(const std::string &rel) const { return dir_.path() + rel; }
    void write(const std::string &rel, const std::string &content);

    std::vector<Command> commands();
    std::vector<long> stopped();

    // Settings.
    bool mount_ok = true;
    std::string marker = "pcp=127.0.0.1\n"; // written on mount; empty: none
    std::string hdparm_output = "Timing cached reads: 100 MB\n";
    long rtc_offset_seconds = 1;            // hwclock -r reads the set time plus this
    bool rtc_readable = true;
    int ipv4_result = 0;
    uint32_t ipv4 = 0x0100000A;             // 10.0.0.1
    unsigned sleep_divisor = 1000;          // real microseconds per virtual millisecond

private:
    static int run(const qc_command *command, long *pid, void *ctx);
    static void stop(long pid, void *ctx);
    static int mount(const char *source, const char *target, const char *fstype, void *ctx);
    static int umount(const char *target, void *ctx);
    static void sleep_ms(unsigned ms, void *ctx);
    static int get_ipv4(const char *ifname, uint32_t *address, void *ctx);

    testsupport::TempDir dir_{"qcapp"};
    qc_system sys_{};
    std::mutex mutex_;
    std::vector<Command> commands_;
    std::vector<long> stopped_;
    std::string set_time_;
};

struct Received {
    uint8_t code;
    uint8_t test;
    uint8_t result;
    std::string text;
};

// The QC server of one connection.
class ScriptedServer {
public:
    ScriptedServer();
    ~ScriptedServer();
    int port() const { return port_; }
    void start();
    void join();

    // Script.
    std::vector<std::vector<uint8_t>> rounds; // test lists; after them a count of 0
    std::string vendor = "ACME";
    std::vector<int> end_results = {5};       // reply to test 13, per round
    qc_rtc_time rtc{24, 2, 29, 13, 5, 7};
    int close_after_packets = -1;             // close the connection after that many packets
    int led_reply_delay_ms = 0;                // delay before answering tests 6 and 7
    std::atomic<size_t> led_ioctls_at_reply{0}; // ioctls issued when that reply was out

    // What happened.
    std::vector<Received> received();
    std::vector<int> tests_run();              // test numbers of the tests' last packets, in order
    size_t bytes_received() const { return bytes_; }
    size_t replies() const { return replies_; }
    size_t fragments() const { return fragments_; }

private:
    void serve();
    void reply(int fd, const QC_PACKET &packet);

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Received> received_;
    std::atomic<size_t> bytes_{0};
    std::atomic<size_t> replies_{0};
    std::atomic<size_t> fragments_{0};
};

// Stand-in kernel with the board modules loadable, the bridge pointed at the
// fake root's /dev and the alarm output wired back to the alarm inputs.
void prepare_board(const FakeSystem &fake);
size_t ioctl_count(const char *node, unsigned cmd);
std::vector<uint32_t> ioctl_words(const char *node, unsigned cmd);

} // namespace qctest

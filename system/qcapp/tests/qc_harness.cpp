// The qcapp test harness: fake outside world and scripted QC server.
#include "qc_harness.h"

#include <kstandin/kstandin.h>
#include <kstandin/posix_bridge.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace qctest {

namespace fs = std::filesystem;

// FakeSystem fills a qc_system with static callbacks that find their object again through ctx,
// record commands and answer them from its public settings. ScriptedServer accepts one connection
// on its own thread, records each whole packet and picks the answer from its script fields. Both
// guard their records with a mutex and return copies, but the script fields are read without a
// lock, so set them before start(). prepare_board() resets and rewires the kernel side before a
// test, and the ioctl helpers read back what was logged.
FakeSystem::FakeSystem() {
    sys_.root = dir_.path().c_str();
    sys_.port = 0;
    sys_.run = run;
    sys_.stop = stop;
    sys_.mount = mount;
    sys_.umount = umount;
    sys_.sleep_ms = sleep_ms;
    sys_.get_ipv4 = get_ipv4;
    sys_.ctx = this;
    fs::create_directories(path("/dev/input"));
    fs::create_directories(path("/tmp"));
    fs::create_directories(path("/sys/block"));
    fs::create_directories(path("/KESTO/data/qc"));
}

FakeSystem::~FakeSystem() = default;

void FakeSystem::write(const std::string &rel, const std::string &content) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    testsupport::write_file(path(rel), content);
}

std::vector<Command> FakeSystem::commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<long> FakeSystem::stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

int FakeSystem::run(const qc_command *command, long *pid, void *ctx) {
    auto *self = static_cast<FakeSystem *>(ctx);
    Command c;
    for (const char *const *arg = command->argv; *arg; arg++)
        c.argv.push_back(*arg);
    c.cwd = command->cwd ? command->cwd : "";
    c.output = command->output ? command->output : "";
    c.background = command->background != 0;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->commands_.push_back(c);
    }
    const std::string &program = c.argv[0];
    if (program == "insmod") {
        // The module name is the file name without folder and extension: /x/led.ko loads led.
        std::string module = fs::path(c.argv.at(1)).stem();
        return kmod_load(module.c_str()) == 0 ? 0 : 1;
    }
    if (program == "date") {
        self->set_time_ = c.argv.at(2);
        return 0;
    }
    if (program == "hwclock" && c.argv.at(1) == "-r") {
        if (!self->rtc_readable)
            return 1;
        tm set{};
        strptime(self->set_time_.c_str(), "%Y-%m-%d %H:%M:%S", &set);
        // -1 lets mktime() work out daylight saving for that date. With the default offset of 1, a
        // set time of 2024-02-29 13:05:07 reads back as Thu Feb 29 13:05:08 2024.
        set.tm_isdst = -1;
        time_t when = mktime(&set) + self->rtc_offset_seconds;
        tm back{};
        localtime_r(&when, &back);
        char text[128];
        strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Y  0.000000 seconds\n", &back);
        testsupport::write_file(c.output, text);
        return 0;
    }
    if (program == "hdparm") {
        testsupport::write_file(c.output, self->hdparm_output);
        return 0;
    }
    if (c.background) {
        *pid = 4242;
        return 0;
    }
    return 0;
}

void FakeSystem::stop(long pid, void *ctx) {
    auto *self = static_cast<FakeSystem *>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->stopped_.push_back(pid);
}

int FakeSystem::mount(const char *source, const char *target, const char *fstype, void *ctx) {
    auto *self = static_cast<FakeSystem *>(ctx);
    (void)source;
    if (!self->mount_ok || std::string(fstype) != "vfat")
        return -1;
    if (!self->marker.empty())
        testsupport::write_file(std::string(target) + "/zuv_qc_mode_on.txt", self->marker);
    return 0;
}

int FakeSystem::umount(const char *target, void *ctx) {
    (void)target;
    (void)ctx;
    return -1;
}

void FakeSystem::sleep_ms(unsigned ms, void *ctx) {
    auto *self = static_cast<FakeSystem *>(ctx);
    // The ull factor widens the product before the division, so long sleeps don't overflow. A
    // divisor of 1000 turns 1000 ms into 1 ms, and 10 turns it into 100 ms; it must not be 0.
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000ull / self->sleep_divisor));
}

int FakeSystem::get_ipv4(const char *ifname, uint32_t *address, void *ctx) {
    auto *self = static_cast<FakeSystem *>(ctx);
    if (std::string(ifname) != "eth0" || self->ipv4_result != 0)
        return -1;
    *address = self->ipv4;
    return 0;
}

ScriptedServer::ScriptedServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    listen(listen_fd_, 1);
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

ScriptedServer::~ScriptedServer() {
    // On Linux the shutdown wakes a thread blocked in accept(), so join() can return; the
    // descriptor is closed after that, when serve() no longer uses it. A connection already
    // accepted isn't affected, so the client has to close its end first.
    if (listen_fd_ >= 0)
        shutdown(listen_fd_, SHUT_RDWR);
    join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

void ScriptedServer::start() {
    // Starting again before join() would terminate the program, because a joinable std::thread
    // can't be assigned over.
    thread_ = std::thread([this] { serve(); });
}

void ScriptedServer::join() {
    if (thread_.joinable())
        thread_.join();
}

std::vector<Received> ScriptedServer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// Folds consecutive packets of one test into a single entry, and a packet with another code ends
// the run: test 1 twice, test 8 twice, 13, a start packet and test 1 give 1, 8, 13, 1.
std::vector<int> ScriptedServer::tests_run() {
    std::vector<int> tests;
    int previous = -1;
    for (const Received &r : received()) {
        if (r.code != QC_CODE_TEST)
            previous = -1;
        else if (r.test != previous)
            tests.push_back(previous = r.test);
    }
    return tests;
}

void ScriptedServer::reply(int fd, const QC_PACKET &packet) {
    uint8_t wire[QC_PACKET_SIZE];
    qc_encode_packet(&packet, wire);
    // Pieces of 700 and 800 bytes and the rest; the packet size has to be above 1500 or the last
    // length would wrap. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
    // ends the test program.
    const size_t cuts[] = {0, 700, 1500, QC_PACKET_SIZE};
    for (int i = 0; i < 3; i++) {
        if (send(fd, wire + cuts[i], cuts[i + 1] - cuts[i], MSG_NOSIGNAL) < 0)
            return;
        fragments_++;
        // Lets each fragment leave as its own segment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    replies_++;
}

static void put_le32(uint8_t *at, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void ScriptedServer::serve() {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0)
        return;
    int one = 1;
    // Keeps TCP from holding back and merging the small pieces that reply() sends.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    size_t round = 0;
    int packets = 0;
    for (;;) {
        uint8_t wire[QC_PACKET_SIZE];
        size_t have = 0;
        while (have < QC_PACKET_SIZE) {
            ssize_t n = recv(fd, wire + have, QC_PACKET_SIZE - have, 0);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
            bytes_ += static_cast<size_t>(n);
        }
        if (have < QC_PACKET_SIZE)
            break;
        QC_PACKET in;
        qc_decode_packet(wire, &in);
        char text[QC_DATA_SIZE];
        qc_data_text(in.data1, text, sizeof(text));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back({in.code, in.test, in.result, text});
        }
        // The packet that reaches the limit is recorded but gets no answer; the default of -1
        // turns the limit off.
        if (close_after_packets >= 0 && ++packets >= close_after_packets)
            break;

        QC_PACKET out{};
        out.code = in.code;
        out.test = in.test;
        if (in.code == QC_CODE_START) {
            const std::vector<uint8_t> none;
            const std::vector<uint8_t> &tests = round < rounds.size() ? rounds[round] : none;
            // A list of 1, 6, 13 travels as 3, 1, 6, 13. The count is one byte, so a list can hold
            // 255 numbers at most.
            out.data1[0] = static_cast<uint8_t>(tests.size());
            std::copy(tests.begin(), tests.end(), out.data1 + 1);
        } else if (in.code == QC_CODE_VCODE_WRITE) {
            if (in.result != QC_RESULT_ASK)
                continue; // the outcome of the store: no reply
            std::copy(vendor.begin(), vendor.end(), out.data1);
        } else if (in.test == 1 && in.result == QC_RESULT_ASK) {
            out.result = QC_RESULT_ASK;
            const int32_t fields[] = {rtc.years, rtc.month, rtc.day, rtc.hour, rtc.minute, rtc.second};
            for (int i = 0; i < 6; i++)
                put_le32(out.data2 + 4 * i, fields[i]);
        } else if (in.test == 8 && in.result == QC_RESULT_OPERATOR) {
            continue; // the key test's start: no reply
        } else if (in.test == 13) {
            // The last entry repeats for further rounds, and the list must not be empty, as size()
            // - 1 would wrap. Counting the round here gives the next start packet the next test
            // list.
            out.result = static_cast<uint8_t>(end_results[std::min(round, end_results.size() - 1)]);
            round++;
        } else {
            bool stimulus = (in.test == 6 || in.test == 7) && led_reply_delay_ms > 0;
            if (stimulus)
                std::this_thread::sleep_for(std::chrono::milliseconds(led_reply_delay_ms));
            out.result = QC_RESULT_ACCEPTED;
            reply(fd, out);
            // Taken after the reply is out, so a test can tell how many more ioctls were made
            // before the stimulus stopped.
            if (stimulus)
                led_ioctls_at_reply = kstandin_ioctls(nullptr, 0);
            continue;
        }
        reply(fd, out);
    }
    close(fd);
}

static void alarm_loopback(unsigned group, unsigned bit, int level, void *) {
    // Relay on: inputs 0 and 1 see it; relay off: inputs 2 and 3 do.
    if (group != 12 || bit != 3)
        return;
    for (unsigned input = 0; input < 4; input++) {
        bool active = level ? input < 2 : input >= 2;
        // Inputs sit on bits 4 to 7 and are active at level 0: with the output on, bits 4 and 5 go
        // low and 6 and 7 high, the 0x3 that alarmTestQC() expects.
        kgpio_set_input(12, 4 + input, active ? 0 : 1);
    }
}

void prepare_board(const FakeSystem &fake) {
    kstandin_reset();
    kposix_set_dev_dir((fake.root() + "/dev").c_str());
    kgpio_set_output_hook(alarm_loopback, nullptr);
    kgpio_set_input(12, 1, 0); // key pressed
}

size_t ioctl_count(const char *node, unsigned cmd) {
    return ioctl_words(node, cmd).size();
}

std::vector<uint32_t> ioctl_words(const char *node, unsigned cmd) {
    // The first call asks for the number of records alone; 16 spare entries leave room for calls
    // logged before the second one.
    std::vector<kioctl_record> records(kstandin_ioctls(nullptr, 0) + 16);
    records.resize(kstandin_ioctls(records.data(), records.size()));
    std::vector<uint32_t> words;
    // Calls without an argument word are entered as 0, so that ioctl_count() still counts them.
    for (const kioctl_record &r : records)
        if (std::string(r.node) == node && r.cmd == cmd)
            words.push_back(r.has_word ? r.arg_word : 0);
    return words;
}

} // namespace qctest

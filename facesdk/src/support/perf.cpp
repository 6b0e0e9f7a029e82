// Performance-event counters: one group led by the CPU-cycle counter for the
// hardware events, one counter of its own for each software event.
#include "support/perf.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/fatal.h"

namespace dqf {
namespace {

constexpr const char *kSource = "src/common/perf";
// Fixed lines of the error reports, one per check.
constexpr int kLineRead = 33;
constexpr int kLineIoctl = 43;
constexpr int kLineTid = 129;
constexpr int kLineOpen = 132;
constexpr int kLineStart = 172;
constexpr int kLineStop = 179;
constexpr int kLinePrint = 186;

// The event description is shared, so counters are opened one at a time.
perf_event_attr g_attr;

struct EventSpec {
    const char *name;
    uint32_t type;
    uint64_t event;
    bool grouped;  // joins the cycle counter's group
};

constexpr EventSpec kEvents[] = {
    {"cycles", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, false},
    {"instr", PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, true},
    {"cache_ref", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_REFERENCES, true},
    {"cache_miss", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES, true},
    {"branch_miss", PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_MISSES, true},
    {"ctx_switch", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, false},
    {"cpu_migrat", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_MIGRATIONS, false},
    {"pg_fault", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS, false},
    {"align_fault", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_ALIGNMENT_FAULTS, false},
};

void control(int fd, unsigned long request) {
    if (::ioctl(fd, request, 0) != 0)
        fatal(kSource, kLineIoctl, "ioctl");
}

uint64_t read_counter(int fd) {
    uint64_t value = 0;
    if (::read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value))
        fatal(kSource, kLineRead, "read");
    return value;
}

// Concrete counter set; the base class is only made through make().
class EventPerfImpl final : public EventPerf {};

}  // namespace

int open_hwcounter(int type, int event, int group_fd) {
    std::memset(&g_attr, 0, sizeof g_attr);
    g_attr.type = static_cast<uint32_t>(type);
    g_attr.size = sizeof g_attr;
    g_attr.config = static_cast<uint64_t>(event);
    long tid = ::syscall(SYS_gettid);
    if (tid <= 0)
        fatal(kSource, kLineTid, "open_hwcounter");
    long fd = ::syscall(SYS_perf_event_open, &g_attr, static_cast<pid_t>(tid), -1, group_fd, 0UL);
    std::printf("syscall ret: %d\n", static_cast<int>(fd));
    if (fd <= 0) {
        // Containers and locked-down kernels refuse performance events: refuse
        // the call instead of stopping the process.
        report_error(kSource, kLineOpen, "open_hwcounter");
        if (fd == 0)
            ::close(0);
        return -1;
    }
    return static_cast<int>(fd);
}

std::unique_ptr<EventPerf> EventPerf::make() {
    std::unique_ptr<EventPerf> perf(new EventPerfImpl());
    int leader = -1;
    for (const EventSpec &spec : kEvents) {
        int fd = open_hwcounter(static_cast<int>(spec.type), static_cast<int>(spec.event),
                                spec.grouped ? leader : -1);
        if (fd < 0) {
            std::fprintf(stderr, "performance counters unavailable (%s)\n", spec.name);
            return nullptr;  // the destructor closes what was opened
        }
        if (leader < 0 && !spec.grouped && spec.type == PERF_TYPE_HARDWARE)
            leader = fd;
        perf->counters_.push_back({spec.name, fd, 0});
    }
    return perf;
}

EventPerf::~EventPerf() {
    for (Counter &c : counters_)
        if (c.fd > 0)
            ::close(c.fd);
}

void EventPerf::start() {
    if (state_ % 2 != 0)
        fatal(kSource, kLineStart, "start");
    ++state_;
    do_start();
}

void EventPerf::stop() {
    if (state_ % 2 != 1)
        fatal(kSource, kLineStop, "stop");
    ++state_;
    do_stop();
}

void EventPerf::print() {
    if (state_ % 2 != 0 || state_ == 0)
        fatal(kSource, kLinePrint, "print");
    do_print();
}

void EventPerf::do_start() {
    for (Counter &c : counters_) {
        control(c.fd, PERF_EVENT_IOC_RESET);
        control(c.fd, PERF_EVENT_IOC_ENABLE);
    }
    for (Counter &c : counters_)
        c.value = read_counter(c.fd);
}

void EventPerf::do_stop() {
    for (Counter &c : counters_)
        control(c.fd, PERF_EVENT_IOC_DISABLE);
    for (Counter &c : counters_)
        c.value = read_counter(c.fd) - c.value;
}

void EventPerf::do_print() {
    for (const Counter &c : counters_)
        std::printf("  %s=%lu\n", c.name.c_str(), static_cast<unsigned long>(c.value));
}

}  // namespace dqf

// Sampler thread, running figures and the /proc readers of the CPU and
// memory sampler. The figures are kept under a lock; the thread stops when
// the instance is destroyed, at the latest when the library goes away.
#include "support/cpu_sampler.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace daxsdk_common {

// Keeps three sets of figures: over all samples, over those after the warm-up, and over a sliding
// window whose sum is adjusted rather than added up again.
void CpuStatistics::add_sample(float c) {
    std::lock_guard<std::mutex> lock(mutex_);
    _cpuload = c;
    _n += 1;
    _sumcpu += c;
    _topcpu = std::max(_topcpu, c);
    // _n already includes this sample, so with kWarmUpSamples at 20 the 21st sample is the first
    // to count as stable.
    if (_n > kWarmUpSamples) {
        _n2 += 1;
        _sumcpu2 += c;
        _topcpu2 = std::max(_topcpu2, c);
    }
    _history.push_back(c);
    _interval_cpu_sum += c;
    _interval += 1;
    // With kWindow at 10, the tenth sample brings _interval to 10; the oldest is then subtracted
    // and removed, and nine remain. From then on each new sample pushes one out.
    if (_interval >= kWindow) {
        _interval_cpu_sum -= _history.front();
        _history.pop_front();
        _interval = kWindow - 1;
    }
}

void CpuStatistics::print() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The added 0.001 avoids a division by zero before the first sample and makes averages
    // slightly low: 20 samples are divided by 20.001.
    std::printf("\n       ###### pcpu=%f, max=%f, max_stable=%f, avg=%f, avg_stable=%f\n\n", _cpuload, _topcpu,
                _topcpu2, _sumcpu / (static_cast<float>(_n) + 0.001f),
                _sumcpu2 / (static_cast<float>(_n2) + 0.001f));
}

float CpuStatistics::recent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const float divisor = static_cast<float>(static_cast<double>(_interval) + 0.001);
    return _interval_cpu_sum / divisor;
}

CpuStatistics::Snapshot CpuStatistics::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Filled by position, so the order must match the fields of Snapshot. One lock over all of
    // them keeps the figures consistent with each other.
    return {_cpuload, _topcpu, _sumcpu, _topcpu2, _sumcpu2, _interval_cpu_sum, _n, _n2, _interval};
}

namespace {

CpuStatistics g_statistics;

// Destroyed before the statistics above (reverse order of definition): stops
// the sampler at process exit or library unload.
struct SamplerStopper {
    ~SamplerStopper() { PerfUtil::destroyInstance(); }
} g_stopper;

// First line of a file, up to 1024 bytes; false if it cannot be read.
bool read_first_line(const char *path, char *line, size_t size) {
    FILE *f = std::fopen(path, "r");
    if (!f)
        return false;
    const bool ok = std::fgets(line, static_cast<int>(size), f) != nullptr;
    std::fclose(f);
    return ok;
}

// Percent of all CPU time between two readings; 0 when no time passed.
float cpu_share(long total1, long proc1, long total2, long proc2) {
    // Equal totals would divide by zero; this also covers the case where both readings failed and
    // returned 0.
    if (total1 == total2)
        return 0.0f;
    // If the total goes from 1000 to 1080 and the process from 50 to 70, the result is 20 * 100 /
    // 80 = 25 percent. The total spans all cores, so one fully busy core of four gives about 25.
    return static_cast<float>(static_cast<double>(proc2 - proc1) * 100.0 / static_cast<double>(total2 - total1));
}

// Discards skip lines and reads the number after the first word of the next one, so "Name: 5120
// kB" gives 5120. The file is closed on every path.
int status_line_number(int pid, int skip) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = std::fopen(path, "r");
    if (!f)
        return 0;
    char line[512];
    for (int i = 0; i < skip; ++i)
        if (!std::fgets(line, sizeof line, f)) {
            std::fclose(f);
            return 0;
        }
    char name[512];
    int value = 0;
    if (!std::fgets(line, sizeof line, f) || std::sscanf(line, "%511s %d", name, &value) != 2)
        value = 0;
    std::fclose(f);
    return value;
}

}  // namespace

std::atomic<PerfUtil *> PerfUtil::_instance{nullptr};
std::mutex PerfUtil::_ll_mp_mutex;

CpuStatistics &PerfUtil::statistics() { return g_statistics; }

// The thread is started in the body, when all members exist, because run uses the mutex and
// condition variable declared after threads_.
PerfUtil::PerfUtil() : pid_(getpid()) { threads_.emplace_back(&PerfUtil::run, this); }

PerfUtil::~PerfUtil() {
    {
        // Setting the flag under the mutex keeps pause from missing the wake-up between its check
        // and its sleep.
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    // Joined before the members are destroyed, since run still uses them.
    for (std::thread &t : threads_)
        if (t.joinable())
            t.join();
}

PerfUtil *PerfUtil::getInstance() {
    // Once the instance exists this needs no lock; the acquire load pairs with the release store
    // below, so the object is seen fully built.
    PerfUtil *instance = _instance.load(std::memory_order_acquire);
    if (instance)
        return instance;
    std::lock_guard<std::mutex> lock(_ll_mp_mutex);
    // Checked again under the lock, as another thread may have created the instance in between.
    instance = _instance.load(std::memory_order_relaxed);
    if (!instance) {
        instance = new PerfUtil();
        _instance.store(instance, std::memory_order_release);
    }
    return instance;
}

void PerfUtil::destroyInstance() {
    std::lock_guard<std::mutex> lock(_ll_mp_mutex);
    // The lock is held while the destructor joins the sampler, which works because run never takes
    // this mutex. Without an instance, deleting null does nothing. Pointers handed out earlier
    // become invalid.
    delete _instance.exchange(nullptr);
}

bool PerfUtil::pause(int ms) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // wait_for returns the value of stop_, so a full wait yields true and a requested stop yields
    // false without waiting out the time.
    return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

// Each round waits 100 ms and then measures over 200 ms, which gives about three samples a second.
// Both waits end early on a stop.
void PerfUtil::run() {
    for (;;) {
        if (!pause(100))
            return;
        const long t1 = get_cpu_total_occupy();
        const long p1 = get_cpu_proc_occupy(pid_);
        if (!pause(200))
            return;
        const long t2 = get_cpu_total_occupy();
        const long p2 = get_cpu_proc_occupy(pid_);
        g_statistics.add_sample(cpu_share(t1, p1, t2, p2));
    }
}

void PerfUtil::query() { g_statistics.print(); }

// Does not start the sampler; the result stays 0 until getInstance has been called and a sample
// was added.
float PerfUtil::query_recent_cpu() { return g_statistics.recent(); }

// Measures on its own, without the sampler or its figures, and blocks the caller for the 200 ms.
float PerfUtil::get_proc_cpu(int pid) {
    const long t1 = get_cpu_total_occupy();
    const long p1 = get_cpu_proc_occupy(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long t2 = get_cpu_total_occupy();
    const long p2 = get_cpu_proc_occupy(pid);
    return cpu_share(t1, p1, t2, p2);
}

long PerfUtil::get_cpu_total_occupy() {
    char line[1024];
    if (!read_first_line("/proc/stat", line, sizeof line))
        return 0;
    char name[1024];
    long user = 0, nice = 0, system = 0, idle = 0;
    if (std::sscanf(line, "%1023s %ld %ld %ld %ld", name, &user, &nice, &system, &idle) != 5)
        return 0;
    return user + nice + system + idle;
}

long PerfUtil::parse_proc_stat_jiffies(const char *line) {
    // "pid (comm) state ppid ...": the command name may hold blanks and
    // parentheses, so count fields from the last ')'; it ends field 2.
    const char *close = std::strrchr(line, ')');
    if (!close)
        return 0;
    const char *rest = close + 1;  // " state ppid ..." = field 3 on
    // Past the blank, field 3 is item 1, so field 14 is item 12, which is 14 - 2.
    const char *field = get_items(rest + (*rest == ' ' ? 1 : 0), 14 - 2);
    long utime = 0, stime = 0, cutime = 0, cstime = 0;
    // A line that is too short leaves field at its end, so fewer than four numbers are read and
    // the result is 0.
    if (std::sscanf(field, "%ld %ld %ld %ld", &utime, &stime, &cutime, &cstime) != 4)
        return 0;
    return utime + stime + cutime + cstime;
}

long PerfUtil::get_cpu_proc_occupy(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    char line[1024];
    if (!read_first_line(path, line, sizeof line))
        return 0;
    return parse_proc_stat_jiffies(line);
}

// Skips n - 1 single blanks, so n = 1 returns the line itself, and two blanks in a row count as an
// empty field between them.
const char *PerfUtil::get_items(const char *line, int n) {
    const char *p = line;
    int blanks = 0;
    while (*p && blanks < n - 1) {
        if (*p == ' ')
            ++blanks;
        ++p;
    }
    return p;
}

int PerfUtil::get_proc_mem(int pid) { return status_line_number(pid, 16); }

int PerfUtil::get_proc_virtualmem(int pid) { return status_line_number(pid, 12); }

}  // namespace daxsdk_common

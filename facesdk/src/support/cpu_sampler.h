// Process-wide CPU and memory sampler: one thread measures this process's
// share of all CPU time about three times a second and keeps running figures
// (maximum, average, the same after the first 20 samples, last-ten window).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace daxsdk_common {

// The running figures; every member function is safe from any thread.
class CpuStatistics {
public:
    static constexpr uint64_t kWarmUpSamples = 20;
    static constexpr uint64_t kWindow = 10;

    struct Snapshot {
        float cpuload, topcpu, sumcpu, topcpu2, sumcpu2, interval_cpu_sum;
        uint64_t n, n2, interval;
    };

    void add_sample(float c);
    // "\n       ###### pcpu=..., max=..., max_stable=..., avg=..., avg_stable=...\n\n"
    void print() const;
    // Average over the current window: sum / (count + 0.001).
    float recent() const;
    Snapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    float _cpuload = 0, _topcpu = 0, _sumcpu = 0;
    uint64_t _n = 0;
    float _topcpu2 = 0, _sumcpu2 = 0;
    uint64_t _n2 = 0;
    std::deque<float> _history;
    float _interval_cpu_sum = 0;
    uint64_t _interval = 0;
};

class PerfUtil {
public:
    // The instance, created with its sampler thread on first use.
    static PerfUtil *getInstance();
    // Stops and joins the sampler thread, then frees the instance; also run
    // when the process exits or the library is unloaded. A later
    // getInstance starts a new one; the statistics carry on.
    static void destroyInstance();

    static void query();
    static float query_recent_cpu();
    static CpuStatistics &statistics();

    // Share of all CPU time used by pid over 200 ms, in percent.
    static float get_proc_cpu(int pid);
    // user + nice + system + idle of the first line of /proc/stat; 0 if unreadable.
    static long get_cpu_total_occupy();
    // utime + stime + cutime + cstime of /proc/<pid>/stat; 0 if unreadable.
    static long get_cpu_proc_occupy(int pid);
    // The same four fields from one stat line (fields counted after the
    // command name, which may itself hold blanks); 0 if malformed.
    static long parse_proc_stat_jiffies(const char *line);
    // Start of the n-th blank-separated field (1-based), or the line's end.
    static const char *get_items(const char *line, int n);
    // The number on line 17 (resp. 13) of /proc/<pid>/status; 0 if unreadable.
    static int get_proc_mem(int pid);
    static int get_proc_virtualmem(int pid);

    pid_t pid() const { return pid_; }

private:
    PerfUtil();
    ~PerfUtil();
    void run();
    // Waits up to ms; false once a stop was asked for.
    bool pause(int ms);

    std::vector<std::thread> threads_;
    pid_t pid_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;

    static std::atomic<PerfUtil *> _instance;
    static std::mutex _ll_mp_mutex;
};

}  // namespace daxsdk_common

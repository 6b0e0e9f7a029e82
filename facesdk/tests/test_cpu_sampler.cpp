// CPU and memory sampler: running figures over a fed sequence, the /proc
// parsers, a measured share against the process's own CPU clock, and the
// sampler thread's start, single instance and stop.
#include "support/cpu_sampler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>

using daxsdk_common::CpuStatistics;
using daxsdk_common::PerfUtil;

namespace {

TEST(CpuStatistics, RunningFiguresWarmUpAndWindow) {
    CpuStatistics s;
    // With no samples the average is 0 and not a division by zero, since 0.001 is added to the
    // count.
    EXPECT_EQ(s.recent(), 0.0f);
    s.add_sample(5.0f);
    // The same 0.001 makes a single sample of 5 read as about 4.995.
    EXPECT_FLOAT_EQ(s.recent(), 5.0f / 1.001f);
    double sum = 5.0, sum_stable = 0.0, top_stable = 0.0;
    for (int i = 2; i <= 30; ++i) {
        // Scattered but repeatable values from 0 to 22. 37 and 23 share no factor, so 29 steps in
        // a row reach every one of them, 22 included.
        const float c = static_cast<float>((i * 37) % 23);
        s.add_sample(c);
        sum += c;
        // The first 20 samples are the warm-up; the stable figures begin with the 21st.
        if (i > 20) {
            sum_stable += c;
            top_stable = std::max(top_stable, static_cast<double>(c));
        }
        const auto snap = s.snapshot();
        if (i <= 20) {
            EXPECT_EQ(snap.n2, 0u);
            EXPECT_EQ(snap.topcpu2, 0.0f);
            EXPECT_EQ(snap.sumcpu2, 0.0f);
        }
    }
    const auto snap = s.snapshot();
    EXPECT_EQ(snap.n, 30u);
    // 30 samples less the 20 of the warm-up.
    EXPECT_EQ(snap.n2, 10u);
    EXPECT_FLOAT_EQ(snap.sumcpu, static_cast<float>(sum));
    EXPECT_FLOAT_EQ(snap.sumcpu2, static_cast<float>(sum_stable));
    EXPECT_FLOAT_EQ(snap.topcpu2, static_cast<float>(top_stable));
    EXPECT_FLOAT_EQ(snap.topcpu, 22.0f);
    // The window holds the last nine samples (the tenth push drops the oldest).
    EXPECT_EQ(snap.interval, 9u);
    double window = 0.0;
    for (int i = 22; i <= 30; ++i)
        window += (i * 37) % 23;
    // Samples 22 to 30 add up to 79, so the recent figure is 79 / 9.001, about 8.78.
    EXPECT_NEAR(s.recent(), window / 9.001, 1e-3);

    testing::internal::CaptureStdout();
    s.print();
    const std::string out = testing::internal::GetCapturedStdout();
    char expected[256];
    // Built from the snapshot taken above, which still holds because no sample has been added
    // since. Both averages use the 0.001 as well.
    std::snprintf(expected, sizeof expected,
                  "\n       ###### pcpu=%f, max=%f, max_stable=%f, avg=%f, avg_stable=%f\n\n", snap.cpuload,
                  snap.topcpu, snap.topcpu2, snap.sumcpu / (30.0f + 0.001f), snap.sumcpu2 / (10.0f + 0.001f));
    EXPECT_EQ(out, expected);
}

TEST(CpuStatistics, ConcurrentWritersAndReaders) {
    CpuStatistics s;
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            s.add_sample(static_cast<float>(i % 100));
    });
    float seen = 0;
    for (int i = 0; i < 20000; ++i)
        seen = std::max(seen, s.recent());
    writer.join();
    // Samples run from 0 to 99, so no true average can pass 100; a sum read with the wrong count
    // could.
    EXPECT_LE(seen, 100.0f);
    // Read after the join; every one of the 20000 samples must have been counted.
    EXPECT_EQ(s.snapshot().n, 20000u);
}

TEST(ProcParsers, FieldsAndStatLines) {
    const char *line = "a bb ccc dddd";
    // Items count from 1, and the result is the rest of the line from that item on. Past the last
    // item it is an empty string.
    EXPECT_STREQ(PerfUtil::get_items(line, 1), line);
    EXPECT_STREQ(PerfUtil::get_items(line, 3), "ccc dddd");
    EXPECT_STREQ(PerfUtil::get_items(line, 9), "");

    struct Case {
        const char *line;
        long jiffies;
    };
    // The expected value is the sum of four time fields: 11 + 22 + 33 + 44 = 110. Fields have to
    // be counted from the last closing parenthesis, and a line that is too short or has none gives
    // 0.
    const Case cases[] = {
        {"1234 (prog) S 1 1234 1234 0 -1 4194560 100 0 0 0 11 22 33 44 20 0 1 0 5 0 0", 110},
        // A command name with blanks and a parenthesis must not shift the fields.
        {"77 (my prog) x) R 1 77 77 0 -1 0 0 0 0 0 1 2 3 4 20 0 1 0", 10},
        {"77 (short) R 1 2", 0},
        {"no parenthesis at all", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PerfUtil::parse_proc_stat_jiffies(c.line), c.jiffies) << c.line;
}

TEST(ProcReaders, AgreeWithTheProcFiles) {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long user, nice, system, idle;
    stat >> cpu >> user >> nice >> system >> idle;
    // The first four figures of the total line. They only grow, so the later reading by PerfUtil
    // can't be smaller.
    const long before = user + nice + system + idle;
    const long total = PerfUtil::get_cpu_total_occupy();
    EXPECT_GE(total, before);
    EXPECT_LT(total - before, 100000);

    EXPECT_GE(PerfUtil::get_cpu_proc_occupy(getpid()), 0);
    // No process has the id -5, so the proc file can't be opened and the reader gives 0.
    EXPECT_EQ(PerfUtil::get_cpu_proc_occupy(-5), 0);
    EXPECT_EQ(PerfUtil::get_proc_mem(-5), 0);

    // Lines 13 and 17 of our own status file, read independently.
    std::ifstream status("/proc/self/status");
    std::string text_line;
    int line_no = 0, line13 = 0, line17 = 0;
    while (std::getline(status, text_line)) {
        ++line_no;
        std::istringstream fields(text_line);
        std::string key;
        // Stays 0 when the line has no number after its key.
        int value = 0;
        fields >> key >> value;
        if (line_no == 13)
            line13 = value;
        if (line_no == 17)
            line17 = value;
    }
    EXPECT_EQ(PerfUtil::get_proc_virtualmem(getpid()), line13);
    EXPECT_EQ(PerfUtil::get_proc_mem(getpid()), line17);
}

double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

TEST(ProcReaders, BusyThreadShareMatchesTheProcessClock) {
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        // volatile keeps the compiler from dropping the loop, which has to burn real CPU time.
        volatile unsigned x = 0;
        while (!stop)
            x = x + 1;
    });
    // The readings are nested: machine total outside, own CPU time inside, and the measured share
    // in the middle. Both reference spans thus cover the share's own window.
    const long total0 = PerfUtil::get_cpu_total_occupy();
    const double cpu0 = process_cpu_seconds();
    const float share = PerfUtil::get_proc_cpu(getpid());
    const double cpu1 = process_cpu_seconds();
    const long total1 = PerfUtil::get_cpu_total_occupy();
    stop = true;
    spinner.join();
    // Reference: our CPU seconds over all CPUs' seconds in the same window.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // The total adds up the ticks of all CPUs, so this is wall time multiplied by their number.
    const double all_seconds = (total1 - total0) / ticks;
    // Must hold before the divisions below.
    ASSERT_GT(all_seconds, 0.0);
    const double reference = (cpu1 - cpu0) * 100.0 / all_seconds;
    EXPECT_GT(share, 0.0f);
    EXPECT_LE(share, 100.0f);
    // One jiffy of our own time is the resolution of the measured share.
    const double jiffy_share = 100.0 / (ticks * all_seconds);
    // Allows two jiffies for the coarse clock plus a quarter of the reference for windows that
    // don't quite match.
    EXPECT_NEAR(share, reference, 2 * jiffy_share + 0.25 * reference);
}

TEST(PerfUtil, OneInstanceWhoseThreadSamplesAndStops) {
    // Asking for the figure neither needs nor creates an instance.
    EXPECT_EQ(PerfUtil::query_recent_cpu(), 0.0f);
    PerfUtil *first = PerfUtil::getInstance();
    EXPECT_EQ(PerfUtil::getInstance(), first);
    EXPECT_EQ(first->pid(), getpid());
    // The first sample lands after about 300 ms.
    for (int i = 0; i < 300 && PerfUtil::statistics().snapshot().n == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(PerfUtil::statistics().snapshot().n, 1u);
    testing::internal::CaptureStdout();
    PerfUtil::query();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("###### pcpu="), std::string::npos);

    const auto t0 = std::chrono::steady_clock::now();
    // The sampling thread has to be woken from its pause; a plain sleep would be waited out and
    // break the limit.
    PerfUtil::destroyInstance();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150))
        << "stopping must not wait out the sampling pauses";
    const uint64_t n = PerfUtil::statistics().snapshot().n;
    PerfUtil::destroyInstance();  // nothing left to destroy
    // The count survives the destroyed instance, and no thread is left to raise it.
    EXPECT_EQ(PerfUtil::statistics().snapshot().n, n);
    // A new instance after a destroy, left running: the library stops it at exit.
    EXPECT_NE(PerfUtil::getInstance(), nullptr);
}

TEST(PerfUtil, ConcurrentFirstUseMakesOneInstance) {
    std::vector<std::thread> threads;
    std::vector<PerfUtil *> got(8);
    // Each thread writes only its own slot of a vector sized beforehand, so the results need no
    // lock.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { got[i] = PerfUtil::getInstance(); });
    for (auto &t : threads)
        t.join();
    for (PerfUtil *p : got)
        EXPECT_EQ(p, got[0]);
    PerfUtil::destroyInstance();
}

}  // namespace

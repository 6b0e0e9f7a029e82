// Perf counters (when the kernel allows them) and the scope timer's line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/perf.h"
#include "support/scoped_timer.h"

TEST(EventPerf, CountsOrReportsUnavailable) {
    auto perf = dqf::EventPerf::make();
    if (!perf)
        GTEST_SKIP() << "performance events refused here; make() reported them unavailable";
    ASSERT_EQ(perf->counters().size(), 9u);
    const char *names[] = {"cycles", "instr", "cache_ref", "cache_miss", "branch_miss",
                           "ctx_switch", "cpu_migrat", "pg_fault", "align_fault"};
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(perf->counters()[i].name, names[i]);
    perf->start();
    volatile unsigned long x = 0;
    for (int i = 0; i < 100000; ++i) x += i;
    perf->stop();
    EXPECT_EQ(perf->state(), 2u);
    testing::internal::CaptureStdout();
    perf->print();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  cycles="), std::string::npos);
    EXPECT_NE(out.find("  align_fault="), std::string::npos);
}

// The state checks without a kernel: counter operations stubbed out.
class StubPerf : public dqf::EventPerf {
protected:
    void do_start() override {}
    void do_stop() override {}
    void do_print() override {}
};

TEST(EventPerfDeath, MisuseStops) {
    StubPerf perf;
    EXPECT_DEATH(perf.print(), "src/common/perf:186 print");
    EXPECT_DEATH(perf.stop(), "src/common/perf:179 stop");
    perf.start();
    EXPECT_EQ(perf.state(), 1u);
    EXPECT_DEATH(perf.start(), "src/common/perf:172 start");
    EXPECT_DEATH(perf.print(), "src/common/perf:186 print");
    perf.stop();
    perf.print();
    EXPECT_EQ(perf.state(), 2u);
}

TEST(ScopedTimer, PrintsLabelAndMicroseconds) {
    testing::internal::CaptureStdout();
    {
        dqf::ScopedTimer t("liveness pre ");
        t.start_ns -= 12345678;  // 12345 us ago
    }
    std::string out = testing::internal::GetCapturedStdout();
    const std::string head = "\033[1;31mliveness pre : ";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    // 12345 us plus however long the scope itself took (more than a few
    // microseconds on a loaded machine or under a sanitizer).
    const long us = std::stol(out.substr(head.size()));
    EXPECT_GE(us, 12345) << out;
    EXPECT_LT(us, 12345 + 1000000) << out;
    EXPECT_NE(out.find(" us\n\033[0m"), std::string::npos);
}

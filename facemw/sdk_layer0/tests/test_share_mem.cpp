// The statistics segment: a separate process, also one of another user,
// attaches it by its key and reads the magic and the rates at their byte
// offsets; the setters' rules; a segment that others may write is not taken
// over. The segment stays attached for the life of a process, so every case
// runs in a child process of its own.
#include "sdk_common_share_mem.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include "bl_time.h"

namespace {

void remove_segment() {
    int id = shmget(SDK_COMMON_SHM_KEY, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
}

class ShareMem : public ::testing::Test {
protected:
    void SetUp() override { remove_segment(); }
    void TearDown() override { remove_segment(); }
    static void in_own_process(const std::function<void()> &body) {
        int rc = testsupport::run_in_child([&] {
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(rc, 0) << "the case failed in its process (see above)";
    }
};

template <typename T> T at(const uint8_t *base, size_t offset) {
    T v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
}

TEST_F(ShareMem, AnotherProcessReadsTheDocumentedOffsets) {
    in_own_process([] {
        // Nothing is written before the segment is attached.
        sdk_common_set_frame_rate(2, 1, 0, 0);
        ASSERT_EQ(sdk_common_share_mem_get(), nullptr);
        ASSERT_EQ(sdk_common_share_mem_init(), 0);
        const uint64_t t0 = bl_get_relative_time_ms();
        for (uint64_t i = 1; i <= 500; ++i) {
            sdk_common_set_frame_rate(3, i, 1, 0);
            struct timespec pause = {0, 200000};
            nanosleep(&pause, nullptr);
        }
        const uint64_t t1 = bl_get_relative_time_ms();
        sdk_common_set_frame_rate(3, 501, 1, 1);
        sdk_common_set_process_time(16, 9, 12, 1);
        sdk_common_set_node_usage(150, 150);

        const uint64_t elapsed = t1 - t0;
        int status = testsupport::run_in_child([elapsed]() {
            int id = shmget(SDK_COMMON_SHM_KEY, 0, 0);
            if (id < 0)
                return 10;
            auto *p = static_cast<const uint8_t *>(shmat(id, nullptr, SHM_RDONLY));
            if (p == reinterpret_cast<const uint8_t *>(-1))
                return 11;
            struct shmid_ds ds;
            if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz != 14880 || (ds.shm_perm.mode & 0777) != 0644)
                return 12;
            if (at<uint32_t>(p, 0) != 20190319u)
                return 13;
            const size_t rec = 48 + 3 * 160 + 1 * 80;  // channel 3, result side
            if (at<int32_t>(p, rec) != 1 || at<uint64_t>(p, rec + 8) != 501 || at<int32_t>(p, rec + 16) != 501 ||
                at<int32_t>(p, rec + 20) != 500 || at<int32_t>(p, rec + 24) != 1)
                return 14;
            // The window closed at the 500th success: 500 frames over its span.
            const float window_fps = at<float>(p, rec + 60);
            const uint64_t window_ms = at<uint64_t>(p, rec + 48);
            if (at<int32_t>(p, rec + 56) != 500 || window_ms == 0 || window_fps <= 0)
                return 15;
            const double lo = 1000.0 * 500 / (elapsed + 2), hi = elapsed >= 2 ? 1000.0 * 500 / (elapsed - 2) : 1e9;
            if (window_fps < lo * 0.99 || window_fps > hi * 1.01)
                return 16;
            if (at<float>(p, rec + 40) <= 0)  // average rate since the first success
                return 17;
            const size_t pt = 2768 + 16 * 448 + 1 * 56;  // channel 16, slot 1
            if (at<int32_t>(p, pt) != 1 || at<uint64_t>(p, pt + 8) != 9 || at<uint64_t>(p, pt + 24) != 12 ||
                at<float>(p, pt + 48) != 12.0f)
                return 18;
            if (at<int32_t>(p, 4) != 150 || at<int32_t>(p, 20) != 150 || at<int32_t>(p, 28) != 1 ||
                at<int32_t>(p, 12) != 150)
                return 19;
            return 0;
        });
        EXPECT_EQ(status, 0);
    });
}

TEST_F(ShareMem, SetterRules) {
    in_own_process([] {
        ASSERT_EQ(sdk_common_share_mem_init(), 0);
        const SDK_COMMON_SHARE_MEM_ST *shm = sdk_common_share_mem_get();
        ASSERT_NE(shm, nullptr);
        sdk_common_set_text("abc", "def");
        ASSERT_EQ(sdk_common_share_mem_init(), 0);  // a second init leaves the area alone
        EXPECT_STREQ(shm->text_a, "abc");
        EXPECT_STREQ(shm->text_b, "def");

        // One success on channel 2: the rate of a zero span is 0.
        sdk_common_set_frame_rate(2, 77, 0, 0);
        const SDK_COMMON_FRAME_RATE_ST &r = shm->frame_rate[2][0];
        EXPECT_EQ(r.valid, 1);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.ok_count, 1);
        EXPECT_NE(r.first_ms, 0u);
        EXPECT_EQ(r.avg_fps, 0.0f);
        EXPECT_EQ(r.window_count, 1);

        // 0 ms leaves the minimum to the next value; averages halve.
        sdk_common_set_process_time(1, 1, 0, 0);
        EXPECT_EQ(shm->process_time[1][0].min_ms, 0u);
        sdk_common_set_process_time(1, 2, 8, 0);
        EXPECT_EQ(shm->process_time[1][0].min_ms, 8u);
        sdk_common_set_process_time(1, 3, 4, 0);
        const SDK_COMMON_PROCESS_TIME_ST &p = shm->process_time[1][0];
        EXPECT_EQ(p.count, 3);
        EXPECT_EQ(p.min_ms, 4u);
        EXPECT_EQ(p.max_ms, 8u);
        EXPECT_EQ(p.avg_ms, 6.0f);
        EXPECT_EQ(p.last_ms, 4u);

        // Intervals start from the second stamp.
        sdk_common_set_interval_time(0, 1, 1000, 2);
        EXPECT_EQ(shm->interval[0][2].valid, 0);
        sdk_common_set_interval_time(0, 2, 1040, 2);
        sdk_common_set_interval_time(0, 3, 1060, 2);
        const SDK_COMMON_INTERVAL_ST &iv = shm->interval[0][2];
        EXPECT_EQ(iv.count, 2);
        EXPECT_EQ(iv.last_interval_ms, 20u);
        EXPECT_EQ(iv.max_ms, 40u);
        EXPECT_EQ(iv.min_ms, 20u);
        EXPECT_EQ(iv.avg_ms, 30.0f);

        // 501 successes: the window restarts at the 501st.
        for (int i = 0; i < 500; ++i)
            sdk_common_set_frame_rate(5, i, 0, 0);
        EXPECT_EQ(shm->frame_rate[5][0].window_count, 500);
        sdk_common_set_frame_rate(5, 500, 0, 0);
        EXPECT_EQ(shm->frame_rate[5][0].window_count, 1);

        testsupport::StdoutCapture out;
        sdk_common_set_frame_rate(17, 1, 0, 0);
        sdk_common_set_process_time(-1, 1, 1, 0);
        std::string text = out.stop();
        EXPECT_NE(text.find("intput chn = 17 err"), std::string::npos) << text;
        EXPECT_NE(text.find("intput chn = -1 err"), std::string::npos) << text;
        // Long texts are cut and stay terminated.
        std::string long_a(100, 'a');
        sdk_common_set_text(long_a.c_str(), "x");
        EXPECT_EQ(std::strlen(shm->text_a), 47u);
    });
}

// A monitor of another user attaches the segment read-only and reads the
// statistics; it may not attach it for writing.
TEST_F(ShareMem, AnotherUserReadsButCannotWrite) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing to another user needs root";
    in_own_process([] {
        ASSERT_EQ(sdk_common_share_mem_init(), 0);
        sdk_common_set_process_time(4, 21, 33, 0);
        int status = testsupport::run_in_child([] {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 20;
            int id = shmget(SDK_COMMON_SHM_KEY, 0, 0);
            if (id < 0)
                return 21;
            if (shmat(id, nullptr, 0) != reinterpret_cast<void *>(-1))
                return 22;  // writable by another user
            auto *p = static_cast<const uint8_t *>(shmat(id, nullptr, SHM_RDONLY));
            if (p == reinterpret_cast<const uint8_t *>(-1))
                return 23;
            const size_t pt = 2768 + 4 * 448;  // channel 4, slot 0
            if (at<uint32_t>(p, 0) != 20190319u || at<uint64_t>(p, pt + 8) != 21 || at<uint64_t>(p, pt + 40) != 33)
                return 24;
            return 0;
        });
        EXPECT_EQ(status, 0);
    });
}

TEST_F(ShareMem, RefusesASegmentOthersMayWrite) {
    in_own_process([] {
        int id = shmget(SDK_COMMON_SHM_KEY, SDK_COMMON_SHM_SIZE, IPC_CREAT | IPC_EXCL | 0666);
        ASSERT_GE(id, 0);
        auto *p = static_cast<uint8_t *>(shmat(id, nullptr, 0));
        ASSERT_NE(p, reinterpret_cast<uint8_t *>(-1));
        std::memset(p, 0x5A, 16);
        testsupport::StdoutCapture out;
        EXPECT_EQ(sdk_common_share_mem_init(), -1);
        out.stop();
        EXPECT_EQ(p[0], 0x5A);  // not zeroed
        EXPECT_EQ(sdk_common_share_mem_get(), nullptr);
        shmdt(p);
    });
}

}  // namespace

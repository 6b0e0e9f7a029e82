// Ring memory: placement and rounding of packets, wrap-around, merging of
// returned packets against a reference interval set, the waiting writer,
// the instance table and the abort on a packet returned twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bl_circle_mem.h"
#include "bl_thread_info.h"
#include "testsupport/testsupport.h"

namespace {

using Runs = std::vector<std::pair<uint32_t, uint32_t>>; // offset, length

// Sends descriptor 1 to a file while alive, so state dumps can be read back.
class DumpReader {
public:
    DumpReader() : dir_("circle_mem")
    {
        fflush(stdout);
        saved_ = dup(1);
        fd_ = open(dir_.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        dup2(fd_, 1);
    }
    ~DumpReader()
    {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
    }
    // Free runs of the instance's state dump.
    Runs runs(int32_t id)
    {
        bl_circle_mem_dumpstate(id);
        std::string text = testsupport::read_file(dir_.file("out")).substr(consumed_);
        consumed_ += text.size();
        static const std::regex line(R"(\s+\d+: (\d+),(\d+) \((\d+)\)$)");
        Runs found;
        for (const std::string &l : testsupport::split_lines(text)) {
            std::smatch m;
            if (std::regex_search(l, m, line))
                found.emplace_back(std::stoul(m[1]), std::stoul(m[2]));
        }
        return found;
    }

private:
    testsupport::TempDir dir_;
    int saved_ = -1;
    int fd_ = -1;
    size_t consumed_ = 0;
};

uint32_t round16(uint32_t n) { return (n + 15) & ~15u; }

// The free space a correct instance has: the area minus the outstanding
// packets, as maximal runs.
Runs reference_runs(uint32_t area, const std::map<uint32_t, uint32_t> &used)
{
    Runs runs;
    uint32_t at = 0;
    for (const auto &[offset, len] : used) {
        if (offset > at)
            runs.emplace_back(at, offset - at);
        at = offset + len;
    }
    if (at < area)
        runs.emplace_back(at, area - at);
    return runs;
}

// A thread that runs one posted task at a time, for the caller to wait on.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker()
    {
        run([this] { stop_ = true; });
        thread_.join();
    }
    void run(std::function<void()> task)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = std::move(task);
        cv_.notify_all();
        cv_.wait(lock, [this] { return !task_; });
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            cv_.wait(lock, [this] { return static_cast<bool>(task_); });
            task_();
            task_ = nullptr;
            cv_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> task_;
    bool stop_ = false;
    std::thread thread_;
};

class CircleMem : public ::testing::Test {
protected:
    void SetUp() override { bl_dbg_thr_init(nullptr); }
};

TEST_F(CircleMem, PacketsAreRoundedPlacedInOrderAndWrapAtTheEnd)
{
    int32_t id = bl_circle_mem_init(8, 1024);
    ASSERT_GE(id, 0);
    auto *start = static_cast<uint8_t *>(bl_circle_mem_hold(id, 100, 0));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(start) % 16, 0u);
    EXPECT_EQ(bl_circle_mem_hold(id, 10, 0), nullptr) << "second reservation";
    EXPECT_EQ(bl_circle_mem_confirm(id, start + 16, 100), -1) << "foreign pointer";
    EXPECT_EQ(bl_circle_mem_confirm(id, start, 100), 112);
    EXPECT_EQ(bl_circle_mem_confirm(id, start, 100), -1) << "no reservation";

    // A commit larger than the reservation commits nothing.
    ASSERT_EQ(bl_circle_mem_hold(id, 50, 0), start + 112);
    EXPECT_EQ(bl_circle_mem_confirm(id, start + 112, 51), 0);
    ASSERT_EQ(bl_circle_mem_hold(id, 900, 0), start + 112);
    EXPECT_EQ(bl_circle_mem_confirm(id, start + 112, 900), 912);
    // 1024 - 1024: confirming to the very end puts the writer back at 0,
    // where the first packet is still in use.
    EXPECT_EQ(bl_circle_mem_hold(id, 16, 0), nullptr);
    bl_circle_mem_return(id, start, 100);
    ASSERT_EQ(bl_circle_mem_hold(id, 112, 0), start);
    EXPECT_EQ(bl_circle_mem_confirm(id, start, 112), 112);
    bl_circle_mem_return(id, start, 112);
    bl_circle_mem_return(id, start + 112, 900);

    // Too little room before the end: the writer restarts at offset 0.
    ASSERT_EQ(bl_circle_mem_hold(id, 112, 0), start + 112);
    EXPECT_EQ(bl_circle_mem_confirm(id, start + 112, 800), 0);
    ASSERT_EQ(bl_circle_mem_hold(id, 800, 0), start + 112);
    ASSERT_EQ(bl_circle_mem_confirm(id, start + 112, 800), 800);
    // Only [0, 112) is free at the start: too short for 200, enough for 100.
    EXPECT_EQ(bl_circle_mem_hold(id, 200, 0), nullptr);
    EXPECT_EQ(bl_circle_mem_hold(id, 100, 0), start);
    bl_circle_mem_free(id);
}

TEST_F(CircleMem, ReturnsInAnyOrderMergeIntoOneRun)
{
    DumpReader dump;
    int32_t id = bl_circle_mem_init(8, 1024);
    ASSERT_GE(id, 0);
    uint8_t *packets[3];
    for (uint8_t *&p : packets) {
        p = static_cast<uint8_t *>(bl_circle_mem_hold(id, 200, 0));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(bl_circle_mem_confirm(id, p, 200), 208);
    }
    EXPECT_EQ(dump.runs(id), (Runs{{624, 400}}));
    bl_circle_mem_return(id, packets[1], 200);
    EXPECT_EQ(dump.runs(id), (Runs{{208, 208}, {624, 400}}));
    bl_circle_mem_return(id, packets[0], 200);
    EXPECT_EQ(dump.runs(id), (Runs{{0, 416}, {624, 400}}));
    bl_circle_mem_return(id, packets[2], 200);
    EXPECT_EQ(dump.runs(id), (Runs{{0, 1024}}));
    bl_circle_mem_free(id);
}

TEST_F(CircleMem, RandomWorkMatchesTheReferenceAfterEveryStep)
{
    constexpr uint32_t kArea = 4096;
    constexpr int kMaxPackets = 40;
    DumpReader dump;
    int32_t id = bl_circle_mem_init(kMaxPackets, kArea);
    ASSERT_GE(id, 0);
    Worker writer;
    Worker returners[3];
    std::mt19937 rng(20240601);
    std::map<uint32_t, uint32_t> used; // offset -> rounded length
    std::vector<std::pair<uint8_t *, uint32_t>> outstanding; // pointer, confirmed size
    uint8_t *base = nullptr;
    int holds = 0, returns = 0;
    for (int step = 0; step < 2500; step++) {
        bool do_hold = outstanding.size() < kMaxPackets && (outstanding.empty() || rng() % 100 < 55);
        if (do_hold) {
            uint32_t size = 1 + rng() % 700;
            uint32_t confirm = rng() % 10 == 0 ? 0 : 1 + rng() % size;
            uint8_t *p = nullptr;
            int32_t committed = -2;
            writer.run([&] {
                p = static_cast<uint8_t *>(bl_circle_mem_hold(id, size, 0));
                if (p != nullptr)
                    committed = bl_circle_mem_confirm(id, p, confirm);
            });
            if (p != nullptr) {
                if (base == nullptr && used.empty())
                    base = p; // the first packet of an empty area starts at 0
                ASSERT_NE(base, nullptr);
                uint32_t offset = static_cast<uint32_t>(p - base);
                ASSERT_EQ(committed, static_cast<int32_t>(confirm == 0 ? 0 : round16(confirm)));
                if (committed > 0) {
                    used[offset] = static_cast<uint32_t>(committed);
                    outstanding.emplace_back(p, confirm);
                    holds++;
                }
            }
        } else {
            size_t pick = rng() % outstanding.size();
            auto [p, size] = outstanding[pick];
            outstanding.erase(outstanding.begin() + static_cast<long>(pick));
            used.erase(static_cast<uint32_t>(p - base));
            returners[rng() % 3].run([&, p = p, size = size] { bl_circle_mem_return(id, p, size); });
            returns++;
        }
        ASSERT_EQ(dump.runs(id), reference_runs(kArea, used)) << "after step " << step;
    }
    EXPECT_GT(holds, 500);
    EXPECT_GT(returns, 500);

    // Free-running: the writer keeps writing while three threads return.
    std::mutex handoff;
    std::vector<std::pair<uint8_t *, uint32_t>> pending(outstanding);
    std::atomic<bool> done{false};
    std::thread free_writer([&] {
        std::mt19937 local(7);
        for (int i = 0; i < 20000; i++) {
            uint32_t size = 1 + local() % 500;
            uint8_t *p = nullptr;
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(handoff);
                    if (pending.size() < kMaxPackets)
                        p = static_cast<uint8_t *>(bl_circle_mem_hold(id, size, 0));
                }
                if (p != nullptr)
                    break;
                std::this_thread::yield();
            }
            p[0] = 0x5A;
            std::lock_guard<std::mutex> lock(handoff);
            ASSERT_GT(bl_circle_mem_confirm(id, p, size), 0);
            pending.emplace_back(p, size);
        }
        done = true;
    });
    std::vector<std::thread> free_returners;
    for (int t = 0; t < 3; t++)
        free_returners.emplace_back([&, t] {
            std::mt19937 local(100 + t);
            for (;;) {
                std::pair<uint8_t *, uint32_t> item{nullptr, 0};
                {
                    std::lock_guard<std::mutex> lock(handoff);
                    if (pending.empty() && done)
                        return;
                    if (!pending.empty()) {
                        size_t pick = local() % pending.size();
                        item = pending[pick];
                        pending.erase(pending.begin() + static_cast<long>(pick));
                    }
                }
                if (item.first != nullptr)
                    bl_circle_mem_return(id, item.first, item.second);
                else
                    std::this_thread::yield();
            }
        });
    free_writer.join();
    for (std::thread &t : free_returners)
        t.join();
    EXPECT_EQ(dump.runs(id), (Runs{{0, kArea}}));
    bl_circle_mem_free(id);
}

TEST_F(CircleMem, WaitingWriterWakesExactlyWhenItsSpaceFrees)
{
    int32_t id = bl_circle_mem_init(8, 1024);
    ASSERT_GE(id, 0);
    uint8_t *a = static_cast<uint8_t *>(bl_circle_mem_hold(id, 512, 0));
    ASSERT_EQ(bl_circle_mem_confirm(id, a, 512), 512);
    uint8_t *b = static_cast<uint8_t *>(bl_circle_mem_hold(id, 256, 0));
    ASSERT_EQ(bl_circle_mem_confirm(id, b, 256), 256);
    uint8_t *c = static_cast<uint8_t *>(bl_circle_mem_hold(id, 256, 0));
    ASSERT_EQ(bl_circle_mem_confirm(id, c, 256), 256);

    std::atomic<uint8_t *> woke{nullptr};
    std::thread writer([&] { woke = static_cast<uint8_t *>(bl_circle_mem_hold(id, 600, 1)); });
    auto still_waiting = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return woke.load() == nullptr;
    };
    EXPECT_TRUE(still_waiting());
    bl_circle_mem_return(id, c, 256); // not at the writer's offset
    EXPECT_TRUE(still_waiting());
    bl_circle_mem_return(id, a, 512); // 512 of the 600 bytes at offset 0
    EXPECT_TRUE(still_waiting());
    bl_circle_mem_return(id, b, 256); // now [0, 600) is free
    writer.join();
    EXPECT_EQ(woke.load(), a);
    EXPECT_EQ(bl_circle_mem_confirm(id, a, 600), 608);
    bl_circle_mem_free(id);
}

// Holds and confirms a packet of size bytes: its address, or null.
uint8_t *commit(int32_t id, uint32_t size)
{
    auto *p = static_cast<uint8_t *>(bl_circle_mem_hold(uint32_t(id), size, 0));
    return p != nullptr && bl_circle_mem_confirm(uint32_t(id), p, size) == int32_t(round16(size)) ? p : nullptr;
}

// Probes until the writer's reservation shows, which it takes in the same
// step as it starts to wait.
bool writer_waits(int32_t id, const char *reserved)
{
    for (int i = 0; i < 20000; i++) {
        testsupport::StdoutCapture capture;
        EXPECT_EQ(bl_circle_mem_hold(id, 16, 0), nullptr);
        if (capture.stop().find(reserved) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(CircleMem, FreeWakesAWaitingWriterWhichGetsNull)
{
    for (int round = 0; round < 3; round++) {
        int32_t id = bl_circle_mem_init(8, 1024);
        ASSERT_GE(id, 0);
        void *all = commit(id, 1024);
        ASSERT_NE(all, nullptr);
        std::atomic<bool> returned{false};
        void *got = all;
        std::thread writer([&] {
            got = bl_circle_mem_hold(id, 512, 1);
            returned = true;
        });
        ASSERT_TRUE(writer_waits(id, "already reserved(512)"));
        EXPECT_FALSE(returned.load());
        bl_circle_mem_free(id);
        writer.join();
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(bl_circle_mem_hold(static_cast<uint32_t>(id), 16, 0), nullptr) << "freed id";
    }
}

TEST_F(CircleMem, OwnsOnlyCommittedPacketsOfItsOwnArea)
{
    int32_t id = bl_circle_mem_init(8, 1024);
    int32_t other = bl_circle_mem_init(8, 1024);
    ASSERT_GE(id, 0);
    ASSERT_GE(other, 0);
    uint8_t *a = commit(id, 100);
    uint8_t *b = commit(id, 200);
    uint8_t *o = commit(other, 100);
    ASSERT_TRUE(a != nullptr && b != nullptr && o != nullptr);
    uint8_t *r = static_cast<uint8_t *>(bl_circle_mem_hold(id, 64, 0)); // reserved, not committed
    ASSERT_NE(r, nullptr);
    const struct {
        uint32_t id;
        const void *ptr;
        uint32_t size;
        int32_t owned;
    } cases[] = {
        {uint32_t(id), a, 100, 1},        {uint32_t(id), b, 200, 1},       {uint32_t(id), a + 16, 16, 1},
        {uint32_t(id), o, 100, 0},        {uint32_t(other), o, 100, 1},    {uint32_t(other), a, 100, 0},
        {uint32_t(id), a + 1, 16, 0},     {uint32_t(id), b, 300, 0},       {uint32_t(id), r, 64, 0},
        {uint32_t(id), a + 2048, 16, 0},  {uint32_t(id), a - 16, 16, 0},   {uint32_t(id), nullptr, 16, 0},
        {uint32_t(id), a, 0, 0},          {100, a, 100, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bl_circle_mem_owns(c.id, c.ptr, c.size), c.owned) << c.ptr << " " << c.size << " in " << c.id;
    ASSERT_EQ(bl_circle_mem_confirm(id, r, 64), 64);
    EXPECT_EQ(bl_circle_mem_owns(id, r, 64), 1);
    bl_circle_mem_return(id, a, 100);
    EXPECT_EQ(bl_circle_mem_owns(id, a, 100), 0) << "returned";
    EXPECT_EQ(bl_circle_mem_owns(id, b, 200), 1);
    bl_circle_mem_free(other);
    EXPECT_EQ(bl_circle_mem_owns(uint32_t(other), o, 100), 0) << "freed instance";
    bl_circle_mem_return(id, b, 200);
    bl_circle_mem_return(id, r, 64);
    bl_circle_mem_free(id);
}

// The area is where the first packet of a fresh instance lies.
TEST_F(CircleMem, AreaIsTheFirstPacketsPlaceAndItsSize)
{
    int32_t id = bl_circle_mem_init(8, 1030);
    ASSERT_GE(id, 0);
    uint32_t size = 0;
    const void *area = bl_circle_mem_area(uint32_t(id), &size);
    EXPECT_EQ(size, 1024u) << "whole 16-byte units";
    EXPECT_EQ(commit(id, 100), area);
    bl_circle_mem_free(id);
    EXPECT_EQ(bl_circle_mem_area(uint32_t(id), &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(CircleMem, InstanceTableHoldsAHundredAndReusesFreedIds)
{
    // Ids are handed out in turn from the one after the last taken, which
    // earlier cases of this process have moved on: all hundred, in order.
    std::vector<int32_t> ids;
    for (int i = 0; i < BL_CIRCLE_MEM_MAX; i++) {
        int32_t id = bl_circle_mem_init(2, 256);
        ASSERT_GE(id, 0);
        if (i > 0) {
            ASSERT_EQ(id, (ids.back() + 1) % BL_CIRCLE_MEM_MAX);
        }
        ids.push_back(id);
    }
    testsupport::StdoutCapture capture;
    EXPECT_EQ(bl_circle_mem_init(2, 256), -1);
    EXPECT_NE(capture.stop().find("No more linear buffer allowed (100)"), std::string::npos);
    bl_circle_mem_free(ids[5]);
    EXPECT_EQ(bl_circle_mem_init(2, 256), ids[5]);
    EXPECT_EQ(bl_circle_mem_hold(100, 16, 0), nullptr);
    EXPECT_EQ(bl_circle_mem_confirm(100, nullptr, 16), -1);
    bl_circle_mem_free(-1);
    bl_circle_mem_free(100);
    for (int32_t id : ids)
        bl_circle_mem_free(id);
    EXPECT_EQ(bl_circle_mem_hold(static_cast<uint32_t>(ids[3]), 16, 0), nullptr) << "freed id";
}

TEST_F(CircleMem, PacketReturnedTwiceAborts)
{
    int32_t id = bl_circle_mem_init(8, 1024);
    ASSERT_GE(id, 0);
    uint8_t *a = static_cast<uint8_t *>(bl_circle_mem_hold(id, 100, 0));
    ASSERT_EQ(bl_circle_mem_confirm(id, a, 100), 112);
    uint8_t *b = static_cast<uint8_t *>(bl_circle_mem_hold(id, 100, 0));
    ASSERT_EQ(bl_circle_mem_confirm(id, b, 100), 112);
    bl_circle_mem_return(id, a, 100);
    EXPECT_DEATH(bl_circle_mem_return(id, a, 100), "consistency failure");
    EXPECT_DEATH(bl_circle_mem_return(id, a + 2048, 100), "consistency failure");
    bl_circle_mem_return(id, b, 100);
    bl_circle_mem_free(id);
}

} // namespace

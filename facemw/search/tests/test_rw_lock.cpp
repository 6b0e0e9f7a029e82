// Reader/writer lock: a deterministic order of hand-over showing writer
// preference (a reader arriving while a writer waits goes after it; a
// releasing writer hands over to the next writer first).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rw_lock.h"

using ivaSearch::RWLock;

namespace {

// Waits (yielding) until the lock's counts satisfy pred.
template <typename Pred> void wait_for(RWLock &lock, Pred pred)
{
    while (!pred(lock.state()))
        std::this_thread::yield();
}

TEST(RWLock, WritersGoBeforeReadersThatArriveLater)
{
    RWLock lock;
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](const std::string &who) {
        std::lock_guard<std::mutex> guard(order_mutex);
        order.push_back(who);
    };
    lock.lock_read(); // the first reader holds the lock
    std::thread writer1([&] {
        lock.lock_write();
        note("writer1");
        lock.release_write();
    });
    wait_for(lock, [](RWLock::State s) { return s.writers == 1; });
    std::thread reader2([&] {
        lock.lock_read();
        note("reader2");
        lock.release_read();
    });
    wait_for(lock, [](RWLock::State s) { return s.waiting_readers == 1; });
    std::thread writer2([&] {
        lock.lock_write();
        note("writer2");
        lock.release_write();
    });
    wait_for(lock, [](RWLock::State s) { return s.writers == 2; });
    EXPECT_TRUE(order.empty()) << "nobody passes the reader holding the lock";
    note("reader1 releases");
    lock.release_read();
    writer1.join();
    writer2.join();
    reader2.join();
    EXPECT_EQ(order, (std::vector<std::string>{"reader1 releases", "writer1", "writer2", "reader2"}));
    RWLock::State s = lock.state();
    EXPECT_EQ(s.readers + s.writers + s.waiting_readers, 0u);
    EXPECT_FALSE(s.writing);
}

TEST(RWLock, ReadersShareTheLock)
{
    RWLock lock;
    lock.lock_read();
    std::thread other([&] {
        lock.lock_read();
        lock.release_read();
    });
    other.join(); // would block forever if readers excluded each other
    lock.release_read();
    EXPECT_EQ(lock.state().readers, 0u);
}

} // namespace

// A one-shot signal between threads: wait() returns once open() has been
// called, at once if it already was. twice_at_once runs a call on two
// threads released together and returns both results.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace testsupport {

class Latch {
public:
    void open()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

inline std::pair<int, int> twice_at_once(const std::function<int()> &call)
{
    Latch start;
    int results[2] = {0, 0};
    std::thread first([&] {
        start.wait();
        results[0] = call();
    });
    std::thread second([&] {
        start.wait();
        results[1] = call();
    });
    start.open();
    first.join();
    second.join();
    return {results[0], results[1]};
}

} // namespace testsupport

// A one-shot signal between threads: wait() returns once open() has been
// called, at once if it already was. twice_at_once runs a call on two
// threads released together and returns both results. HeldCallback is what
// a callback under test does once: it says it has started, waits to be let
// go and says when its work is done.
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

struct HeldCallback {
    Latch *entered = nullptr;  // opened first, when set
    Latch *go = nullptr;       // waited for before the work, when set
    Latch *done = nullptr;     // opened after it, when set
    void run(const std::function<void()> &work) const
    {
        if (entered)
            entered->open();
        if (go)
            go->wait();
        work();
        if (done)
            done->open();
    }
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

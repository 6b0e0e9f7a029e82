// Linux performance-event counters of the calling thread (cycles,
// instructions, cache and branch misses, and four software events), read
// between a start and a stop. On kernels or containers that refuse
// perf_event_open, EventPerf::make reports the counters unavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dqf {

// Opens one counter for the calling thread on any CPU in group `group_fd`
// (-1 for a leader). Returns the descriptor, or -1 when the kernel refuses it
// (the refusal is printed; the caller owns and closes a returned descriptor).
int open_hwcounter(int type, int event, int group_fd);

class EventPerf {
public:
    struct Counter {
        std::string name;
        int fd;
        uint64_t value;
    };

    // All nine counters open, or null when performance events are not
    // available here (every counter opened so far is closed again).
    // The caller owns the result.
    static std::unique_ptr<EventPerf> make();

    EventPerf(const EventPerf &) = delete;
    EventPerf &operator=(const EventPerf &) = delete;

    // Public checks of the running state; misuse stops the process.
    void start();
    void stop();
    void print();

    const std::vector<Counter> &counters() const { return counters_; }
    uint32_t state() const { return state_; }

protected:
    EventPerf() = default;
    virtual void do_start();
    virtual void do_stop();
    virtual void do_print();

public:
    virtual ~EventPerf();

private:
    uint32_t state_ = 0;  // even = stopped, odd = running
    std::vector<Counter> counters_;
};

}  // namespace dqf

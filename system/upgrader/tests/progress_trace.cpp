// Recorder behind the wrapped fwup_set_prgt_state and g_usleep (see
// progress_trace.h).
#include "progress_trace.h"

#include <glib.h>
#include <mutex>

namespace {

// Each wrapper hands its arguments to record(), which stores them while the flag is set, and then
// calls the real function with the same values. A ProgressTrace sets the flag for its lifetime and
// hands out copies of the list. One mutex covers flag and list, so other threads may add entries
// while a test reads.
std::mutex trace_lock;
bool recording;                    // guarded by trace_lock
std::vector<upgrader_test::TraceEntry> recorded; // guarded by trace_lock

void record(const upgrader_test::TraceEntry &entry)
{
    std::lock_guard<std::mutex> hold(trace_lock);
    if (recording)
        recorded.push_back(entry);
}

} // namespace

extern "C" {
// The linker's --wrap binds the __real_ names to the original functions; C linkage keeps the names
// unmangled so that they match.
fwup_prgt_t *__real_fwup_set_prgt_state(uint16_t stage, uint16_t step, int32_t error,
                                        int32_t current, int32_t total);
void __real_g_usleep(gulong microseconds);

fwup_prgt_t *__wrap_fwup_set_prgt_state(uint16_t stage, uint16_t step, int32_t error,
                                        int32_t current, int32_t total)
{
    record({false, {stage, step, error, current, total}, 0});
    return __real_fwup_set_prgt_state(stage, step, error, current, total);
}

void __wrap_g_usleep(gulong microseconds)
{
    // The lock is released before the sleep, so a pause does not hold up other threads.
    record({true, {}, microseconds});
    __real_g_usleep(microseconds);
}
}

namespace upgrader_test {

ProgressTrace::ProgressTrace()
{
    std::lock_guard<std::mutex> hold(trace_lock);
    recorded.clear();
    recording = true;
}

ProgressTrace::~ProgressTrace()
{
    std::lock_guard<std::mutex> hold(trace_lock);
    recording = false;
    recorded.clear();
}

std::vector<fwup_prgt_t> ProgressTrace::records() const
{
    std::lock_guard<std::mutex> hold(trace_lock);
    std::vector<fwup_prgt_t> out;
    for (const TraceEntry &entry : recorded)
        if (!entry.pause)
            out.push_back(entry.record);
    return out;
}

std::vector<TraceEntry> ProgressTrace::entries() const
{
    std::lock_guard<std::mutex> hold(trace_lock);
    return recorded;
}

} // namespace upgrader_test

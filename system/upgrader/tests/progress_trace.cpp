// Recorder behind the wrapped fwup_set_prgt_state (see progress_trace.h).
#include "progress_trace.h"

#include <mutex>

namespace {

std::mutex trace_lock;
bool recording;                   // guarded by trace_lock
std::vector<fwup_prgt_t> recorded; // guarded by trace_lock

} // namespace

extern "C" {
fwup_prgt_t *__real_fwup_set_prgt_state(uint16_t stage, uint16_t step, int32_t error,
                                        int32_t current, int32_t total);

fwup_prgt_t *__wrap_fwup_set_prgt_state(uint16_t stage, uint16_t step, int32_t error,
                                        int32_t current, int32_t total)
{
    {
        std::lock_guard<std::mutex> hold(trace_lock);
        if (recording)
            recorded.push_back({stage, step, error, current, total});
    }
    return __real_fwup_set_prgt_state(stage, step, error, current, total);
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
    return recorded;
}

} // namespace upgrader_test

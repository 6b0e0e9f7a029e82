// Every progress record the upgrader stores and every pause of its CRC passes,
// in order, while a trace is on. The test programs are linked with
// --wrap=fwup_set_prgt_state and --wrap=g_usleep, so the library's calls pass
// through the recorder on their way to the real functions.
#pragma once

#include <vector>

#include "fwupgrade_progress.h"

namespace upgrader_test {

struct TraceEntry {
    bool pause;            // a pause, else a progress record
    fwup_prgt_t record;    // the record stored (progress records)
    unsigned long micros;  // the pause's length (pauses)
};

class ProgressTrace {
public:
    ProgressTrace();  // starts recording (one trace at a time)
    ~ProgressTrace(); // stops
    ProgressTrace(const ProgressTrace &) = delete;
    ProgressTrace &operator=(const ProgressTrace &) = delete;

    // The progress records stored so far, oldest first.
    std::vector<fwup_prgt_t> records() const;
    // Progress records and pauses so far, oldest first.
    std::vector<TraceEntry> entries() const;
};

} // namespace upgrader_test

// Every progress record the upgrader stores, in order, while a trace is on.
// The test program is linked with --wrap=fwup_set_prgt_state, so the library's
// calls pass through the recorder on their way to the real function.
#pragma once

#include <vector>

#include "fwupgrade_progress.h"

namespace upgrader_test {

class ProgressTrace {
public:
    ProgressTrace();  // starts recording (one trace at a time)
    ~ProgressTrace(); // stops
    ProgressTrace(const ProgressTrace &) = delete;
    ProgressTrace &operator=(const ProgressTrace &) = delete;

    // The records stored so far, oldest first.
    std::vector<fwup_prgt_t> records() const;
};

} // namespace upgrader_test

// Fatal checks of the face SDK: print "error at <source>:<line> <function>"
// (and the chip's code after a failed chip call), then abort the process.
#pragma once

#include <cstdint>

namespace dqf {

// Prints the error line only; for checks that refuse a call and return.
void report_error(const char *source, int line, const char *function);

[[noreturn]] void fatal(const char *source, int line, const char *function);
[[noreturn]] void fatal_code(const char *source, int line, const char *function, uint32_t code);

}  // namespace dqf

// Source names are fixed per file (e.g. "src/daxface/feature"); the line and
// function are the caller's.
#define DQF_CHECK(cond, source)                        \
    do {                                               \
        if (!(cond))                                   \
            ::dqf::fatal(source, __LINE__, __func__);  \
    } while (0)

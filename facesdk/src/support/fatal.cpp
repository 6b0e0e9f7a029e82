// Fatal-error reporting shared by every stage and model of the face SDK.
#include "support/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace dqf {

void report_error(const char *source, int line, const char *function) {
    std::fprintf(stderr, "error at %s:%d %s\n", source, line, function);
    std::fflush(stderr);
}

void fatal(const char *source, int line, const char *function) {
    report_error(source, line, function);
    std::abort();
}

void fatal_code(const char *source, int line, const char *function, uint32_t code) {
    std::fprintf(stderr, "error at %s:%d %s\n", source, line, function);
    std::fprintf(stderr, " error code is (%x)\n", code);
    std::fflush(stderr);
    std::abort();
}

}  // namespace dqf

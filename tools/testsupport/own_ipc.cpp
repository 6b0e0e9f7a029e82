// Linked into a test program: before main, the program enters an IPC
// namespace of its own (see testsupport_own_ipc in cmake/Testing.cmake).
#include "testsupport/testsupport.h"

#include <cstdio>

namespace {

const bool kOwnIpc = [] {
    bool entered = testsupport::enter_private_ipc();
    if (!entered)
        std::fprintf(stderr, "no IPC namespace of the test's own (needs root or user namespaces)\n");
    return entered;
}();

} // namespace

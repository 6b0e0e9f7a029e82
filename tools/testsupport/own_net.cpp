// Linked into a test program: before main, the program enters a network
// namespace of its own with the loopback up (see testsupport_own_net in
// cmake/Testing.cmake), so the fixed client port ranges of the code under
// test are the program's alone.
#include "testsupport/testsupport.h"

#include <cstdio>

namespace {

const bool kOwnNet = [] {
    bool entered = testsupport::enter_private_loopback();
    if (!entered)
        std::fprintf(stderr, "no network namespace of the test's own (needs root or user namespaces)\n");
    return entered;
}();

} // namespace

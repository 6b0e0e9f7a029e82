// Linked into a test program: before main, the program gets a /tmp of its
// own (see testsupport_own_tmp in cmake/Testing.cmake).
#include "testsupport/testsupport.h"

#include <cstdio>

namespace {

const bool kOwnTmp = [] {
    bool entered = testsupport::enter_private_tmp();
    if (!entered)
        std::fprintf(stderr, "no /tmp of the test's own (needs root or user namespaces)\n");
    return entered;
}();

} // namespace

// Base of the tests that run the program: the stand-in services daemon answers
// the software version for every test, on the program's own loopback.
#pragma once

#include <gtest/gtest.h>

#include "services_daemon.h"

namespace upgrader_test {

class DaemonTest : public ::testing::Test {
protected:
    virtual const char *Fixture() const { return R"({"sysdb": {"sys.info.swver": "V2.1.0"}})"; }
    void SetUp() override { ASSERT_TRUE(daemon.Start(Fixture())); }
    void TearDown() override { daemon.Stop(); }
    ServicesDaemon daemon;
};

} // namespace upgrader_test

// Base of the tests that run the program: the stand-in services daemon answers
// the software version for every test. When it may, the test program first
// moves into a network namespace of its own, so that the daemon's fixed
// notify port on loopback is private to it.
#pragma once

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "services_daemon.h"

namespace upgrader_test {

// Enters a new network namespace with its loopback up; false when not allowed.
inline bool EnterPrivateLoopback()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0)
        close(fd);
    return up;
}

class DaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static const bool kPrivate = EnterPrivateLoopback();
        (void)kPrivate;
    }
    virtual const char *Fixture() const { return R"({"sysdb": {"sys.info.swver": "V2.1.0"}})"; }
    void SetUp() override { ASSERT_TRUE(daemon.Start(Fixture())); }
    void TearDown() override { daemon.Stop(); }
    ServicesDaemon daemon;
};

} // namespace upgrader_test

// Shared fixture of the libsvchub tests: a fresh stand-in daemon on loopback
// for every test, and every service of the library disconnected afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "services_daemon.h"
#include "yq_svchub.h"

inline const char *kDefaultFixture = R"({
  "sysdb": {"sys.info.swver": "V2.1.0-rc", "net.proto.ipaddr": 3232235876,
            "net.proto.dhcpon": false, "usr.U0.name": "admin",
            "a": 111, "b": 222, "c": 333},
  "users": {"admin": "pa\"ss\\word\t1"}
})";

class SvchubTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.Start(Fixture())); }
    void TearDown() override
    {
        yq_sysdb_zmq_finalize();
        yq_sysctrl_zmq_finalize();
        yq_network_zmq_finalize();
        yq_notify_zmq_finalize();
        daemon.Stop();
    }
    virtual std::string Fixture() { return kDefaultFixture; }

    ServicesDaemon daemon;
};

// Standard output written while `run` runs.
inline std::string CapturedStdout(const std::function<void()> &run)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    run();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// True when `text` is exactly `digits` lower-case hex digits.
inline bool IsLowerHex(const std::string &text, size_t digits)
{
    return text.size() == digits &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Seconds `run` takes.
inline double SecondsOf(const std::function<void()> &run)
{
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

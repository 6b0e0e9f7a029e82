// The stall sequence's effects recorded instead of carried out. Every
// kvtctl test program links stall_recorder.cpp, which installs the recorder
// before main runs, and every fixture installs it again (KvtctlTest), so no
// test can reach the real "reboot -f".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct StallRecord {
    std::vector<std::string> lines;
    std::vector<int> sleeps_ms;
    std::vector<std::vector<std::string>> commands;
};

// Installs the recorder (again) and clears what it holds.
void stall_recorder_install();
// True when the bridge's stall effects are the recorder's.
bool stall_recorder_installed();
StallRecord stall_recorded();

// Base of every kvtctl test: the recorder is in place before any
// kvtctl_init, and the test fails at once if it is not.
class KvtctlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stall_recorder_install();
        ASSERT_TRUE(stall_recorder_installed());
    }
};

// Fixture of the driver tests: a clean kernel stand-in per test, the module
// under test loaded, and small helpers for ioctls, reads and pin levels.
#pragma once

#include <kstandin/kstandin.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" void drv_buzz_chk_from_frontkey(uint64_t key);

namespace boardtest {

constexpr unsigned kGroup = 12;

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { kstandin_reset(); }
    void TearDown() override {
        for (kfile *file : files_)
            kdev_close(file);
        files_.clear();
        kstandin_reset();
    }

    // Loads the module and opens its node (nonblocking unless asked).
    kfile *load_and_open(const char *module, const char *node, bool nonblock = true) {
        EXPECT_EQ(kmod_load(module), 0) << module;
        return open(node, nonblock);
    }
    kfile *open(const char *node, bool nonblock = true) {
        int err = 0;
        kfile *file = kdev_open(node, nonblock ? 1 : 0, &err);
        EXPECT_NE(file, nullptr) << node << " err " << err;
        if (file)
            files_.push_back(file);
        return file;
    }

    static long ioctl_word(kfile *file, unsigned cmd, uint32_t value) {
        return kdev_ioctl(file, cmd, &value);
    }
    static uint32_t read_word(kfile *file, unsigned cmd) {
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(kdev_ioctl(file, cmd, &value), 0);
        return value;
    }
    static bool log_has(const std::string &text) {
        return std::string(kstandin_log()).find(text) != std::string::npos;
    }
    static size_t log_count(const std::string &text) {
        std::string log = kstandin_log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            count++;
        return count;
    }
    // Entries read with one read() of count entries; result in *ret. The
    // buffer is one entry longer than asked, and that entry must stay as set.
    static std::vector<uint32_t> read_entries(kfile *file, size_t count, ssize_t *ret) {
        std::vector<uint32_t> buf(count + 1, 0xFFFFFFFF);
        *ret = kdev_read(file, buf.data(), count);
        EXPECT_EQ(buf[count], 0xFFFFFFFFu) << "read wrote past count entries";
        buf.resize(*ret > 0 ? static_cast<size_t>(*ret) : 0);
        return buf;
    }

    std::vector<kfile *> files_;
};

} // namespace boardtest

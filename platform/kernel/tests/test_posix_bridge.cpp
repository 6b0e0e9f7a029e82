// The stand-in's open/ioctl bridge: stand-in nodes under the chosen folder,
// errors as errno, aliases, ordinary files untouched, and the machine's own
// watchdog never opened.
#include <drv_ext.h>
#include <kstandin/kstandin.h>
#include <kstandin/posix_bridge.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        kstandin_reset();
        kposix_clear_aliases();
        ASSERT_EQ(kmod_load("drv_ext"), 0);
    }
    void TearDown() override {
        kposix_set_dev_dir(nullptr);
        kposix_clear_aliases();
        kstandin_reset();
    }
    testsupport::TempDir dir_{"bridge"};
};

TEST_F(BridgeTest, StandInNodeOpensUnderTheChosenFolderAndErrorsBecomeErrno) {
    int fd = open("/dev/drv_ext", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kposix_open_count(), 1);
    int tx = 1;
    EXPECT_EQ(ioctl(fd, DRV_EXT_SET_RS485_RTSN, &tx), 0);
    errno = 0;
    EXPECT_EQ(ioctl(fd, DRV_EXT_SET_RS485_RTSN, KSTANDIN_BAD_USER_PTR), -1);
    EXPECT_EQ(errno, EFAULT);
    errno = 0;
    EXPECT_EQ(ioctl(fd, _IO('x', 1), nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(kposix_open_count(), 0);

    kposix_set_dev_dir((dir_.path() + "/dev").c_str());
    EXPECT_LT(open("/dev/drv_ext", O_RDWR), 0) << "the node moved with its folder";
    fd = open((dir_.path() + "/dev/drv_ext").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(kmod_unload("drv_ext"), 0);
    errno = 0;
    EXPECT_LT(open((dir_.path() + "/dev/drv_ext").c_str(), O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(BridgeTest, OrdinaryFilesAndAliasesReachTheFileSystem) {
    const std::string file = dir_.file("plain");
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(testsupport::read_file(file), "abc");

    ASSERT_EQ(kposix_alias("/dev/ttyAMA3", file.c_str()), 0);
    fd = open("/dev/ttyAMA3", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4] = {};
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 3);
    close(fd);
    EXPECT_EQ(kposix_open_count(), 0);
}

TEST_F(BridgeTest, MachineWatchdogIsNeverOpened) {
    for (const char *path : {"/dev/watchdog", "/dev/watchdog0"}) {
        errno = 0;
        EXPECT_EQ(open(path, O_RDWR), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
}

} // namespace

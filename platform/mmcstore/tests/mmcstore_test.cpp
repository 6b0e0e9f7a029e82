// libmmcstore: device paths by index, the prefix setting, complete transfers
// and capacities of partitions held in files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "mmcstore.h"
#include "testsupport/testsupport.h"

TEST(Mmcstore, PathsByIndex)
{
    unsetenv(MMCSTORE_PREFIX_ENV);
    char path[64];
    const struct {
        int index;
        const char *path;
    } cases[] = {{0, "/dev/mmcblk0p1"}, {2, "/dev/mmcblk0p3"}, {13, "/dev/mmcblk0p14"},
                 {MMCSTORE_MAX_INDEX, "/dev/mmcblk0p64"}};
    for (const auto &c : cases) {
        ASSERT_EQ(mmcstore_partition_path(c.index, path, sizeof path), 0);
        EXPECT_STREQ(path, c.path);
    }
    EXPECT_EQ(mmcstore_partition_path(-1, path, sizeof path), -1);
    EXPECT_EQ(mmcstore_partition_path(MMCSTORE_MAX_INDEX + 1, path, sizeof path), -1);
    EXPECT_EQ(mmcstore_partition_path(0, path, 5), -1) << "a path that does not fit";
    setenv(MMCSTORE_PREFIX_ENV, "/tmp/board/part", 1);
    ASSERT_EQ(mmcstore_partition_path(4, path, sizeof path), 0);
    EXPECT_STREQ(path, "/tmp/board/part5");
    unsetenv(MMCSTORE_PREFIX_ENV);
}

TEST(Mmcstore, TransfersAreCompleteOrFail)
{
    testsupport::TempDir dir("mmcstore");
    setenv(MMCSTORE_PREFIX_ENV, dir.file("p").c_str(), 1);
    testsupport::write_bytes(dir.file("p8"), testsupport::Bytes(10000, 0x33));
    int fd = mmcstore_open(7, O_RDWR);
    ASSERT_GE(fd, 0);
    uint64_t capacity = 0;
    ASSERT_EQ(mmcstore_capacity(fd, &capacity), 0);
    EXPECT_EQ(capacity, 10000u);

    uint8_t data[4096];
    for (auto &b : data)
        b = 0x5A;
    EXPECT_EQ(mmcstore_pwrite_full(fd, data, sizeof data, 5000), 0);
    EXPECT_EQ(mmcstore_sync(fd), 0);
    EXPECT_EQ(mmcstore_drop_cache(fd), 0);
    uint8_t back[4096] = {};
    EXPECT_EQ(mmcstore_pread_full(fd, back, sizeof back, 5000), 0);
    EXPECT_EQ(memcmp(back, data, sizeof data), 0);

    errno = 0;
    EXPECT_EQ(mmcstore_pread_full(fd, back, sizeof back, 8000), -1) << "short read at the end";
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_EQ(mmcstore_open(9, O_RDONLY), -1) << "no such partition";
    unsetenv(MMCSTORE_PREFIX_ENV);
}

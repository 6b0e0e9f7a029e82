// Descriptor 0 stays taken, so no socket of the library can look like the
// records' "no socket" value.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/kvt_fd_reserve.h"

TEST(FdReserve, ClosedStdinIsReservedBeforeSocketsOpen)
{
    ASSERT_EQ(close(0), 0);
    ASSERT_EQ(kvt_util_reserve_fd0(), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    EXPECT_NE(sock, 0);
    close(sock);
}

TEST(FdReserve, OpenStdinIsLeftAlone)
{
    struct stat before, after;
    ASSERT_EQ(fstat(0, &before), 0);
    ASSERT_EQ(kvt_util_reserve_fd0(), 0);
    ASSERT_EQ(fstat(0, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_dev, after.st_dev);
}

/* Keeps descriptor 0 taken, so that no socket of the library can land on it:
 * the session records use 0 for "no socket". Runs when the library loads. */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "support/kvt_fd_reserve.h"

int kvt_util_reserve_fd0(void)
{
    if (fcntl(0, F_GETFD) != -1 || errno != EBADF)
        return 0;
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return -1;
    if (fd != 0) {
        /* Another thread took descriptor 0 meanwhile; it is in use either way. */
        close(fd);
    }
    return 0;
}

__attribute__((constructor)) static void kvt_reserve_fd0_at_load(void)
{
    kvt_util_reserve_fd0();
}

/* upgrader: installs a firmware image file (or archive, or URL) onto the idle
 * eMMC bank. Exit status 1 when the firmware was installed (blocking) or the
 * upgrade thread was started (non-blocking), 0 otherwise, and 0 after "too few
 * argument!!". A non-blocking run waits for its thread before it ends. */
#include <stdio.h>
#include <stdlib.h>

#include "fwupgrade_local.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        printf("too few argument!!\n");
        return 0;
    }
    char *end = NULL;
    unsigned long nonblocking = strtoul(argv[2], &end, 10);
    printf("FW Upgrade Filename[%s] is_nonblocking[%d]\n", argv[1], (int)nonblocking);
    fflush(stdout);
    int result = fwup_upgrade_thread_start(argv[1], nonblocking != 0);
    if (result && nonblocking)
        (void)fwup_upgrade_thread_wait();
    return result ? 1 : 0;
}

/* Fixed paths of the upgrader, optionally under the folder UPGRADER_ROOT. */
#define _GNU_SOURCE
#include "fwupgrade_settings.h"

#include <stdio.h>
#include <stdlib.h>

/* A table indexed by path id holds the absolute paths, and the lookup puts the root folder, read
   afresh at each call, in front of the chosen one. */
static const char *const kPaths[] = {
    [FWUP_PATH_PROGRESS] = "/tmp/fw_prgt",
    [FWUP_PATH_PLIMO_DIR] = "/tmp/plimo",
    [FWUP_PATH_MOVED_FILE] = "/tmp/plimo/firmware.bin",
    [FWUP_PATH_SQUASH_DIR] = "/mnt/squashfs_nbn",
    [FWUP_PATH_SQUASH_NBN] = "/mnt/squashfs_nbn/61723.nbn",
    [FWUP_PATH_MNT] = "/mnt",
    [FWUP_PATH_HTTPFS] = "/ROVOD/data/httpfs/httpfs2",
};

int fwup_setting_path(fwup_path_id id, char *out, size_t size)
{
    if ((size_t)id >= sizeof kPaths / sizeof kPaths[0] || !out || size == 0)
        return -1;
    const char *root = secure_getenv(FWUP_ROOT_ENV);
    if (!root)
        root = "";
    int n = snprintf(out, size, "%s%s", root, kPaths[id]);
    /* snprintf returns the full length even when it cuts the text: "/tmp/fw_prgt" has 12
       characters, so it needs a size of 13. */
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

/* Fixed paths of the upgrader. The environment variable UPGRADER_ROOT (read
 * with secure_getenv) puts them all under another folder, for host runs and
 * tests; partitions are placed by libmmcstore's own setting. */
#ifndef FWUPGRADE_SETTINGS_H
#define FWUPGRADE_SETTINGS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FWUP_ROOT_ENV "UPGRADER_ROOT"

typedef enum {
    FWUP_PATH_PROGRESS,   /* /tmp/fw_prgt */
    FWUP_PATH_PLIMO_DIR,  /* /tmp/plimo */
    FWUP_PATH_MOVED_FILE, /* /tmp/plimo/firmware.bin */
    FWUP_PATH_SQUASH_DIR, /* /mnt/squashfs_nbn */
    FWUP_PATH_SQUASH_NBN, /* /mnt/squashfs_nbn/61723.nbn */
    FWUP_PATH_MNT,        /* /mnt */
    FWUP_PATH_HTTPFS,     /* /ROVOD/data/httpfs/httpfs2 */
} fwup_path_id;

/* Writes the path into out; 0, or -1 when it does not fit. */
int fwup_setting_path(fwup_path_id id, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif

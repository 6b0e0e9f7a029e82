/* eMMC access of the upgrader by partition index: reads and writes at an
 * offset, copying an image from the open firmware file, and diagnostics. Every
 * write is complete or fails and is flushed to the medium before it reports
 * success. */
#ifndef FWUPGRADE_MMC_H
#define FWUPGRADE_MMC_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>

#include "fwupgrade_progress.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FWUP_MMC_PIECE (1024u * 1024u)
#define FWUP_IMAGE_HEADER_SKIP 64u

/* Opens partition `index` with the flags; prints the two open-error lines and
 * gives -1 on failure. */
int fwup_mmc_open(int index, int flags);

int fwup_mmc_read(int index, uint32_t offset, void *buffer, uint32_t length);
int fwup_mmc_write(int index, uint32_t offset, const void *buffer, uint32_t length);

/* Copies length bytes from the file's position to the partition from offset
 * 0, 1 MiB at a time; the file is left after the copied bytes. */
int fwup_mmc_write_fp(FILE *file, int index, uint32_t length);

/* Diagnostics, not used by the upgrade path. */
int fwup_mmc_get_progress(yq_mmc_prog_t *out);
void fwup_mmc_test_cb(yq_mmc_prog_t *out, int value);
void fwup_mmc_test_prog_print(void);
void fwup_mmc_dump_data(const uint8_t *data, int blocks);
void fwup_mmc_print_data(const uint8_t *data, int length);
/* Reads and prints the first 512 bytes of index 7 twice; writes nothing. */
int fwup_mmc_cmd_test(void);

#ifdef __cplusplus
}
#endif

#endif

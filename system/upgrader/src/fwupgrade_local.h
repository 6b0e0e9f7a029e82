/* The upgrade itself: where the firmware file comes from, the installer that
 * writes and checks the idle bank before flipping the sequence, and the
 * boot-loader copy that follows the flip. */
#ifndef FWUPGRADE_LOCAL_H
#define FWUPGRADE_LOCAL_H

#include <stdint.h>
#include <stdio.h>

#include "fwupgrade_image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts an upgrade: blocking (the installer on the name) or in the thread
 * "FW upgrade". 1 installed / started, 0 failed. */
int fwup_upgrade_thread_start(const char *name, int nonblocking);

/* Waits for the thread of a non-blocking start; its result, 0 when none ran. */
int fwup_upgrade_thread_wait(void);

/* fwup_upgrade_thread_start(name, 1); always 1. */
int fwup_ext_write(const char *name);

/* Source choice, then the installer; the installer's result (0 when nothing
 * was installed). */
int fwup_upgrade_thread_func(const char *name);

/* Installs a firmware image file on the idle bank. 1 installed / 0 failed. */
int fwup_upgrade_start_dual(const char *path);

/* Progress stage of the steps after the last image. */
#define FWUP_STAGE_AFTER_IMAGES 7

/* Copies the boot-loader image at file position `position` (before any
 * 64-byte header) to partition 0 and checks its CRC, recording the read-back
 * as steps of (FWUP_STAGE_AFTER_IMAGES, 3). 1 / 0. */
int fwup_update_uboot(FILE *file, uint64_t position, const fwup_image_record *record);

int fwup_crc_check(int index, uint32_t crc, uint32_t length, int img_type, int stage,
                   int header_flag);
int fwup_chk_crc_fs(FILE *file, uint64_t position, uint64_t end, int index, uint32_t crc,
                    uint32_t length, int img_type, int stage, int header_flag);

void fwup_print_image_header(const uint8_t header[64]);
int fwup_dump_file_header(const char *path);

#ifdef __cplusplus
}
#endif

#endif

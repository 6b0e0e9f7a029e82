/* eMMC access by partition index through libmmcstore, the sparse writer's
 * progress record and the diagnostic dumps. */
#include "fwupgrade_mmc.h"

#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "mmcstore.h"

/* Returns a descriptor the caller must close, or a negative value after printing the partition's
   number and path. */
int fwup_mmc_open(int index, int flags)
{
    int fd = mmcstore_open(index, flags);
    if (fd < 0) {
        /* Starts empty so that the message below has a valid string even if the path lookup fails. */
        char path[4096] = "";
        (void)mmcstore_partition_path(index, path, sizeof path);
        printf("MMC%d Device Open Error\n", index);
        printf("Device %s\n", path);
    }
    return fd;
}

/* True when [offset, offset + length) lies on the partition. */
static int fits(int fd, uint64_t offset, uint64_t length)
{
    uint64_t capacity = 0;
    if (mmcstore_capacity(fd, &capacity) != 0)
        return 0;
    /* Written as a subtraction because offset + length could wrap. With capacity 1000, offset 900
       and length 200 the test is 200 <= 100, so the range is refused. An unreadable capacity is
       refused as well. */
    return offset <= capacity && length <= capacity - offset;
}

/* All or nothing: a range that leaves the partition is refused before any read, and a failed read
   returns 0, so the buffer counts only when the result is 1. */
int fwup_mmc_read(int index, uint32_t offset, void *buffer, uint32_t length)
{
    int fd = fwup_mmc_open(index, O_RDONLY);
    if (fd < 0)
        return 0;
    if (!fits(fd, offset, length)) {
        printf("lseek error!!\n");
        close(fd);
        return 0;
    }
    if (mmcstore_pread_full(fd, buffer, length, offset) != 0) {
        printf("%s Cannot Read Chunk Header\n", "fwup_mmc_read");
        close(fd);
        return 0;
    }
    close(fd);
    return 1;
}

int fwup_mmc_write(int index, uint32_t offset, const void *buffer, uint32_t length)
{
    int fd = fwup_mmc_open(index, O_RDWR);
    if (fd < 0)
        return 0;
    if (!fits(fd, offset, length)) {
        printf("lseek error!!\n");
        close(fd);
        return 0;
    }
    /* The sync is part of success: 1 is returned only after the data has been written in full and
       flushed. */
    if (mmcstore_pwrite_full(fd, buffer, length, offset) != 0 || mmcstore_sync(fd) != 0) {
        printf("%s Write Error!! nwritten[%d]\n", "fwup_mmc_write", -1);
        close(fd);
        return 0;
    }
    close(fd);
    return 1;
}

/* Copies `length` bytes from the stream's current position to the start of the partition. The
   caller must seek first; after success the stream stands just behind the copied bytes. */
int fwup_mmc_write_fp(FILE *file, int index, uint32_t length)
{
    int fd = fwup_mmc_open(index, O_RDWR);
    if (fd < 0)
        return 0;
    int ok = 0;
    uint8_t *piece = malloc(FWUP_MMC_PIECE);
    /* ok is still 0 here, and the shared exit can free a NULL pointer without effect. */
    if (!piece)
        goto out;
    if (!fits(fd, 0, length)) {
        printf("lseek error!!\n");
        goto out;
    }
    uint64_t offset = 0;
    uint64_t remaining = length;
    /* A length of 1 MiB + 10 is copied as one full piece and one of 10 bytes; a length of 0 skips
       straight to the sync. */
    while (remaining > 0) {
        size_t n = remaining >= FWUP_MMC_PIECE ? FWUP_MMC_PIECE : (size_t)remaining;
        if (fread(piece, 1, n, file) != n) {
            /* The piece size only chooses the message. Any short read fails the copy, and pieces
               already written stay on the partition. */
            if (n == FWUP_MMC_PIECE)
                g_warning("%s fread() Error!!! Len[%ld]", "fwup_mmc_write_fp", (long)remaining);
            else
                g_warning("%s Reamaining Length fread() Error!!! Remaining Len[%ld]",
                          "fwup_mmc_write_fp", (long)remaining);
            goto out;
        }
        if (mmcstore_pwrite_full(fd, piece, n, offset) != 0) {
            printf("%s Write Error!! nwritten[%d]\n", "fwup_mmc_write_fp", -1);
            goto out;
        }
        offset += n;
        remaining -= n;
    }
    /* Write errors can surface only at the flush, so the copy does not count as done before this
       succeeds. */
    if (mmcstore_sync(fd) != 0) {
        printf("%s Write Error!! nwritten[%d]\n", "fwup_mmc_write_fp", -1);
        goto out;
    }
    ok = 1;
out:
    free(piece);
    close(fd);
    return ok;
}

int fwup_mmc_get_progress(yq_mmc_prog_t *out)
{
    g_return_val_if_fail(out != NULL, 0);
    *out = _mmc_prog;
    /* The state is tested on the copy, so the check and the caller see the same values. With no
       progress recorded this logs a critical message and returns 0, though out has been filled. */
    g_return_val_if_fail(out->state != YQ_MMC_PRGT_NONE, 0);
    return 1;
}

/* out is purely an output: it is overwritten with the shared progress record before the values are
   logged. */
void fwup_mmc_test_cb(yq_mmc_prog_t *out, int value)
{
    (void)value;
    *out = _mmc_prog;
    g_message("state         [%d]", out->state);
    g_message("cur_block_cnt [%d]", out->cur_block_cnt);
    g_message("tot_block_cnt [%d]", out->tot_block_cnt);
    g_message("bad_block_cnt [%d]", out->bad_block_cnt);
}

void fwup_mmc_test_prog_print(void)
{
    g_message("===========================");
    g_message("mmc_prog.state         [%d]", _mmc_prog.state);
    g_message("mmc_prog.cur_block_cnt [%d]", _mmc_prog.cur_block_cnt);
    g_message("mmc_prog.tot_block_cnt [%d]", _mmc_prog.tot_block_cnt);
    g_message("mmc_prog.bad_block_cnt [%d]", _mmc_prog.bad_block_cnt);
    g_message("===========================");
}

/* Starts a new line every 8 bytes and, when asked, puts a title before every 512: byte 512 opens
   Read Block1. A length of 0 prints just a newline. */
static void print_bytes(const uint8_t *data, int length, int with_block_titles)
{
    for (int i = 0; i < length; i++) {
        if (with_block_titles && i % 512 == 0)
            printf("\n\n==================== Read Block%d ====================\n", i / 512);
        if (i % 8 == 0)
            printf("\n");
        printf("0x%02x ", data[i]);
    }
    printf("\n");
}

/* The size is given in 512-byte blocks, so data must hold blocks * 512 bytes; fwup_mmc_print_data
   below takes bytes instead. */
void fwup_mmc_dump_data(const uint8_t *data, int blocks)
{
    print_bytes(data, blocks * 512, 0);
}

void fwup_mmc_print_data(const uint8_t *data, int length)
{
    print_bytes(data, length, 1);
}

/* Reads and prints the first 512 bytes of partition 7 twice. The partition is opened read-only
   both times, and the write title is only printed. */
int fwup_mmc_cmd_test(void)
{
    uint8_t block[512];
    printf("================================ Read!!! ================================\n");
    if (!fwup_mmc_read(7, 0, block, sizeof block)) {
        printf("\33[33m [%s] Read From EMMC Fail\33[0m\n", G_STRFUNC);
        return 0;
    }
    fwup_mmc_print_data(block, sizeof block);
    printf("================================ write!!! ================================\n");
    printf("================================ Verify!!! ================================\n");
    if (!fwup_mmc_read(7, 0, block, sizeof block)) {
        printf("\33[33m [%s] Read From EMMC Fail\33[0m\n", G_STRFUNC);
        return 0;
    }
    fwup_mmc_print_data(block, sizeof block);
    return 1;
}

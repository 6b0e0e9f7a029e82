/* CRC-32 over memory and over a partition read back in 1 MiB pieces from the
 * medium (cached pages are dropped first), with read-back progress. */
#include "fwupgrade_crc.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fwupgrade_mmc.h"
#include "fwupgrade_progress.h"
#include "mmcstore.h"

uint32_t fwup_crc32_register(uint32_t reg, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; i++)
        reg = fwup_crc_table[(reg ^ data[i]) & 0xFFu] ^ (reg >> 8);
    return reg;
}

uint32_t fwup_crc32(uint32_t crc, const void *data, size_t len)
{
    return ~fwup_crc32_register(~crc, data, len);
}

uint32_t fwup_chk_crc(uint32_t crc, int index, uint32_t length, int header_flag, int img_type,
                      int stage)
{
    const uint64_t skip = header_flag ? FWUP_IMAGE_HEADER_SKIP : 0;
    const uint64_t on_partition = (uint64_t)length + skip;
    const int32_t total = (int32_t)((on_partition + FWUP_MMC_PIECE - 1) / FWUP_MMC_PIECE);
    uint32_t reg = ~crc;

    int fd = fwup_mmc_open(index, O_RDONLY);
    if (fd < 0)
        return ~reg;
    uint64_t capacity = 0;
    if (mmcstore_capacity(fd, &capacity) != 0 || capacity < on_partition) {
        g_warning("%s Nand Flash Read Error!!!", G_STRFUNC);
        close(fd);
        return ~reg;
    }
    (void)mmcstore_drop_cache(fd);

    uint8_t *buffer = malloc(FWUP_MMC_PIECE);
    if (!buffer) {
        close(fd);
        return ~reg;
    }
    uint64_t done = 0;  /* data bytes taken */
    uint64_t offset = 0; /* partition offset of the next piece */
    int32_t count = 0;
    int first = 1;
    while (done < length) {
        /* One step for each 1 MiB piece taken from the partition (the skipped
         * header counts), while eight or more data bytes remain: the count
         * reaches the total whether or not the header is skipped. */
        if (length - done >= 8) {
            count++;
            fwup_set_prgt_state((uint16_t)stage, 3, 0, count, total);
            g_usleep(100);
            if (img_type == 3)
                g_message("%s Crc Check Dubug .. Current[%d]", G_STRFUNC, (int)done);
        }
        uint64_t piece = on_partition - offset;
        if (piece > FWUP_MMC_PIECE)
            piece = FWUP_MMC_PIECE;
        memset(buffer, 0, FWUP_MMC_PIECE);
        if (mmcstore_pread_full(fd, buffer, (size_t)piece, offset) != 0) {
            g_warning("%s MMC Read Error!!! Mtd[%d] Offset[0x%08x]", G_STRFUNC, index,
                      (unsigned)offset);
            free(buffer);
            close(fd);
            return ~reg;
        }
        uint64_t start = (first && skip) ? skip : 0;
        first = 0;
        uint64_t take = piece - start;
        if (take > length - done)
            take = length - done;
        reg = fwup_crc32_register(reg, buffer + start, (size_t)take);
        done += take;
        offset += piece;
    }
    free(buffer);
    close(fd);
    return ~reg;
}

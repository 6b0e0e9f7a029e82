/* CRC-32 over memory; the CRC pass that every check of an upgrade takes its
 * bytes through, with its pauses; and the read-back of a partition in 1 MiB
 * pieces from the medium (cached pages are dropped first), with progress. */
#include "fwupgrade_crc.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fwupgrade_mmc.h"
#include "fwupgrade_progress.h"
#include "mmcstore.h"

/* Updates a table-driven CRC register byte by byte and builds a paced pass on top of it. A pass is
   begun with a length, may be extended, is fed its bytes in order and is then asked for its value;
   the register stays complemented in between. The partition check feeds such a pass from the
   device, piece by piece, while the step callback turns the pass's marks into progress. */
uint32_t fwup_crc32_register(uint32_t reg, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; i++)
        reg = fwup_crc_table[(reg ^ data[i]) & 0xFFu] ^ (reg >> 8);
    return reg;
}

uint32_t fwup_crc32(uint32_t crc, const void *data, size_t len)
{
    /* Complementing on entry and exit lets calls chain: the result for one buffer, passed as crc
       with the next, equals the CRC of both joined. A len of 0 returns crc unchanged. */
    return ~fwup_crc32_register(~crc, data, len);
}

/* Bytes taken one group at a time while a whole group remains. */
#define CRC_GROUP 8u

void fwup_crc_pass_begin(fwup_crc_pass *pass, uint32_t crc, uint64_t position, uint64_t length,
                         void (*step)(void *context, uint64_t taken), void *context)
{
    pass->reg = ~crc;
    pass->position = position;
    pass->left = length;
    pass->taken = 0;
    pass->step = step;
    pass->context = context;
}

void fwup_crc_pass_extend(fwup_crc_pass *pass, uint64_t length)
{
    /* Lengthening also changes the remainder modulo eight, and so which bytes count as the slow
       tail. */
    pass->left += length;
}

void fwup_crc_pass_take(fwup_crc_pass *pass, const uint8_t *data, size_t len)
{
    if (len > pass->left)
        len = (size_t)pass->left;
    while (len > 0) {
        /* taken + left is the whole pass length, so the tail is the same on every turn: a 20-byte
           pass has a tail of 4, takes 16 bytes grouped, then 4 singly. */
        const uint64_t tail = (pass->taken + pass->left) % CRC_GROUP;
        size_t n;
        if (pass->left > tail) {
            if (pass->taken == 0 || pass->position % FWUP_MMC_PIECE == 0) {
                if (pass->step)
                    pass->step(pass->context, pass->taken);
                g_usleep(FWUP_CRC_PAUSE_US);
            }
            /* Stopping at the mark makes the next turn see a position divisible by the piece size,
               so no step is skipped. From position 64 the first run is 1048512 bytes. */
            uint64_t until_mark = FWUP_MMC_PIECE - pass->position % FWUP_MMC_PIECE;
            uint64_t grouped = pass->left - tail;
            n = len;
            if (n > grouped)
                n = (size_t)grouped;
            if (n > until_mark)
                n = (size_t)until_mark;
        } else {
            g_usleep(FWUP_CRC_PAUSE_US);
            n = 1;
        }
        pass->reg = fwup_crc32_register(pass->reg, data, n);
        data += n;
        len -= n;
        pass->position += n;
        pass->taken += n;
        pass->left -= n;
    }
}

uint32_t fwup_crc_pass_value(const fwup_crc_pass *pass)
{
    return ~pass->reg;
}

void fwup_read_back_step(void *context, uint64_t taken)
{
    fwup_read_back *progress = context;
    progress->count++;
    fwup_set_prgt_state((uint16_t)progress->stage, 3, 0, progress->count, progress->total);
    if (progress->log_steps)
        g_message("%s Crc Check Dubug .. Current[%d]", "fwup_chk_crc", (int)taken);
}

uint32_t fwup_chk_crc(uint32_t crc, int index, uint32_t length, int header_flag, int img_type,
                      int stage)
{
    const uint64_t skip = header_flag ? FWUP_IMAGE_HEADER_SKIP : 0;
    const uint64_t on_partition = (uint64_t)length + skip;
    /* Rounds up, with the skipped header counted: a length of 1048576 plus 64 header bytes needs 2
       pieces. */
    const int32_t total = (int32_t)((on_partition + FWUP_MMC_PIECE - 1) / FWUP_MMC_PIECE);

    int fd = fwup_mmc_open(index, O_RDONLY);
    if (fd < 0)
        return crc;
    uint64_t capacity = 0;
    if (mmcstore_capacity(fd, &capacity) != 0 || capacity < on_partition) {
        g_warning("%s Nand Flash Read Error!!!", G_STRFUNC);
        close(fd);
        return crc;
    }
    (void)mmcstore_drop_cache(fd);

    uint8_t *buffer = malloc(FWUP_MMC_PIECE);
    if (!buffer) {
        close(fd);
        return crc;
    }
    /* The step marks fall on the partition's MiB pieces (the skipped header
     * counts), so that the count reaches the total either way. */
    fwup_read_back progress = {stage, 0, total, img_type == 3};
    fwup_crc_pass pass;
    fwup_crc_pass_begin(&pass, crc, skip, length, fwup_read_back_step, &progress);
    uint64_t offset = 0; /* partition offset of the next piece */
    while (pass.left > 0) {
        uint64_t piece = on_partition - offset;
        if (piece > FWUP_MMC_PIECE)
            piece = FWUP_MMC_PIECE;
        memset(buffer, 0, FWUP_MMC_PIECE);
        if (mmcstore_pread_full(fd, buffer, (size_t)piece, offset) != 0) {
            g_warning("%s MMC Read Error!!! Mtd[%d] Offset[0x%08x]", G_STRFUNC, index,
                      (unsigned)offset);
            break;
        }
        /* Only the first piece holds the header, so only there does the data start later; reads
           stay aligned to whole pieces. */
        uint64_t start = offset == 0 ? skip : 0;
        fwup_crc_pass_take(&pass, buffer + start, (size_t)(piece - start));
        offset += piece;
    }
    free(buffer);
    close(fd);
    return fwup_crc_pass_value(&pass);
}

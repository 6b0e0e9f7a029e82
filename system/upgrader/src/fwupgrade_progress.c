/* Upgrade progress records and the percentage file. The file is replaced by a
 * rename of a freshly made temporary file, so a planted link is never followed
 * and readers never see a half-written number. */
#define _GNU_SOURCE
#include "fwupgrade_progress.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fwupgrade_settings.h"

/* Two process-wide records feed the percentage file. A caller's stage, step, error and counts are
   stored in _prgt; the eMMC writer's counts are copied over those in _prgt, turned into a
   percentage and written out. A failure to write the file is not reported to the caller, and the
   previous number then stays in place. */
fwup_prgt_t _prgt;
yq_mmc_prog_t _mmc_prog;

fwup_prgt_t *fwup_set_prgt_state(uint16_t stage, uint16_t step, int32_t error, int32_t current,
                                 int32_t total)
{
    _prgt.stage = stage;
    _prgt.step = step;
    _prgt.error = error;
    _prgt.current = current;
    _prgt.total = total;
    return &_prgt;
}

static void write_progress_file(int percent)
{
    char path[4096];
    if (fwup_setting_path(FWUP_PATH_PROGRESS, path, sizeof path) != 0)
        return;
    char temp[4096 + 16];
    if (snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= (int)sizeof temp)
        return;
    /* The temporary file lies beside the target, so the rename stays within one file system and
       swaps the number in one step. */
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0)
        return;
    char text[16];
    int n = snprintf(text, sizeof text, "%d", percent);
    /* mkostemp creates the file with mode 0600; 0644 lets programs of other users read it. */
    int ok = fchmod(fd, 0644) == 0 && write(fd, text, (size_t)n) == n;
    if (close(fd) != 0)
        ok = 0;
    if (!ok || rename(temp, path) != 0)
        unlink(temp);
}

void _fwup_update_progress(const fwup_prgt_t *record)
{
    int percent = 0;
    if (record && record->current != 0 && record->total != 0) {
        /* Double arithmetic keeps current * 100 from overflowing 32 bits; the cast drops the
           fraction, so 2 of 3 gives 66. */
        percent = (int)((uint32_t)record->current * 100.0 / (uint32_t)record->total);
        g_message("write... [%d / %d] => [%d]", record->current, record->total, percent);
    }
    write_progress_file(percent);
}

void fwup_prgt_cb_func_mmc(const yq_mmc_prog_t *record)
{
    /* Stage, step and error keep the values last stored. */
    _prgt.total = record->tot_block_cnt;
    _prgt.current = record->cur_block_cnt;
    _fwup_update_progress(&_prgt);
}

void fwup_mmc_prog_cb_func(yq_mmc_prog_t *record, int value)
{
    (void)value;
    *record = _mmc_prog;
    fwup_prgt_cb_func_mmc(record);
}

yq_mmc_prog_t *yq_mmc_get_prog_data(void)
{
    return &_mmc_prog;
}

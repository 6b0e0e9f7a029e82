/* Progress records of an upgrade: the installer's (stage, step, error, current,
 * total), the eMMC sparse writer's record, and the percentage file that other
 * programs poll (/tmp/fw_prgt under the upgrade root). */
#ifndef FWUPGRADE_PROGRESS_H
#define FWUPGRADE_PROGRESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    YQ_MMC_PRGT_NONE = 0,
    YQ_MMC_PRGT_START = 5,
    YQ_MMC_PRGT_WRITING = 6,
    YQ_MMC_PRGT_DONE = 7,
    YQ_MMC_PRGT_FAIL = 8,
};

typedef struct {
    int32_t state;
    int32_t cur_block_cnt;
    int32_t tot_block_cnt;
    int32_t bad_block_cnt;
} yq_mmc_prog_t;

typedef struct {
    uint16_t stage;
    uint16_t step;
    int32_t error;
    int32_t current;
    int32_t total;
} fwup_prgt_t;

/* Progress callback of the sparse writer: called with _mmc_prog and 0. */
typedef void (*fwup_mmc_prog_cb)(yq_mmc_prog_t *record, int value);

extern fwup_prgt_t _prgt;
extern yq_mmc_prog_t _mmc_prog;

/* Stores the five values in _prgt and returns it. */
fwup_prgt_t *fwup_set_prgt_state(uint16_t stage, uint16_t step, int32_t error, int32_t current,
                                 int32_t total);

/* Writes the record's percentage (current x 100 / total, 0 unless both are
 * non-zero) to the progress file, replacing it through a temporary file. */
void _fwup_update_progress(const fwup_prgt_t *record);

/* Takes the sparse writer's counts into _prgt and writes the progress file. */
void fwup_prgt_cb_func_mmc(const yq_mmc_prog_t *record);

/* The callback the installer gives the sparse writer. */
void fwup_mmc_prog_cb_func(yq_mmc_prog_t *record, int value);

yq_mmc_prog_t *yq_mmc_get_prog_data(void);

#ifdef __cplusplus
}
#endif

#endif

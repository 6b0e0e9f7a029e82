/* Timing logs of the API for a host measuring the middleware: CSV writers
 * appending one line of a channel's timing figures per call, the system's
 * used memory, and the still-picture timing the API itself records. */
#ifndef FACEMW_DQVL1_TIMING_H
#define FACEMW_DQVL1_TIMING_H

#include <stdint.h>

#include "dqvl1_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Still results taken by the API over every handle: the last call's
 * duration (ms), their number and the mean ms per result since the first. */
typedef struct DQVL1_WAITALL_STAT_ST {
    uint64_t waitall_cost;
    uint32_t waitall_count;
    uint64_t waitall_ratecost;
    uint64_t first_ms;
} DQVL1_WAITALL_STAT_ST;

extern DQVL1_WAITALL_STAT_ST g_dqvl1_waitall_stat;

int dqvl1_write_feed_csv(const char *path, int32_t channel, int32_t frame_id, int32_t face_count, int32_t frame_rate);
int dqvl1_write_put_csv(const char *path, int32_t channel, int32_t frame_id, int32_t frame_rate);
int dqvl1_write_wait_csv(const char *path, int32_t channel, int32_t frame_id, int32_t face_count, int32_t frame_rate);
int dqvl1_write_staticface_csv(const char *path, int32_t channel, int32_t frame_id);
int dqvl1_write_feature_csv_file(const char *path, int32_t a, int32_t b);
int dqvl1_write_csv_file_test(const char *path, int32_t a, int32_t b);
int dqvl1_write_csv_file_init_mem(const char *path, int32_t a, int32_t b);
int dqvl1_write_csv_end_file(const char *path);
int32_t dqvl1_get_used_mem(void);
/* The memory-information file read by dqvl1_get_used_mem (tests point it
 * elsewhere). */
extern const char *g_dqvl1_meminfo_path;

/* Records of the still-picture calls: a submission of `cost` ms on a
 * handle, and a result taken after `cost` ms. */
void dqvl1_note_still_put(const DQVL1_HANDLE_INFO *h, uint64_t cost);
void dqvl1_note_still_result(uint64_t cost);

#ifdef __cplusplus
}
#endif

#endif

/* Per-channel timing statistics of the SDK glue in a System V shared-memory
 * segment (key SDK_COMMON_SHM_KEY) that an outside monitor reads. The
 * segment is made with mode 0600 and attached only when this user owns it. */
#ifndef FACEMW_SDK_COMMON_SHARE_MEM_H
#define FACEMW_SDK_COMMON_SHARE_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the byte layout that the writing process and a reader in another process must agree on,
   together with the calls that fill it. sdk_common_share_mem_init has to succeed first; until then
   the setters return without effect. The timing setters then pick one record by channel and by
   side or slot and update it in place, while the usage and text calls write fields that belong to
   the whole segment. */
#define SDK_COMMON_SHM_KEY 0x07665544
#define SDK_COMMON_SHM_SIZE 14880
#define SDK_COMMON_SHM_MAGIC 20190319u
#define SDK_COMMON_SHM_CHANNELS 17

typedef struct SDK_COMMON_FRAME_RATE_ST {
    int32_t valid;
    int32_t reserved0;
    uint64_t last_id;
    int32_t calls;
    int32_t ok_count;
    int32_t fail_count;
    int32_t reserved1;
    /* Zero means no successful call yet; afterwards it stays fixed as the start of the avg_fps
       measurement. */
    uint64_t first_ms;
    float avg_fps;
    int32_t reserved2;
    uint64_t window_ms;
    /* Climbs to 500 and stays there until the next successful call opens a new window. */
    int32_t window_count;
    float window_fps;
    uint64_t second_ms;
    int32_t second_count;
    int32_t last_second_count;
} SDK_COMMON_FRAME_RATE_ST;

typedef struct SDK_COMMON_PROCESS_TIME_ST {
    int32_t valid;
    int32_t reserved0;
    uint64_t last_id;
    int32_t count;
    int32_t reserved1;
    uint64_t last_ms;
    uint64_t max_ms;
    /* Zero stands for no sample yet, so the next sample replaces it. */
    uint64_t min_ms;
    float avg_ms;
    int32_t reserved2;
} SDK_COMMON_PROCESS_TIME_ST;

typedef struct SDK_COMMON_INTERVAL_ST {
    int32_t valid;
    int32_t reserved0;
    uint64_t last_id;
    int32_t count;
    int32_t reserved1;
    /* Zero until the first stamp arrives; that stamp only opens an interval and is not counted. */
    uint64_t last_stamp_ms;
    uint64_t last_interval_ms;
    uint64_t max_ms;
    uint64_t min_ms;
    float avg_ms;
    int32_t reserved2;
} SDK_COMMON_INTERVAL_ST;

typedef struct SDK_COMMON_SHARE_MEM_ST {
    uint32_t magic;
    /* In these pairs index 0 is written by sdk_common_set_node_usage and index 1 by
       sdk_common_set_usage_b. */
    int32_t total[2];
    int32_t max_used[2];
    int32_t used[2];
    int32_t full_count[2];
    float avg_used[2];
    int32_t reserved;
    SDK_COMMON_FRAME_RATE_ST frame_rate[SDK_COMMON_SHM_CHANNELS][2];
    SDK_COMMON_PROCESS_TIME_ST process_time[SDK_COMMON_SHM_CHANNELS][8];
    SDK_COMMON_INTERVAL_ST interval[SDK_COMMON_SHM_CHANNELS][4];
    char text_a[48];
    char text_b[96];
} SDK_COMMON_SHARE_MEM_ST;

int sdk_common_share_mem_init(void);
void sdk_common_set_frame_rate(int32_t channel, uint64_t id, uint32_t side, uint32_t failed);
void sdk_common_set_process_time(int32_t channel, uint64_t id, uint64_t elapsed_ms, uint32_t slot);
void sdk_common_set_interval_time(int32_t channel, uint64_t id, uint64_t stamp_ms, uint32_t slot);
void sdk_common_set_node_usage(int32_t total, int32_t used);
void sdk_common_set_usage_b(int32_t total, int32_t used);
void sdk_common_set_text(const char *a, const char *b);
/* The attached segment, or null (for inspection). */
const SDK_COMMON_SHARE_MEM_ST *sdk_common_share_mem_get(void);

#ifdef __cplusplus
}
#endif

#endif

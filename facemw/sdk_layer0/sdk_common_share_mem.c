/* Per-channel timing statistics in System V shared memory for an outside
 * monitor. The segment is made with mode 0644, so that a monitor of any
 * user can read it, and adopted only when its owner is the effective user
 * of this process and no one else may write it. */
#include "sdk_common_share_mem.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "bl_time.h"

/* Keeps one process-wide pointer to the statistics segment and updates running figures in it
   directly. sdk_common_share_mem_init finds or creates the segment, maps it, clears it and only
   then publishes the pointer; the setters load that pointer first and return at once while it is
   null. The timing setters then check channel and slot, pick a record and fold the new sample in
   without keeping a history. The assertions pin the offsets, because a reader in another process
   relies on the same layout. */
_Static_assert(sizeof(SDK_COMMON_FRAME_RATE_ST) == 80, "frame-rate record");
_Static_assert(sizeof(SDK_COMMON_PROCESS_TIME_ST) == 56, "processing-time record");
_Static_assert(sizeof(SDK_COMMON_INTERVAL_ST) == 64, "interval record");
_Static_assert(offsetof(SDK_COMMON_SHARE_MEM_ST, total) == 4, "usage totals");
_Static_assert(offsetof(SDK_COMMON_SHARE_MEM_ST, avg_used) == 36, "usage averages");
_Static_assert(offsetof(SDK_COMMON_SHARE_MEM_ST, frame_rate) == 48, "frame rates");
/* 48 + 17 channels x 2 sides x 80 bytes = 2768. Changing the channel count or a record size moves
   everything behind it. */
_Static_assert(offsetof(SDK_COMMON_SHARE_MEM_ST, process_time) == 2768, "processing times");
_Static_assert(offsetof(SDK_COMMON_SHARE_MEM_ST, interval) == 10384, "intervals");
_Static_assert(offsetof(SDK_COMMON_SHARE_MEM_ST, text_a) == 14736, "text a");
_Static_assert(offsetof(SDK_COMMON_SHARE_MEM_ST, text_b) == 14784, "text b");
_Static_assert(sizeof(SDK_COMMON_SHARE_MEM_ST) == SDK_COMMON_SHM_SIZE, "segment size");

static SDK_COMMON_SHARE_MEM_ST *g_shm;

/* Id of our own segment: an existing one only when this user owns it and no
 * one else may write it; else a new one. -1 on failure. */
#define SHM_MODE 0644

static int get_own_segment(void)
{
    /* Without IPC_CREAT this only finds an existing segment; it also fails when that segment is
       smaller than the requested size. */
    int id = shmget(SDK_COMMON_SHM_KEY, SDK_COMMON_SHM_SIZE, SHM_MODE);
    if (id >= 0) {
        struct shmid_ds ds;
        /* Owner and creator are both compared, since either one may change the mode or remove the
           segment. The mask 0022 is write permission for group and others: 0644 passes, 0664 is
           refused. */
        if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_perm.uid != geteuid() || ds.shm_perm.cuid != geteuid() ||
            (ds.shm_perm.mode & 0022) != 0) {
            printf("%s(%d): shm segment not owned by us\n", __func__, __LINE__);
            return -1;
        }
        /* A segment of ours made private earlier becomes readable. */
        if ((ds.shm_perm.mode & 0777) != SHM_MODE) {
            ds.shm_perm.mode = (ds.shm_perm.mode & ~0777u) | SHM_MODE;
            shmctl(id, IPC_SET, &ds);
        }
        return id;
    }
    /* IPC_EXCL makes this fail if a segment with the key exists after all, so one that has not
       passed the ownership check is never adopted here. */
    return shmget(SDK_COMMON_SHM_KEY, SDK_COMMON_SHM_SIZE, IPC_CREAT | IPC_EXCL | SHM_MODE);
}

int sdk_common_share_mem_init(void)
{
    /* A repeated call succeeds without mapping again and without clearing the figures gathered so
       far. */
    if (g_shm != NULL)
        return 0;
    int id = get_own_segment();
    if (id < 0) {
        printf("%s(%d): shmget error\n", __func__, __LINE__);
        return -1;
    }
    void *p = shmat(id, NULL, 0);
    if (p == (void *)-1) {
        printf("%s(%d): shmat error\n", __func__, __LINE__);
        shmctl(id, IPC_RMID, NULL);
        return -1;
    }
    /* An adopted segment may still hold figures from an earlier run. The setters read zero as no
       sample yet, so clearing is what restarts them. */
    memset(p, 0, SDK_COMMON_SHM_SIZE);
    ((SDK_COMMON_SHARE_MEM_ST *)p)->magic = SDK_COMMON_SHM_MAGIC;
    /* Release order pairs with the acquire loads: a thread that sees the pointer also sees the
       cleared segment and its magic. */
    __atomic_store_n(&g_shm, (SDK_COMMON_SHARE_MEM_ST *)p, __ATOMIC_RELEASE);
    return 0;
}

const SDK_COMMON_SHARE_MEM_ST *sdk_common_share_mem_get(void)
{
    return __atomic_load_n(&g_shm, __ATOMIC_ACQUIRE);
}

static SDK_COMMON_SHARE_MEM_ST *attached(void)
{
    return __atomic_load_n(&g_shm, __ATOMIC_ACQUIRE);
}

/* Takes the caller's function name and line, so the message points at the setter that got the bad
   channel. Valid channels are 0 to 16. */
static int channel_ok(int32_t channel, const char *func, int line)
{
    if (channel < 0 || channel >= SDK_COMMON_SHM_CHANNELS) {
        printf("%s(%d): intput chn = %d err\n", func, line, channel);
        return 0;
    }
    return 1;
}

void sdk_common_set_frame_rate(int32_t channel, uint64_t id, uint32_t side, uint32_t failed)
{
    SDK_COMMON_SHARE_MEM_ST *shm = attached();
    if (shm == NULL)
        return;
    if (!channel_ok(channel, __func__, __LINE__) || side > 1)
        return;
    SDK_COMMON_FRAME_RATE_ST *r = &shm->frame_rate[channel][side];
    uint64_t now = bl_get_relative_time_ms();
    r->calls++;
    r->last_id = id;
    r->valid = 1;
    /* A failed call counts in calls and fail_count and updates last_id, but leaves the rates
       untouched. */
    if (failed) {
        r->fail_count++;
        return;
    }
    r->ok_count++;
    if (r->first_ms == 0)
        r->first_ms = now;
    /* Mean milliseconds per success since the first one: 100 successes in 4000 ms give 40, hence
       25 fps. The first success gives 0 ms, and the zero test avoids dividing by it. */
    float t = (float)(now - r->first_ms) / (float)r->ok_count;
    r->avg_fps = t == 0.0f ? 0.0f : 1000.0f / t;
    /* The success after a full window starts the next one. window_fps keeps its old value until
       that window is full too. */
    if (r->window_count == 0 || r->window_count == 500) {
        r->window_ms = now;
        r->window_count = 0;
    }
    r->window_count++;
    if (r->window_count == 500) {
        t = (float)(now - r->window_ms) / 500.0f;
        r->window_fps = t == 0.0f ? 0.0f : 1000.0f / t;
    }
    /* A period closes only when a success arrives more than 1000 ms after its start, so it lasts
       longer when calls pause. The finished count is set aside, which gives a reader a settled
       value while second_count grows. */
    if (now - r->second_ms > 1000) {
        r->last_second_count = r->second_count;
        r->second_count = 0;
        r->second_ms = now;
    } else {
        r->second_count++;
    }
}

/* Zero means unset for the minimum and the average. The average halves its old value with each
   sample, so recent ones dominate: 40, then 60, then 100 gives 40, 50, 75. */
static void update_min_max_avg(uint64_t x, uint64_t *min_ms, uint64_t *max_ms, float *avg_ms)
{
    if (*min_ms == 0 || *min_ms > x)
        *min_ms = x;
    if (*max_ms < x)
        *max_ms = x;
    *avg_ms = *avg_ms == 0.0f ? (float)x : *avg_ms / 2.0f + (float)x / 2.0f;
}

void sdk_common_set_process_time(int32_t channel, uint64_t id, uint64_t elapsed_ms, uint32_t slot)
{
    SDK_COMMON_SHARE_MEM_ST *shm = attached();
    if (shm == NULL)
        return;
    if (!channel_ok(channel, __func__, __LINE__) || slot > 7)
        return;
    SDK_COMMON_PROCESS_TIME_ST *r = &shm->process_time[channel][slot];
    r->count++;
    r->last_id = id;
    r->valid = 1;
    update_min_max_avg(elapsed_ms, &r->min_ms, &r->max_ms, &r->avg_ms);
    r->last_ms = elapsed_ms;
}

void sdk_common_set_interval_time(int32_t channel, uint64_t id, uint64_t stamp_ms, uint32_t slot)
{
    SDK_COMMON_SHARE_MEM_ST *shm = attached();
    if (shm == NULL)
        return;
    if (!channel_ok(channel, __func__, __LINE__) || slot > 3)
        return;
    SDK_COMMON_INTERVAL_ST *r = &shm->interval[channel][slot];
    /* One stamp alone makes no interval, so it is only stored, and valid stays 0 until the second
       one. */
    if (r->last_stamp_ms == 0) {
        r->last_stamp_ms = stamp_ms;
        return;
    }
    /* Unsigned, so stamps must not run backwards within a slot: a smaller stamp would wrap to a
       huge interval. */
    uint64_t d = stamp_ms - r->last_stamp_ms;
    r->valid = 1;
    r->count++;
    r->last_id = id;
    update_min_max_avg(d, &r->min_ms, &r->max_ms, &r->avg_ms);
    r->last_stamp_ms = stamp_ms;
    r->last_interval_ms = d;
}

static void set_usage(int which, int32_t total, int32_t used)
{
    SDK_COMMON_SHARE_MEM_ST *shm = attached();
    if (shm == NULL)
        return;
    shm->total[which] = total;
    shm->used[which] = used;
    if (used > shm->max_used[which])
        shm->max_used[which] = used;
    /* Same halving average as for the times: an average of 4 followed by 6 in use becomes 5. */
    shm->avg_used[which] =
        shm->avg_used[which] == 0.0f ? (float)used : shm->avg_used[which] / 2.0f + (float)used / 2.0f;
    /* Counts the reports that found everything in use, not the time spent in that state. */
    if (total == used)
        shm->full_count[which]++;
}

void sdk_common_set_node_usage(int32_t total, int32_t used)
{
    set_usage(0, total, used);
}

void sdk_common_set_usage_b(int32_t total, int32_t used)
{
    set_usage(1, total, used);
}

void sdk_common_set_text(const char *a, const char *b)
{
    SDK_COMMON_SHARE_MEM_ST *shm = attached();
    /* Both texts are required; if either is null, neither field changes. */
    if (shm == NULL || a == NULL || b == NULL)
        return;
    /* Bounded copies that keep both fields terminated. */
    snprintf(shm->text_a, sizeof(shm->text_a), "%s", a);
    /* At most 95 characters are kept here and 47 in text_a; longer text is cut off. */
    snprintf(shm->text_b, sizeof(shm->text_b), "%s", b);
}

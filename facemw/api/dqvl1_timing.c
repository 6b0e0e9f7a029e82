/* CSV timing logs, the used-memory reader and the still-picture timing
 * records. The writers read a channel's records only while the capture
 * engine runs and the channel is one of its contexts. */
#include "dqvl1_timing.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bl_log.h"
#include "bl_time.h"
#include "hi3559_capture.h"

#define API_ERR(fmt, ...) BL_LOG(BL_MOD_API, 1, fmt, ##__VA_ARGS__)

#define CSV_LINE_MAX 1204

/* One record for all channels, unlike the put timings, which live in each capture context. The
   code here touches it under g_timing_mutex. */
DQVL1_WAITALL_STAT_ST g_dqvl1_waitall_stat;
/* A variable rather than a constant, so dqvl1_get_used_mem can be pointed at another file with the
   same line layout. */
const char *g_dqvl1_meminfo_path = "/proc/meminfo";
/* Several host threads may run still pictures at once. */
static pthread_mutex_t g_timing_mutex = PTHREAD_MUTEX_INITIALIZER;

/* Mean wall-clock milliseconds per item since the first one began, idle time included and rounded
   down: start 1000, now 1100, 3 items give 33. A count of 0 gives 0 instead of a division by zero. */
static uint64_t per_item(uint64_t first_ms, uint64_t count)
{
    return count == 0 ? 0 : (bl_get_relative_time_ms() - first_ms) / count;
}

/* Records one put of a still picture in the handle's capture context; without a context nothing is
   recorded. */
void dqvl1_note_still_put(const DQVL1_HANDLE_INFO *h, uint64_t cost)
{
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_ctx((int)h->capture_key);
    if (ctx == NULL)
        return;
    HI3559_TIME_STAT_ST *t = &ctx->time_stat;
    pthread_mutex_lock(&g_timing_mutex);
    /* The start is moved back by the first item's own cost, so that its time is counted. With cost
       40 at time 1040 the start is 1000 and the first mean is 40, not 0. */
    if (t->putframe_count == 0)
        t->putframe_first_ms = bl_get_relative_time_ms() - cost;
    t->putframe_cost = cost;
    t->putframe_count++;
    t->putframe_ratecost = per_item(t->putframe_first_ms, t->putframe_count);
    pthread_mutex_unlock(&g_timing_mutex);
}

/* Takes no handle, so results from all channels add up in the one shared record and its mean
   covers them together. */
void dqvl1_note_still_result(uint64_t cost)
{
    DQVL1_WAITALL_STAT_ST *w = &g_dqvl1_waitall_stat;
    pthread_mutex_lock(&g_timing_mutex);
    if (w->waitall_count == 0)
        w->first_ms = bl_get_relative_time_ms() - cost;
    w->waitall_cost = cost;
    w->waitall_count++;
    w->waitall_ratecost = per_item(w->first_ms, w->waitall_count);
    pthread_mutex_unlock(&g_timing_mutex);
}

/* The timing record of a channel, or NULL (logged) when the engine is not
 * running or the channel is none of its contexts. */
static const HI3559_TIME_STAT_ST *channel_stat(int32_t channel)
{
    /* Tested before the context count and the context itself are looked at, since those are used
       only with a running engine. */
    if (!__atomic_load_n(&g_hi3559_capture_mgr.inited, __ATOMIC_ACQUIRE)) {
        API_ERR("capture engine not started !!!\n");
        return NULL;
    }
    if (channel < 0 || channel >= g_hi3559_capture_mgr.count) {
        API_ERR("channel %d out of range [0,%d) !!!\n", channel, g_hi3559_capture_mgr.count);
        return NULL;
    }
    HI3559_CAPTURE_CTX_ST *ctx = hi3559_get_ctx(channel);
    /* Points into the live context, not to a copy. A reader that needs still-picture fields
       belonging to the same update copies them under g_timing_mutex, as dqvl1_write_staticface_csv
       does. */
    return ctx != NULL ? &ctx->time_stat : NULL;
}

/* Success means only that the stream took the text; it may still sit in the buffer, which is why
   append also checks fclose. */
static int put_text(FILE *f, const char *path, const char *text)
{
    const size_t n = strlen(text);
    if (fwrite(text, 1, n, f) != n) {
        API_ERR("fwrite %s error: %s !!!\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

/* Appends `line` (and, to a new file, `header` first); NULL writes nothing. */
static int append(const char *path, const char *header, const char *line)
{
    if (path == NULL) {
        API_ERR("fopen %s error: %s !!!\n", "(null)", strerror(EINVAL));
        return -1;
    }
    /* Has to be asked before fopen, because mode "a+" creates a missing file and the header would
       then never be written. */
    const int is_new = access(path, F_OK) != 0;
    /* The file is created even when both header and line are NULL; the calls that pass neither
       rely on that. */
    FILE *f = fopen(path, "a+");
    if (f == NULL) {
        API_ERR("fopen %s error: %s !!!\n", path, strerror(errno));
        return -1;
    }
    int ret = 0;
    if (is_new && header != NULL)
        ret = put_text(f, path, header);
    if (ret == 0 && line != NULL)
        ret = put_text(f, path, line);
    /* Buffered text is written out here, so a full disk may show up only now. The file is closed
       on every path, and an earlier failure keeps its code without a second log entry. */
    if (fclose(f) != 0 && ret == 0) {
        API_ERR("fwrite %s error: %s !!!\n", path, strerror(errno));
        ret = -1;
    }
    return ret;
}

/* The order of the values must match the header string below, which reaches the file only when it
   is new. A file left by an earlier run simply grows. */
int dqvl1_write_feed_csv(const char *path, int32_t channel, int32_t frame_id, int32_t face_count, int32_t frame_rate)
{
    const HI3559_TIME_STAT_ST *t = channel_stat(channel);
    if (t == NULL)
        return -1;
    char line[CSV_LINE_MAX];
    snprintf(line, sizeof(line), "%d,%d,%llu,%d,%llu,%d,%llu,%d,%d \r\n", frame_id, face_count,
             (unsigned long long)t->feed_cost, (int)t->feed_count, (unsigned long long)t->send_cost,
             (int)t->send_count, (unsigned long long)t->recv_cost, (int)t->recv_count, frame_rate);
    return append(path,
                  "frame_id,face_count,feedimage_cost(ms),feedimage_count,send_cost(ms),send_count,recv_cost(ms),"
                  "recv_count,frame_rate \r\n",
                  line);
}

/* The last column is the relative time at which the line is built, not a timestamp belonging to
   the frame. */
int dqvl1_write_put_csv(const char *path, int32_t channel, int32_t frame_id, int32_t frame_rate)
{
    const HI3559_TIME_STAT_ST *t = channel_stat(channel);
    if (t == NULL)
        return -1;
    char line[CSV_LINE_MAX];
    snprintf(line, sizeof(line), "%d,%llu,%d,%llu,%d,%d,%llu \r\n", frame_id, (unsigned long long)t->put_cost,
             (int)t->put_count, (unsigned long long)t->send_cost, (int)t->send_count, frame_rate,
             (unsigned long long)bl_get_relative_time_ms());
    return append(path, "frame_id,putimage_cost(ms),putimage_count,send_cost(ms),send_count, frame_rate(fps), pts(ms) \r\n",
                  line);
}

/* Pairs the wait figures with the receive figures, where the put log pairs put with send. Its last
   column is likewise the time of writing. */
int dqvl1_write_wait_csv(const char *path, int32_t channel, int32_t frame_id, int32_t face_count, int32_t frame_rate)
{
    const HI3559_TIME_STAT_ST *t = channel_stat(channel);
    if (t == NULL)
        return -1;
    char line[CSV_LINE_MAX];
    snprintf(line, sizeof(line), "%d,%d,%llu,%d,%llu,%d,%d,%llu \r\n", frame_id, face_count,
             (unsigned long long)t->wait_cost, (int)t->wait_count, (unsigned long long)t->recv_cost,
             (int)t->recv_count, frame_rate, (unsigned long long)bl_get_relative_time_ms());
    return append(path,
                  "frame_id,face_count,waitimage_cost(ms),waitimage_count,recv_cost(ms),recv_count, frame_rate(fps), "
                  "pts(ms) \r\n",
                  line);
}

int dqvl1_write_staticface_csv(const char *path, int32_t channel, int32_t frame_id)
{
    const HI3559_TIME_STAT_ST *stat = channel_stat(channel);
    if (stat == NULL)
        return -1;
    /* Both records are copied under one lock, so the cost, count and mean of each come from the
       same update. Formatting and file access happen after the unlock and do not hold up threads
       that note timings. */
    pthread_mutex_lock(&g_timing_mutex);
    const HI3559_TIME_STAT_ST copy = *stat;
    const DQVL1_WAITALL_STAT_ST all = g_dqvl1_waitall_stat;
    pthread_mutex_unlock(&g_timing_mutex);
    const HI3559_TIME_STAT_ST *t = &copy;
    const DQVL1_WAITALL_STAT_ST *w = &all;
    /* Turns a mean in milliseconds into items per second: 40 gives 25. A mean of 0 gives 0 to
       avoid dividing by zero, and any mean above 1000 also rounds down to 0. */
    const int put_rate = t->putframe_ratecost == 0 ? 0 : (int)(1000 / t->putframe_ratecost);
    const int all_rate = w->waitall_ratecost == 0 ? 0 : (int)(1000 / w->waitall_ratecost);
    char line[CSV_LINE_MAX];
    snprintf(line, sizeof(line), "%d,%llu,%d,%llu,%d,%llu,%d,%llu,%d,%d \r\n", frame_id,
             (unsigned long long)t->putframe_cost, (int)t->putframe_count, (unsigned long long)t->putframe_ratecost,
             put_rate, (unsigned long long)t->waitframe_cost, (int)t->waitframe_count,
             (unsigned long long)w->waitall_cost, (int)w->waitall_count, all_rate);
    return append(path,
                  "frame_id,putframe_cost(ms),fputframe_count,putframe_ratecost(ms),putframe_rate,waitframe_cost(ms),"
                  "waitframe_count,waitall_cost(ms),waitall_count,waitall_rate \r\n",
                  line);
}

/* Writes at most the header, and that only to a new file; an existing one is left unchanged. The
   two numbers are ignored. */
int dqvl1_write_feature_csv_file(const char *path, int32_t a, int32_t b)
{
    (void)a;
    (void)b;
    return append(path, "frame_id,face_count,feature_cost(ms),feature_mem(KB), used_mem3(KB) \r\n", NULL);
}

/* With neither header nor line this only makes sure the file exists and can be opened for
   appending. */
int dqvl1_write_csv_file_test(const char *path, int32_t a, int32_t b)
{
    (void)a;
    (void)b;
    return append(path, NULL, NULL);
}

int dqvl1_write_csv_file_init_mem(const char *path, int32_t a, int32_t b)
{
    (void)a;
    (void)b;
    return append(path, NULL, NULL);
}

int dqvl1_write_csv_end_file(const char *path)
{
    API_ERR("############ Enter dqvl1_write_csv_end_file ########### !!!\n");
    int ret = append(path, NULL, NULL);
    API_ERR("############ OUT dqvl1_write_csv_end_file ########### !!!\n");
    return ret;
}

/* Takes the first five lines by position, not by name; on Linux these are total, free, available,
   buffers and cached, in kB. The third is read only to get past it: 1000, 200, 500, 50, 150 give
   600. An unreadable file gives 0. */
int32_t dqvl1_get_used_mem(void)
{
    FILE *f = fopen(g_dqvl1_meminfo_path, "r");
    if (f == NULL)
        return 0;
    int v[5] = {0, 0, 0, 0, 0};
    char name[64];
    for (int i = 0; i < 5; i++) {
        char line[256];
        /* The width 63 leaves room for the terminator in name. A short or malformed file ends the
           loop, and the values not reached count as 0. */
        if (fgets(line, sizeof(line), f) == NULL || sscanf(line, "%63s %d", name, &v[i]) != 2)
            break;
    }
    fclose(f);
    return v[0] - v[1] - v[3] - v[4];
}

/* Sink thread: feeds the video-loss clip at 5 frames per second to entries
 * whose video has stopped, and prints the frame counters every 15 s. */
#include "rtsvctl_internal.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "zuvutils.h"

/* Runs a loop that feeds one of five ready-made pictures every 200 ms to entries whose video has
   gone quiet, and now and then prints and clears the frame counters. The clip is loaded once at
   thread start, either wholly from files or wholly from the built-in arrays, and freed after
   sink_running turns zero. Each due picture is wrapped in one frame object that all receiving
   entries share. Entries are fetched by position with rtsvctl_entry_at, and each one fetched must
   go back through rtsvctl_entry_release. */
#define CLIP_FRAMES 5
#define CLIP_PERIOD_MS (1000 / 5)
/* Compared with >, so a gap of 1999 ms is still tolerated and 2000 ms counts as loss. */
#define VLOSS_AFTER_MS 1999
#define STAT_PERIOD_MS 14999

/* data points either into loaded or at the built-in arrays; only loaded is owned, and it stays
   NULL for built-in pictures. */
typedef struct {
    const unsigned char *data[CLIP_FRAMES];
    uint32_t size[CLIP_FRAMES];
    unsigned char *loaded[CLIP_FRAMES]; /* buffers read from files */
} VLOSS_CLIP;

static void clip_release(VLOSS_CLIP *clip)
{
    for (int n = 0; n < CLIP_FRAMES; n++) {
        free(clip->loaded[n]);
        clip->loaded[n] = NULL;
    }
}

/* Returns a buffer the caller must free, or NULL; *size is written only on success. */
static unsigned char *read_whole(const char *path, uint32_t *size)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        return NULL;
    unsigned char *buffer = NULL;
    long length = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        length = ftell(file);
    /* Refuses empty files and those above 64 MiB, which also keeps the length within uint32_t. */
    if (length > 0 && length <= 64L * 1024 * 1024 && fseek(file, 0, SEEK_SET) == 0) {
        buffer = malloc((size_t)length);
        if (buffer != NULL && fread(buffer, 1, (size_t)length, file) != (size_t)length) {
            free(buffer);
            buffer = NULL;
        }
    }
    fclose(file);
    if (buffer != NULL)
        *size = (uint32_t)length;
    return buffer;
}

static int clip_from_files(VLOSS_CLIP *clip)
{
    char paths[CLIP_FRAMES][256];
    for (int n = 0; n < CLIP_FRAMES; n++) {
        snprintf(paths[n], sizeof paths[n], RTSVCTL_VLOSS_DIR "/vloss%02d.raw", n + 1);
        if (access(paths[n], R_OK) != 0)
            return -1;
    }
    for (int n = 0; n < CLIP_FRAMES; n++) {
        clip->loaded[n] = read_whole(paths[n], &clip->size[n]);
        if (clip->loaded[n] == NULL) {
            /* Frees the pictures read so far and nulls them, so the release at thread end cannot
               free them twice; clip_load then overwrites the leftover data pointers. */
            clip_release(clip);
            return -1;
        }
        clip->data[n] = clip->loaded[n];
    }
    return 0;
}

static void clip_load(VLOSS_CLIP *clip)
{
    if (clip_from_files(clip) == 0)
        return;
    const unsigned char *builtin[CLIP_FRAMES] = {bf_frame_1, bf_frame_2, bf_frame_3, bf_frame_4,
                                                 bf_frame_5};
    /* sizeof must name the arrays themselves; the elements of builtin are mere pointers. */
    const uint32_t sizes[CLIP_FRAMES] = {sizeof bf_frame_1, sizeof bf_frame_2, sizeof bf_frame_3,
                                         sizeof bf_frame_4, sizeof bf_frame_5};
    for (int n = 0; n < CLIP_FRAMES; n++) {
        clip->data[n] = builtin[n];
        clip->size[n] = sizes[n];
    }
}

/* Hands one clip frame to every entry in video loss. */
static void feed_clip_frame(const VLOSS_CLIP *clip, int index, int64_t time, int64_t now)
{
    void *object = rtsvctl_frame_alloc((const char *)clip->data[index], clip->size[index],
                                       index == 0 ? RTSVCTL_KIND_I : RTSVCTL_KIND_P,
                                       (uint64_t)time);
    if (object == NULL)
        return;
    for (unsigned int i = 0; i < ku_array_get_size(g_rtsvctl.entry_list); i++) {
        void *handle;
        RTSVCTL_ENTRY *entry = rtsvctl_entry_at(i, &handle);
        if (entry == NULL)
            break;
        if (atomic_load(&entry->ep_v_track_id) != 0 &&
            ku_get_milisec_diff(atomic_load(&entry->last_video_time), now) > VLOSS_AFTER_MS) {
            /* The exchange returns the old flag, so only the tick that turns it from 0 to 1 asks
               for a refresh. */
            if (atomic_exchange(&entry->vloss_active, 1) == 0)
                rtsv_refresh_entrypoint(entry->ep_id);
            if (entry->vloss)
                rtsv_put_stream(entry->ep_id, atomic_load(&entry->ep_v_track_id), 0, object);
        }
        rtsvctl_entry_release(handle);
    }
    rtsvctl_frame_unref(object);
}

/* Prints one counter of every entry, reading and zeroing it under the lock. */
static void print_counter(const char *label, size_t offset)
{
    printf("rtsvsink - %s : ", label);
    for (unsigned int i = 0; i < ku_array_get_size(g_rtsvctl.entry_list); i++) {
        void *handle;
        RTSVCTL_ENTRY *entry = rtsvctl_entry_at(i, &handle);
        if (entry == NULL)
            break;
        /* The byte offset lets one function serve all three counters; the field must be a uint32_t
           guarded by entry->lock. */
        uint32_t *counter = (uint32_t *)((char *)entry + offset);
        pthread_mutex_lock(&entry->lock);
        uint32_t value = *counter;
        *counter = 0;
        pthread_mutex_unlock(&entry->lock);
        printf("%-3d ", (int)value);
        rtsvctl_entry_release(handle);
    }
    printf("\n");
}

static void print_statistics(void)
{
    g_rtsvctl.last_stat_time = ku_get_milisec();
    printf("rtsvsink - curr_t[%lld]\n", (long long)g_rtsvctl.last_stat_time);
    print_counter("i_f_cnt", offsetof(RTSVCTL_ENTRY, i_f_cnt));
    print_counter("p_f_cnt", offsetof(RTSVCTL_ENTRY, p_f_cnt));
    print_counter("m_f_cnt", offsetof(RTSVCTL_ENTRY, m_f_cnt));
    printf("\n");
    fflush(stdout);
}

void *rtsvctl_sink_th_func(void *arg)
{
    (void)arg;
    VLOSS_CLIP clip = {0};
    clip_load(&clip);
    int index = 0;
    int64_t next = ku_get_milisec() + CLIP_PERIOD_MS;
    while (atomic_load(&g_rtsvctl.sink_running)) {
        int64_t now = ku_get_milisec();
        /* Restarts the schedule when next lies over a second ahead, as after the clock is set
           back; otherwise no picture would go out until the clock caught up. */
        if (ku_get_milisec_diff(now, next) > 1000)
            next = now + CLIP_PERIOD_MS;
        if (now >= next) {
            feed_clip_frame(&clip, index, next, now);
            index = (index + 1) % CLIP_FRAMES;
            /* Advances from the due time, not from now: a picture due at 1000 and sent at 1007 is
               followed by one due at 1200. */
            next += CLIP_PERIOD_MS;
        }
        if (ku_get_milisec_diff(g_rtsvctl.last_stat_time, ku_get_milisec()) > STAT_PERIOD_MS)
            print_statistics();
        ku_sleep(10);
    }
    clip_release(&clip);
    return NULL;
}

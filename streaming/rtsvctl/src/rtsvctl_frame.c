/* Frame objects shared with the server, the I/P tests of access units and
 * the bypass queue. */
#include "rtsvctl_internal.h"

#include <stdlib.h>
#include <string.h>

#include "zuvutils.h"

/* RTP time base: fixed by the first frame whose info is asked. */
static pthread_mutex_t rtp_time_lock = PTHREAD_MUTEX_INITIALIZER;
/* Guarded by rtp_time_lock. It is set once and not reset by a stop, so timestamps keep the same
   origin after the bridge is started again. */
static int64_t rtp_time_base;
static int rtp_time_base_set;

static void rtsvctl_frame_free(void *data)
{
    RTSVCTL_FRAME *frame = data;
    if (frame == NULL)
        return;
    free(frame->data);
    free(frame);
}

/* Copies the bytes, so the caller may reuse its buffer at once. The handle returned carries one
   reference that the caller must drop; NULL means that memory ran out and nothing is left
   allocated. */
void *rtsvctl_frame_alloc(const char *data, uint32_t size, int32_t kind, uint64_t time_ms)
{
    RTSVCTL_FRAME *frame = calloc(1, sizeof *frame);
    if (frame == NULL)
        return NULL;
    /* malloc(0) may return NULL, which would look like a failure, so an empty frame gets one byte. */
    frame->data = malloc(size ? size : 1);
    if (frame->data == NULL) {
        free(frame);
        return NULL;
    }
    if (size)
        memcpy(frame->data, data, size);
    frame->size = size;
    frame->kind = kind;
    frame->time = (int64_t)time_ms;
    void *handle = ku_obj_create(frame, rtsvctl_frame_free);
    /* With no handle to own it, the frame has to be freed here. */
    if (handle == NULL)
        rtsvctl_frame_free(frame);
    return handle;
}

/* Returns 0 because the frame_ref field of the track information expects a function with a result. */
int rtsvctl_frame_ref(void *handle)
{
    ku_obj_ref(handle);
    return 0;
}

int rtsvctl_frame_unref(void *handle)
{
    ku_obj_unref(handle);
    return 0;
}

void *rtsvctl_frame_get_data(void *handle)
{
    RTSVCTL_FRAME *frame = ku_obj_get_data(handle);
    return frame != NULL ? frame->data : NULL;
}

int rtsvctl_frame_get_info(void *handle, RTSV_FRAME_INFO *info)
{
    RTSVCTL_FRAME *frame = ku_obj_get_data(handle);
    if (frame == NULL || info == NULL)
        return -1;
    pthread_mutex_lock(&rtp_time_lock);
    /* Test and set share one lock, so two threads asking at the same time agree on the base. */
    if (!rtp_time_base_set) {
        rtp_time_base = frame->time;
        rtp_time_base_set = 1;
    }
    int64_t elapsed = frame->time - rtp_time_base;
    pthread_mutex_unlock(&rtp_time_lock);
    /* Ticks per millisecond: 8 for an 8 kHz audio clock, 90 for the 90 kHz clock used for the
       other kinds. */
    uint32_t rate = frame->kind == RTSVCTL_KIND_AUDIO ? 8 : 90;
    info->size = frame->size;
    /* The base frame gets 90000. One 40 ms later gets 90000 + 40 * 90 = 93600 as video, or 90320
       as audio. Unsigned arithmetic wraps, so a video frame 10 ms before the base still comes out
       right, at 89100. */
    info->rtp_timestamp = (uint32_t)(90000u + (uint64_t)elapsed * rate);
    info->kind = frame->kind;
    info->seconds = (uint32_t)(frame->time / 1000);
    /* The rest of the second in steps of 5 ms, from 0 to 199, which fits a byte: a time of 12345
       ms gives 12 seconds and 69. */
    info->five_ms = (uint8_t)((frame->time % 1000) / 5);
    info->word36 = 0;
    info->word40 = 0;
    info->word48 = 0;
    return 0;
}

/* Offset of the NAL header after the start code found at or after pos, or
 * size when there is none. A start code is 00 00 01; the zero words are
 * skipped a word at a time where the buffer is aligned. */
static uint32_t next_nal(const uint8_t *data, uint32_t size, uint32_t pos)
{
    while (pos + 3 <= size) {
        if (((uintptr_t)(data + pos) & 3) == 0 && pos + 4 <= size) {
            uint32_t word;
            memcpy(&word, data + pos, 4);
            /* The expression is 0 exactly when none of the four bytes is zero. No start code can
               then begin in this word, so all four positions are skipped. */
            if (((word - 0x01010101u) & ~word & 0x80808080u) == 0) {
                pos += 4;
                continue;
            }
        }
        /* A four-byte start code needs no case of its own: in 00 00 00 01 65 the match comes at
           position 1 and returns 4, the offset of 65. */
        if (data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1)
            return pos + 3;
        pos++;
    }
    return size;
}

int rtsvctl_h264_is_idr(const uint8_t *data, uint32_t size)
{
    /* Searching on from a header finds the next start code. One at the very end of the buffer
       returns size, which ends the loop before a header is read past it. */
    for (uint32_t pos = next_nal(data, size, 0); pos < size; pos = next_nal(data, size, pos)) {
        int type = data[pos] & 0x1F;
        if (type == 5)
            return 1;
        /* The first slice settles the matter: parameter sets (67 gives type 7) are passed over, 65
           gives 5, an IDR slice, and 41 gives 1. Stopping here saves scanning the rest of a large
           picture. */
        if (type == 1)
            return 0;
    }
    return 0;
}

int rtsvctl_h265_is_idr(const uint8_t *data, uint32_t size)
{
    for (uint32_t pos = next_nal(data, size, 0); pos < size; pos = next_nal(data, size, pos)) {
        /* The type sits in the six bits above the lowest: 40 gives 32, a parameter set, and 26
           gives 19, an IDR picture. */
        int type = (data[pos] >> 1) & 0x3F;
        if (type >= 16 && type <= 21)  /* a random-access picture: BLA, IDR or CRA */
            return 1;
    }
    return 0;
}

void rtsvctl_bypass_offer(int ch, int64_t time, int kind, const char *data, uint32_t size)
{
    /* Tested before any copying, so frames cost next to nothing while the bypass is off. */
    if (!atomic_load(&g_rtsvctl.bypass_on))
        return;
    RTSVCTL_BYPASS_FRAME *frame = calloc(1, sizeof *frame);
    if (frame == NULL)
        return;
    frame->data = malloc(size ? size : 1);
    if (frame->data == NULL) {
        free(frame);
        return;
    }
    if (size)
        memcpy(frame->data, data, size);
    frame->ch = ch;
    frame->time = time;
    frame->kind = kind;
    frame->size = size;
    /* The queue is looked at under the lock that finalize drains and
     * releases it under: a frame offered once the queue is gone is freed. */
    pthread_mutex_lock(&g_rtsvctl.bypass_lock);
    void *queue = g_rtsvctl.bypass_queue;
    if (queue == NULL) {
        pthread_mutex_unlock(&g_rtsvctl.bypass_lock);
        rtsvctl_bypass_frame_free(frame);
        return;
    }
    ku_queue_push(queue, frame);
    /* Bounds the memory used when nobody fetches frames: the push that makes 201 causes one frame
       to be popped and freed. */
    while (ku_queue_get_length(queue) > 200)
        rtsvctl_bypass_frame_free(ku_queue_pop(queue));
    pthread_mutex_unlock(&g_rtsvctl.bypass_lock);
}

/* Frees every queued frame; the caller holds bypass_lock. */
static void bypass_drain_locked(void)
{
    if (g_rtsvctl.bypass_queue == NULL)
        return;
    RTSVCTL_BYPASS_FRAME *frame;
    while ((frame = ku_queue_pop(g_rtsvctl.bypass_queue)) != NULL)
        rtsvctl_bypass_frame_free(frame);
}

void rtsvctl_bypass_clear(void)
{
    pthread_mutex_lock(&g_rtsvctl.bypass_lock);
    bypass_drain_locked();
    pthread_mutex_unlock(&g_rtsvctl.bypass_lock);
}

void rtsvctl_bypass_open(void)
{
    pthread_mutex_lock(&g_rtsvctl.bypass_lock);
    if (g_rtsvctl.bypass_queue == NULL)
        g_rtsvctl.bypass_queue = ku_queue_alloc();
    pthread_mutex_unlock(&g_rtsvctl.bypass_lock);
}

void rtsvctl_bypass_close(void)
{
    /* Draining, freeing and clearing the pointer share one hold of the lock, so other threads see
       either a usable queue or NULL. */
    pthread_mutex_lock(&g_rtsvctl.bypass_lock);
    bypass_drain_locked();
    ku_queue_free(g_rtsvctl.bypass_queue);
    g_rtsvctl.bypass_queue = NULL;
    pthread_mutex_unlock(&g_rtsvctl.bypass_lock);
}

void rtsvctl_bypass_frame_turn_on(int on)
{
    atomic_store(&g_rtsvctl.bypass_on, on != 0);
    /* Clears in both directions: switching on drops frames left from before, and switching off
       frees those nobody fetched. */
    rtsvctl_bypass_clear();
}

/* Does not wait: returns NULL when the queue is empty or closed. The frame then belongs to the
   caller, who frees it with rtsvctl_bypass_frame_free. */
RTSVCTL_BYPASS_FRAME *rtsvctl_bypass_frame_get(void)
{
    pthread_mutex_lock(&g_rtsvctl.bypass_lock);
    RTSVCTL_BYPASS_FRAME *frame =
        g_rtsvctl.bypass_queue != NULL ? ku_queue_pop(g_rtsvctl.bypass_queue) : NULL;
    pthread_mutex_unlock(&g_rtsvctl.bypass_lock);
    return frame;
}

void rtsvctl_bypass_frame_free(RTSVCTL_BYPASS_FRAME *frame)
{
    if (frame == NULL)
        return;
    free(frame->data);
    free(frame);
}

void rtsvctl_send_frame(RTSVCTL_ENTRY *entry, int32_t track_id, uint32_t *counter,
                        const char *data, uint32_t size, int kind, int64_t time)
{
    void *object = rtsvctl_frame_alloc(data, size, kind, (uint64_t)time);
    if (object == NULL)
        return;
    /* Counted only once the frame object exists. The lock is needed because several threads may
       send to the same entry. */
    if (counter != NULL) {
        pthread_mutex_lock(&entry->lock);
        (*counter)++;
        pthread_mutex_unlock(&entry->lock);
    }
    rtsv_put_stream(entry->ep_id, track_id, 0, object);
    /* Drops the reference from the allocation; whoever keeps the frame longer must have taken one
       of its own. */
    rtsvctl_frame_unref(object);
}

/* Message queue: fixed slots on a used and a free circular list, moved under
 * one mutex after the caller has obtained a free-slot or message token from
 * the matching semaphore. */
#define _GNU_SOURCE
#include "bl_queue.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "bl_memory.h"
#include "bl_thread.h"

enum wait_kind { WAIT_BLOCK, WAIT_TRY, WAIT_MS };

static int valid(const bl_queue *q) { return q != NULL && q != BL_QUEUE_INVALID; }

static void list_init(bl_queue_slot *head) { head->next = head->prev = head; }

static void unlink_slot(bl_queue_slot *s)
{
    s->prev->next = s->next;
    s->next->prev = s->prev;
    s->next = s->prev = NULL;
}

static void link_back(bl_queue_slot *head, bl_queue_slot *s)
{
    s->next = head;
    s->prev = head->prev;
    head->prev->next = s;
    head->prev = s;
}

static void link_front(bl_queue_slot *head, bl_queue_slot *s)
{
    s->prev = head;
    s->next = head->next;
    head->next->prev = s;
    head->next = s;
}

bl_queue *bl_queue_qcreate(int32_t count)
{
    bl_queue *q = bl_malloc(sizeof *q);
    if (q == NULL) {
        fprintf(stderr, "bl_queue_qcreate:malloc fail1\n");
        return BL_QUEUE_INVALID;
    }
    if (count <= 0 || (uint64_t)count * sizeof(bl_queue_slot) > UINT32_MAX ||
        (q->slots = bl_malloc((uint32_t)count * sizeof(bl_queue_slot))) == NULL) {
        fprintf(stderr, "bl_queue_qcreate:malloc fail2\n");
        bl_free(q);
        return BL_QUEUE_INVALID;
    }
    q->count = count;
    list_init(&q->used);
    list_init(&q->free_list);
    for (int32_t i = 0; i < count; i++)
        link_back(&q->free_list, &q->slots[i]);
    sem_init(&q->used_sem, 0, 0);
    sem_init(&q->free_sem, 0, (unsigned)count);
    pthread_mutex_init(&q->mutex, NULL);
    return q;
}

int32_t bl_queue_qdestroy(bl_queue *q)
{
    if (!valid(q))
        return 0;
    bl_free(q->slots);
    pthread_mutex_destroy(&q->mutex);
    bl_free(q);
    return 0;
}

int32_t bl_queue_qsemwait(sem_t *sem, const char *name, int32_t line)
{
    (void)name;
    (void)line;
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
    return 0;
}

int32_t bl_queue_qsemtw_ms(sem_t *sem, int32_t ms, const char *name, int32_t line)
{
    (void)name;
    (void)line;
    return bl_thread_sem_timed_wait(sem, ms > 0 ? (uint64_t)ms : 0) == 0 ? 0 : -1;
}

int32_t bl_queue_qsemtw(sem_t *sem, int32_t seconds, const char *name, int32_t line)
{
    int64_t ms = seconds > 0 ? (int64_t)seconds * 1000 : 0;
    return bl_queue_qsemtw_ms(sem, ms > INT32_MAX ? INT32_MAX : (int32_t)ms, name, line);
}

static int take_token(sem_t *sem, enum wait_kind kind, int32_t ms, const char *name)
{
    switch (kind) {
    case WAIT_BLOCK:
        return bl_queue_qsemwait(sem, name, __LINE__);
    case WAIT_TRY:
        return sem_trywait(sem) == 0 ? 0 : -1;
    default:
        return bl_queue_qsemtw_ms(sem, ms, name, __LINE__);
    }
}

/* Steps 2-4 of a send; the caller holds the mutex and a free-slot token. */
static void put_locked(bl_queue *q, const bl_queue_msg *msg, int front)
{
    bl_queue_slot *s = q->free_list.next;
    unlink_slot(s);
    memcpy(&s->msg, msg, sizeof s->msg);
    if (front)
        link_front(&q->used, s);
    else
        link_back(&q->used, s);
    sem_post(&q->used_sem);
}

/* Steps 2-3 of a receive; the caller holds the mutex and a message token. */
static void get_locked(bl_queue *q, bl_queue_msg *out)
{
    bl_queue_slot *s = q->used.next;
    unlink_slot(s);
    memcpy(out, &s->msg, sizeof *out);
    link_back(&q->free_list, s);
    sem_post(&q->free_sem);
}

static int32_t do_send(bl_queue *q, const bl_queue_msg *msg, int front, enum wait_kind kind, int32_t ms,
                       const char *name)
{
    if (!valid(q) || msg == NULL)
        return -1;
    int32_t rc = take_token(&q->free_sem, kind, ms, name);
    if (rc != 0)
        return rc;
    pthread_mutex_lock(&q->mutex);
    put_locked(q, msg, front);
    pthread_mutex_unlock(&q->mutex);
    return 0;
}

static int32_t do_receive(bl_queue *q, bl_queue_msg *out, enum wait_kind kind, int32_t ms, const char *name)
{
    if (!valid(q) || out == NULL)
        return -1;
    int32_t rc = take_token(&q->used_sem, kind, ms, name);
    if (rc != 0)
        return rc;
    pthread_mutex_lock(&q->mutex);
    get_locked(q, out);
    pthread_mutex_unlock(&q->mutex);
    return 0;
}

static int32_t seconds_to_ms(int32_t seconds)
{
    int64_t ms = seconds > 0 ? (int64_t)seconds * 1000 : 0;
    return ms > INT32_MAX ? INT32_MAX : (int32_t)ms;
}

int32_t bl_queue_qsend(bl_queue *q, const bl_queue_msg *msg, int32_t flag)
{
    return do_send(q, msg, 0, flag ? WAIT_BLOCK : WAIT_TRY, 0, "bl_queue_qsend");
}

int32_t bl_queue_qsendsoon(bl_queue *q, const bl_queue_msg *msg, int32_t flag)
{
    return do_send(q, msg, 1, flag ? WAIT_BLOCK : WAIT_TRY, 0, "bl_queue_qsendsoon");
}

int32_t bl_queue_qreceive(bl_queue *q, bl_queue_msg *out, int32_t flag)
{
    return do_receive(q, out, flag ? WAIT_BLOCK : WAIT_TRY, 0, "bl_queue_qreceive");
}

int32_t bl_queue_qsendtw(bl_queue *q, const bl_queue_msg *msg, int32_t seconds)
{
    return do_send(q, msg, 0, WAIT_MS, seconds_to_ms(seconds), "bl_queue_qsendtw");
}

int32_t bl_queue_qsendtwsoon(bl_queue *q, const bl_queue_msg *msg, int32_t seconds)
{
    return do_send(q, msg, 1, WAIT_MS, seconds_to_ms(seconds), "bl_queue_qsendtwsoon");
}

int32_t bl_queue_qreceivetw(bl_queue *q, bl_queue_msg *out, int32_t seconds)
{
    return do_receive(q, out, WAIT_MS, seconds_to_ms(seconds), "bl_queue_qreceivetw");
}

int32_t bl_queue_qreceivetw_ms(bl_queue *q, bl_queue_msg *out, int32_t ms)
{
    return do_receive(q, out, WAIT_MS, ms, "bl_queue_qreceivetw_ms");
}

/* Test and take under the mutex. When another thread took the token between
 * the count test and the try-wait, a blocking form waits outside the mutex. */
static int32_t precheck(bl_queue *q, sem_t *sem, int32_t flag, const bl_queue_msg *msg, bl_queue_msg *out,
                        int front)
{
    if (!valid(q) || (msg == NULL && out == NULL))
        return -1;
    pthread_mutex_lock(&q->mutex);
    int value = 0;
    sem_getvalue(sem, &value);
    if (value <= 0) {
        pthread_mutex_unlock(&q->mutex);
        return -1;
    }
    if (sem_trywait(sem) != 0) {
        pthread_mutex_unlock(&q->mutex);
        if (!flag)
            return -1;
        bl_queue_qsemwait(sem, "bl_queue_precheck", __LINE__);
        pthread_mutex_lock(&q->mutex);
    }
    if (msg != NULL)
        put_locked(q, msg, front);
    else
        get_locked(q, out);
    pthread_mutex_unlock(&q->mutex);
    return 0;
}

int32_t bl_queue_precheck_qsend(bl_queue *q, const bl_queue_msg *msg, int32_t flag)
{
    return msg == NULL || !valid(q) ? -1 : precheck(q, &q->free_sem, flag, msg, NULL, 0);
}

int32_t bl_queue_precheck_qsendsoon(bl_queue *q, const bl_queue_msg *msg, int32_t flag)
{
    return msg == NULL || !valid(q) ? -1 : precheck(q, &q->free_sem, flag, msg, NULL, 1);
}

int32_t bl_queue_precheck_qreceive(bl_queue *q, bl_queue_msg *out, int32_t flag)
{
    return out == NULL || !valid(q) ? -1 : precheck(q, &q->used_sem, flag, NULL, out, 0);
}

int32_t bl_queue_qgetcnt(bl_queue *q)
{
    if (!valid(q))
        return 0;
    int value = 0;
    sem_getvalue(&q->used_sem, &value);
    return value;
}

/* Bounded queue of fixed 32-byte messages between the threads of one process:
 * a free-slot and a queued-message semaphore carry the waiting, one mutex
 * guards the two slot lists. Every operation has blocking, try-once and timed
 * forms; the precheck forms test the count and take in one step. */
#ifndef FACEMW_BL_QUEUE_H
#define FACEMW_BL_QUEUE_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A message is copied in and out by value; its meaning is the caller's. */
typedef struct bl_queue_msg {
    uint64_t word[4];
} bl_queue_msg;

typedef struct bl_queue_slot {
    bl_queue_msg msg;
    struct bl_queue_slot *next;
    struct bl_queue_slot *prev;
} bl_queue_slot;

typedef struct bl_queue {
    bl_queue_slot *slots;
    int32_t count;
    bl_queue_slot used; /* list head of the queued messages, front first */
    bl_queue_slot free_list; /* list head of the free slots */
    sem_t used_sem;
    sem_t free_sem;
    pthread_mutex_t mutex;
} bl_queue;

/* The failure result of bl_queue_qcreate: all ones, not null. */
#define BL_QUEUE_INVALID ((bl_queue *)(intptr_t)-1)

/* A queue of count slots, owned by the caller until bl_queue_qdestroy, or
 * BL_QUEUE_INVALID. */
bl_queue *bl_queue_qcreate(int32_t count);
/* Frees the queue at once; callers stop every user first. 0. */
int32_t bl_queue_qdestroy(bl_queue *q);

/* Results: 0, or -1 when a try-once or timed wait fails (flag 0 fails at
 * once, nonzero waits) and for a null or invalid handle. */
int32_t bl_queue_qsend(bl_queue *q, const bl_queue_msg *msg, int32_t flag);
int32_t bl_queue_qsendsoon(bl_queue *q, const bl_queue_msg *msg, int32_t flag);
int32_t bl_queue_qreceive(bl_queue *q, bl_queue_msg *out, int32_t flag);
int32_t bl_queue_qsendtw(bl_queue *q, const bl_queue_msg *msg, int32_t seconds);
int32_t bl_queue_qsendtwsoon(bl_queue *q, const bl_queue_msg *msg, int32_t seconds);
int32_t bl_queue_qreceivetw(bl_queue *q, bl_queue_msg *out, int32_t seconds);
int32_t bl_queue_qreceivetw_ms(bl_queue *q, bl_queue_msg *out, int32_t ms);

/* Act only when a slot (message) is available at the moment of the call,
 * else -1 at once. The mutex is never held across a blocking wait. */
int32_t bl_queue_precheck_qsend(bl_queue *q, const bl_queue_msg *msg, int32_t flag);
int32_t bl_queue_precheck_qsendsoon(bl_queue *q, const bl_queue_msg *msg, int32_t flag);
int32_t bl_queue_precheck_qreceive(bl_queue *q, bl_queue_msg *out, int32_t flag);

/* Number of queued messages; 0 for a null or invalid handle. */
int32_t bl_queue_qgetcnt(bl_queue *q);

/* Semaphore waits; name and line identify the caller and are not printed.
 * qsemwait resumes after interruptions and returns 0; the timed forms 0 or -1. */
int32_t bl_queue_qsemwait(sem_t *sem, const char *name, int32_t line);
int32_t bl_queue_qsemtw(sem_t *sem, int32_t seconds, const char *name, int32_t line);
int32_t bl_queue_qsemtw_ms(sem_t *sem, int32_t ms, const char *name, int32_t line);

#ifdef __cplusplus
}
#endif

#endif

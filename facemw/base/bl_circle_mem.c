/* Ring memory: a byte area with a sorted circular list of free runs. The
 * writer's run (cur_pkt) contains its offset; confirms cut packets out of it
 * and returns merge packets back into their neighbours. Run descriptors are
 * recycled through a message queue, so nothing is allocated after creation. */
#define _GNU_SOURCE
#include "bl_circle_mem.h"

#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bl_memory.h"
#include "bl_queue.h"
#include "bl_thread.h"

#define BL_SOURCE_NAME "bl_circle_mem"
#include "bl_log.h"

#define MOD BL_MOD_CIRCLE_MEM

typedef struct circle_mem_pkt {
    uint32_t len;
    uint32_t offset;
    struct circle_mem_pkt *next;
    struct circle_mem_pkt *prev;
} circle_mem_pkt;

typedef struct circle_mem {
    int32_t id;
    int32_t mem_siz;
    int32_t reserved;
    int32_t cur_offset;
    int32_t waiting;
    int32_t sleepers; /* writers inside the wait of bl_circle_mem_hold */
    int32_t closing;  /* bl_circle_mem_free has begun: waiting writers leave */
    pthread_cond_t gone;
    bl_queue *pkt_pool;
    sem_t space_sem;
    pthread_mutex_t lock;
    uint8_t *mem;
    circle_mem_pkt free_runs; /* list head; only next and prev are used */
    circle_mem_pkt *cur_pkt;
    circle_mem_pkt *pkts;
    int32_t pkt_count;
} circle_mem;

static struct {
    circle_mem *mem[BL_CIRCLE_MEM_MAX];
    pthread_mutex_t lock;
    int32_t initialised;
    int32_t next_id;
} bl_circle_mem_table = {.lock = PTHREAD_MUTEX_INITIALIZER};

static circle_mem *lookup(uint32_t id)
{
    return id < BL_CIRCLE_MEM_MAX ? __atomic_load_n(&bl_circle_mem_table.mem[id], __ATOMIC_ACQUIRE) : NULL;
}

static uint32_t round_up(uint32_t size) { return (size + BL_CIRCLE_MEM_ALIGN - 1) & ~(uint32_t)(BL_CIRCLE_MEM_ALIGN - 1); }

static int is_head(const circle_mem *cm, const circle_mem_pkt *p) { return p == &cm->free_runs; }
static uint32_t run_end(const circle_mem_pkt *p) { return p->offset + p->len; }

static void circle_mem_dumpinfo(const circle_mem *cm)
{
    if (cm->cur_pkt != NULL)
        bl_dbg_module_printf(MOD, 1, "%s(%d): cur_offset=%d(%p), cur_pkt(%d,%d)\n", __func__, cm->id,
                             cm->cur_offset, (void *)(cm->mem + cm->cur_offset), (int)cm->cur_pkt->offset,
                             (int)cm->cur_pkt->len);
    else
        bl_dbg_module_printf(MOD, 1, "%s(%d): cur_offset=%d, cur_pkt(NULL)\n", __func__, cm->id, cm->cur_offset);
    int index = 0;
    int64_t total = 0;
    for (const circle_mem_pkt *p = cm->free_runs.next; !is_head(cm, p); p = p->next) {
        total += p->len;
        bl_dbg_module_printf(MOD, 1, "  %3d: %d,%d (%d)\n", index++, (int)p->offset, (int)p->len, (int)total);
    }
}

/* Internal consistency failure: the callers broke the limits of the
 * instance (one writer, packets returned once with their size). */
#define CONSISTENCY_FAILURE(cm, fmt, ...)                                                          \
    do {                                                                                           \
        circle_mem_dumpinfo(cm);                                                                   \
        BL_LOG(MOD, 1, "[consistency] " fmt, ##__VA_ARGS__);                                      \
        fprintf(stderr, "bl_circle_mem: consistency failure: " fmt, ##__VA_ARGS__);              \
        abort();                                                                                   \
    } while (0)

static void list_insert_after(circle_mem_pkt *pos, circle_mem_pkt *p)
{
    p->prev = pos;
    p->next = pos->next;
    pos->next->prev = p;
    pos->next = p;
}

static void list_unlink(circle_mem_pkt *p)
{
    p->prev->next = p->next;
    p->next->prev = p->prev;
    p->next = p->prev = NULL;
}

static void pool_put(circle_mem *cm, circle_mem_pkt *p)
{
    bl_queue_msg msg = {{(uint64_t)(uintptr_t)p, 0, 0, 0}};
    bl_queue_qsend(cm->pkt_pool, &msg, 0);
}

static circle_mem_pkt *circle_mem_get_newpkt(circle_mem *cm)
{
    bl_queue_msg msg;
    int32_t rc = bl_queue_qreceive(cm->pkt_pool, &msg, 0);
    if (rc != 0)
        CONSISTENCY_FAILURE(cm, "%s():%d, circle_mem[%d] bl_queue_qreceive() fail (%d)\n", __func__, __LINE__,
                            cm->id, rc);
    return (circle_mem_pkt *)(uintptr_t)msg.word[0];
}

static circle_mem_pkt *first_run_at_zero(circle_mem *cm)
{
    circle_mem_pkt *first = cm->free_runs.next;
    return !is_head(cm, first) && first->offset == 0 ? first : NULL;
}

static int covers(const circle_mem_pkt *p, int32_t offset, int32_t size)
{
    return p != NULL && (int64_t)p->offset <= offset && (int64_t)offset + size <= (int64_t)run_end(p);
}

static void check_invariant(circle_mem *cm)
{
    if (cm->cur_pkt != NULL && !covers(cm->cur_pkt, cm->cur_offset, 1))
        CONSISTENCY_FAILURE(cm, "cur_offset %d outside cur_pkt(%d,%d)\n", cm->cur_offset,
                            (int)cm->cur_pkt->offset, (int)cm->cur_pkt->len);
}

int32_t bl_circle_mem_init(int32_t max_packets, uint32_t mem_size)
{
    bl_dbg_level_set(MOD, 1);
    pthread_mutex_lock(&bl_circle_mem_table.lock);
    bl_circle_mem_table.initialised = 1;
    if (bl_circle_mem_table.next_id > BL_CIRCLE_MEM_MAX - 1)
        bl_circle_mem_table.next_id = 0;
    int32_t id = -1;
    for (int i = 0; i < BL_CIRCLE_MEM_MAX; i++) {
        int32_t candidate = (bl_circle_mem_table.next_id + i) % BL_CIRCLE_MEM_MAX;
        if (bl_circle_mem_table.mem[candidate] == NULL) {
            id = candidate;
            break;
        }
    }
    if (id < 0) {
        BL_LOG(MOD, 1, "No more linear buffer allowed (%d)\n", BL_CIRCLE_MEM_MAX);
        pthread_mutex_unlock(&bl_circle_mem_table.lock);
        return -1;
    }
    uint32_t area = mem_size & ~(uint32_t)(BL_CIRCLE_MEM_ALIGN - 1);
    /* k outstanding packets split the free space into at most k + 1 runs. */
    int64_t runs = (int64_t)(max_packets > 0 ? max_packets : 0) + 1;
    int32_t pkt_count = runs > 0x100000 ? 0x100000 : (int32_t)runs;
    uint64_t total = sizeof(circle_mem) + BL_CIRCLE_MEM_ALIGN + (uint64_t)area +
                     (uint64_t)pkt_count * sizeof(circle_mem_pkt);
    circle_mem *cm = NULL;
    if (area == 0 || area > INT32_MAX || total > UINT32_MAX || (cm = bl_malloc((uint32_t)total)) == NULL) {
        BL_LOG(MOD, 1, "%s:malloc(%d) fail\n", __func__, (int)total);
        pthread_mutex_unlock(&bl_circle_mem_table.lock);
        return -1;
    }
    BL_LOG(MOD, 2, "%s(%d,%d): malloc(%d)=%p\n", __func__, max_packets, (int)mem_size, (int)total, (void *)cm);
    cm->id = id;
    cm->mem_siz = (int32_t)area;
    cm->pkt_count = pkt_count;
    cm->pkt_pool = bl_queue_qcreate(pkt_count);
    if (cm->pkt_pool == BL_QUEUE_INVALID) {
        BL_LOG(MOD, 1, "%s:bl_queue_qcreate(%d) fail\n", __func__, pkt_count);
        bl_free(cm);
        pthread_mutex_unlock(&bl_circle_mem_table.lock);
        return -1;
    }
    sem_init(&cm->space_sem, 0, 0);
    uintptr_t fields_end = (uintptr_t)(cm + 1);
    cm->mem = (uint8_t *)((fields_end + BL_CIRCLE_MEM_ALIGN - 1) & ~(uintptr_t)(BL_CIRCLE_MEM_ALIGN - 1));
    cm->pkts = (circle_mem_pkt *)(cm->mem + area);
    cm->free_runs.next = cm->free_runs.prev = &cm->free_runs;
    pthread_mutex_init(&cm->lock, NULL);
    pthread_cond_init(&cm->gone, NULL);
    for (int32_t i = 0; i < pkt_count; i++)
        pool_put(cm, &cm->pkts[i]);
    circle_mem_pkt *all = circle_mem_get_newpkt(cm);
    all->offset = 0;
    all->len = area;
    list_insert_after(&cm->free_runs, all);
    cm->cur_offset = 0;
    cm->cur_pkt = all;
    cm->reserved = 0;
    __atomic_store_n(&bl_circle_mem_table.mem[id], cm, __ATOMIC_RELEASE);
    bl_circle_mem_table.next_id = (id + 1) % BL_CIRCLE_MEM_MAX;
    pthread_mutex_unlock(&bl_circle_mem_table.lock);
    return id;
}

void *bl_circle_mem_hold(uint32_t id, uint32_t size, uint32_t wait)
{
    if (id > BL_CIRCLE_MEM_MAX - 1) {
        BL_LOG(MOD, 1, "%s(%d,%d,%d): invalid id\n", __func__, (int)id, (int)size, (int)wait);
        return NULL;
    }
    circle_mem *cm = lookup(id);
    if (cm == NULL) {
        BL_LOG(MOD, 1, "%s(%d,%d,%d): circle_mem=%p\n", __func__, (int)id, (int)size, (int)wait, (void *)cm);
        return NULL;
    }
    pthread_mutex_lock(&cm->lock);
    if (cm->reserved != 0 || cm->waiting) {
        int32_t reserved = cm->reserved;
        pthread_mutex_unlock(&cm->lock);
        BL_LOG(MOD, 1, "%s(%d,%d,%d): already reserved(%d)\n", __func__, (int)id, (int)size, (int)wait, reserved);
        return NULL;
    }
    /* A packet larger than the area can never be placed. */
    if (size == 0 || size > (uint32_t)cm->mem_siz) {
        pthread_mutex_unlock(&cm->lock);
        return NULL;
    }
    void *result = NULL;
    int32_t need = (int32_t)size;
    if (covers(cm->cur_pkt, cm->cur_offset, need)) {
        result = cm->mem + cm->cur_offset;
    } else if ((int64_t)cm->cur_offset + need > cm->mem_siz) {
        /* Too little room before the end: the writer restarts at offset 0;
         * the short free run at the end stays for the next pass. */
        cm->cur_offset = 0;
        BL_LOG(MOD, 4, "circle_mem->cur_offset = 0 (%d)\n", need);
        cm->cur_pkt = first_run_at_zero(cm);
        if (covers(cm->cur_pkt, 0, need))
            result = cm->mem;
    }
    cm->reserved = need;
    if (result != NULL || !wait) {
        if (result == NULL)
            cm->reserved = 0;
        pthread_mutex_unlock(&cm->lock);
        return result;
    }
    cm->waiting = 1;
    cm->sleepers++;
    pthread_mutex_unlock(&cm->lock);
    while (sem_wait(&cm->space_sem) != 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&cm->lock);
    cm->sleepers--;
    if (cm->closing) {
        /* Woken by bl_circle_mem_free, which waits for us to leave. */
        pthread_cond_broadcast(&cm->gone);
        pthread_mutex_unlock(&cm->lock);
        BL_LOG(MOD, 1, "%s(%d,%d,%d): freed while waiting\n", __func__, (int)id, (int)size, (int)wait);
        return NULL;
    }
    BL_LOG(MOD, 4, "wait free space(%d) ok\n", need);
    result = cm->mem + cm->cur_offset;
    pthread_mutex_unlock(&cm->lock);
    return result;
}

int32_t bl_circle_mem_confirm(uint32_t id, void *ptr, uint32_t size)
{
    if (id > BL_CIRCLE_MEM_MAX - 1)
        return -1;
    circle_mem *cm = lookup(id);
    if (cm == NULL) {
        BL_LOG(MOD, 1, "%s(%d,%p,%d):Invalid id\n", __func__, (int)id, ptr, (int)size);
        return -1;
    }
    pthread_mutex_lock(&cm->lock);
    if (cm->reserved == 0) {
        pthread_mutex_unlock(&cm->lock);
        BL_LOG(MOD, 1, "%s(%d,%p,%d):Try confirm without reservation\n", __func__, (int)id, ptr, (int)size);
        return -1;
    }
    if ((uint8_t *)ptr != cm->mem + cm->cur_offset) {
        void *expected = cm->mem + cm->cur_offset;
        pthread_mutex_unlock(&cm->lock);
        BL_LOG(MOD, 1, "%s(%d,%p,%d):Invalid pointer(%p)\n", __func__, (int)id, ptr, (int)size, expected);
        return -1;
    }
    int32_t committed = 0;
    if (size > 0 && size <= (uint32_t)cm->reserved) {
        uint32_t n = round_up(size);
        uint32_t end = (uint32_t)cm->cur_offset + n;
        circle_mem_pkt *r = cm->cur_pkt;
        if (r == NULL || !covers(r, cm->cur_offset, (int32_t)n))
            CONSISTENCY_FAILURE(cm, "confirm of %d bytes at %d outside the writer's run\n", (int)n, cm->cur_offset);
        if ((uint32_t)cm->cur_offset == r->offset) {
            r->offset += n;
            r->len -= n;
            if (r->len == 0) {
                list_unlink(r);
                pool_put(cm, r);
                cm->cur_pkt = NULL;
            }
        } else if (end < run_end(r)) {
            circle_mem_pkt *rest = circle_mem_get_newpkt(cm);
            rest->offset = end;
            rest->len = run_end(r) - end;
            list_insert_after(r, rest);
            r->len = (uint32_t)cm->cur_offset - r->offset;
            cm->cur_pkt = rest;
            BL_LOG(MOD, 4, "%s(%d,%d): new\n", __func__, (int)rest->offset, (int)rest->len);
        } else {
            r->len -= n;
            cm->cur_pkt = NULL;
        }
        if (end < (uint32_t)cm->mem_siz) {
            cm->cur_offset = (int32_t)end;
        } else if (end == (uint32_t)cm->mem_siz) {
            cm->cur_offset = 0;
            cm->cur_pkt = first_run_at_zero(cm);
        } else {
            CONSISTENCY_FAILURE(cm, "err offset %d, circle_mem->mem_siz %d\n", (int)end, cm->mem_siz);
        }
        committed = (int32_t)n;
    }
    check_invariant(cm);
    cm->reserved = 0;
    pthread_mutex_unlock(&cm->lock);
    return committed;
}

/* Puts [offset, offset + n) back into the sorted run list, merging it with
 * adjacent runs; a packet that overlaps a free run was already returned. */
static circle_mem_pkt *insert_run(circle_mem *cm, uint32_t offset, uint32_t n)
{
    circle_mem_pkt *after = cm->cur_pkt != NULL ? cm->cur_pkt : cm->free_runs.next;
    while (!is_head(cm, after->prev) && after->prev->offset > offset)
        after = after->prev;
    while (!is_head(cm, after) && after->offset <= offset)
        after = after->next;
    circle_mem_pkt *before = after->prev;
    if ((!is_head(cm, before) && run_end(before) > offset) || (!is_head(cm, after) && after->offset < offset + n))
        CONSISTENCY_FAILURE(cm, "err, offset %d circle_mem->cur_pkt->offset %d\n", (int)offset,
                            cm->cur_pkt != NULL ? (int)cm->cur_pkt->offset : -1);
    int join_before = !is_head(cm, before) && run_end(before) == offset;
    int join_after = !is_head(cm, after) && after->offset == offset + n;
    if (join_before && join_after) {
        BL_LOG(MOD, 4, "merge: pkt(%d->%d,%d+%d)\n", (int)before->offset, (int)after->offset, (int)before->len,
               (int)(n + after->len));
        before->len += n + after->len;
        if (cm->cur_pkt == after)
            cm->cur_pkt = before;
        list_unlink(after);
        pool_put(cm, after);
        return before;
    }
    if (join_before) {
        BL_LOG(MOD, 4, "%s(%d,%d): pkt(%d,%d+%d)\n", __func__, (int)offset, (int)n, (int)before->offset,
               (int)before->len, (int)n);
        before->len += n;
        return before;
    }
    if (join_after) {
        BL_LOG(MOD, 4, "%s(%d,%d): pkt(%d,%d)->(%d,%d)\n", __func__, (int)offset, (int)n, (int)after->offset,
               (int)after->len, (int)offset, (int)(after->len + n));
        after->offset = offset;
        after->len += n;
        return after;
    }
    circle_mem_pkt *p = circle_mem_get_newpkt(cm);
    p->offset = offset;
    p->len = n;
    list_insert_after(before, p);
    BL_LOG(MOD, 4, "%s(%d,%d): new\n", __func__, (int)offset, (int)n);
    return p;
}

void bl_circle_mem_return(uint32_t id, void *ptr, uint32_t size)
{
    circle_mem *cm = lookup(id);
    if (cm == NULL)
        return;
    int64_t offset = (uint8_t *)ptr - cm->mem;
    uint32_t n = round_up(size);
    if (ptr == NULL || offset < 0 || offset >= cm->mem_siz || n == 0 || offset + n > (int64_t)cm->mem_siz)
        CONSISTENCY_FAILURE(cm, "%s(%d,%p,%d):offset=0x%X,mem_size=0x%X\n", __func__, (int)id, ptr, (int)size,
                            (unsigned)offset, (unsigned)cm->mem_siz);
    pthread_mutex_lock(&cm->lock);
    circle_mem_pkt *run = insert_run(cm, (uint32_t)offset, n);
    if (cm->cur_pkt == NULL && covers(run, cm->cur_offset, 1))
        cm->cur_pkt = run;
    if (cm->waiting && covers(cm->cur_pkt, cm->cur_offset, cm->reserved)) {
        if (cm->reserved == 0)
            CONSISTENCY_FAILURE(cm, "writer waits without a reservation\n");
        cm->waiting = 0;
        BL_LOG(MOD, 4, "sem_post(%d)\n", cm->id);
        sem_post(&cm->space_sem);
    }
    pthread_mutex_unlock(&cm->lock);
}

void bl_circle_mem_free(int32_t id)
{
    if (id < 0 || id > BL_CIRCLE_MEM_MAX - 1)
        return;
    pthread_mutex_lock(&bl_circle_mem_table.lock);
    circle_mem *cm = bl_circle_mem_table.mem[id];
    if (cm != NULL) {
        __atomic_store_n(&bl_circle_mem_table.mem[id], NULL, __ATOMIC_RELEASE);
        /* A writer waiting for space is woken and gone before the memory is. */
        pthread_mutex_lock(&cm->lock);
        cm->closing = 1;
        if (cm->waiting) {
            cm->waiting = 0;
            sem_post(&cm->space_sem);
        }
        while (cm->sleepers > 0)
            pthread_cond_wait(&cm->gone, &cm->lock);
        pthread_mutex_unlock(&cm->lock);
        pthread_cond_destroy(&cm->gone);
        bl_queue_qdestroy(cm->pkt_pool);
        sem_destroy(&cm->space_sem);
        pthread_mutex_destroy(&cm->lock);
        bl_free(cm);
    }
    pthread_mutex_unlock(&bl_circle_mem_table.lock);
}

const void *bl_circle_mem_area(uint32_t id, uint32_t *size)
{
    circle_mem *cm = lookup(id);
    if (size != NULL)
        *size = cm != NULL ? (uint32_t)cm->mem_siz : 0;
    return cm != NULL ? cm->mem : NULL;
}

int32_t bl_circle_mem_owns(uint32_t id, const void *ptr, uint32_t size)
{
    circle_mem *cm = lookup(id);
    if (cm == NULL || ptr == NULL || size == 0)
        return 0;
    /* Addresses compared as integers: ptr may belong to another allocation. */
    uintptr_t start = (uintptr_t)cm->mem, p = (uintptr_t)ptr;
    uint32_t n = round_up(size);
    if (p < start || p - start >= (uintptr_t)cm->mem_siz || (p - start) % BL_CIRCLE_MEM_ALIGN != 0 ||
        (p - start) + n > (uintptr_t)cm->mem_siz)
        return 0;
    uint32_t offset = (uint32_t)(p - start);
    pthread_mutex_lock(&cm->lock);
    int owned = 1;
    for (const circle_mem_pkt *r = cm->free_runs.next; owned && !is_head(cm, r); r = r->next)
        if (r->offset < offset + n && offset < run_end(r))
            owned = 0;
    uint32_t held_at = (uint32_t)cm->cur_offset, held = round_up((uint32_t)cm->reserved);
    if (held != 0 && held_at < offset + n && offset < held_at + held)
        owned = 0;
    pthread_mutex_unlock(&cm->lock);
    return owned;
}

int32_t bl_circle_mem_deinit(void)
{
    pthread_mutex_lock(&bl_circle_mem_table.lock);
    int32_t mark = bl_circle_mem_table.initialised;
    bl_circle_mem_table.initialised = 0;
    pthread_mutex_unlock(&bl_circle_mem_table.lock);
    return mark ? 0 : mark;
}

void bl_circle_mem_dumpstate(int32_t id)
{
    if (id < 0)
        return;
    circle_mem *cm = lookup((uint32_t)id);
    if (cm == NULL)
        return;
    pthread_mutex_lock(&cm->lock);
    circle_mem_dumpinfo(cm);
    pthread_mutex_unlock(&cm->lock);
}

/* Frame buffer set-up, writer, dropping and clearing. A save reserves the
 * frame's block in the channel's ring memory (dropping the oldest frames
 * while it does not fit), copies header and data, chains the block and
 * hands a frame message to every reader. */
#define _GNU_SOURCE
#include <errno.h>
#include <string.h>

#include "bl_circle_mem.h"
#include "bl_memory.h"
#include "ml_avbuf_internal.h"

#define BL_SOURCE_NAME "ml_avbuf_api_ex"
#include "bl_log.h"

#define MOD BL_MOD_AVBUF
/* Added to the payload length when a block is held. It must stay at least AVBUF_DATA_OFFSET,
   because the save writes the payload at that offset inside the held block. */
#define STREAM0_RESERVE 256
/* Each failed hold drops at most one frame before the next try, so these counts also bound how
   many stored frames one save may push out. */
#define ATTEMPTS_VIDEO 1000
#define ATTEMPTS_TYPE4 30
#define ATTEMPTS_TYPE0 15

struct avbuf_mgr g_avbuf;
pthread_rwlock_t avbuf_life = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

/* The pointer to the record travels in word 0 and is cast back on receipt. The record itself is
   not copied, so one frm_msg circulates between a reader's empty and full queue. */
static bl_queue_msg ptr_msg(void *p) { return (bl_queue_msg){{(uint64_t)(uintptr_t)p, 0, 0, 0}}; }

/* The tests run from the outside in, since each one makes the next pointer or index usable. A
   negative channel arrives as a huge unsigned number, -1 as 4294967295, and fails the range test.
   No lock is taken here: the caller holds the life lock for as long as it uses the result. func is
   the caller's name, so that the log shows the entry point. */
avbuf_chn_mgr *avbuf_check(const char *func, uint32_t mem_type, uint32_t chn, int need_mem)
{
    const char *file = BL_SOURCE_NAME;
    if (!__atomic_load_n(&g_avbuf.initialised, __ATOMIC_ACQUIRE)) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): avbuf not init !!!\n", file, func, __LINE__);
        return NULL;
    }
    if (g_avbuf.streams == NULL) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): avbuf node_mgr not init: mem_type=%d, chn=%d !!!\n", file, func,
                             __LINE__, (int)mem_type, (int)chn);
        return NULL;
    }
    if (mem_type >= (uint32_t)g_avbuf.stream_count) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): avbuf mem_type error: mem_type=%d, chn=%d, max_type=%d !!!\n", file,
                             func, __LINE__, (int)mem_type, (int)chn, g_avbuf.stream_count);
        return NULL;
    }
    avbuf_stream *s = &g_avbuf.streams[mem_type];
    if (chn >= (uint32_t)s->chn_count) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): avbuf chn error: mem_type=%d, chn=%d, max_chn=%d !!!\n", file, func,
                             __LINE__, (int)mem_type, (int)chn, s->chn_count);
        return NULL;
    }
    avbuf_chn_mgr *c = &s->chns[chn];
    if (!c->initialised) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): avbuf chn_mgr not init: mem_type=%d, chn=%d !!!\n", file, func,
                             __LINE__, (int)mem_type, (int)chn);
        return NULL;
    }
    if (need_mem && c->mem_id < 0) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): avbuf mem_id not init: mem_type=%d, chn=%d !!!\n", file, func,
                             __LINE__, (int)mem_type, (int)chn);
        return NULL;
    }
    return c;
}

/* ---- frame lists ---- */

static void ring_init(frame_node *head)
{
    /* An empty list is a head linked to itself. Because of that, appending and unlinking need no
       null tests, and "next is the head" means the end. */
    head->next = head->prev = head;
    head->inext = head->iprev = head;
}

static void ring_append(frame_node *head, frame_node *n)
{
    /* Inserting before the head puts n at the tail, so a list filled this way runs from oldest to
       newest. n's own links are set first, while head->prev still names the old tail. */
    n->next = head;
    n->prev = head->prev;
    head->prev->next = n;
    head->prev = n;
}

static void ring_unlink(frame_node *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = NULL;
}

static void iring_append(frame_node *head, frame_node *n)
{
    /* The I-frame list uses its own pair of links, so a node can stand in it and in the frames
       list at the same time. */
    n->inext = head;
    n->iprev = head->iprev;
    head->iprev->inext = n;
    head->iprev = n;
}

static void iring_unlink(frame_node *n)
{
    /* Null links mark a node that is not in the I-frame list. retire_node calls this for nodes of
       any type, so the test has to come before the links are followed. */
    if (n->inext == NULL)
        return;
    n->iprev->inext = n->inext;
    n->inext->iprev = n->iprev;
    n->inext = n->iprev = NULL;
}

/* Nodes go in at the head while the writer takes them from the tail, so the node that has been
   free longest is used first. After nodes 0, 1 and 2 are pushed in turn, they are taken as 0, 1,
   2. */
static void push_free_head(frame_list *l, frame_node *n)
{
    n->prev = &l->free_head;
    n->next = l->free_head.next;
    l->free_head.next->prev = n;
    l->free_head.next = n;
    l->free_count++;
}

/* Takes node n out of the frames list (and the I-frame list); a cursor on
 * it moves to the next frame, or past the end. */
static void retire_node(frame_list *l, frame_node *n)
{
    /* The cursor has to move before ring_unlink, which clears n->next. */
    if (l->cur_node == n)
        l->cur_node = n->next;
    iring_unlink(n);
    ring_unlink(n);
    n->in_frames = 0;
    /* The two counters move together: used_count plus free_count equals node_count whenever the
       list mutex is released. */
    l->used_count--;
    push_free_head(l, n);
}

static void empty_list(frame_list *l)
{
    while (l->frames.next != &l->frames)
        retire_node(l, l->frames.next);
    /* Retiring the last node leaves a cursor past the end. Null is set instead so that the next
       read starts afresh from the wanted time stamp, rather than falling back to the oldest
       I-frame. */
    l->cur_node = NULL;
}

static int avbuf_frame_list_create(frame_list *l, int32_t count)
{
    /* All nodes lie in one array, which lets the readers test by address range whether a cursor
       still points at a node of this list. */
    l->nodes = bl_malloc((uint32_t)count * sizeof(frame_node));
    /* On this return nodes is null and the mutex does not exist yet. Teardown relies on that
       pairing: it destroys the mutex only where nodes is set. */
    if (l->nodes == NULL) {
        BL_LOG(MOD, 1, "bl_malloc error: %s !!!\n", strerror(errno));
        return -1;
    }
    l->node_count = count;
    l->free_count = 0;
    l->used_count = 0;
    l->cur_node = NULL;
    ring_init(&l->free_head);
    ring_init(&l->frames);
    ring_init(&l->ilist);
    for (int32_t i = 0; i < count; i++)
        push_free_head(l, &l->nodes[i]);
    pthread_mutex_init(&l->mutex, NULL);
    return 0;
}

/* ---- set-up and tear-down ---- */

static void avbuf_deinit_stream_info(avbuf_chn_mgr *c, int indexed)
{
    /* Channels that set-up never reached are still zero and are skipped. If channel 1 of 4 fails
       to set up, 0 and 1 are torn down here while 2 and 3 return at once. */
    if (!c->initialised)
        return;
    c->initialised = 0;
    pthread_mutex_destroy(&c->chain_mutex);
    for (int32_t r = 0; r < c->param.msg_type_count; r++) {
        /* Set-up can stop at any step, so each array and each entry is tested before it is used. */
        if (indexed && c->lists != NULL && c->lists[r].nodes != NULL) {
            bl_free(c->lists[r].nodes);
            pthread_mutex_destroy(&c->lists[r].mutex);
        }
        if (c->empty_q != NULL && c->empty_q[r] != NULL)
            bl_queue_qdestroy(c->empty_q[r]);
        if (c->full_q != NULL && c->full_q[r] != NULL)
            bl_queue_qdestroy(c->full_q[r]);
        if (c->msgs != NULL)
            bl_free(c->msgs[r]);
    }
    bl_free(c->lists);
    bl_free(c->empty_q);
    bl_free(c->full_q);
    bl_free(c->msgs);
    if (c->mem_id >= 0)
        bl_circle_mem_free(c->mem_id);
    pthread_mutex_destroy(&c->save_mutex);
    memset(c, 0, sizeof *c);
    /* After the memset the id would be 0, which the "mem_id >= 0" tests take for a live ring. */
    c->mem_id = -1;
}

/* Gives reader r its message records, its two queues and, on an indexed stream, its frame list.
   All records start in the empty queue. On failure nothing is undone here: the entries made so far
   stay in c for avbuf_deinit_stream_info to release. */
static int avbuf_init_reader(avbuf_chn_mgr *c, int32_t r, int indexed)
{
    int32_t count = c->param.msg_count;
    c->msgs[r] = bl_malloc((uint32_t)count * sizeof(frm_msg));
    if (c->msgs[r] == NULL) {
        BL_LOG(MOD, 1, "####:video buffer addr=0x%x!\n", (unsigned)c->mem_id);
        return -1;
    }
    BL_LOG(MOD, 4, "####:  malloc size=%d, msg=%p(%p),msg_type=%d\n", (int)(count * sizeof(frm_msg)),
           (void *)c->msgs[r], (void *)c->msgs, r);
    c->empty_q[r] = bl_queue_qcreate(count);
    c->full_q[r] = bl_queue_qcreate(count);
    if (c->empty_q[r] == BL_QUEUE_INVALID || c->full_q[r] == BL_QUEUE_INVALID) {
        /* Teardown tests queue entries against null alone, so the invalid marker must not stay in
           the arrays. */
        if (c->empty_q[r] == BL_QUEUE_INVALID)
            c->empty_q[r] = NULL;
        if (c->full_q[r] == BL_QUEUE_INVALID)
            c->full_q[r] = NULL;
        return -1;
    }
    for (int32_t i = 0; i < count; i++) {
        bl_queue_msg m = ptr_msg(&c->msgs[r][i]);
        bl_queue_qsend(c->empty_q[r], &m, 0);
    }
    BL_LOG(MOD, 4, "####:msg:empty q=%zd, full q=%zd, msg type=%d\n", (ssize_t)count, (ssize_t)0, r);
    /* The list gets as many nodes as the reader has messages, so msg_count limits how many frames
       a reader can look up, whatever frm_count is. */
    if (indexed && avbuf_frame_list_create(&c->lists[r], count) != 0) {
        BL_LOG(MOD, 1, "####: avbuf_frame_list_create error:ret=%d,addr=0x%x !!!\n", -1, (unsigned)c->mem_id);
        return -1;
    }
    return 0;
}

static int avbuf_init_stream_info(avbuf_chn_mgr *c, int32_t index, const chn_param *p, int indexed)
{
    memset(c, 0, sizeof *c);
    /* Set before the parameters are checked: a refusal below leads to teardown, which would
       otherwise free ring 0. */
    c->mem_id = -1;
    c->index = index;
    c->param = *p;
    pthread_mutex_init(&c->save_mutex, NULL);
    pthread_mutex_init(&c->chain_mutex, NULL);
    c->initialised = 1; /* so that a failure below is torn down whole */
    /* The upper bound also keeps the doubled count passed to the ring within int32_t: 2 * 1048576
       is 2097152. */
    if (p->frm_count <= 0 || p->mem_size <= 0 || p->msg_count <= 0 || p->msg_type_count <= 0 ||
        p->frm_count > 0x100000) {
        BL_LOG(MOD, 1, "chn_mgr is error: frm_count=%d,mem_size=%d, chn=%d !!!\n", p->frm_count, p->mem_size, index);
        return -1;
    }
    c->mem_id = bl_circle_mem_init(2 * p->frm_count, (uint32_t)p->mem_size);
    if (c->mem_id < 0) {
        BL_LOG(MOD, 1, "bl_circle_mem_init error: line_mem_frm_count=%d,line_mem_size=%d,chn=%d,addr=0x%x !!!\n",
               2 * p->frm_count, p->mem_size, index, (unsigned)c->mem_id);
        return -1;
    }
    BL_LOG(MOD, 1,
           "####:bl_circle_mem_init video buffer line_mem_frm_count=%d,line_mem_size=%d,chn=%d,addr=0x%x !!!\n",
           2 * p->frm_count, p->mem_size, index, (unsigned)c->mem_id);
    /* Kept so that readers can tell this ring's blocks from others. */
    c->mem_start = bl_circle_mem_area((uint32_t)c->mem_id, &c->mem_bytes);
    uint32_t readers = (uint32_t)p->msg_type_count;
    /* The per-reader arrays are taken zeroed, so that after a failure at reader r teardown finds
       null entries for the readers behind it. */
    if ((c->empty_q = bl_calloc(readers, sizeof *c->empty_q)) == NULL) {
        BL_LOG(MOD, 1, "bl_malloc empty_que error: %s !!!\n", strerror(errno));
        return -1;
    }
    if ((c->full_q = bl_calloc(readers, sizeof *c->full_q)) == NULL) {
        BL_LOG(MOD, 1, "bl_malloc full_que error: %s !!!\n", strerror(errno));
        return -1;
    }
    /* lists stays null on a stream that is not indexed, and the readers test for that before they
       touch a list. */
    if (indexed && (c->lists = bl_calloc(readers, sizeof *c->lists)) == NULL) {
        BL_LOG(MOD, 1, "bl_malloc frame_list error: %s !!!\n", strerror(errno));
        return -1;
    }
    if ((c->msgs = bl_calloc(readers, sizeof *c->msgs)) == NULL) {
        BL_LOG(MOD, 1, "bl_malloc membuf error: %s !!!\n", strerror(errno));
        return -1;
    }
    for (int32_t r = 0; r < p->msg_type_count; r++)
        if (avbuf_init_reader(c, r, indexed) != 0)
            return -1;
    c->chain = NULL;
    return 0;
}

static void free_streams(avbuf_stream *streams, uint32_t count)
{
    for (uint32_t s = 0; s < count; s++) {
        /* Streams behind the one that failed have no channel array yet. */
        if (streams[s].chns == NULL)
            continue;
        /* The indexed flag must come from the same test as in set-up, since it decides whether
           there are lists to release. */
        for (int32_t k = 0; k < streams[s].chn_count; k++)
            avbuf_deinit_stream_info(&streams[s].chns[k], streams[s].stream_type == 0);
        bl_free(streams[s].chns);
    }
    bl_free(streams);
}

/* Builds the whole table in a local array and publishes it only when every channel is ready; after
   a failure g_avbuf is as it was. A call while the buffer is already set up returns 0 and ignores
   its parameters, so new sizes need a deinit first. */
int32_t ml_avbuf_init_circlemem_ex(const stream_param *params, uint32_t stream_count)
{
    if (params == NULL || stream_count < 1 || stream_count > AVBUF_STREAM_MAX) {
        BL_LOG(MOD, 1, "input param is error:%p|%d !!!\n", (const void *)params, (int)stream_count);
        return -1;
    }
    BL_RWLOCK_ALONE(&avbuf_life);
    if (__atomic_load_n(&g_avbuf.initialised, __ATOMIC_ACQUIRE)) {
        BL_LOG(MOD, 1, "avbuf mgr has init !!!\n");
        return 0;
    }
    avbuf_stream *streams = bl_calloc(stream_count, sizeof *streams);
    if (streams == NULL) {
        BL_LOG(MOD, 1, "malloc node_mgr error: %s !!!\n", strerror(errno));
        return -1;
    }
    for (uint32_t s = 0; s < stream_count; s++) {
        streams[s].stream_type = params[s].stream_type;
        if (params[s].chn_param == NULL || params[s].chn_count <= 0) {
            BL_LOG(MOD, 1, "input stream_param[%d].chn_param is NULL !!!\n", (int)s);
            free_streams(streams, stream_count);
            return -1;
        }
        streams[s].chns = bl_calloc((uint32_t)params[s].chn_count, sizeof(avbuf_chn_mgr));
        if (streams[s].chns == NULL) {
            BL_LOG(MOD, 1, "malloc chn_list error: %s !!!\n", strerror(errno));
            free_streams(streams, stream_count);
            return -1;
        }
        /* Stored before the channels are set up, because free_streams walks this count when one of
           them fails. */
        streams[s].chn_count = params[s].chn_count;
        for (int32_t k = 0; k < params[s].chn_count; k++)
            if (avbuf_init_stream_info(&streams[s].chns[k], k, &params[s].chn_param[k], params[s].stream_type == 0) !=
                0) {
                BL_LOG(MOD, 1, "avbuf_init_stream_info error:chn=%d !!!\n", k);
                free_streams(streams, stream_count);
                return -1;
            }
    }
    /* Pointer and count are written before the flag. The release store pairs with the acquire
       loads, so whoever sees initialised as 1 also sees both values. */
    g_avbuf.streams = streams;
    g_avbuf.stream_count = (int32_t)stream_count;
    __atomic_store_n(&g_avbuf.initialised, 1, __ATOMIC_RELEASE);
    BL_LOG(MOD, 1, "ml_avbuf_init_circlemem_ex success: stream_count=%d, chn_count=%d !!!\n", (int)stream_count,
           streams[0].chn_count);
    return 0;
}

int32_t ml_avbuf_deinit_circlemem_ex(void)
{
    /* Taking the lock alone waits until running operations have let go of it. Frame pointers
       handed out earlier are dead after this call; avbuf_block_in_ring is what refuses them later. */
    BL_RWLOCK_ALONE(&avbuf_life);
    if (!__atomic_load_n(&g_avbuf.initialised, __ATOMIC_ACQUIRE)) {
        BL_LOG(MOD, 1, "avbuf mgr has deinit !!!\n");
        return 0;
    }
    __atomic_store_n(&g_avbuf.initialised, 0, __ATOMIC_RELEASE);
    free_streams(g_avbuf.streams, (uint32_t)g_avbuf.stream_count);
    g_avbuf.streams = NULL;
    g_avbuf.stream_count = 0;
    return 0;
}

/* ---- dropping ---- */

int avbuf_block_in_ring(int32_t chn, const avbuf_node *block)
{
    /* The address is compared as a number and never followed, since it may point into a ring that
       no longer exists. */
    uintptr_t at = (uintptr_t)block;
    for (int32_t s = 0; s < g_avbuf.stream_count; s++) {
        const avbuf_stream *stream = &g_avbuf.streams[s];
        /* Streams may differ in their channel counts, so a channel can be valid in one and absent
           in the next. */
        if (chn < 0 || chn >= stream->chn_count || !stream->chns[chn].initialised)
            continue;
        const avbuf_chn_mgr *c = &stream->chns[chn];
        uintptr_t start = (uintptr_t)c->mem_start;
        /* at < start is tested first because the subtraction would otherwise wrap. The sum makes
           sure that the whole node record, not just its first byte, lies in the ring before anyone
           reads it. */
        if (start == 0 || at < start || at - start + AVBUF_NODE_SIZE > c->mem_bytes)
            continue;
        /* This shows that a block could begin here, not that a frame is stored. The caller still
           has to compare the node's fields with its message. */
        if ((at - start) % BL_CIRCLE_MEM_ALIGN == 0)
            return 1;
    }
    return 0;
}

/* Reads the chained blocks and compares addresses, so block itself may be stale. A later frame can
   occupy the same address, which is why the reader compares the fields as well. */
int avbuf_chain_holds(const avbuf_chn_mgr *c, const avbuf_node *block)
{
    for (const avbuf_node *b = c->chain; b != NULL; b = b->next)
        if (b == block)
            return 1;
    return 0;
}

/* Drops up to n of the oldest stored frames, never the newest; the frame
 * lists lose the nodes of the dropped blocks. The caller holds chain_mutex. */
static void avbuf_return_circlemem(avbuf_chn_mgr *c, int indexed, int32_t n)
{
    if (c->chain == NULL) {
        BL_LOG(MOD, 1, "g_pImageDateHead = NULL channel = %d\n", c->index);
        return;
    }
    /* The last block has no successor and stops the loop, so a large n does no harm: with 3 blocks
       and n = 10, two are dropped and the newest stays. */
    while (n > 0 && c->chain->next != NULL) {
        avbuf_node *oldest = c->chain;
        /* The list nodes go before the memory does. List readers read the block's header under the
           list mutex, so no linked node may point at a block already given back. */
        if (indexed)
            for (int32_t r = 0; r < c->param.msg_type_count; r++) {
                frame_list *l = &c->lists[r];
                /* The lock order is chain_mutex, then a list mutex. Taking them the other way
                   round anywhere could deadlock with this loop. */
                pthread_mutex_lock(&l->mutex);
                for (frame_node *f = l->frames.next, *next; f != &l->frames; f = next) {
                    /* Fetched ahead, because retire_node moves f into the free list and changes
                       its links. */
                    next = f->next;
                    if (f->addr == oldest)
                        retire_node(l, f);
                }
                pthread_mutex_unlock(&l->mutex);
            }
        const avfrmin_header *h = (const avfrmin_header *)((const uint8_t *)oldest + AVBUF_NODE_SIZE);
        BL_LOG(MOD, 4, "CIRCLE_MEM Delete one frame: node->frm_size=%d, node->pts=%llu, node->seq=%u !!!\n",
               (int)h->len, (unsigned long long)oldest->pts, h->seq);
        /* The chain moves on first, since oldest->next must be read while the block still belongs
           to it. */
        c->chain = oldest->next;
        /* frm_size covers the frame header and payload; adding the node size gives the whole
           block. */
        bl_circle_mem_return((uint32_t)c->mem_id, oldest, (uint32_t)oldest->frm_size + AVBUF_NODE_SIZE);
        n--;
    }
}

/* For callers that do not hold chain_mutex. Code that already holds it calls
   avbuf_return_circlemem directly, as the mutex is not recursive. */
static void avbuf_return_comm_circlemem(avbuf_chn_mgr *c, int indexed, int32_t n)
{
    pthread_mutex_lock(&c->chain_mutex);
    avbuf_return_circlemem(c, indexed, n);
    pthread_mutex_unlock(&c->chain_mutex);
}

void avbuf_print_all_qnode(avbuf_chn_mgr *c, int flag, uint32_t mem_type)
{
    (void)mem_type;
    bl_circle_mem_dumpstate(c->mem_id);
    if (flag != 0)
        return;
    /* Taken here, so a caller must have released chain_mutex before asking for the dump. */
    pthread_mutex_lock(&c->chain_mutex);
    int count = 0;
    for (avbuf_node *b = c->chain; b != NULL; b = b->next) {
        count++;
        BL_LOG(MOD, 1, "####:queue_print,cnt=%d:addr=%p,chn=%d,sec=%llu,size=%d,data addr=%p\n", count, (void *)b,
               b->chn, (unsigned long long)b->pts, b->frm_size, (void *)((uint8_t *)b + AVBUF_NODE_SIZE));
    }
    pthread_mutex_unlock(&c->chain_mutex);
    BL_LOG(MOD, 1, "####:agentAlarmImage List channel = (%d) blocks = %d \n", c->index, count);
}

/* ---- writer ---- */

static void avbuf_put_full_qfrminfo(avbuf_chn_mgr *c, const avbuf_node *block)
{
    /* Hands the frame to each reader separately. A record is filled while it is in neither queue,
       so no one else can see it half written. */
    for (int32_t r = 0; r < c->param.msg_type_count; r++) {
        bl_queue_msg m;
        /* A reader that lags behind loses its oldest unread message rather than holding up the
           writer. With msg_count 2 and frames A and B unread, saving C reuses A's record and the
           reader then finds B and C. */
        if (bl_queue_qgetcnt(c->empty_q[r]) == 0) {
            BL_LOG(MOD, 4, "####:no empty frame msg,type=%d, chn = %d\n", r, c->index);
            if (bl_queue_precheck_qreceive(c->full_q[r], &m, 0) != 0)
                continue;
            bl_queue_qsend(c->empty_q[r], &m, 0);
        }
        if (bl_queue_precheck_qreceive(c->empty_q[r], &m, 0) != 0)
            continue;
        frm_msg *fm = (frm_msg *)(uintptr_t)m.word[0];
        /* The fields are copied out of the block so that a reader can compare them later and
           notice that the block has been dropped and refilled. */
        fm->pts = block->pts;
        fm->chn = block->chn;
        fm->frm_size = block->frm_size;
        fm->addr = (avbuf_node *)block;
        bl_queue_qsend(c->full_q[r], &m, 0);
        BL_LOG(MOD, 4, "####:msg type=%d,chn = %d,addr=%p,snap chn=%d,pts=%llu,size=%d\n", r, c->index,
               (const void *)block, block->chn, (unsigned long long)block->pts, block->frm_size);
    }
}

/* Indexes the frame for each reader. A node can be retired here while its block stays in the
   chain: the index and the stored frames have separate limits. */
static void avbuf_frame_list_put_all(avbuf_chn_mgr *c, const avbuf_node *block, int32_t type)
{
    for (int32_t r = 0; r < c->param.msg_type_count; r++) {
        frame_list *l = &c->lists[r];
        pthread_mutex_lock(&l->mutex);
        /* free_count must be 0 in either case, so the oldest node gives way just when no free one
           is left. With 4 nodes, the fifth frame takes over the node of the first. */
        if ((l->free_head.next == &l->free_head || l->used_count >= c->param.frm_count) && l->free_count == 0 &&
            l->frames.next != &l->frames)
            retire_node(l, l->frames.next);
        if (l->free_head.prev != &l->free_head) {
            frame_node *n = l->free_head.prev;
            ring_unlink(n);
            /* ring_unlink knows nothing of the counters, so the caller keeps them. */
            l->free_count--;
            n->pts = block->pts;
            n->chn = block->chn;
            n->frm_size = block->frm_size;
            n->addr = (avbuf_node *)block;
            n->type = type;
            /* Null links mean "not in the I-frame list"; a frame of another type keeps them that
               way. */
            n->inext = n->iprev = NULL;
            if (type == AVBUF_FRAME_I)
                iring_append(&l->ilist, n);
            ring_append(&l->frames, n);
            n->in_frames = 1;
            l->used_count++;
        }
        pthread_mutex_unlock(&l->mutex);
    }
}

/* Returns 0 when the frame is stored, -2 when no room could be made and -1 for other refusals. The
   channel must exist in stream 0 even when the frame goes to stream 1 or 2, because its range is
   checked there first. */
int32_t ml_avbuf_save_frmdata(const avfrmin_header *hdr, avbuf_node **out)
{
    if (hdr == NULL) {
        BL_LOG(MOD, 1, "param pst_frm_header is NULL\n");
        return -1;
    }
    AVBUF_IN_USE();
    if (!__atomic_load_n(&g_avbuf.initialised, __ATOMIC_ACQUIRE)) {
        BL_LOG(MOD, 1, "avbuf not init !!!\n");
        return -1;
    }
    if (g_avbuf.streams == NULL || g_avbuf.stream_count < 1) {
        BL_LOG(MOD, 1, "mem_type is err mem_type=%d!!!\n", 0);
        return -1;
    }
    if (hdr->chn < 0 || hdr->chn >= g_avbuf.streams[0].chn_count) {
        BL_LOG(MOD, 1, "chn is err, %d !!!\n", hdr->chn);
        return -1;
    }
    if (g_avbuf.streams[0].chns == NULL) {
        BL_LOG(MOD, 1, "chn_list is err, mem_type = %d !!!\n", 0);
        return -1;
    }
    /* Type 4 goes to stream 2, type 0 to stream 1 and other types to stream 0. */
    uint32_t target = 0;
    int attempts = ATTEMPTS_VIDEO;
    /* Computed in 64 bits so that a huge len cannot wrap and slip under the limit. With video_size
       1000, stream 0 takes payloads up to 744 bytes, as 744 + 256 is 1000. */
    uint64_t need = (uint64_t)hdr->len + STREAM0_RESERVE;
    if (hdr->type == 4 || hdr->type == 0) {
        target = hdr->type == 4 ? 2 : 1;
        attempts = hdr->type == 4 ? ATTEMPTS_TYPE4 : ATTEMPTS_TYPE0;
        need = hdr->len;
    }
    avbuf_chn_mgr *c = avbuf_check(__func__, target, (uint32_t)hdr->chn, 1);
    if (c == NULL)
        return -1;
    /* A negative size would turn into an enormous limit when widened, so anything not above zero
       counts as 0. */
    uint64_t limit = c->param.video_size > 0 ? (uint64_t)c->param.video_size : 0;
    if (need > limit) {
        BL_LOG(MOD, 1, "\n avfrmin_header->len is too big,!!!, chn=%d,avfrmin_header->len=%d,video_size=%d\n", hdr->chn,
               (int)hdr->len, c->param.video_size);
        return -1;
    }
    int indexed = g_avbuf.streams[target].stream_type == 0;
    uint32_t reserve = hdr->len + STREAM0_RESERVE;
    /* Held until the frame has reached the chain, the queues and the lists, so that two saves on
       one channel cannot interleave and all three see frames in the same order. */
    pthread_mutex_lock(&c->save_mutex);
    uint8_t *block = NULL;
    /* Each failed try drops the oldest frame and asks again. Once a single block is left nothing
       more is dropped, and the remaining tries just run out. */
    for (int i = 0; i < attempts && block == NULL; i++) {
        block = bl_circle_mem_hold((uint32_t)c->mem_id, reserve, 0);
        if (block == NULL) {
            BL_LOG(MOD, 3, "bl_circle_mem_hold error: mem_type=%d, chn=%d !!!\n", (int)target, hdr->chn);
            avbuf_return_comm_circlemem(c, indexed, 1);
        }
    }
    if (block == NULL) {
        /* The dump takes chain_mutex, which is free at this point; save_mutex alone is held. */
        avbuf_print_all_qnode(c, 0, target);
        BL_LOG(MOD, 1, "chn=%d, linear_buf_reserve fail cnt=%d, len=%d !\n", hdr->chn, attempts, (int)hdr->len);
        pthread_mutex_unlock(&c->save_mutex);
        return -2;
    }
    /* The node and header area is cleared first, as the ring memory may still carry an older
       frame. */
    memset(block, 0, AVBUF_DATA_OFFSET);
    memcpy(block + AVBUF_NODE_SIZE, hdr, AVBUF_HEADER_SIZE);
    ((avfrmin_header *)(block + AVBUF_NODE_SIZE))->data = NULL;
    /* A null data pointer means that the payload follows the header directly in the caller's
       buffer. */
    const uint8_t *src = hdr->data != NULL ? hdr->data : (const uint8_t *)hdr + AVBUF_HEADER_SIZE;
    /* An empty frame is not stored, yet the hold is still closed with a confirm of 0 bytes, as on
       the next refusal. */
    if (hdr->len == 0) {
        int32_t ret = bl_circle_mem_confirm((uint32_t)c->mem_id, block, 0);
        if (ret != 0)
            BL_LOG(MOD, 1, "hal_venc_confirm_linemem error: chn=%d, ret=%d!\n", hdr->chn, ret);
        pthread_mutex_unlock(&c->save_mutex);
        return -1;
    }
    /* The limit is tested again with the real offset. This matters for streams 1 and 2, where need
       was len alone: with video_size 1000, a len of 1000 passes the first test and stops here. */
    if ((uint64_t)hdr->len + AVBUF_DATA_OFFSET > limit) {
        BL_LOG(MOD, 1, "video len >= %d!\n", (int)hdr->len);
        int32_t ret = bl_circle_mem_confirm((uint32_t)c->mem_id, block, 0);
        if (ret != 0)
            BL_LOG(MOD, 1, "error: chn=%d, ret=%d!\n", hdr->chn, ret);
        pthread_mutex_unlock(&c->save_mutex);
        return -1;
    }
    memcpy(block + AVBUF_DATA_OFFSET, src, hdr->len);
    uint32_t size = hdr->len + AVBUF_DATA_OFFSET;
    int32_t committed = bl_circle_mem_confirm((uint32_t)c->mem_id, block, size);
    /* The comparison must be signed. Compared as unsigned, an error of -1 would become 4294967295
       and pass for a full commit. */
    if (committed < (int32_t)size) {
        BL_LOG(MOD, 1, "ERROR:avbuf_confirm_circlemem chn=%d, real size=%d, confirm size=%d\n", hdr->chn, committed,
               (int)size);
        pthread_mutex_unlock(&c->save_mutex);
        BL_LOG(MOD, 1, "error:only confirm: chn=%d, size=%d!\n", hdr->chn, (int)size);
        return -1;
    }
    /* The node is completed before it is linked, so whoever walks the chain finds valid fields and
       a null end. */
    avbuf_node *node = (avbuf_node *)block;
    node->chn = hdr->chn;
    node->frm_size = (int32_t)(hdr->len + AVBUF_HEADER_SIZE);
    node->pts = hdr->pts;
    node->flag = AVBUF_FRAME_FLAG;
    node->next = NULL;
    BL_LOG(MOD, 4, "SAVE_FRAME: node->pts=%llu, seq=%u !!!\n", (unsigned long long)node->pts, hdr->seq);

    pthread_mutex_lock(&c->chain_mutex);
    if (c->chain == NULL) {
        c->chain = node;
    } else {
        int32_t count = 0;
        for (avbuf_node *b = c->chain; b != NULL; b = b->next)
            count++;
        /* Dropping before appending keeps the chain at frm_count: with 3 allowed and 3 stored, the
           fourth pushes out the first. With frm_count 1 the single block is also the newest and
           stays, so the chain settles at two. */
        if (count >= c->param.frm_count)
            avbuf_return_circlemem(c, indexed, 1);
        /* Looked up after the drop, which never empties the chain, so c->chain is not null here. */
        avbuf_node *newest = c->chain;
        while (newest->next != NULL)
            newest = newest->next;
        newest->next = node;
    }
    pthread_mutex_unlock(&c->chain_mutex);
    /* Messages go out after the block is chained. ml_avbuf_get_frmdata discards a message whose
       block is not in the chain, so the other order could lose the frame. */
    avbuf_put_full_qfrminfo(c, node);
    if (indexed)
        avbuf_frame_list_put_all(c, node, hdr->type);
    /* The caller gets a pointer into the ring and does not own it; later saves may drop the block. */
    if (out != NULL)
        *out = node;
    pthread_mutex_unlock(&c->save_mutex);
    return 0;
}

void ml_avbuf_clear_buf(uint32_t chn, uint32_t mem_type)
{
    AVBUF_IN_USE();
    avbuf_chn_mgr *c = avbuf_check(__func__, mem_type, chn, 0);
    if (c == NULL)
        return;
    int indexed = g_avbuf.streams[mem_type].stream_type == 0;
    /* The index is emptied first, then the messages, then the blocks, so the references go before
       the memory they name. */
    if (indexed)
        for (int32_t r = 0; r < c->param.msg_type_count; r++) {
            pthread_mutex_lock(&c->lists[r].mutex);
            empty_list(&c->lists[r]);
            pthread_mutex_unlock(&c->lists[r].mutex);
        }
    for (int32_t r = 0; r < c->param.msg_type_count; r++) {
        bl_queue_msg m;
        /* Unread records go back to the empty queue, ready for the writer. */
        while (bl_queue_precheck_qreceive(c->full_q[r], &m, 0) == 0)
            bl_queue_qsend(c->empty_q[r], &m, 0);
    }
    /* The newest block is never dropped, so after a clear one frame can remain in the chain
       although these steps removed its message and list nodes. */
    avbuf_return_comm_circlemem(c, indexed, c->param.frm_count);
}

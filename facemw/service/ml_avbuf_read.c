/* Frame buffer readers: queue reads in save order (messages, or copies made
 * under the channel's chain mutex), frame-list reads by command and read
 * cursor on the indexed stream, and the time-stamp queries. */
#define _GNU_SOURCE
#include <string.h>

#include "bl_queue.h"
#include "ml_avbuf_internal.h"

/* The same log name as in the writer, so a message under this name can come from either file; the
   function name tells them apart. */
#define BL_SOURCE_NAME "ml_avbuf_api_ex"
#include "bl_log.h"

#define MOD BL_MOD_AVBUF
/* Returned when the channel or reader is refused. It differs from 0, which the time-stamp queries
   give when no frame fits. */
#define PTS_FAILED ((uint64_t)-1)

/* msg_type indexes the reader's queues and lists directly, so it must be checked against the
   channel's own reader count before any of them is touched. The result is usable only while the
   life lock is held. */
static avbuf_chn_mgr *reader_check(const char *func, uint32_t mem_type, uint32_t chn, int msg_type)
{
    avbuf_chn_mgr *c = avbuf_check(func, mem_type, chn, 0);
    if (c != NULL && (msg_type < 0 || msg_type >= c->param.msg_type_count)) {
        BL_LOG(MOD, 1, "msg_type error: chn=%d, mem_type=%d, msg_type=%d !!!\n", (int)chn, (int)mem_type, msg_type);
        return NULL;
    }
    return c;
}

/* Takes the reader's oldest message: the number that were waiting, or -1. */
static int avbuf_put_empty_qfrmmsg(avbuf_chn_mgr *c, uint32_t mem_type, int msg_type, frm_msg *out)
{
    /* Counted before the message is taken, so the result includes it: with 3 waiting, the call
       returns 3 and leaves 2. */
    int32_t waiting = bl_queue_qgetcnt(c->full_q[msg_type]);
    if (waiting == 0) {
        BL_LOG(MOD, 3, "bl_queue_qgetcnt result zero: chn=%d, mem_type=%d, msg_type=%d !!!\n", c->index,
               (int)mem_type, msg_type);
        return -1;
    }
    bl_queue_msg m;
    /* This can fail despite the count, since another reader, or a writer short of empty records,
       may take the message in between. */
    if (bl_queue_precheck_qreceive(c->full_q[msg_type], &m, 0) != 0) {
        BL_LOG(MOD, 3, "bl_queue_precheck_qreceive error: chn=%d, mem_type=%d, msg_type=%d !!!\n", c->index,
               (int)mem_type, msg_type);
        return -1;
    }
    /* Copied before the record goes back to the empty queue; from then on the writer may fill it
       with the next frame. */
    const frm_msg *record = (const frm_msg *)(uintptr_t)m.word[0];
    *out = *record;
    bl_queue_qsend(c->empty_q[msg_type], &m, 0);
    if (c->index == 0)
        BL_LOG(MOD, 4, "####:msg chn = %d,addr=%p,frm addr=%p,frm msg chn=%d,time pts=%llu,size=%d\n", c->index,
               (const void *)record, (void *)out->addr, out->chn, (unsigned long long)out->pts, out->frm_size);
    return waiting;
}

/* Compares the block with the values the writer put in the message. A block refilled since then
   normally differs in its time stamp or size. The block is read here, so the caller must first
   have shown that the address lies in a live ring or in the chain. */
static int block_matches(const frm_msg *msg, int log)
{
    const avbuf_node *b = msg->addr;
    if (b->chn == msg->chn && b->pts == msg->pts && b->frm_size == msg->frm_size && b->flag == AVBUF_FRAME_FLAG)
        return 1;
    if (log) {
        BL_LOG(MOD, 3, "flag=%x !!!\n", b->flag);
        BL_LOG(MOD, 3, "chn=%d -- chn=%d !!!\n", b->chn, msg->chn);
        BL_LOG(MOD, 3, "pts=%llu -- pts=%llu !!!\n", (unsigned long long)b->pts, (unsigned long long)msg->pts);
        BL_LOG(MOD, 3, "frm_size=%d -- frm_size=%d !!!\n", b->frm_size, msg->frm_size);
    }
    return 0;
}

/* The frame check for callers that hold the life lock. A message whose
 * block is outside every live ring (its ring was torn down, or the message
 * is forged) is refused before the block is read. */
static int32_t frame_check(const frm_msg *msg)
{
    /* A fixed name, because the check also runs inside ml_avbuf_get_frminfo and its log lines
       should read the same from both. */
    static const char func[] = "ml_avbuf_get_frminfo_check";
    if (msg == NULL) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): input param is NULL !!!\n", BL_SOURCE_NAME, func, __LINE__);
        return -1;
    }
    if (msg->addr == NULL) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): frm_msg->addr is NULL !!!\n", BL_SOURCE_NAME, func, __LINE__);
        return -1;
    }
    if (!__atomic_load_n(&g_avbuf.initialised, __ATOMIC_ACQUIRE)) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): avbuf not init !!!\n", BL_SOURCE_NAME, func, __LINE__);
        return -1;
    }
    if (!avbuf_block_in_ring(msg->chn, msg->addr)) {
        bl_dbg_module_printf(MOD, 3, "%s:%s(%d): frm_msg->addr=%p is in no frame buffer: chn=%d !!!\n",
                             BL_SOURCE_NAME, func, __LINE__, (void *)msg->addr, msg->chn);
        return -1;
    }
    return block_matches(msg, 1) ? 0 : -1;
}

/* Takes the life lock and leaves the work to frame_check. ml_avbuf_get_frminfo already holds that
   lock, which must not be taken twice, so it calls frame_check itself. */
int32_t ml_avbuf_get_frminfo_check(const frm_msg *msg)
{
    AVBUF_IN_USE();
    return frame_check(msg);
}

/* Hands out a message, not the data: msg->addr points into the ring, where a later save may drop
   the frame. msg->pts is also an input, the earliest time stamp wanted, with 0 for any. The result
   is the number of messages that were waiting, this one included. */
int32_t ml_avbuf_get_frminfo(uint32_t chn, uint32_t mem_type, int msg_type, frm_msg *msg)
{
    if (msg == NULL) {
        BL_LOG(MOD, 1, "frm_msg is NULL!\n");
        return -1;
    }
    /* Saved first, because the loop clears msg before each take. */
    uint64_t want = msg->pts;
    AVBUF_IN_USE();
    avbuf_chn_mgr *c = reader_check(__func__, mem_type, chn, msg_type);
    if (c == NULL)
        return -1;
    /* Each pass uses up one message, and an empty queue ends the loop with -1. */
    for (;;) {
        memset(msg, 0, sizeof *msg);
        int waiting = avbuf_put_empty_qfrmmsg(c, mem_type, msg_type, msg);
        if (waiting < 0 || msg->chn != (int32_t)chn) {
            BL_LOG(MOD, 3, "avbuf_put_empty_qfrmmsg error: result=%d, want_chn=%d, real_chn=%d !!!\n", waiting,
                   (int)chn, msg->chn);
            return -1;
        }
        if (frame_check(msg) != 0) {
            BL_LOG(MOD, 3, "ml_avbuf_get_frminfo_check error !!!\n");
            continue;
        }
        /* Older messages are consumed, not put back. With want 500 and 300, 400 and 520 waiting,
           the first two are discarded and 520 is returned with a result of 1. */
        if (want != 0 && msg->pts < want)
            continue;
        if (chn == 0)
            BL_LOG(MOD, 4, "chn = %d, msg chn=%d, pts=%llu, addr=%p, size=%d\n", (int)chn, msg->chn,
                   (unsigned long long)msg->pts, (void *)msg->addr, msg->frm_size);
        return waiting;
    }
}

/* Copies the next suitable frame into dst and returns the number of messages that were waiting,
   not the number of bytes. Messages passed over on the way are used up. */
int32_t ml_avbuf_get_frmdata(uint32_t chn, uint32_t mem_type, int msg_type, uint64_t pts, void *dst, int buff_len)
{
    if (dst == NULL || buff_len <= 0) {
        BL_LOG(MOD, 1, "input param is NULL!\n");
        return -1;
    }
    AVBUF_IN_USE();
    avbuf_chn_mgr *c = reader_check(__func__, mem_type, chn, msg_type);
    if (c == NULL)
        return -1;
    /* Held from taking the message to the end of the copy. Dropping a block needs this mutex too,
       so a block found in the chain cannot be given back while it is being read. */
    pthread_mutex_lock(&c->chain_mutex);
    int result = -1;
    for (;;) {
        frm_msg msg = {0};
        int waiting = avbuf_put_empty_qfrmmsg(c, mem_type, msg_type, &msg);
        if (waiting < 0 || msg.addr == NULL) {
            BL_LOG(MOD, 3, "avbuf_put_empty_qfrmmsg error: result=%d, want_chn=%d, real_chn=%d !!!\n", waiting,
                   (int)chn, msg.chn);
            break;
        }
        /* Only a block still in the chain is read: a dropped one may be
         * refilled by the writer at this moment. */
        if (!avbuf_chain_holds(c, msg.addr) || !block_matches(&msg, 1)) {
            BL_LOG(MOD, 3, "ml_avbuf_get_frminfo_check error: chn=%d, type=%d, result=%d !!!\n", (int)chn, msg_type,
                   -1);
            continue;
        }
        if (pts != 0 && msg.pts < pts)
            continue;
        /* buff_len has to cover the frame header as well as the payload. The message is already
           consumed here, so a retry with a larger buffer gets a later frame. */
        if (msg.frm_size > buff_len) {
            BL_LOG(MOD, 3, "av_frm is too large:chn=%d, frm_size=%d, buff_len=%dd !!!\n", (int)chn, msg.frm_size,
                   buff_len);
            /* Released before the dump, which locks the same mutex itself. */
            pthread_mutex_unlock(&c->chain_mutex);
            avbuf_print_all_qnode(c, 0, mem_type);
            return -1;
        }
        /* The copy starts behind the node record, so dst begins with the avfrmin_header, whose
           data pointer the writer set to null; the payload comes after it. */
        memcpy(dst, (const uint8_t *)msg.addr + AVBUF_NODE_SIZE, (size_t)msg.frm_size);
        if (chn == 0)
            BL_LOG(MOD, 4, "chn = %d, msg chn=%d, pts=%llu, addr=%p, size=%d\n", (int)chn, msg.chn,
                   (unsigned long long)msg.pts, (void *)msg.addr, msg.frm_size);
        result = waiting;
        break;
    }
    pthread_mutex_unlock(&c->chain_mutex);
    return result;
}

/* ---- frame lists (callers hold the list mutex) ---- */

static int frames_holds(const frame_list *l, const frame_node *n)
{
    /* The range is tested before in_frames is read. The list head is not part of the nodes array,
       so a cursor past the end fails here, and so does one on a retired node. */
    return n != NULL && n >= l->nodes && n < l->nodes + l->node_count && n->in_frames;
}

static int ilist_holds(const frame_list *l, const frame_node *n)
{
    /* A cursor left on another frame type by a plain next read is valid for the frames list but
       not for this one. */
    return frames_holds(l, n) && n->type == AVBUF_FRAME_I && n->inext != NULL;
}

/* Oldest and newest follow the order of saving; time stamps are not compared. */
static frame_node *oldest_i(frame_list *l) { return l->ilist.inext != &l->ilist ? l->ilist.inext : NULL; }
static frame_node *newest_i(frame_list *l) { return l->ilist.iprev != &l->ilist ? l->ilist.iprev : NULL; }

/* The I-frame before the first one at or after want (that one itself when
 * it is the oldest); null when every I-frame is older than want. */
static frame_node *i_before(frame_list *l, uint64_t want, int log)
{
    /* With I-frames at 100, 200 and 300, a want of 250 stops at 300 and gives 200. A want of 50
       gives 100, which has nothing before it, and 301 gives null. */
    for (frame_node *n = l->ilist.inext; n != &l->ilist; n = n->inext) {
        if (log)
            BL_LOG(MOD, 1, "######  pts=%llu, want_pts=%llu, type=%d, len=%d ##### !!!\n",
                   (unsigned long long)n->pts, (unsigned long long)want, n->type, n->frm_size);
        if (n->pts >= want)
            return n->iprev != &l->ilist ? n->iprev : n;
    }
    return NULL;
}

/* Chooses a node without moving the cursor; the caller does that on success. want counts only
   while there is no cursor. After that, the next commands go on from the last frame read. */
static frame_node *pick(frame_list *l, uint32_t cmd, uint64_t want)
{
    frame_node *cur = l->cur_node;
    switch (cmd) {
    case AVBUF_GET_NEXT:
        if (cur == NULL) {
            for (frame_node *n = l->frames.next; n != &l->frames; n = n->next)
                if (want == 0 || n->pts >= want)
                    return n;
            return NULL;
        }
        /* A cursor past the end lands here too. Reading resumes at an I-frame, not at an arbitrary
           frame. */
        if (!frames_holds(l, cur)) {
            BL_LOG(MOD, 1, "avbuf_frame_list_point_check is error, use oldest I !!!\n");
            return oldest_i(l);
        }
        /* Null at the newest frame leaves the cursor in place, so the same command succeeds once
           another frame has been saved. */
        return cur->next != &l->frames ? cur->next : NULL;
    /* The two commands differ only in the first read with a time stamp. With I-frames at 100, 200
       and 300 and a want of 250, the first gives 200 and the second 300. */
    case AVBUF_GET_NEXT_I_BEFORE:
    case AVBUF_GET_NEXT_I:
        if (cur == NULL) {
            if (want == 0)
                return oldest_i(l);
            if (cmd == AVBUF_GET_NEXT_I_BEFORE)
                return i_before(l, want, 1);
            for (frame_node *n = l->ilist.inext; n != &l->ilist; n = n->inext) {
                BL_LOG(MOD, 1, "######  pts=%llu, want_pts=%llu, type=%d, len=%d ##### !!!\n",
                       (unsigned long long)n->pts, (unsigned long long)want, n->type, n->frm_size);
                if (n->pts >= want)
                    return n;
            }
            return NULL;
        }
        /* After a plain next read the cursor may stand on a frame that is no I-frame. It has no
           links to follow here, so the oldest I-frame is used. */
        if (!ilist_holds(l, cur)) {
            BL_LOG(MOD, 1, "avbuf_frame_list_point_check is error, use oldest I !!!\n");
            return oldest_i(l);
        }
        return cur->inext != &l->ilist ? cur->inext : NULL;
    case AVBUF_GET_NEWEST_I:
        return newest_i(l);
    case AVBUF_GET_OLDEST_I:
        return oldest_i(l);
    default:
        BL_LOG(MOD, 1, "unsupport cmd:cmd=%d !!!\n", (int)cmd);
        return NULL;
    }
}

/* Reads ring memory, so the list mutex must be held: a dropped block loses its nodes under that
   mutex before its memory is given back. */
static const avfrmin_header *header_of(const frame_node *n)
{
    return (const avfrmin_header *)((const uint8_t *)n->addr + AVBUF_NODE_SIZE);
}

/* Reads do not use frames up: the node stays in the list and only the cursor moves. The cursor
   belongs to the msg_type, so callers that share a msg_type also share their position. msg->pts
   serves as the wanted time stamp on the way in, and msg is left unchanged on failure. */
int32_t ml_avbuf_get_frminfo_ex(uint32_t chn, uint32_t mem_type, int msg_type, uint32_t cmd, frm_msg *msg)
{
    if (msg == NULL) {
        BL_LOG(MOD, 1, "frm_msg is NULL!\n");
        return -1;
    }
    if (mem_type != 0) {
        BL_LOG(MOD, 1, "####:chn=%d not support mem_type=%d !!!\n", (int)chn, (int)mem_type);
        return -1;
    }
    AVBUF_IN_USE();
    avbuf_chn_mgr *c = reader_check(__func__, mem_type, chn, msg_type);
    if (c == NULL)
        return -1;
    /* Happens when stream 0 was set up with a stream_type other than 0, as lists are created for
       type 0 alone. */
    if (c->lists == NULL) {
        BL_LOG(MOD, 1, "####:chn=%d not support mem_type=%d: not indexed !!!\n", (int)chn, (int)mem_type);
        return -1;
    }
    frame_list *l = &c->lists[msg_type];
    pthread_mutex_lock(&l->mutex);
    frame_node *n = NULL;
    /* On an empty list next and prev are the head itself, which has no block whose header could be
       logged. */
    if (l->frames.next == &l->frames) {
        BL_LOG(MOD, 3, "frame_list is empty !!!\n");
    } else {
        const frame_node *old = l->frames.next, *young = l->frames.prev;
        BL_LOG(MOD, 3, "--------GET_FRAME old_pts=%llu,seq=%u, new_pts=%llu,seq=%u ---------- !!!\n",
               (unsigned long long)old->pts, header_of(old)->seq, (unsigned long long)young->pts,
               header_of(young)->seq);
        n = pick(l, cmd, msg->pts);
    }
    if (n == NULL) {
        pthread_mutex_unlock(&l->mutex);
        BL_LOG(MOD, 4, "avbuf_frame_list_get error: chn=%d !!!\n", (int)chn);
        return -1;
    }
    msg->pts = n->pts;
    msg->chn = n->chn;
    msg->frm_size = n->frm_size;
    msg->addr = n->addr;
    /* Set by every successful command, so asking for the newest I-frame and then for the next
       frame plays on from that I-frame. */
    l->cur_node = n;
    pthread_mutex_unlock(&l->mutex);
    return 0;
}

/* A query runs with the list mutex held. It reports through found whether a frame fitted, because
   a returned 0 alone does not tell. */
typedef uint64_t (*pts_query)(frame_list *l, uint64_t want, int *found);

static uint64_t query_old(frame_list *l, uint64_t want, int *found)
{
    (void)want;
    /* The oldest I-frame, not the oldest frame: older frames of other types may still be in the
       list. */
    frame_node *n = oldest_i(l);
    *found = n != NULL;
    return n != NULL ? n->pts : 0;
}

static uint64_t query_new(frame_list *l, uint64_t want, int *found)
{
    (void)want;
    *found = l->frames.prev != &l->frames;
    /* Unlike the oldest query, this takes the last frame of any type. */
    return *found ? l->frames.prev->pts : 0;
}

static uint64_t query_special(frame_list *l, uint64_t want, int *found)
{
    frame_node *oldest = oldest_i(l);
    /* With I-frames at 100, 200 and 300, a want of 50 gives 100 and 250 gives 200. If all of them
       are older than want, nothing is found. i_before runs without its log lines here. */
    frame_node *n = oldest != NULL && oldest->pts >= want ? oldest : i_before(l, want, 0);
    *found = n != NULL;
    return n != NULL ? n->pts : 0;
}

/* The shared frame of the three queries: checks, locking and error log around q. A mem_type other
   than 0 and a query without a match both return 0, while a refused channel or reader returns
   PTS_FAILED, so callers have two values to test for. */
static uint64_t pts_of(const char *func, uint32_t chn, uint32_t mem_type, int msg_type, uint64_t want, pts_query q,
                       const char *error_line)
{
    if (mem_type != 0) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): ####:chn=%d not support mem_type=%d !!!\n", BL_SOURCE_NAME, func,
                             __LINE__, (int)chn, (int)mem_type);
        return 0;
    }
    AVBUF_IN_USE();
    avbuf_chn_mgr *c = reader_check(func, mem_type, chn, msg_type);
    if (c == NULL)
        return PTS_FAILED;
    /* Stream 0 set up without frame lists. */
    if (c->lists == NULL) {
        bl_dbg_module_printf(MOD, 1, "%s:%s(%d): ####:chn=%d not support mem_type=%d: not indexed !!!\n",
                             BL_SOURCE_NAME, func, __LINE__, (int)chn, (int)mem_type);
        return PTS_FAILED;
    }
    frame_list *l = &c->lists[msg_type];
    pthread_mutex_lock(&l->mutex);
    int found = 0;
    /* The time stamp is returned by value, so nothing in the list is touched after the unlock. */
    uint64_t pts = q(l, want, &found);
    pthread_mutex_unlock(&l->mutex);
    if (!found) {
        BL_LOG(MOD, 4, "frame_list is empty !!!\n");
        /* error_line is used as the format, so each caller's text must take two strings and two
           ints in this order. */
        bl_dbg_module_printf(MOD, 1, error_line, BL_SOURCE_NAME, func, __LINE__, (int)chn);
    }
    return pts;
}

uint64_t ml_avbuf_get_oldfrm_pts(uint32_t chn, uint32_t mem_type, int msg_type)
{
    return pts_of(__func__, chn, mem_type, msg_type, 0, query_old,
                  "%s:%s(%d): avbuf_frame_list_get_oldpts error: chn=%d !!!\n");
}

uint64_t ml_avbuf_get_newfrm_pts(uint32_t chn, uint32_t mem_type, int msg_type)
{
    return pts_of(__func__, chn, mem_type, msg_type, 0, query_new,
                  "%s:%s(%d): avbuf_frame_list_get_newpts error: chn=%d !!!\n");
}

uint64_t ml_avbuf_get_special_iframe_pts(uint32_t chn, uint32_t mem_type, int msg_type, uint64_t pts)
{
    /* The only one of the three that passes a wanted time stamp; the others give 0, which their
       queries ignore. */
    return pts_of(__func__, chn, mem_type, msg_type, pts, query_special,
                  "%s:%s(%d): avbuf_frame_list_get_special_iframe error: chn=%d !!!\n");
}

/* 1 when c is a channel record of the live buffer. */
static int is_live_channel(const avbuf_chn_mgr *c)
{
    for (int32_t s = 0; s < g_avbuf.stream_count; s++) {
        const avbuf_stream *stream = &g_avbuf.streams[s];
        /* Addresses are compared as numbers and c is not read, as it may belong to a buffer
           already torn down. The remainder test refuses a pointer into the middle of a record. */
        uintptr_t first = (uintptr_t)stream->chns, at = (uintptr_t)c;
        if (at >= first && at < first + (uintptr_t)stream->chn_count * sizeof *stream->chns &&
            (at - first) % sizeof *stream->chns == 0)
            return 1;
    }
    return 0;
}

/* Discards up to repeat of the oldest unread messages of each reader: with repeat 2 and 3 waiting,
   1 is left. Stored blocks and frame lists are not touched. A repeat of 0 or less changes nothing
   and still returns 0. */
int32_t avbuf_return_qfrminfo(avbuf_chn_mgr *c, int repeat)
{
    AVBUF_IN_USE();
    /* A record of a buffer torn down since is refused unread. */
    if (c == NULL || !is_live_channel(c) || !c->initialised)
        return -1;
    for (int i = 0; i < repeat; i++)
        for (int32_t r = 0; r < c->param.msg_type_count; r++) {
            bl_queue_msg m;
            /* A failed receive just means that this reader has nothing waiting; the other readers
               are still served. */
            if (bl_queue_precheck_qreceive(c->full_q[r], &m, 0) == 0)
                bl_queue_qsend(c->empty_q[r], &m, 0);
        }
    return 0;
}

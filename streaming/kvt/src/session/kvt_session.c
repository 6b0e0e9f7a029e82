/* The session thread: commands, the per-session pass (connection, time
 * limits, keep-alive, requests), one poll over every watched socket, and
 * the drain of readable sockets into the RTSP engine and depacketisers.
 * The socket-connect thread makes the blocking connections. */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "events/kvt_event.h"
#include "kvt_frame.h"
#include "net/kvt_network.h"
#include "session/kvt_rtsp.h"
#include "session/kvt_session.h"
#include "session/kvt_track.h"
#include "support/kvt_lock.h"
#include "kvt_util.h"

/* Upper bound on how long new commands and time limits wait while no watched socket has anything
   to read. */
#define POLL_TIMEOUT_MS 50
#define IDLE_SLEEP_US 10000
#define ROUND_SLEEP_US 1000
#define POLL_FAIL_SLEEP_US 10000000
#define CONNECT_POLL_US 10000
/* Work on one socket per pass of the session thread. */
#define DRAIN_ITEMS_PER_PASS 64
/* Tested before an item is read, so the last item may go past it: with 262143 bytes counted, one
   more item is still read in full. */
#define DRAIN_BYTES_PER_PASS (256 * 1024)

KVT_SESSION_THREAD_INFO g_session_th_info;
/* These three limits are read and written atomically because the setters may run on another thread
   than the session thread. */
static gint g_silence_ms = KVT_SESSION_SILENCE_MS;
static gint g_keepalive_ms = KVT_SESSION_KEEPALIVE_MS;
static gint g_redirect_wait_ms = KVT_SESSION_REDIRECT_WAIT_MS;

/* Both values are in milliseconds. Sessions already running follow them too, since pass_session
   reads them afresh for each session it checks. */
void kvt_session_set_timeouts(int silence_ms, int keepalive_ms)
{
    g_atomic_int_set(&g_silence_ms, silence_ms);
    g_atomic_int_set(&g_keepalive_ms, keepalive_ms);
}

void kvt_session_set_redirect_wait(int ms)
{
    g_atomic_int_set(&g_redirect_wait_ms, ms);
}

int kvt_session_redirect_wait(void)
{
    return g_atomic_int_get(&g_redirect_wait_ms);
}

/* A watched socket and what it belongs to. */
typedef struct {
    /* A copy of the descriptor taken when the list was built. It can be out of date by the time
       poll returns, so drain compares it with the session's own field before reading. */
    int fd;
    /* The identifier is kept instead of a pointer, and drain looks the session up again. */
    uint32_t session_id;
    int kind;  /* WATCH_RTSP, WATCH_RTP, WATCH_RTCP or WATCH_RETIRED */
    /* Has a meaning for WATCH_RTP and WATCH_RTCP; the other two kinds pass 0. */
    int track_type;
} WATCHED;

enum { WATCH_RTSP, WATCH_RTP, WATCH_RTCP, WATCH_RETIRED };

/* The caller holds session_mutex while the array is walked. On the session thread the result stays
   valid after unlocking, because sessions are freed on that thread. NULL when the identifier is
   unknown. */
static KVT_SESSION_ITEM *find_session(uint32_t id)
{
    GPtrArray *array = g_session_th_info.session_array;
    for (guint i = 0; i < array->len; i++) {
        KVT_SESSION_ITEM *item = g_ptr_array_index(array, i);
        if (item->session_id == id)
            return item;
    }
    return NULL;
}

/* Any type other than video or audio gives the meta track. The result is NULL when that track has
   not been created. */
static KVT_TRACK_ITEM *track_of(KVT_SESSION_ITEM *sess, int type)
{
    return type == KVT_TRACK_TYPE_VIDEO ? sess->v_track
         : type == KVT_TRACK_TYPE_AUDIO ? sess->a_track : sess->m_track;
}

/* Closes the sockets before the ports go back to the pool, so that a port is not offered again
   while this track still holds it. NULL is accepted, which lets callers pass empty track slots. */
static void kvt_seesion_free_track(KVT_TRACK_ITEM *track)
{
    if (!track)
        return;
    kvt_net_close_sock(track->frame_fd);
    kvt_net_close_sock(track->rtcp_fd);
    for (int i = 0; i < 2; i++) {
        if (track->pool_ports[i] > 0)
            kvt_net_set_udp_unused_port(track->pool_ports[i]);
        if (track->retired_ports[i] > 0)
            kvt_net_set_udp_unused_port(track->retired_ports[i]);
    }
    kvt_track_item_free(track);
}

/* Frees what the session owns: tracks, queues, sockets and send buffer. The callers hold
   session_mutex and take the item out of session_array first, so no lookup can find it half freed. */
static void kvt_seesion_free_item(KVT_SESSION_ITEM *item)
{
    kvt_seesion_free_track(item->v_track);
    kvt_seesion_free_track(item->a_track);
    kvt_seesion_free_track(item->m_track);
    /* The queue holds command codes stored as pointers, not allocated memory, so popping them is
       enough. */
    while (g_async_queue_try_pop(item->cmd_queue))
        ;
    g_async_queue_unref(item->cmd_queue);
    void *frame;
    /* A frame nobody has collected still carries a reference, which must be dropped before the
       queue goes. */
    while ((frame = g_async_queue_try_pop(item->frame_queue)))
        kvt_frame_unref(frame);
    g_async_queue_unref(item->frame_queue);
    kvt_net_close_sock(item->fd);
    kvt_net_close_sock(item->retired_fd);
    g_free(item->send_buf);
    memset(item->passwd, 0, sizeof item->passwd);
    g_free(item);
}

/* Lets the log show whether a credential is set without giving away its text or its length. */
static const char *masked(const char *text)
{
    return text[0] ? "****" : "";
}

/* Builds the whole item before taking the lock and adding it, so that a thread walking
   session_array never sees a half-filled session. Zeroed memory gives status 0, the state in which
   a start command is accepted. */
static void kvt_seesion_create_item(uint32_t id, const KVT_SET_SESSION *set)
{
    KVT_SESSION_ITEM *item = g_new0(KVT_SESSION_ITEM, 1);
    item->session_id = id;
    item->frame_queue = g_async_queue_new();
    item->cmd_queue = g_async_queue_new();
    /* The whole field is copied and its last byte forced to zero, here and for the fields below,
       so an unterminated source loses its last character instead of running on into the next
       field. */
    memcpy(item->ip_addr, set->ip_addr, sizeof item->ip_addr);
    item->ip_addr[sizeof item->ip_addr - 1] = 0;
    memcpy(item->entry_point, set->entry_point, sizeof item->entry_point);
    item->entry_point[sizeof item->entry_point - 1] = 0;
    memcpy(item->id, set->id, sizeof item->id);
    item->id[sizeof item->id - 1] = 0;
    memcpy(item->passwd, set->passwd, sizeof item->passwd);
    item->passwd[sizeof item->passwd - 1] = 0;
    item->rtsp_port = set->rtsp_port;
    item->internet_protocol_type = set->internet_protocol_type;
    item->streaming_protocol_type = set->streaming_protocol_type;
    item->playback_type = set->playback_type;
    item->get_frame_type = set->get_frame_type;
    g_strlcpy(item->rec_id, set->rec_id, sizeof item->rec_id);
    memcpy(item->seed_mac, set->seed_mac, sizeof item->seed_mac);
    item->seed_mac[sizeof item->seed_mac - 1] = 0;
    /* The RTSP port is not part of this string; it is kept apart in rtsp_port. A result longer
       than the field is cut by g_strlcpy. */
    char *uri = g_strdup_printf("rtsp://%s/%s", item->ip_addr, item->entry_point);
    g_strlcpy(item->uri, uri, sizeof item->uri);
    g_free(uri);
    kvt_debug_print("[%s][%d] IP[%s], Port[%d], EP[%s], ID[%s], PW[%s], IN_PROTOCOL[%d], "
                    "ST_PROTOCOL[%d]\n",
                    __func__, __LINE__, item->ip_addr, item->rtsp_port, item->entry_point,
                    masked(item->id), masked(item->passwd), item->internet_protocol_type,
                    item->streaming_protocol_type);
    kvt_mutex_lock(&g_session_th_info.session_mutex);
    g_ptr_array_add(g_session_th_info.session_array, item);
    kvt_mutex_unlock(&g_session_th_info.session_mutex);
}

/* Called with session_mutex held. Returns -1 for an unknown session, an unsupported track type or
   a track that cannot be made; in these cases the session keeps the track it had. */
static int kvt_seesion_create_track(uint32_t id, const KVT_SET_TRACK *set)
{
    KVT_SESSION_ITEM *sess = find_session(id);
    if (!sess)
        return -1;
    KVT_TRACK_ITEM **slot = set->track_type == KVT_TRACK_TYPE_VIDEO ? &sess->v_track
                          : set->track_type == KVT_TRACK_TYPE_AUDIO ? &sess->a_track
                          : set->track_type == KVT_TRACK_TYPE_META ? &sess->m_track : NULL;
    if (!slot) {
        kvt_debug_print("[%s][%d] Error : kvt_id[%d], track[%d] codec[%d] - unsupported.\n",
                        __func__, __LINE__, (int)id, set->track_type, set->codec_type);
        return -1;
    }
    KVT_TRACK_ITEM *track = kvt_track_item_new(set->track_type, set->codec_type);
    if (!track)
        return -1;
    /* The old track goes only after the new one exists. Creating a type twice therefore replaces
       the track and releases its sockets and ports. */
    kvt_seesion_free_track(*slot);
    *slot = track;
    kvt_debug_print("[%s][%d] kvt_id[%d], track[%d] codec[%d]\n", __func__, __LINE__, (int)id,
                    set->track_type, set->codec_type);
    return 0;
}

/* Stores the values in the session and sends nothing itself. Called with session_mutex held; -1
   means the session is unknown. */
static int kvt_session_set_replay(uint32_t id, const KVT_SET_REPLAY *replay)
{
    KVT_SESSION_ITEM *sess = find_session(id);
    if (!sess)
        return -1;
    sess->start_time = replay->start_time;
    sess->end_time = replay->end_time;
    sess->rate_control = replay->rate_control;
    sess->scale = replay->scale;
    kvt_debug_print("[%s][%d] kvt_id[%d] st[%d] end[%d], rate_control, scale[%lf]\n", __func__,
                    __LINE__, (int)id, replay->start_time, replay->end_time, replay->scale);
    return 0;
}

/* Like the replay settings, these are only stored here, under session_mutex held by the caller. */
static int kvt_session_set_zuv_rtsp(uint32_t id, const KVT_SET_ZUV_RTSP *zuv)
{
    KVT_SESSION_ITEM *sess = find_session(id);
    if (!sess)
        return -1;
    sess->zuv_v_channel = zuv->v_channel_mask;
    sess->zuv_a_channel = zuv->a_channel_mask;
    sess->zuv_m_channel = zuv->m_channel_mask;
    sess->iframe_only = zuv->iframe_only;
    sess->stream_index = zuv->stream_index;
    kvt_debug_print("[%s][%d] kvt_id[%d] Live_video_channel_mask[0x%08x] "
                    "Live_audio_channel_mask[0x%08x] Live_zuv_meta[%d] Iframe_only[%d] "
                    "Stream_index[%d]\n",
                    __func__, __LINE__, (int)id, (unsigned)zuv->v_channel_mask,
                    (unsigned)zuv->a_channel_mask, zuv->m_channel_mask, zuv->iframe_only,
                    zuv->stream_index);
    return 0;
}

static KVT_SESSION_SOCK_CREATE *find_request(uint32_t id);
static void close_session(KVT_SESSION_ITEM *s, int reason);

/* A teardown asked for while the session connects or awaits an answer
 * ends it at once (reason 7) instead of waiting for the dialogue: the
 * connection request is withdrawn, and a server that has given a session
 * identifier is sent a TEARDOWN whose answer is not awaited. 1 when done
 * so; 0 for a session that takes the ordinary teardown. Called with
 * session_mutex held. */
static int teardown_now(KVT_SESSION_ITEM *s)
{
    /* Waiting means connecting, setting up, expecting an answer, or being part way through sending
       a request. A streaming session with REQ set but nothing yet sent does not count, and takes
       the ordinary teardown. */
    int waiting = (s->status & (KVT_SESS_STATUS_TRY_CONNECT | KVT_SESS_STATUS_TRY_PLAY |
                                KVT_SESS_STATUS_RES)) ||
                  ((s->status & KVT_SESS_STATUS_REQ) && s->is_rtsp_msg_sending);
    if (!waiting || (s->status & KVT_SESS_STATUS_CLOSE))
        return 0;
    if (s->status & KVT_SESS_STATUS_TRY_CONNECT) {
        /* session_mutex is already held, so the order is session_mutex, then sock_mutex, as in
           pass_connect and kvt_sesssion_url_move. Taking them the other way round could deadlock. */
        kvt_mutex_lock(&g_session_th_info.sock_mutex);
        KVT_SESSION_SOCK_CREATE *req = find_request(s->session_id);
        if (req) {
            /* A connection still being made is closed by the connect
             * thread when it finds its request gone. */
            if (req->fd > 0)
                kvt_net_close_sock(req->fd);
            g_ptr_array_remove(g_session_th_info.sock_create_array, req);
            g_free(req);
        }
        kvt_mutex_unlock(&g_session_th_info.sock_mutex);
    } else if (s->fd > 0 && s->session[0] && !s->is_rtsp_msg_sending) {
        /* Reached only when no request is half sent; a TEARDOWN written into the middle of another
           message would be unreadable to the server. The send result is ignored because the
           session ends either way. */
        s->rtsp_step = KVT_SESS_RTSP_STEP_SEND_TEARDOWN;
        if (kvt_rtsp_create_msg(s) == 0)
            kvt_rtsp_send(s);
    }
    kvt_debug_print("[%s][%d] kvt_id[%d] teardown while status[%d]\n", __func__, __LINE__,
                    (int)s->session_id, s->status);
    /* Must follow the send: the step is needed to build the TEARDOWN, and close_session then
       overwrites whatever status the send left behind. */
    s->rtsp_step = KVT_SESS_RTSP_STEP_NONE;
    close_session(s, KVT_EVENT_DISCONNECT_CLOSE);
    return 1;
}

/* Runs on the session thread with no lock held. The command and its data still belong to the
   caller, which frees them right afterwards, so the handlers copy what they keep. */
static void kvt_session_control_cmd_process(KVT_CONTROL_CMD *cmd)
{
    /* The range test protects the index into kvt_session_cmd_string. A code outside it is not
       logged and ends in the default branch. */
    if (cmd->cmd > KVT_CMD_NONE && cmd->cmd < KVT_CMD_END)
        kvt_debug_print("[%s][%d] session[%d] cmd[%s]\n", __func__, __LINE__,
                        (int)cmd->session_id, kvt_session_cmd_string[cmd->cmd]);
    switch (cmd->cmd) {
    case KVT_CMD_CREATE_SESSION:
        /* No lock is taken here because kvt_seesion_create_item locks session_mutex itself, and a
           GMutex may not be locked twice by one thread. */
        kvt_seesion_create_item(cmd->session_id, cmd->data);
        break;
    case KVT_CMD_CREATE_TRACK:
        kvt_mutex_lock(&g_session_th_info.session_mutex);
        kvt_seesion_create_track(cmd->session_id, cmd->data);
        kvt_mutex_unlock(&g_session_th_info.session_mutex);
        break;
    case KVT_CMD_SET_REPLAY:
        kvt_mutex_lock(&g_session_th_info.session_mutex);
        kvt_session_set_replay(cmd->session_id, cmd->data);
        kvt_mutex_unlock(&g_session_th_info.session_mutex);
        break;
    case KVT_CMD_SET_ZUV_RTSP:
        kvt_mutex_lock(&g_session_th_info.session_mutex);
        kvt_session_set_zuv_rtsp(cmd->session_id, cmd->data);
        kvt_mutex_unlock(&g_session_th_info.session_mutex);
        break;
    case KVT_CMD_SESSION_START:
    case KVT_CMD_SESSION_TEARDOWN:
    case KVT_CMD_SESSION_PAUSE: {
        kvt_mutex_lock(&g_session_th_info.session_mutex);
        KVT_SESSION_ITEM *sess = find_session(cmd->session_id);
        /* A teardown is tried at once and so can overtake commands queued earlier: with a pause
           waiting and an answer outstanding, the session ends and the pause is never carried out.
           Commands for unknown or closing sessions are dropped. */
        if (sess && !(sess->status & KVT_SESS_STATUS_CLOSE) &&
            !(cmd->cmd == KVT_CMD_SESSION_TEARDOWN && teardown_now(sess)))
            g_async_queue_push(sess->cmd_queue, GINT_TO_POINTER(cmd->cmd));
        kvt_mutex_unlock(&g_session_th_info.session_mutex);
        break;
    }
    default:
        break;
    }
}

/* The command owns its data, which must come from the GLib allocator. A NULL data pointer is fine
   for g_free. */
static void free_cmd(KVT_CONTROL_CMD *cmd)
{
    g_free(cmd->data);
    g_free(cmd);
}

/* Applies the session's command in hand when its state allows. */
static void kvt_seesion_cmd_process(KVT_SESSION_ITEM *s)
{
    /* Needed again here for a teardown queued while the session was not yet waiting. Start and
       teardown sent together to an idle session are both queued; the first round starts
       connecting, and in the next round this test ends it. */
    if (s->cmd == KVT_CMD_SESSION_TEARDOWN && teardown_now(s)) {
        s->cmd = 0;
        return;
    }
    /* In these states the command stays in s->cmd and is tried again next round. As no other is
       popped while one is in hand, commands keep their order. */
    const int busy = KVT_SESS_STATUS_TRY_CONNECT | KVT_SESS_STATUS_TRY_PLAY | KVT_SESS_STATUS_CLOSE |
                     KVT_SESS_STATUS_RES;
    if ((s->status & busy) || ((s->status & KVT_SESS_STATUS_REQ) && s->is_rtsp_msg_sending))
        return;
    int done = 0;
    switch (s->cmd) {
    case KVT_CMD_SESSION_START:
        if (s->status == 0) {
            s->status = KVT_SESS_STATUS_TRY_CONNECT;
            done = 1;
        } else if (s->status & KVT_SESS_STATUS_RECVING_STREAM) {
            done = 1;
        } else if (s->status & KVT_SESS_STATUS_PAUSE) {
            /* A paused session keeps its connection, so it resumes with a PLAY request. Clearing
               is_rtsp_msg_sending makes pass_session build a new message instead of continuing an
               old one. */
            s->status = (s->status & ~KVT_SESS_STATUS_PAUSE) | KVT_SESS_STATUS_REQ;
            s->rtsp_step = KVT_SESS_RTSP_STEP_SEND_PLAY;
            s->is_rtsp_msg_sending = 0;
            done = 1;
        }
        break;
    case KVT_CMD_SESSION_TEARDOWN:
        if (s->status == 0) {
            done = 1;
        } else if (s->status & (KVT_SESS_STATUS_RECVING_STREAM | KVT_SESS_STATUS_PAUSE)) {
            s->status &= ~(KVT_SESS_STATUS_RECVING_STREAM | KVT_SESS_STATUS_PAUSE);
            /* CLOSE together with REQ keeps the session alive for the TEARDOWN dialogue, because
               pass_session removes a session only when its status is exactly CLOSE. The CLOSE bit
               already makes later commands be dropped. */
            s->status |= KVT_SESS_STATUS_CLOSE | KVT_SESS_STATUS_REQ;
            s->rtsp_step = KVT_SESS_RTSP_STEP_SEND_TEARDOWN;
            s->is_rtsp_msg_sending = 0;
            done = 1;
        }
        break;
    case KVT_CMD_SESSION_PAUSE:
        if (s->status == 0 || (s->status & KVT_SESS_STATUS_PAUSE)) {
            done = 1;
        } else if (s->status & KVT_SESS_STATUS_RECVING_STREAM) {
            /* PAUSE is set before the server has answered. With RECVING_STREAM cleared, the track
               sockets are no longer watched from this round on. */
            s->status = (s->status & ~KVT_SESS_STATUS_RECVING_STREAM) | KVT_SESS_STATUS_PAUSE |
                        KVT_SESS_STATUS_REQ;
            s->rtsp_step = KVT_SESS_RTSP_STEP_SEND_PAUSE;
            s->is_rtsp_msg_sending = 0;
            done = 1;
        }
        break;
    default:
        /* An unknown code counts as done; otherwise it would stay in hand and block the commands
           behind it. */
        done = 1;
        break;
    }
    if (done)
        s->cmd = 0;
}

/* The caller holds sock_mutex. In a request, fd 0 means the connection is still to be made, -1
   that it failed, and a positive value is the connected socket. */
static KVT_SESSION_SOCK_CREATE *find_request(uint32_t id)
{
    GPtrArray *array = g_session_th_info.sock_create_array;
    for (guint i = 0; i < array->len; i++) {
        KVT_SESSION_SOCK_CREATE *req = g_ptr_array_index(array, i);
        if (req->session_id == id)
            return req;
    }
    return NULL;
}

/* Replaces the whole status, so any other bits are lost, and frees nothing. pass_session later
   sees the exact value CLOSE, reports the reason and removes the session. */
static void close_session(KVT_SESSION_ITEM *s, int reason)
{
    s->status = KVT_SESS_STATUS_CLOSE;
    s->event_fail_index = reason;
}

/* The connection step of the pass. */
static void pass_connect(KVT_SESSION_ITEM *s)
{
    kvt_mutex_lock(&g_session_th_info.sock_mutex);
    KVT_SESSION_SOCK_CREATE *req = find_request(s->session_id);
    /* The first pass queues a request and later passes look at its fd, so this thread never blocks
       on a connection. Zeroed memory leaves fd at 0, which is what the connect thread looks for. */
    if (!req) {
        req = g_new0(KVT_SESSION_SOCK_CREATE, 1);
        req->session_id = s->session_id;
        g_strlcpy(req->ip_addr, s->ip_addr, sizeof req->ip_addr);
        req->rtsp_port = (int)s->rtsp_port;
        g_ptr_array_add(g_session_th_info.sock_create_array, req);
    } else if (req->fd == -1) {
        kvt_debug_print("[%s][%d] kvt_id[%d] Error : connect fail - ip[%s] port[%d]\n", __func__,
                        __LINE__, (int)s->session_id, req->ip_addr, req->rtsp_port);
        /* One failed attempt ends the session; the request is removed so that it is not found
           again. */
        close_session(s, KVT_EVENT_DISCONNECT_CONNECT);
        g_ptr_array_remove(g_session_th_info.sock_create_array, req);
        g_free(req);
    } else if (req->fd > 0 && !(req->is_url_move && s->retired_fd > 0)) {
        /* A redirect's new location is set up once the old connection has
         * its TEARDOWN answered or its wait is over. */
        if (req->is_url_move) {
            /* A redirected session goes straight to DESCRIBE, and the plain assignment drops its
               earlier status bits. A first connection begins with OPTIONS instead. */
            s->status = KVT_SESS_STATUS_TRY_PLAY | KVT_SESS_STATUS_REQ;
            s->rtsp_step = KVT_SESS_RTSP_STEP_SEND_DESCRIBE;
        } else {
            s->status &= ~KVT_SESS_STATUS_TRY_CONNECT;
            s->status |= KVT_SESS_STATUS_TRY_PLAY | KVT_SESS_STATUS_REQ;
            s->rtsp_step = KVT_SESS_RTSP_STEP_SEND_OPTIONS;
        }
        /* The socket now belongs to the session, so the request is freed without closing it. */
        s->fd = req->fd;
        g_ptr_array_remove(g_session_th_info.sock_create_array, req);
        g_free(req);
    }
    kvt_mutex_unlock(&g_session_th_info.sock_mutex);
}

static void watch(GArray *watched, int fd, uint32_t id, int kind, int track_type)
{
    WATCHED w = {fd, id, kind, track_type};
    g_array_append_val(watched, w);
}

/* The keep-alive period, shortened to half the session time-out that the
 * server announced. */
static int keepalive_interval(const KVT_SESSION_ITEM *s)
{
    /* Half of the announced seconds in milliseconds is seconds times 500. A server time-out of 60
       gives 30000 ms, which replaces a configured 45000 but not a configured 20000. Zero means
       none was announced. */
    int ms = g_atomic_int_get(&g_keepalive_ms);
    if (s->server_timeout_s > 0 && s->server_timeout_s * 500 < ms)
        ms = s->server_timeout_s * 500;
    return ms;
}

/* Setting the field to 0 marks that no old connection is left, which lets pass_connect take over
   the new one. */
static void close_retired(KVT_SESSION_ITEM *s)
{
    kvt_net_close_sock(s->retired_fd);
    s->retired_fd = 0;
}

/* One session's pass; returns 1 when the session was ended and removed. */
static int pass_session(KVT_SESSION_ITEM *s, GArray *watched)
{
    /* Comes before the connection step because a redirected session is in TRY_CONNECT while its
       old connection still has to be watched. Once the wait is over, pass_connect can adopt the
       new socket in this same pass. */
    if (s->status != KVT_SESS_STATUS_CLOSE && s->retired_fd > 0) {
        if (kvt_get_timestamp() >= s->retired_until)
            close_retired(s);
        else
            watch(watched, s->retired_fd, s->session_id, WATCH_RETIRED, 0);
    }
    /* Returning here means that the silence and keep-alive limits below do not run while
       connecting. */
    if (s->status & KVT_SESS_STATUS_TRY_CONNECT) {
        pass_connect(s);
        return 0;
    }
    /* An exact comparison, not a bit test: CLOSE with REQ or RES is a teardown still in progress
       and must go on below. */
    if (s->status == KVT_SESS_STATUS_CLOSE) {
        int reason = s->event_fail_index;
        kvt_debug_print("[%s][%d] kvt_id[%d] fail[%s]\n", __func__, __LINE__, (int)s->session_id,
                        reason >= 0 && reason <= KVT_EVENT_DISCONNECT_END ? dis_reason[reason] : "?");
        /* The event carries the identifier and the reason, not the session pointer, so it can be
           read after the session is freed. */
        kvt_event_push_queue(s->session_id, KVT_CB_IDX_GET_EVENT, KVT_EVENT_DISCONNECT, reason);
        /* Removal moves the later sessions down by one index, which is why the caller must not
           advance after a return of 1. */
        g_ptr_array_remove(g_session_th_info.session_array, s);
        kvt_seesion_free_item(s);
        return 1;
    }
    int64_t now = kvt_get_timestamp();
    int silence = g_atomic_int_get(&g_silence_ms);
    if (s->status & (KVT_SESS_STATUS_TRY_PLAY | KVT_SESS_STATUS_RECVING_STREAM | KVT_SESS_STATUS_PAUSE)) {
        /* Zero means the clock has not started. The first pass in one of these states sets it to
           now, so a new session gets the full silence period. */
        if (s->recv_time == 0)
            s->recv_time = now;
        if (now - s->recv_time > silence) {
            close_session(s, KVT_EVENT_DISCONNECT_CLOSE);
            return 0;
        }
        if (s->get_param_timestamp == 0)
            s->get_param_timestamp = now;
        /* Due but busy with another step, the keep-alive is put off: the timestamp stays as it is,
           and the test succeeds in the first pass that finds the step at SEND_NONE. */
        if (now - s->get_param_timestamp > keepalive_interval(s) &&
            s->rtsp_step == KVT_SESS_RTSP_STEP_SEND_NONE) {
            /* Multicast sessions whose server supports it send GET_PARAM alone. The others send
               RTCP, which is followed by GET_PARAM further down when that is supported. */
            if (s->is_support_get_param && s->internet_protocol_type == KVT_IN_TYPE_MULTICAST) {
                s->rtsp_step = KVT_SESS_RTSP_STEP_SEND_GET_PARAM;
                s->status |= KVT_SESS_STATUS_REQ;
            } else {
                s->status |= KVT_SESS_STATUS_SEND_RTCP;
            }
            s->get_param_timestamp = now;
        }
    }
    /* The answer is awaited from the request on, whatever else arrives. */
    if ((s->status & KVT_SESS_STATUS_RES) && now - s->res_time > silence) {
        kvt_debug_print("[%s][%d] kvt_id[%d] no answer to step[%d]\n", __func__, __LINE__,
                        (int)s->session_id, s->rtsp_step);
        close_session(s, KVT_EVENT_DISCONNECT_CLOSE);
        return 0;
    }
    if (s->status & KVT_SESS_STATUS_REQ) {
        /* A message is built only when none is part way out; otherwise kvt_rtsp_send below goes on
           with the one in hand. */
        if (!s->is_rtsp_msg_sending && kvt_rtsp_create_msg(s) != 0) {
            s->rtsp_step = KVT_SESS_RTSP_STEP_NONE;
            close_session(s, KVT_EVENT_DISCONNECT_RTSP_MSG);
            return 0;
        }
        /* REQ is tested again so that nothing is sent if building the message cleared it. A
           nonzero send result leaves this pass without watching the session's sockets. */
        if ((s->status & KVT_SESS_STATUS_REQ) && kvt_rtsp_send(s) != 0)
            return 0;
        /* Starts the wait for the answer. It is kept apart from recv_time, which arriving media
           would keep renewing even if the server never replied. */
        if (s->status & KVT_SESS_STATUS_RES)
            s->res_time = now;
    } else if (s->status & KVT_SESS_STATUS_SEND_RTCP) {
        /* A pending request goes first; the SEND_RTCP bit simply waits for a pass without REQ. */
        kvt_rtcp_send(s);
        if (s->status == KVT_SESS_STATUS_CLOSE)
            return 0;
        if (s->is_support_get_param) {
            /* The request branch has already been passed, so this GET_PARAM goes out in the next
               pass. */
            s->status |= KVT_SESS_STATUS_REQ;
            s->rtsp_step = KVT_SESS_RTSP_STEP_SEND_GET_PARAM;
        }
    }
    if (s->status & (KVT_SESS_STATUS_RECVING_STREAM | KVT_SESS_STATUS_RES | KVT_SESS_STATUS_PAUSE)) {
        /* The RTSP socket is watched for all transports. Without UDP or multicast, media packets
           arrive on it too, and drain tells them from messages by their kind. */
        watch(watched, s->fd, s->session_id, WATCH_RTSP, 0);
        if ((s->status & KVT_SESS_STATUS_RECVING_STREAM) &&
            (s->internet_protocol_type == KVT_IN_TYPE_UDP ||
             s->internet_protocol_type == KVT_IN_TYPE_MULTICAST)) {
            /* Walking the types this way relies on the track constants being consecutive, from
               video to meta. */
            for (int type = KVT_TRACK_TYPE_VIDEO; type <= KVT_TRACK_TYPE_META; type++) {
                KVT_TRACK_ITEM *t = track_of(s, type);
                if (t && t->frame_fd > 0)
                    watch(watched, t->frame_fd, s->session_id, WATCH_RTP, type);
                if (t && t->rtcp_fd > 0)
                    watch(watched, t->rtcp_fd, s->session_id, WATCH_RTCP, type);
            }
        }
    }
    return 0;
}

/* Unlike close_session, this also clears the RTSP step. The session stays in the array until its
   next pass reports the reason and frees it. */
static void end_on_error(KVT_SESSION_ITEM *s, int reason)
{
    s->event_fail_index = reason;
    s->status = KVT_SESS_STATUS_CLOSE;
    s->rtsp_step = KVT_SESS_RTSP_STEP_NONE;
}

/* The connection a redirect left: what comes is dropped, and it is closed
 * at the first answer (that of its TEARDOWN), or when it fails or ends. */
static void drain_retired(KVT_SESSION_ITEM *s, int fd, unsigned char *buf)
{
    /* The old connection may have been closed since the list was built, so its number must not be
       read blindly. */
    if (s->retired_fd != fd)
        return;
    for (int items = 0; items < DRAIN_ITEMS_PER_PASS; items++) {
        int size = 0, kind = 0;
        if (kvt_recv_rtsp(fd, buf, KVT_RECV_BUF_SIZE, &size, &kind) != 0 ||
            (size > 0 && kind == KVT_RTSP_ITEM_RESPONSE)) {
            close_retired(s);
            return;
        }
        if (size == 0)
            return;
    }
}

/* Reads what is complete on the socket, at most DRAIN_ITEMS_PER_PASS items
 * or DRAIN_BYTES_PER_PASS bytes, so that a sender that never lets the
 * socket run dry cannot hold the thread: the rest waits for the next pass,
 * after the other sockets, the commands and the time limits. The session
 * cannot vanish meanwhile: only this thread frees sessions. */
static void drain(const WATCHED *w, unsigned char *buf)
{
    /* The lock covers the lookup alone. Handlers called below may reach kvt_sesssion_url_move,
       which takes session_mutex itself and would deadlock if it were still held. */
    kvt_mutex_lock(&g_session_th_info.session_mutex);
    KVT_SESSION_ITEM *s = find_session(w->session_id);
    kvt_mutex_unlock(&g_session_th_info.session_mutex);
    /* An earlier socket of the same round may already have ended this session. */
    if (!s || s->status == KVT_SESS_STATUS_CLOSE)
        return;
    if (w->kind == WATCH_RETIRED) {
        drain_retired(s, w->fd, buf);
        return;
    }
    KVT_TRACK_ITEM *track = w->kind == WATCH_RTSP ? NULL : track_of(s, w->track_type);
    /* Messages handled earlier in the round may have replaced the track or its sockets. If the
       descriptor is no longer the track's own, nothing is read from it. */
    if (w->kind != WATCH_RTSP &&
        (!track || (w->kind == WATCH_RTP ? track->frame_fd : track->rtcp_fd) != w->fd))
        return;
    long bytes = 0;
    for (int items = 0; items < DRAIN_ITEMS_PER_PASS && bytes < DRAIN_BYTES_PER_PASS; items++) {
        int size = 0, kind = 0;
        if (w->kind == WATCH_RTSP) {
            if (kvt_recv_rtsp(w->fd, buf, KVT_RECV_BUF_SIZE, &size, &kind) != 0) {
                kvt_debug_print("[%s][%d] kvt_recv_rtsp() failed. fd[%d]\n", __func__, __LINE__, w->fd);
                end_on_error(s, KVT_EVENT_DISCONNECT_RECV);
                return;
            }
            /* Size 0 without an error means that no complete item is waiting. */
            if (size == 0)
                return;
            bytes += size;
            /* Whatever arrives, media or message, restarts the silence limit. */
            s->recv_time = kvt_get_timestamp();
            if (kind == KVT_RTSP_ITEM_PACKET) {
                kvt_rtsp_process_frame(s, buf, size);
            } else if (kind == KVT_RTSP_ITEM_REQUEST) {
                kvt_rtsp_answer_request(s, (char *)buf);
            } else if (kvt_rtsp_process_msg(s, (char *)buf, size) != 0) {
                /* No reason is set here, so the disconnect event reports whatever event_fail_index
                   already holds. */
                s->status = KVT_SESS_STATUS_CLOSE;
                s->rtsp_step = KVT_SESS_RTSP_STEP_NONE;
                return;
            }
            if (s->status & KVT_SESS_STATUS_TRY_CONNECT)
                return;  /* redirected: this connection is done */
        } else {
            if (kvt_recv_rtp(w->fd, buf, KVT_RECV_BUF_SIZE, &size) != 0) {
                kvt_debug_print("[%s][%d] kvt_recv_rtp() failed. fd[%d]\n", __func__, __LINE__, w->fd);
                if (w->kind == WATCH_RTP) {
                    /* Losing the media socket ends the session, whereas losing the RTCP socket
                       below costs just that socket. */
                    end_on_error(s, KVT_EVENT_DISCONNECT_RECV);
                } else {
                    kvt_net_close_sock(track->rtcp_fd);
                    /* Zero takes the socket out of the next watch list and keeps it from being
                       closed a second time with the track. */
                    track->rtcp_fd = 0;
                }
                return;
            }
            if (size == 0)
                return;
            bytes += size;
            s->recv_time = kvt_get_timestamp();
            if (w->kind == WATCH_RTP)
                kvt_rtp_process_frame(s, track, buf, size);
            else
                kvt_rtcp_process_frame(s, track, buf, size);
        }
    }
}

/* Each round applies commands, runs the session passes under session_mutex, then polls and drains
   without it. After the run flag is cleared, the thread frees what is left before it ends. */
static gpointer kvt_session_th_func(gpointer arg)
{
    (void)arg;
    GArray *watched = g_array_new(FALSE, FALSE, sizeof(WATCHED));
    GArray *polled = g_array_new(FALSE, FALSE, sizeof(struct pollfd));
    /* The receive calls are given KVT_RECV_BUF_SIZE as their limit, so the spare bytes lie beyond
       what they are told to fill. */
    unsigned char *buf = g_malloc(KVT_RECV_BUF_SIZE + KVT_RECV_BUF_SPARE);
    KVT_SESSION_THREAD_INFO *info = &g_session_th_info;

    while (g_atomic_int_get(&info->is_sess_run)) {
        KVT_CONTROL_CMD *cmd;
        while ((cmd = g_async_queue_try_pop(info->cmd_queue))) {
            /* Pairs with KVT_HANDOFF_RELEASE in kvt_session_set_cmd, where another thread hands
               the command over. */
            KVT_HANDOFF_ACQUIRE(info->cmd_queue);
            kvt_session_control_cmd_process(cmd);
            free_cmd(cmd);
        }
        kvt_mutex_lock(&info->session_mutex);
        for (guint i = 0; i < info->session_array->len; i++) {
            KVT_SESSION_ITEM *s = g_ptr_array_index(info->session_array, i);
            /* At most one command is in hand per session; the next is taken once this one has been
               applied. NULL from the queue means it is empty, so command codes must not be 0. */
            if (s->cmd == 0) {
                gpointer next = g_async_queue_try_pop(s->cmd_queue);
                if (next)
                    s->cmd = GPOINTER_TO_INT(next);
            }
        }
        for (guint i = 0; i < info->session_array->len; i++) {
            KVT_SESSION_ITEM *s = g_ptr_array_index(info->session_array, i);
            if (s->cmd)
                kvt_seesion_cmd_process(s);
        }
        /* Rebuilt from nothing in each round, so closed sockets and removed sessions drop out by
           themselves. */
        g_array_set_size(watched, 0);
        for (guint i = 0; i < info->session_array->len;) {
            if (!pass_session(g_ptr_array_index(info->session_array, i), watched))
                i++;
        }
        /* Released before polling, so that threads looking up sessions are not held up for the
           whole poll time-out. */
        kvt_mutex_unlock(&info->session_mutex);

        if (watched->len == 0) {
            g_usleep(IDLE_SLEEP_US);
            continue;
        }
        /* Entry i here matches entry i of watched, which is how a poll result finds its session.
           New entries are not zeroed, so all three fields are set below. */
        g_array_set_size(polled, watched->len);
        for (guint i = 0; i < watched->len; i++) {
            struct pollfd *p = &g_array_index(polled, struct pollfd, i);
            p->fd = g_array_index(watched, WATCHED, i).fd;
            p->events = POLLIN;
            p->revents = 0;
        }
        int ready = poll((struct pollfd *)polled->data, polled->len, POLL_TIMEOUT_MS);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            kvt_debug_print("[%s][%d] Error-Critical : select() failed.\n", __func__, __LINE__);
            g_usleep(POLL_FAIL_SLEEP_US);
            continue;
        }
        for (guint i = 0; ready > 0 && i < watched->len; i++) {
            /* Any returned event counts, not just POLLIN: poll also reports errors and hang-ups,
               and the read in drain is what turns them into a closed session. */
            if (g_array_index(polled, struct pollfd, i).revents)
                drain(&g_array_index(watched, WATCHED, i), buf);
        }
        g_usleep(ROUND_SLEEP_US);
    }

    KVT_CONTROL_CMD *cmd;
    /* Commands not yet handled at a stop are discarded unexecuted. */
    while ((cmd = g_async_queue_try_pop(info->cmd_queue)))
        free_cmd(cmd);
    kvt_mutex_lock(&info->session_mutex);
    /* Sessions still present at a stop are freed without a disconnect event and without a
       TEARDOWN. */
    while (info->session_array->len > 0) {
        KVT_SESSION_ITEM *s = g_ptr_array_remove_index(info->session_array, 0);
        kvt_seesion_free_item(s);
    }
    kvt_mutex_unlock(&info->session_mutex);
    g_free(buf);
    g_array_free(polled, TRUE);
    g_array_free(watched, TRUE);
    return NULL;
}

/* Closes the socket of every connection request that has one and frees
 * them all. */
static void free_requests(void)
{
    KVT_SESSION_THREAD_INFO *info = &g_session_th_info;
    kvt_mutex_lock(&info->sock_mutex);
    while (info->sock_create_array->len > 0) {
        KVT_SESSION_SOCK_CREATE *req = g_ptr_array_remove_index(info->sock_create_array, 0);
        kvt_net_close_sock(req->fd);
        g_free(req);
    }
    kvt_mutex_unlock(&info->sock_mutex);
}

static gpointer kvt_session_sock_conn_th_func(gpointer arg)
{
    (void)arg;
    KVT_SESSION_THREAD_INFO *info = &g_session_th_info;
    while (g_atomic_int_get(&info->is_sock_conn_run)) {
        kvt_mutex_lock(&info->sock_mutex);
        /* The array can shrink while the lock is released below. If entry 0 goes while it is being
           connected, entry 1 moves into its place and is passed over, but the next scan picks it
           up. */
        for (guint i = 0; i < info->sock_create_array->len; i++) {
            KVT_SESSION_SOCK_CREATE *req = g_ptr_array_index(info->sock_create_array, i);
            if (req->fd != 0)
                continue;
            uint32_t id = req->session_id;
            /* The address is copied because the request may be freed by the session thread once
               the lock is released. */
            char ip[100];
            g_strlcpy(ip, req->ip_addr, sizeof ip);
            int port = req->rtsp_port;
            /* The connection may block for long; holding sock_mutex meanwhile would stall the
               session thread in pass_connect and teardown_now. */
            kvt_mutex_unlock(&info->sock_mutex);
            int fd = kvt_net_create_rtsp_sock(ip, port);
            kvt_mutex_lock(&info->sock_mutex);
            /* Looked up again by identifier, since the old pointer may be stale. If the request
               was withdrawn or already has a result, the new socket has no owner and is closed
               here. */
            KVT_SESSION_SOCK_CREATE *same = find_request(id);
            if (same && same->fd == 0)
                same->fd = fd < 0 ? -1 : fd;
            else
                kvt_net_close_sock(fd);
            if (!g_atomic_int_get(&info->is_sock_conn_run))
                break;
        }
        kvt_mutex_unlock(&info->sock_mutex);
        g_usleep(CONNECT_POLL_US);
    }
    free_requests();
    return NULL;
}

/* Returns -1 when already running. Queue, arrays and mutexes must exist before the threads start,
   and each run flag is set before its thread, which would otherwise end at once. */
int kvt_session_init(void)
{
    KVT_SESSION_THREAD_INFO *info = &g_session_th_info;
    if (g_atomic_int_get(&info->is_sess_run))
        return -1;
    info->sock_create_array = g_ptr_array_new();
    g_mutex_init(&info->sock_mutex);
    if (!info->session_array) {
        /* Kept across stops: frame lookups may race a stop. */
        g_mutex_init(&info->session_mutex);
        /* Published last: a frame lookup may look for it at any time. */
        g_atomic_pointer_set(&info->session_array, g_ptr_array_new());
    }
    info->cmd_queue = g_async_queue_new();
    g_atomic_int_set(&info->is_sess_run, 1);
    info->sess_th_id = g_thread_new("kvt_session", kvt_session_th_func, NULL);
    g_atomic_int_set(&info->is_sock_conn_run, 1);
    info->sock_conn_th_id = g_thread_new("kvt_sock_conn", kvt_session_sock_conn_th_func, NULL);
    return 0;
}

/* Stops the connect thread first, then the session thread, and returns once both have ended. A
   connection being made at that moment is waited for. Returns -1 when not running. */
int kvt_session_close(void)
{
    KVT_SESSION_THREAD_INFO *info = &g_session_th_info;
    if (!g_atomic_int_get(&info->is_sess_run))
        return -1;
    g_atomic_int_set(&info->is_sock_conn_run, 0);
    g_thread_join(info->sock_conn_th_id);
    info->sock_conn_th_id = NULL;
    g_atomic_int_set(&info->is_sess_run, 0);
    g_thread_join(info->sess_th_id);
    info->sess_th_id = NULL;
    /* The session thread goes on after the connect thread has stopped, and
     * a session still connecting queues its request again meanwhile. */
    free_requests();
    /* Only possible now that both threads, which use this mutex, have been joined. */
    g_mutex_clear(&info->sock_mutex);
    g_ptr_array_free(info->sock_create_array, TRUE);
    info->sock_create_array = NULL;
    g_async_queue_unref(info->cmd_queue);
    info->cmd_queue = NULL;
    /* The array and its mutex stay for frame lookups racing the stop; the
     * array is empty now. */
    return 0;
}

/* On 0 the session thread owns the command and frees it; on -1 it still belongs to the caller.
   Success means queued, not carried out. */
int kvt_session_set_cmd(KVT_CONTROL_CMD *cmd)
{
    if (!cmd || !g_atomic_int_get(&g_session_th_info.is_sess_run))
        return -1;
    KVT_HANDOFF_RELEASE(g_session_th_info.cmd_queue);
    g_async_queue_push(g_session_th_info.cmd_queue, cmd);
    return 0;
}

/* NULL until the first kvt_session_init. Callers should hold the mutex from kvt_session_get_mutex
   while they walk the array, since the session thread adds and removes entries. */
GPtrArray *kvt_session_get_array(void)
{
    return g_atomic_pointer_get(&g_session_th_info.session_array);
}

/* The array is published after the mutex has been initialised, so a visible array proves that the
   mutex is ready for use. */
GMutex *kvt_session_get_mutex(void)
{
    return kvt_session_get_array() ? &g_session_th_info.session_mutex : NULL;
}

/* Queues the request for a redirect's new address ahead of the connection step. pass_connect then
   finds it by identifier and does not queue one with the session's own address. */
int kvt_sesssion_url_move(unsigned int p_session_id, const char *p_ip, int p_port)
{
    KVT_SESSION_THREAD_INFO *info = &g_session_th_info;
    if (!g_atomic_int_get(&info->is_sess_run))
        return -1;
    /* Called from the session thread's drain, which holds neither lock. */
    kvt_mutex_lock(&info->session_mutex);
    kvt_mutex_lock(&info->sock_mutex);
    KVT_SESSION_SOCK_CREATE *req = g_new0(KVT_SESSION_SOCK_CREATE, 1);
    req->session_id = p_session_id;
    g_strlcpy(req->ip_addr, p_ip, sizeof req->ip_addr);
    req->rtsp_port = p_port;
    /* Tells pass_connect to hold the new socket back until the old connection is closed, and to
       begin with DESCRIBE. */
    req->is_url_move = 1;
    g_ptr_array_add(info->sock_create_array, req);
    kvt_mutex_unlock(&info->sock_mutex);
    kvt_mutex_unlock(&info->session_mutex);
    return 0;
}

/* Receiving half of the RTSP engine: whole items from the RTSP connection
 * (answers, server requests, interleaved and bare RTCP packets) and from
 * track sockets, the interpretation of answers with the step machine, and
 * the dispatch of media packets to the depacketisers. */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "rtp/kvt_depay.h"
#include "events/kvt_event.h"
#include "net/kvt_network.h"
#include "session/kvt_rtsp.h"
#include "session/kvt_track.h"
#include "session/kvt_session.h"
#include "kvt_sps.h"
#include "kvt_util.h"

/* Turns what an RTSP server sends into session progress and media. kvt_recv_rtsp cuts one whole
   item off the stream; kvt_rtsp_process_msg weighs an answer against rtsp_step, picks the next
   step and raises KVT_SESS_STATUS_REQ when another request is due. The DESCRIBE answer fills the
   tracks from the SDP, and each SETUP answer gives one track the channel numbers or sockets that
   packet dispatch later relies on. A 302 or 401 leaves this path to move the session or repeat the
   request. Answer handlers return -1 to end the session, normally with the reason in
   event_fail_index. */
#define VENDOR_PLAYBACK_QUEUE_MAX 300
/* Stored as the track's ssrc when the Transport header of a SETUP answer names none. */
#define SSRC_DEFAULT 1111
/* Redirects one session follows before it gives up. */
#define KVT_RTSP_REDIRECT_MAX 5

/* Length of the head of an RTSP text (through its empty line) in the n
 * bytes at p, 0 when the empty line is not there yet. */
static int head_length(const unsigned char *p, int n)
{
    /* The earliest empty line wins, whichever of the three line-end styles it uses. Each test
       checks that its bytes lie inside n, so a "\r\n\r" at the end of the data counts as not there
       yet. For "A\r\n\r\n" the match is at i = 1 and the result is 5, the offset of the first body
       byte. */
    for (int i = 0; i + 1 < n; i++) {
        if (p[i] == '\n' && p[i + 1] == '\n')
            return i + 2;
        if (i + 3 < n && p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n')
            return i + 4;
        if (p[i] == '\r' && p[i + 1] == '\r')
            return i + 2;
    }
    return 0;
}

/* Content-Length of the head (any letter case); 0 when absent, -1 when it
 * is not a number. */
static long content_length(const unsigned char *head, int n)
{
    static const char name[] = "content-length:";
    const size_t name_len = sizeof name - 1;
    for (int i = 0; i + (int)name_len <= n; i++) {
        /* The name counts only at the start of a line, so the same text inside another header's
           value is not taken for the length. */
        if ((i == 0 || head[i - 1] == '\n') && g_ascii_strncasecmp((const char *)head + i, name, name_len) == 0) {
            int pos = i + (int)name_len;
            while (pos < n && (head[pos] == ' ' || head[pos] == '\t'))
                pos++;
            long value = 0;
            int digits = 0;
            /* Digits are taken only while the value is below 0x10000000, which bounds the sum
               however long the digit string is. Reading stops at the first other character, so
               "12x" gives 12 and only a value without a leading digit gives -1. */
            while (pos < n && isdigit(head[pos]) && value < 0x10000000) {
                value = value * 10 + (head[pos++] - '0');
                digits++;
            }
            return digits ? value : -1;
        }
    }
    return 0;
}

/* Leading characters of a method (capital letters and '_'). */
static int method_length(const unsigned char *p, int n)
{
    int i = 0;
    while (i < n && (isupper(p[i]) || p[i] == '_'))
        i++;
    return i;
}

/* A request line starts with a method of three or more characters and a
 * blank. */
static int starts_with_method(const unsigned char *p, int n)
{
    int i = method_length(p, n);
    /* The i < n test matters: a method that fills all n bytes has not shown its blank yet and is
       not accepted. */
    return i >= 3 && i < n && p[i] == ' ';
}

/* The first peek of a text item; the head of an answer or a server
 * request normally fits, and only a longer one is peeked again whole. */
#define TEXT_PEEK_FIRST 4096

/* Returns 0 with *size 0 while an item is still incomplete, 0 with *size set once it has been
   read, and -1 when the connection can't be used further. Until the final read everything is only
   peeked, so an incomplete item stays queued and the next call starts again at its first byte. A
   text item may grow by a line end and gets a terminating zero, so buf must have room for buf_size
   + 2 bytes. */
int kvt_recv_rtsp(int fd, unsigned char *buf, int buf_size, int *size, int *kind)
{
    *size = 0;
    *kind = KVT_RTSP_ITEM_PACKET;
    /* The first four bytes tell the kind and, for packets, the length: only
     * those are peeked, then exactly the item is read once it is queued. */
    int peeked = kvt_net_recv(fd, buf, 4, MSG_PEEK);
    if (peeked < 0) {
        kvt_debug_print("[%s][%d] kvt_net_recv() failed. p_fd[%d]\n", __func__, __LINE__, fd);
        return -1;
    }
    if (peeked < 4)
        return 0;
    int queued = kvt_net_queued(fd);
    if (queued < 0) {
        kvt_debug_print("[%s][%d] kvt_net_queued() failed. p_fd[%d]\n", __func__, __LINE__, fd);
        return -1;
    }

    long wanted;
    /* 0x24 is the '$' of an interleaved frame: a channel byte and a 16-bit big-endian length
       follow, and the length leaves out these four bytes. 24 00 05 78 gives 4 + 1400 = 1404. */
    if (buf[0] == 0x24) {
        wanted = 4 + (buf[2] << 8 | buf[3]);
    } else if (buf[0] >= 0x80 && buf[1] >= 200 && buf[1] <= 204) {
        /* RTCP counts its length in 32-bit words less one, header included: a length field of 6
           means 4 * 7 = 28 bytes. */
        wanted = 4L * (1 + (buf[2] << 8 | buf[3]));
    } else if (memcmp(buf, "RTSP", 4) == 0 || method_length(buf, 4) == 4 ||
               starts_with_method(buf, 4)) {
        *kind = memcmp(buf, "RTSP", 4) == 0 ? KVT_RTSP_ITEM_RESPONSE : KVT_RTSP_ITEM_REQUEST;
        /* Never more than is queued or fits is peeked. If the first 4096 bytes show no empty line,
           the loop makes one more pass with the full limit and then stops, because want equals
           limit. */
        int limit = queued < buf_size ? queued : buf_size;
        int head = 0;
        for (int want = limit < TEXT_PEEK_FIRST ? limit : TEXT_PEEK_FIRST;; want = limit) {
            peeked = kvt_net_recv(fd, buf, want, MSG_PEEK);
            if (peeked < 0) {
                kvt_debug_print("[%s][%d] kvt_net_recv() failed. p_fd[%d]\n", __func__, __LINE__, fd);
                return -1;
            }
            head = head_length(buf, peeked);
            if (head || want == limit)
                break;
        }
        /* The first four bytes only showed four capitals, such as "ANNO", so the whole method is
           checked now. If everything peeked is still capitals, the rest may be on its way;
           anything else means the stream is out of step, and no item boundary can be found again. */
        if (*kind == KVT_RTSP_ITEM_REQUEST && !starts_with_method(buf, peeked)) {
            if (method_length(buf, peeked) == peeked && peeked < buf_size)
                return 0;  /* the method is not all there yet */
            kvt_debug_print("[%s][%d] unknown data on the RTSP connection. p_fd[%d]\n", __func__,
                            __LINE__, fd);
            return -1;
        }
        if (head == 0)
            return peeked >= buf_size ? -1 : 0;  /* a head that can never fit */
        /* The body has to be counted in, or its bytes would be taken for the start of the next
           item. */
        long body = content_length(buf, head);
        if (body < 0) {
            kvt_debug_print("[%s][%d] bad Content-Length. p_fd[%d]\n", __func__, __LINE__, fd);
            return -1;
        }
        wanted = head + body;
    } else {
        kvt_debug_print("[%s][%d] unknown data on the RTSP connection. p_fd[%d]\n", __func__,
                        __LINE__, fd);
        return -1;
    }
    /* This test comes before the wait for more data: an item larger than the buffer could never be
       read, and waiting for it would stall the connection for good. */
    if (wanted > buf_size) {
        kvt_debug_print("[%s][%d] item of %ld bytes is too long. p_fd[%d]\n", __func__, __LINE__,
                        wanted, fd);
        return -1;
    }
    if (queued < wanted)
        return 0;
    int got = kvt_net_recv(fd, buf, (int)wanted, 0);
    if (got != wanted) {
        kvt_debug_print("[%s][%d] kvt_net_recv() failed. p_fd[%d]\n", __func__, __LINE__, fd);
        return -1;
    }
    *size = (int)wanted;
    if (*kind != KVT_RTSP_ITEM_PACKET) {
        /* A body may end without a line end; one is added so that the last line is closed like the
           others, and the zero after it lets the parsers use string functions. */
        if (buf[*size - 1] != '\n' && buf[*size - 1] != '\r')
            buf[(*size)++] = '\n';
        buf[*size] = 0;
    }
    return 0;
}

/* Does a single read and takes what it returns as one packet, unlike kvt_recv_rtsp, which has to
   find item boundaries in a byte stream. */
int kvt_recv_rtp(int fd, unsigned char *buf, int buf_size, int *size)
{
    *size = 0;
    int got = kvt_net_recv(fd, buf, buf_size, 0);
    if (got < 0) {
        kvt_debug_print("[%s][%d] kvt_net_recv() failed. p_fd[%d]\n", __func__, __LINE__, fd);
        return -1;
    }
    *size = got;
    return 0;
}

/* Answers with the request's own CSeq so that the server can match it. The result is 0 even when
   the answer was held back or could not be sent, so a server request never ends the session here. */
int kvt_rtsp_answer_request(KVT_SESSION_ITEM *sess, const char *msg)
{
    char cseq[16] = "0";
    kvt_util_rtsp_header(msg, "CSeq", cseq, sizeof cseq);
    /* The blank after each name is part of the comparison, so a longer method that merely begins
       with one of these names is not accepted. */
    static const char *const answered[] = {"OPTIONS ", "GET_PARAMETER ", "SET_PARAMETER ",
                                           "ANNOUNCE "};
    int known = 0;
    for (size_t i = 0; i < G_N_ELEMENTS(answered); i++)
        known |= strncmp(msg, answered[i], strlen(answered[i])) == 0;
    kvt_debug_print("[%s][%d] kvt_id[%u] server request: %.40s\n", __func__, __LINE__,
                    sess->session_id, msg);
    /* Sending now would put the answer into the middle of the unfinished request and garble both;
       the server request goes without an answer. */
    if (sess->is_rtsp_msg_sending)
        return 0;  /* our own request is half on the wire */
    /* The longest answer is 55 characters: the 501 line, "CSeq: " and at most 15 characters of
       cseq. That fits, so len is always the true length. */
    char answer[96];
    int len = snprintf(answer, sizeof answer, "RTSP/1.0 %s\r\nCSeq: %s\r\n\r\n",
                       known ? "200 OK" : "501 Not Implemented", cseq);
    if (send(sess->fd, answer, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        kvt_debug_print("[%s][%d] kvt_id[%u] answer not sent\n", __func__, __LINE__,
                        sess->session_id);
    return 0;
}

/* Stores the reason and returns -1, so that a handler can leave with a single return statement. */
static int fail(KVT_SESSION_ITEM *sess, int reason)
{
    sess->event_fail_index = reason;
    return -1;
}

/* One WWW-Authenticate challenge of the answer. */
typedef struct {
    /* Tell which schemes the answer offered. The first challenge of each scheme is kept and later
       ones are ignored. */
    int basic, digest;
    char realm[300], nonce[300], algorithm[32];
    /* Kept apart from realm, since a server offering both schemes may name a different realm in
       each. */
    char basic_realm[300];
} CHALLENGE;

/* Value of name="..." (or unquoted up to ',' or the line end) in params. */
static int challenge_param(const char *params, const char *line_end, const char *name, char *dst,
                           size_t size)
{
    size_t name_len = strlen(name);
    for (const char *p = params; p && p < line_end; p++) {
        /* The name must be followed by '=' and must not continue a longer word, otherwise looking
           for "nonce" would stop inside "cnonce=". */
        if (g_ascii_strncasecmp(p, name, name_len) != 0 || p[name_len] != '=' ||
            (p > params && isalnum((unsigned char)p[-1])))
            continue;
        const char *v = p + name_len + 1, *end;
        /* A quoted value may contain commas and blanks, so only the closing quote ends it. Without
           that quote the result is 0 and dst keeps what it had. */
        if (*v == '"') {
            v++;
            end = memchr(v, '"', (size_t)(line_end - v));
        } else {
            end = v;
            while (end < line_end && *end != ',' && *end != ' ' && *end != '\r' && *end != '\n')
                end++;
        }
        if (!end)
            return 0;
        size_t n = (size_t)(end - v);
        /* A value that is too long is cut to size - 1 characters and still reported as found. */
        if (n >= size)
            n = size - 1;
        memcpy(dst, v, n);
        dst[n] = 0;
        return 1;
    }
    return 0;
}

/* Walks the answer line by line, because a server may offer each scheme in a header of its own.
   Parameters that are absent stay empty strings from the memset, and process_challenge relies on
   this to notice a missing nonce or realm. */
static void read_challenges(const char *msg, CHALLENGE *c)
{
    memset(c, 0, sizeof *c);
    for (const char *line = msg; line && *line;) {
        const char *end = strchr(line, '\n');
        if (!end)
            end = line + strlen(line);
        const char *value;
        if (kvt_util_stristart(line, "WWW-Authenticate:", &value)) {
            while (*value == ' ' || *value == '\t')
                value++;
            if (kvt_util_stristart(value, "Digest", NULL) && !c->digest) {
                c->digest = 1;
                /* The 6 skips the word "Digest", as the 5 below skips "Basic". Each search stops
                   at the line end, so parameters of one challenge can't be mixed with those of the
                   next. */
                challenge_param(value + 6, end, "realm", c->realm, sizeof c->realm);
                challenge_param(value + 6, end, "nonce", c->nonce, sizeof c->nonce);
                challenge_param(value + 6, end, "algorithm", c->algorithm, sizeof c->algorithm);
            } else if (kvt_util_stristart(value, "Basic", NULL) && !c->basic) {
                c->basic = 1;
                challenge_param(value + 5, end, "realm", c->basic_realm, sizeof c->basic_realm);
            }
        }
        line = *end ? end + 1 : end;
    }
}

/* A refused request is sent again with credentials; while idle a
 * GET_PARAMETER goes out instead, uncounted. */
static int retry_request(KVT_SESSION_ITEM *sess)
{
    int idle = sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_GET_PARAM ||
               sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_NONE;
    if (idle) {
        sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_GET_PARAM;
        sess->status |= KVT_SESS_STATUS_REQ;
        return 0;
    }
    /* The first refusal brings the count to 1 and the request is repeated; the second brings it to
       2 and ends the session, so wrong credentials don't loop forever. forget_credentials sets the
       count back when a redirect leads to another server. */
    if (++sess->auth_retry_cnt >= 2) {
        kvt_debug_print("[%s][%d] kvt_id[%d] Error : Auth error\n", __func__, __LINE__,
                        (int)sess->session_id);
        return fail(sess, KVT_EVENT_DISCONNECT_AUTH);
    }
    /* Marks the coming SETUP as a repeat of the refused one: process_setup has not run for this
       track, so it still has no channels or sockets. */
    if (sess->rtsp_step == KVT_SESS_RTSP_STEP_RECV_SETUP)
        sess->setup_is_retry = 1;
    /* Goes from a RECV step back to the SEND step of the same request. This relies on the two
       being numbered exactly 100 apart; renumbering the steps without keeping that distance would
       send the wrong request. */
    sess->rtsp_step -= 100;
    sess->status |= KVT_SESS_STATUS_REQ;
    return 0;
}

/* Digest is chosen whenever offered; Basic only when it is the only one. */
static int process_challenge(KVT_SESSION_ITEM *sess, const char *msg)
{
    CHALLENGE c;
    read_challenges(msg, &c);
    int id = (int)sess->session_id;
    if (c.digest) {
        /* Comparing seven characters also catches longer forms of the name, such as
           "SHA-256-sess". */
        if (g_ascii_strncasecmp(c.algorithm, "SHA-256", 7) == 0) {
            sess->auth_type = KVT_RTSP_AUTH_TYPE_DIGEST_SHA256;
            kvt_debug_print("[%s][%d] kvt_id[%d] Error : Unsupported algorithm[SHA256]\n", __func__,
                            __LINE__, id);
            return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
        }
        if (g_ascii_strncasecmp(c.algorithm, "SHA-512", 7) == 0) {
            sess->auth_type = KVT_RTSP_AUTH_TYPE_DIGEST_SHA512;
            kvt_debug_print("[%s][%d] kvt_id[%d] Error : Unsupported algorithm[SHA512]\n", __func__,
                            __LINE__, id);
            return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
        }
        /* Both types remember whether the server named an algorithm at all. A name other than the
           two refused above counts as MD5. */
        sess->auth_type = c.algorithm[0] ? KVT_RTSP_AUTH_TYPE_DIGEST_MD5 : KVT_RTSP_AUTH_TYPE_DIGEST;
        if (!c.nonce[0]) {
            kvt_debug_print(c.algorithm[0] ? "[%s][%d] kvt_id[%d] Error : Auth error - No nonce\n"
                                           : "[%s][%d] kvt_id[%d] Error : Auth error - No nonce=\"\n",
                            __func__, __LINE__, id);
            return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
        }
        if (!c.realm[0]) {
            kvt_debug_print("[%s][%d] kvt_id[%d] Error : Auth error - No realm\n", __func__,
                            __LINE__, id);
            return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
        }
        /* Copied only after both were found non-empty, so a refused challenge doesn't overwrite
           the nonce and realm in use. retry_request comes last because the repeated request needs
           them. */
        g_strlcpy(sess->nonce, c.nonce, sizeof sess->nonce);
        g_strlcpy(sess->realm, c.realm, sizeof sess->realm);
        return retry_request(sess);
    }
    if (c.basic) {
        sess->auth_type = KVT_RTSP_AUTH_TYPE_BASIC;
        if (!c.basic_realm[0]) {
            kvt_debug_print("[%s][%d] kvt_id[%d] Error : Auth error - No realm\n", __func__,
                            __LINE__, id);
            return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
        }
        g_strlcpy(sess->realm, c.basic_realm, sizeof sess->realm);
        /* The encoded credentials must be ready before retry_request asks for the repeat. */
        if (!kvt_util_create_basic_auth_base64(sess->id, sess->passwd, sess->basic_enc_base64)) {
            kvt_debug_print("[%s][%d] kvt_id[%d] Error : Auth error - "
                            "kvt_util_create_basic_auth_base64() failed.\n",
                            __func__, __LINE__, id);
            return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
        }
        return retry_request(sess);
    }
    return -1;
}

/* The new connection of a redirect is a new server session: its tracks are
 * set up again from its DESCRIBE answer, and nothing of the old session
 * (identifier, transports, sockets, stream state) goes with them. */
static void forget_server_session(KVT_SESSION_ITEM *sess)
{
    /* Entries may be null, since a session needs not have all three tracks. */
    KVT_TRACK_ITEM *tracks[3] = {sess->v_track, sess->a_track, sess->m_track};
    for (int i = 0; i < 3; i++) {
        if (!tracks[i])
            continue;
        kvt_net_close_sock(tracks[i]->frame_fd);
        kvt_net_close_sock(tracks[i]->rtcp_fd);
        kvt_track_item_restart(tracks[i]);
    }
    /* This has to come after retire_connection, whose TEARDOWN is sent only while an identifier is
       present. Once it is empty, a further redirect before the next SETUP answer just closes the
       connection without a TEARDOWN. */
    sess->session[0] = 0;
    sess->setup_track_type = KVT_TRACK_TYPE_NONE;
    sess->setup_is_retry = 0;
    sess->server_timeout_s = 0;
}

/* Where a Location value points. */
typedef struct {
    /* Holds the name alone: parse_location cuts off the port. The path is likewise kept without
       its leading '/'. */
    char host[100];
    uint32_t port;
    char path[200];
} LOCATION;

/* "rtsp://host[:port][/path]"; -1 without a host or with a port that is
 * not a number from 1 to 65535. */
static int parse_location(const char *value, LOCATION *loc)
{
    /* "cam:8554/live" gives host "cam", port 8554 and path "live"; "cam" alone gives port 554 and
       an empty path. The scheme is optional. An empty value, as from an answer without Location,
       ends with an empty host and -1. */
    const char *host = strstr(value, "rtsp://");
    host = host ? host + 7 : value;
    const char *path = strchr(host, '/');
    size_t host_len = path ? (size_t)(path - host) : strlen(host);
    if (host_len >= sizeof loc->host)
        host_len = sizeof loc->host - 1;
    memcpy(loc->host, host, host_len);
    loc->host[host_len] = 0;
    g_strlcpy(loc->path, path ? path + 1 : "", sizeof loc->path);
    loc->port = 554;
    char *colon = strchr(loc->host, ':');
    if (colon) {
        *colon = 0;
        const char *digits = colon + 1;
        size_t n = strlen(digits);
        /* The digits are counted before the conversion, so strtol can't overflow and a sign or
           blank is refused. Five digits still allow 99999, which the range test below turns away. */
        if (n == 0 || n > 5 || strspn(digits, "0123456789") != n)
            return -1;
        long port = strtol(digits, NULL, 10);
        if (port < 1 || port > 65535)
            return -1;
        loc->port = (uint32_t)port;
    }
    return loc->host[0] ? 0 : -1;
}

/* The old server session is torn down (best effort: nothing is sent while
 * a request of ours is part-sent) and its connection kept a short while
 * for the answer; the session's own connection is then none. */
static void retire_connection(KVT_SESSION_ITEM *sess)
{
    int fd = sess->fd, sent = 0;
    /* A TEARDOWN makes sense only with a connection and a session identifier. It is built from the
       session's present data, so the caller must not change address, path or credentials before
       this function has run. */
    if (fd > 0 && sess->session[0] && !sess->is_rtsp_msg_sending) {
        /* Saved because building or sending the TEARDOWN may change both fields, while the session
           itself lives on at the new location. */
        int status = sess->status, reason = sess->event_fail_index;
        sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_TEARDOWN;
        sent = kvt_rtsp_create_msg(sess) == 0 && kvt_rtsp_send(sess) == 0;
        sess->status = status;  /* a failed send ends only the old connection */
        sess->event_fail_index = reason;
    }
    /* Anything left in the send buffer belonged to the old connection; its remainder must not go
       out on the new one. */
    sess->is_rtsp_msg_sending = 0;
    sess->send_buf_index = 0;
    sess->send_buf_size = 0;
    sess->fd = 0;
    /* Only one retired connection is kept. The one from an earlier redirect is closed now, even if
       its waiting time has not run out. */
    kvt_net_close_sock(sess->retired_fd);
    sess->retired_fd = 0;
    if (sent) {
        sess->retired_fd = fd;
        sess->retired_until = kvt_get_timestamp() + kvt_session_redirect_wait();
    } else {
        kvt_net_close_sock(fd);
    }
}

/* Credentials go to another host or port only after its own challenge. */
static void forget_credentials(KVT_SESSION_ITEM *sess)
{
    /* Clears what was derived from the old server's challenge but keeps id and passwd, from which
       a new challenge is answered. With the count at 0, the new server may refuse one request
       without ending the session. */
    sess->auth_type = KVT_RTSP_AUTH_TYPE_NONE;
    sess->auth_retry_cnt = 0;
    memset(sess->basic_enc_base64, 0, sizeof sess->basic_enc_base64);
    memset(sess->realm, 0, sizeof sess->realm);
    memset(sess->nonce, 0, sizeof sess->nonce);
    memset(sess->response, 0, sizeof sess->response);
}

/* What the application asked for that the move must keep. */
static int pause_to_keep(const KVT_SESSION_ITEM *sess)
{
    /* Tested before the status flag, because here the application has yet to hear that its PAUSE
       took effect. Reporting just "paused" would lose the event that kvt_rtsp_setup_done pushes
       for this case. */
    if (sess->rtsp_step == KVT_SESS_RTSP_STEP_RECV_PAUSE ||
        sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_PAUSE)
        return KVT_REDIRECT_PAUSE_ANSWER;
    return sess->status & KVT_SESS_STATUS_PAUSE ? KVT_REDIRECT_PAUSED : KVT_REDIRECT_PLAY;
}

/* 302: the session moves to the Location's address, port and path, and
 * keeps what the application asked for: an answer to its TEARDOWN ends the
 * session as the teardown does, and a paused session stays paused. */
static int process_redirect(KVT_SESSION_ITEM *sess, const char *msg)
{
    int id = (int)sess->session_id;
    /* Following the redirect here would open a new connection for a session that is meant to end,
       so it counts as a finished teardown. */
    if (sess->rtsp_step == KVT_SESS_RTSP_STEP_RECV_TEARDOWN ||
        (sess->status & KVT_SESS_STATUS_CLOSE)) {
        kvt_debug_print("[%s][%d] kvt_id[%d] teardown answered with a redirect\n", __func__,
                        __LINE__, id);
        return fail(sess, KVT_EVENT_DISCONNECT_CLOSE);
    }
    /* The count goes up before the test, so redirects 1 to 5 are followed and the sixth ends the
       session. This stops servers that point at each other. */
    if (++sess->redirect_cnt > KVT_RTSP_REDIRECT_MAX) {
        kvt_debug_print("[%s][%d] kvt_id[%d] Error : more than %d redirects\n", __func__, __LINE__,
                        id, KVT_RTSP_REDIRECT_MAX);
        return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
    }
    char value[1000] = "";
    kvt_util_rtsp_header(msg, "Location", value, sizeof value);
    LOCATION loc;
    if (parse_location(value, &loc) != 0) {
        kvt_debug_print("[%s][%d] kvt_id[%d] Error : unusable Location[%.100s]\n", __func__,
                        __LINE__, id, value);
        return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
    }
    /* Read before retire_connection, which overwrites rtsp_step. The stored value only ever rises:
       during the set-up at the new location the paused status is gone, so a second redirect would
       yield KVT_REDIRECT_PLAY and must not replace the earlier wish. This needs the constants
       ordered from PLAY through PAUSED to PAUSE_ANSWER. */
    int pause = pause_to_keep(sess);
    if (pause > sess->redirect_pause)
        sess->redirect_pause = pause;
    retire_connection(sess);
    /* Compared while ip_addr and rtsp_port still name the old server, hence before the assignments
       below. A redirect to another path on the same host and port keeps the credentials and the
       retry count. */
    if (g_ascii_strcasecmp(loc.host, sess->ip_addr) != 0 || loc.port != sess->rtsp_port)
        forget_credentials(sess);
    g_strlcpy(sess->ip_addr, loc.host, sizeof sess->ip_addr);
    sess->rtsp_port = loc.port;
    g_strlcpy(sess->entry_point, loc.path, sizeof sess->entry_point);
    forget_server_session(sess);
    /* An assignment, not an added flag: streaming, paused and pending-answer flags of the old
       connection all go. What must outlast this is held in redirect_pause. */
    sess->status = KVT_SESS_STATUS_TRY_CONNECT;
    sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_NONE;
    kvt_sesssion_url_move(sess->session_id, sess->ip_addr, (int)sess->rtsp_port);
    return 0;
}

/* Ends the session after a failed take-over of a SETUP answer. */
static int fail_transport(KVT_SESSION_ITEM *sess, const char *what)
{
    kvt_debug_print("[%s][%d] kvt_id[%d] Error : %s\n", __func__, __LINE__, (int)sess->session_id,
                    what);
    /* Goes further than fail alone: it also replaces all status flags with KVT_SESS_STATUS_CLOSE
       and clears the step, so no further request is due. */
    sess->status = KVT_SESS_STATUS_CLOSE;
    sess->rtsp_step = KVT_SESS_RTSP_STEP_NONE;
    return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
}

/* Reads "first-second" from a Transport parameter. "5000-5001" gives 5000 and 5001; a lone "5000"
   gives the same pair, as RTCP then takes the number after RTP. On failure neither output is
   touched. */
static int parse_pair(const char *transport, const char *name, int *first, int *second)
{
    char text[32];
    if (!kvt_util_rtsp_param(transport, name, text, sizeof text))
        return -1;
    int a, b;
    int n = sscanf(text, "%d-%d", &a, &b);
    if (n < 1)
        return -1;
    *first = a;
    *second = n == 2 ? b : a + 1;
    return 0;
}

/* Session header: the identifier into session, and the server's session
 * time-out (seconds) when it announces one. 0 without the header. */
static int read_session(KVT_SESSION_ITEM *sess, const char *msg, char *value, size_t size)
{
    char timeout[16];
    if (!kvt_util_rtsp_header(msg, "Session", value, (int)size))
        return 0;
    /* The time-out has to be read before the value is cut at the first ';' below.
       "12AB;timeout=60" leaves "12AB" in value and 60 in server_timeout_s. */
    if (kvt_util_rtsp_param(value, "timeout", timeout, sizeof timeout)) {
        long seconds = strtol(timeout, NULL, 10);
        /* Values outside 1 to 86400 seconds, and text that is not a number, leave the earlier
           time-out as it was. */
        if (seconds > 0 && seconds <= 86400)
            sess->server_timeout_s = (int)seconds;
    }
    value[strcspn(value, "; \t")] = 0;
    return 1;
}

/* Some servers announce the time-out only in the PLAY answer. */
static void note_session_timeout(KVT_SESSION_ITEM *sess, const char *msg)
{
    char value[400];
    /* Only the time-out is of interest: the identifier lands in a local buffer, and the one taken
       at SETUP stays in use. */
    read_session(sess, msg, value, sizeof value);
}

/* Reads into a local buffer first, so an answer without a Session header leaves the stored
   identifier alone. The 0 then makes process_setup fail. */
static int take_session(KVT_SESSION_ITEM *sess, const char *msg)
{
    char value[400];
    if (!read_session(sess, msg, value, sizeof value))
        return 0;
    g_strlcpy(sess->session, value, sizeof sess->session);
    return 1;
}

/* Takes over one SETUP answer for the track named by setup_track_type: session identifier,
   transport numbers, sockets and ssrc. It then asks for the next track's SETUP or finishes through
   kvt_rtsp_setup_done. The track must be known before the transport is read, since the results go
   straight into it. */
static int process_setup(KVT_SESSION_ITEM *sess, const char *msg)
{
    KVT_TRACK_ITEM *track = sess->setup_track_type == KVT_TRACK_TYPE_VIDEO ? sess->v_track
                          : sess->setup_track_type == KVT_TRACK_TYPE_AUDIO ? sess->a_track
                          : sess->m_track;
    if (!take_session(sess, msg)) {
        kvt_debug_print("[%s][%d] kvt_id[%d] Error : Session parsing error\n", __func__, __LINE__,
                        (int)sess->session_id);
        return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
    }
    if (!track)
        return fail_transport(sess, "no track for the SETUP answer");
    char transport_value[1000] = "";
    kvt_util_rtsp_header(msg, "Transport", transport_value, sizeof transport_value);
    uint32_t ssrc = SSRC_DEFAULT;
    char ssrc_text[16];
    /* The limit of 9 leaves room for eight hexadecimal digits and the terminating zero, which is
       exactly a 32-bit ssrc. */
    if (kvt_util_rtsp_param(transport_value, "ssrc", ssrc_text, 9))
        ssrc = (uint32_t)strtoul(ssrc_text, NULL, 16);

    /* ONVIF playback and the vendor protocol run over the RTSP connection whatever
       internet_protocol_type says; the configured protocol counts for the others only. */
    int transport = sess->playback_type == KVT_PB_TYPE_ONVIF_RTSP ||
                            sess->streaming_protocol_type == KVT_SP_TYPE_ZUV_RTSP
                        ? KVT_IN_TYPE_TCP
                        : sess->internet_protocol_type;
    int a, b, c, d;
    char destination[66];
    switch (transport) {
    case KVT_IN_TYPE_TCP:
        /* Media arrives on the RTSP connection itself here, so that socket gets the larger buffer
           and the track gets no sockets of its own. */
        if (kvt_net_set_recv_buffer_size(sess->fd, KVT_NET_RECV_BUFFER_SIZE) != 0)
            return fail_transport(sess, "kvt_net_set_recv_buffer_size() failed");
        if (parse_pair(transport_value, "interleaved", &a, &b) != 0)
            return fail_transport(sess, "interleaved parsing error");
        /* Over TCP these are interleaved channel numbers, which kvt_rtsp_process_frame compares
           with each packet. In the UDP and multicast cases the same fields hold local port
           numbers. */
        track->frame_num = a;
        track->rtcp_num = b;
        break;
    case KVT_IN_TYPE_UDP:
        if (parse_pair(transport_value, "client_port", &a, &b) != 0)
            return fail_transport(sess, "client_port parsing error");
        if (parse_pair(transport_value, "server_port", &c, &d) != 0)
            return fail_transport(sess, "server_port parsing error");
        /* Binds our port a and pairs it with the server's port c; the RTCP socket below does the
           same with b and d. */
        track->frame_fd = kvt_net_create_rtp_udp_sock(a, sess->ip_addr, c);
        if (track->frame_fd < 0 ||
            kvt_net_set_recv_buffer_size(track->frame_fd, KVT_NET_RECV_BUFFER_SIZE) != 0) {
            kvt_net_close_sock(track->frame_fd);
            /* 0 stands for "no socket" in the tracks, so neither a closed descriptor nor a
               negative result may stay in the field, where a later close would use it. */
            track->frame_fd = 0;
            return fail_transport(sess, "kvt_net_create_rtp_udp_sock() failed");
        }
        track->rtcp_fd = kvt_net_create_rtp_udp_sock(b, sess->ip_addr, d);
        if (track->rtcp_fd < 0) {
            track->rtcp_fd = 0;
            return fail_transport(sess, "kvt_net_create_rtp_udp_sock() failed");
        }
        track->frame_num = a;
        track->rtcp_num = b;
        break;
    case KVT_IN_TYPE_MULTICAST:
        if (parse_pair(transport_value, "port", &a, &b) != 0)
            return fail_transport(sess, "port parsing error");
        if (!kvt_util_rtsp_param(transport_value, "destination", destination,
                                 sizeof destination))
            return fail_transport(sess, "destination parsing error");
        /* A ':' occurs in IPv6 addresses but not in dotted IPv4 ones. One field gets the address
           and the other is emptied, so they never hold two different groups. */
        g_strlcpy(sess->mul_addr_ipv4, strchr(destination, ':') ? "" : destination,
                  sizeof sess->mul_addr_ipv4);
        g_strlcpy(sess->mul_addr_ipv6, strchr(destination, ':') ? destination : "",
                  sizeof sess->mul_addr_ipv6);
        track->frame_fd = kvt_net_create_rtp_mcast_sock(destination, a);
        if (track->frame_fd < 0 ||
            kvt_net_set_recv_buffer_size(track->frame_fd, KVT_NET_RECV_BUFFER_SIZE) != 0) {
            kvt_net_close_sock(track->frame_fd);
            track->frame_fd = 0;
            return fail_transport(sess, "kvt_net_create_rtp_mcast_sock() failed");
        }
        track->rtcp_fd = kvt_net_create_rtp_mcast_sock(destination, b);
        if (track->rtcp_fd < 0) {
            track->rtcp_fd = 0;
            return fail_transport(sess, "kvt_net_create_rtp_mcast_sock() failed");
        }
        track->frame_num = a;
        track->rtcp_num = b;
        break;
    default:
        kvt_debug_print("[%s][%d] kvt_id[%d] Error : unknown protocol[%d]\n", __func__, __LINE__,
                        (int)sess->session_id, sess->internet_protocol_type);
        sess->status = KVT_SESS_STATUS_CLOSE;
        sess->rtsp_step = KVT_SESS_RTSP_STEP_NONE;
        return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
    }
    track->ssrc = ssrc;

    /* Tracks are set up in the order video, audio, metadata. With video and metadata only, the
       video answer still gives more = 1; a metadata answer always ends the series. */
    int more = (sess->setup_track_type == KVT_TRACK_TYPE_VIDEO && (sess->a_track || sess->m_track)) ||
               (sess->setup_track_type == KVT_TRACK_TYPE_AUDIO && sess->m_track);
    /* Sessions of another streaming protocol, such as the vendor one, are finished after a single
       SETUP. */
    if (sess->streaming_protocol_type == KVT_SP_TYPE_RTSP && more) {
        sess->status |= KVT_SESS_STATUS_REQ;
        sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_SETUP;
    } else {
        kvt_rtsp_setup_done(sess);
    }
    return 0;
}

/* Chooses what follows the last SETUP. Normally that is PLAY; after a redirect of a paused session
   nothing is sent, and the session goes idle with its paused flag set again, since
   process_redirect had dropped it. */
void kvt_rtsp_setup_done(KVT_SESSION_ITEM *sess)
{
    if (sess->redirect_pause == KVT_REDIRECT_PLAY) {
        sess->status |= KVT_SESS_STATUS_REQ;
        sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_PLAY;
        return;
    }
    sess->status &= ~(KVT_SESS_STATUS_TRY_PLAY | KVT_SESS_STATUS_REQ | KVT_SESS_STATUS_RES);
    sess->status |= KVT_SESS_STATUS_PAUSE;
    sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_NONE;
    /* The application's PAUSE was still unanswered when the redirect came, so it gets its event
       now. In the KVT_REDIRECT_PAUSED case that PAUSE was no longer pending, and a second event
       would be wrong. */
    if (sess->redirect_pause == KVT_REDIRECT_PAUSE_ANSWER)
        kvt_event_push_queue(sess->session_id, KVT_CB_IDX_GET_EVENT, KVT_EVENT_RTSP_STATUS,
                             KVT_EVENT_RTSP_STATUS_PAUSE);
    /* The wish is used up; left in place, it would keep a later set-up from starting to play. */
    sess->redirect_pause = KVT_REDIRECT_PLAY;
    kvt_debug_print("[%s][%d] kvt_id[%d] set up at the new location, paused\n", __func__, __LINE__,
                    (int)sess->session_id);
}

/* Status code of the start line "RTSP/1.x NNN ...", 0 when there is none. */
static int status_code(const char *msg)
{
    int major, minor, code;
    /* "RTSP/1.0 302 Found" gives 302. A malformed start line gives 0, which the caller treats like
       any other status that is not 200. */
    if (sscanf(msg, "RTSP/%d.%d %3d", &major, &minor, &code) != 3)
        return 0;
    return code;
}

/* Handles one answer in a fixed order: CSeq match, encryption header, status code, then the step
   that was waiting. Returns 0 to go on, with rtsp_step and status telling what comes next, or -1
   to end the session. msg must end with a zero byte, because it is searched with string functions;
   len serves the log only. */
int kvt_rtsp_process_msg(KVT_SESSION_ITEM *sess, char *msg, int len)
{
    int id = (int)sess->session_id;
    /* Idle means that only a keep-alive can be outstanding. Its answers are not logged, and a
       wrong CSeq or a refusal doesn't end a running stream. */
    int idle = sess->rtsp_step == KVT_SESS_RTSP_STEP_RECV_GET_PARAM ||
               sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_NONE;
    int awaited = sess->rtsp_step > KVT_SESS_RTSP_STEP_RECV_NONE &&
                  sess->rtsp_step < KVT_SESS_RTSP_STEP_RECV_END;
    /* The wait for an answer is over; the branch for late answers below sets the flag again. */
    sess->status &= ~KVT_SESS_STATUS_RES;
    if (!idle)
        kvt_debug_print("[%s][%d] kvt_id[%u] - %.*s\n", __func__, __LINE__, sess->session_id, len,
                        msg);

    char cseq_text[10];
    /* Starts as the expected number, so an answer without the header passes the comparison below. */
    int cseq = sess->cseq;
    if (kvt_util_rtsp_header(msg, "CSeq", cseq_text, sizeof cseq_text)) {
        cseq = atoi(cseq_text);
    } else if (!idle && !awaited) {
        /* Without CSeq an answer belongs to the one request awaited. */
        kvt_debug_print("[%s][%d] kvt_id[%d] Error : answer without CSeq and no request awaited\n",
                        __func__, __LINE__, id);
        return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
    }
    if (cseq != sess->cseq) {
        kvt_debug_print("[%s][%d] kvt_id[%d] Error : CSeq error - get[%d] expected[%d]\n", __func__,
                        __LINE__, id, cseq, sess->cseq);
        /* With cseq 7 expected and late_cseq 4, an answer numbered 5 is skipped and late_cseq
           becomes 5. A second 5 then fails the test and ends the session, as does an 8. */
        if (!idle && cseq > sess->late_cseq && cseq < sess->cseq &&
            sess->rtsp_step >= KVT_SESS_RTSP_STEP_RECV_OPTIONS) {
            /* The late answer of an earlier keep-alive: still waiting. Each
             * earlier CSeq passes once, in rising order, and 0 never. */
            sess->late_cseq = cseq;
            sess->status |= KVT_SESS_STATUS_RES;
            return 0;
        }
        if (!idle)
            return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
    }
    char security[32];
    /* Done before the status is looked at, so the header also takes effect on a refused or
       redirected answer. The round key is made from id, password and seed_mac, all of which must
       be set by then. */
    if (kvt_util_rtsp_header(msg, "Security-Type", security, sizeof security) &&
        strcmp(security, "SEED_128") == 0) {
        if (!sess->seed_mac[0]) {
            kvt_debug_print("[%s][%d] kvt_id[%d] Error : SEED128 - no mac address\n", __func__,
                            __LINE__, id);
            return fail(sess, KVT_EVENT_DISCONNECT_SEED128);
        }
        if (kvt_util_create_roundkey(sess->id, sess->passwd, sess->seed_mac,
                                     sess->seed128_round_key) != 0) {
            kvt_debug_print("[%s][%d] kvt_id[%d] Error : SEED128 - kvt_util_create_roundkey()\n",
                            __func__, __LINE__, id);
            return fail(sess, KVT_EVENT_DISCONNECT_SEED128);
        }
        sess->is_seed_128 = 1;
    }
    int status = status_code(msg);
    /* 302 and 401 are handled for every step, idle included, since a server may move the session
       or demand new credentials in the middle of a stream. */
    if (status == 302)
        return process_redirect(sess, msg);
    if (status == 401)
        return process_challenge(sess, msg);
    if (status != 200) {
        if (idle)
            return 0;  /* a keep-alive the server does not take */
        return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
    }

    switch (sess->rtsp_step) {
    case KVT_SESS_RTSP_STEP_RECV_OPTIONS:
        /* The answer lists the methods the server supports; finding this name anywhere in the text
           is enough. */
        if (strstr(msg, "GET_PARAMETER"))
            sess->is_support_get_param = 1;
        /* During a stream OPTIONS serves as a keep-alive, so its answer returns to idle. Going on
           to DESCRIBE would set up the running session anew. */
        if (sess->status & KVT_SESS_STATUS_RECVING_STREAM) {
            sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_NONE;
        } else {
            sess->status |= KVT_SESS_STATUS_REQ;
            sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_DESCRIBE;
        }
        break;
    case KVT_SESS_RTSP_STEP_RECV_DESCRIBE:
        /* Only plain RTSP sessions take their tracks from the SDP; the others go straight on to
           SETUP. */
        if (sess->streaming_protocol_type == KVT_SP_TYPE_RTSP &&
            kvt_rtsp_describe_sdp_parse(sess, msg) != 0) {
            kvt_debug_print("[%s][%d] kvt_id[%d] Error : sdp parsing error\n", __func__, __LINE__, id);
            return fail(sess, KVT_EVENT_DISCONNECT_RTSP_MSG);
        }
        sess->status |= KVT_SESS_STATUS_REQ;
        sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_SETUP;
        break;
    case KVT_SESS_RTSP_STEP_RECV_SETUP:
        return process_setup(sess, msg);
    case KVT_SESS_RTSP_STEP_RECV_PLAY:
        /* Read before the step changes, so that the server's latest time-out is in place when the
           session goes idle. */
        note_session_timeout(sess, msg);
        sess->status &= ~(KVT_SESS_STATUS_TRY_PLAY | KVT_SESS_STATUS_PAUSE);
        sess->status |= KVT_SESS_STATUS_RECVING_STREAM;
        sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_NONE;
        kvt_event_push_queue(sess->session_id, KVT_CB_IDX_GET_EVENT, KVT_EVENT_RTSP_STATUS,
                             KVT_EVENT_RTSP_STATUS_PLAY);
        kvt_debug_print("[%s][%d] kvt_id[%d] Connect Success\n", __func__, __LINE__, id);
        break;
    case KVT_SESS_RTSP_STEP_RECV_TEARDOWN:
        /* The regular end of a session also travels as -1; the reason KVT_EVENT_DISCONNECT_CLOSE
           sets it apart from an error. */
        return fail(sess, KVT_EVENT_DISCONNECT_CLOSE);
    case KVT_SESS_RTSP_STEP_RECV_PAUSE:
        kvt_event_push_queue(sess->session_id, KVT_CB_IDX_GET_EVENT, KVT_EVENT_RTSP_STATUS,
                             KVT_EVENT_RTSP_STATUS_PAUSE);
        sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_NONE;
        break;
    case KVT_SESS_RTSP_STEP_RECV_GET_PARAM:
        sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_NONE;
        break;
    default:
        break;
    }
    return 0;
}

/* Start of the section opened by marker at or after from, and its end (the
 * next "m=" line or the end of the text). */
static const char *find_section(const char *from, const char *marker, const char **end)
{
    const char *start = from;
    /* A marker inside a line is skipped. The start != from test keeps start[-1] from reading in
       front of the text when the marker is its very first character. */
    while ((start = strstr(start, marker)) && start != from && start[-1] != '\n')
        start++;
    if (!start)
        return NULL;
    /* The search begins behind this section's own "m=". *end then points at the line feed before
       the next section, so a later search from there still sees a line start. */
    const char *next = strstr(start + 2, "\nm=");
    *end = next ? next : start + strlen(start);
    return start;
}

/* Value of the line starting with token, within [from, end), into dst. */
static int line_value(const char *from, const char *end, const char *token, char *dst, size_t size)
{
    const char *at = strstr(from, token);
    /* strstr knows nothing of the section's limit, so a hit at or past end belongs to a later
       section and counts as missing. */
    if (!at || at >= end)
        return 0;
    at += strlen(token);
    size_t n = strcspn(at, "\r\n");
    if (n >= size)
        n = size - 1;
    memcpy(dst, at, n);
    dst[n] = 0;
    return 1;
}

/* Turns a relative control value into a full one: "trackID=1" becomes sess->uri, a '/' and
   "trackID=1". Values that already contain the server address or start with the scheme stay as
   they are. sess->uri has to be final by now. */
static void complete_control(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track)
{
    if (strstr(track->control, sess->ip_addr) || strncmp(track->control, "rtsp://", 7) == 0)
        return;
    /* The text is built in a separate string because track->control is both a source and the
       destination. */
    char *full = g_strdup_printf("%s/%s", sess->uri, track->control);
    g_strlcpy(track->control, full, sizeof track->control);
    g_free(full);
}

/* A section without rtpmap is fine and leaves payload_type unchanged; -1 comes only from an rtpmap
   line without a number. Where there are several such lines, the first one counts. */
static int read_payload_type(const char *section, const char *end, KVT_TRACK_ITEM *track)
{
    const char *rtpmap = strstr(section, "a=rtpmap:");
    if (!rtpmap || rtpmap >= end)
        return 0;
    return sscanf(rtpmap, "a=rtpmap:%d ", &track->payload_type) == 1 ? 0 : -1;
}

/* Stores one base64 parameter set as start code + unit. */
static int store_sprop(const char *b64, size_t len, char *dst, int *dst_len)
{
    char decoded[200];
    if (len == 0 || len >= sizeof decoded)
        return -1;
    memcpy(decoded, b64, len);
    decoded[len] = 0;
    int n = kvt_util_unbase64(decoded, (int)len, NULL);
    /* dst holds 200 bytes, four of them for the start code, so a unit may have at most 196. A
       10-byte unit gives *dst_len 14. */
    if (n <= 0 || n + 4 > 200)
        return -1;
    memset(dst, 0, 200);
    /* With the memset before it this forms the start code 00 00 00 01. */
    dst[3] = 1;
    memcpy(dst + 4, decoded, (size_t)n);
    *dst_len = n + 4;
    return 0;
}

/* An H.265 sprop-vps, sprop-sps or sprop-pps list (name with its '=') of
 * comma-separated base64 units, kept as start code + unit each. Units that
 * do not decode to a unit of that kind, or no longer fit, are skipped. */
static void store_h265_sprop(const char *section, const char *end, const char *name, int kind,
                             KVT_TRACK_ITEM *track)
{
    const char *at = section;
    /* The name must follow a blank or ';', so that it isn't found at the end of a longer parameter
       name. */
    while ((at = strstr(at, name)) && at < end && at[-1] != ' ' && at[-1] != ';')
        at++;
    if (!at || at >= end)
        return;
    at += strlen(name);
    const char *list_end = at + strcspn(at, "; \t\r\n");
    unsigned char *dst = track->h265_param[kind];
    int len = 0;
    while (at < list_end) {
        size_t n = strcspn(at, ",; \t\r\n");
        char unit[KVT_H265_PARAM_SETS_MAX];
        int rest = 0, got = 0;
        if (n > 0 && n < sizeof unit) {
            memcpy(unit, at, n);
            got = kvt_util_unbase64(unit, (int)n, &rest) - rest;
        }
        /* The H.265 unit type sits in bits 1 to 6 of the first byte: 0x42 >> 1 is 33, an SPS. VPS,
           SPS and PPS are 32, 33 and 34, so the kind constants must be 0, 1 and 2. A unit also
           needs its two header bytes, no rest from decoding, and room for a start code. */
        if (got >= 2 && rest == 0 && ((unit[0] >> 1) & 0x3F) == 32 + kind &&
            len + 4 + got <= KVT_H265_PARAM_SETS_MAX) {
            static const unsigned char start_code[4] = {0, 0, 0, 1};
            memcpy(dst + len, start_code, 4);
            memcpy(dst + len + 4, unit, (size_t)got);
            /* Only the first SPS kept sets the picture size; further ones in the list don't change
               it. */
            if (kind == KVT_H265_PARAM_SPS && len == 0) {
                unsigned int width, height;
                if (h265_get_resolution((const unsigned char *)unit, got, &width, &height) == 0) {
                    track->width = (int)width;
                    track->height = (int)height;
                }
            }
            len += 4 + got;
        }
        /* Every pass moves on by the unit, its comma or both, so empty entries such as ",," don't
           hold up the loop. */
        at += n;
        if (*at == ',')
            at++;
    }
    /* When no unit could be used, the length stays as it was and no empty set is announced. */
    if (len > 0)
        track->h265_param_len[kind] = len;
}

/* Fills codec, control address, payload type, parameter sets and picture size of the video track.
   Unlike audio and metadata, a video track that was asked for must be there: a missing section or
   control line makes the whole DESCRIBE answer fail. */
static int parse_video(KVT_SESSION_ITEM *sess, const char *sdp)
{
    KVT_TRACK_ITEM *track = sess->v_track;
    const char *end;
    const char *section = find_section(sdp, "m=video", &end);
    if (!section)
        return -1;
    const char *control = strstr(section, "a=control:");
    if (!control || control >= end)
        return -1;
    line_value(control, end, "a=control:", track->control, sizeof track->control);
    if (read_payload_type(section, end, track) != 0)
        return -1;
    /* A codec set beforehand is not changed. If the section names neither format the type stays
       AUTO, and to_depacketiser then drops the track's packets. */
    if (track->codec_type == KVT_VIDEO_CODEC_AUTO) {
        const char *h264 = strstr(section, "H264/"), *h265 = strstr(section, "H265/");
        if (h264 && h264 < end)
            track->codec_type = KVT_VIDEO_CODEC_H264;
        else if (h265 && h265 < end)
            track->codec_type = KVT_VIDEO_CODEC_H265;
    }
    complete_control(sess, track);
    if (track->codec_type == KVT_VIDEO_CODEC_H265) {
        store_h265_sprop(section, end, "sprop-vps=", KVT_H265_PARAM_VPS, track);
        store_h265_sprop(section, end, "sprop-sps=", KVT_H265_PARAM_SPS, track);
        store_h265_sprop(section, end, "sprop-pps=", KVT_H265_PARAM_PPS, track);
    }

    char sprop[200];
    const char *at = strstr(section, "sprop-parameter-sets=");
    if (at && at < end) {
        at += strlen("sprop-parameter-sets=");
        /* The parameter ends at ';' or the line end, not at a blank or comma, because the comma
           separates the SPS from the PPS. */
        size_t n = strcspn(at, ";\r\n");
        if (n >= sizeof sprop)
            n = sizeof sprop - 1;
        memcpy(sprop, at, n);
        sprop[n] = 0;
        char *comma = strchr(sprop, ',');
        if (comma) {
            if (store_sprop(sprop, (size_t)(comma - sprop), track->h264_sps, &track->h264_sps_len) != 0)
                return -1;
            int width, height;
            /* The 5 skips the four start code bytes and the one-byte H.264 unit header, after
               which the SPS fields begin; the length test makes sure that something is left. If
               the size can't be read, the track keeps its old width and height. */
            if (track->h264_sps_len > 5 &&
                h264_get_resolution((const unsigned char *)track->h264_sps + 5,
                                    track->h264_sps_len - 5, &width, &height) == 0) {
                track->width = width;
                track->height = height;
            }
            if (store_sprop(comma + 1, strlen(comma + 1), track->h264_pps, &track->h264_pps_len) != 0)
                return -1;
        }
    }
    return 0;
}

static void not_found(KVT_SESSION_ITEM *sess, const char *what, KVT_TRACK_ITEM *track)
{
    kvt_debug_print("[%s][%d] kvt_id[%u] sdp - [%s] not found.\n", __func__, __LINE__,
                    sess->session_id, what);
    /* Resetting the codec marks the track as not offered, while parsing goes on with the other
       tracks. */
    track->codec_type = 0;
}

/* The section opened by marker from *pos and its control line into the
 * track; *pos moves past the section. NULL (logged, codec 0) when either
 * is missing. */
static const char *find_track_section(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track,
                                      const char *marker, const char **pos, const char **end)
{
    const char *section = find_section(*pos, marker, end);
    if (!section) {
        not_found(sess, marker, track);
        return NULL;
    }
    const char *control = strstr(section, "a=control:");
    if (!control || control >= *end) {
        not_found(sess, "a=control:", track);
        return NULL;
    }
    line_value(control, *end, "a=control:", track->control, sizeof track->control);
    *pos = *end;
    return section;
}

/* Tries the audio sections one after another until one suits the wanted codec. If none is left,
   find_track_section has set the codec to 0 and the result is still 0, so a session without usable
   audio goes on. */
static int parse_audio(KVT_SESSION_ITEM *sess, const char *sdp)
{
    KVT_TRACK_ITEM *track = sess->a_track;
    const char *pos = sdp;
    for (;;) {
        const char *end;
        const char *section = find_track_section(sess, track, "m=audio", &pos, &end);
        if (!section)
            return 0;
        /* The -1 remains when the line doesn't have the expected form, so it can't be mistaken for
           payload type 0. "m=audio 0 RTP/AVP 0 8" gives 0, the first in the list. */
        int port = 0, first_payload = -1;
        sscanf(section, "m=audio %d RTP/AVP %d", &port, &first_payload);
        if (read_payload_type(section, end, track) != 0)
            return -1;
        /* Payload type 0 is mu-law, the only audio format to_depacketiser passes on. The loop goes
           on behind this section, and the next one overwrites the control value and payload type
           read here. */
        if (track->codec_type == KVT_AUDIO_CODEC_G711 && first_payload != 0) {
            kvt_debug_print("[%s][%d] kvt_id[%u] audio codec type is mismatched. audio_codec_num[%d]\n",
                            __func__, __LINE__, sess->session_id, first_payload);
            continue;
        }
        if (track->codec_type == KVT_AUDIO_CODEC_AUTO && first_payload == 0)
            track->codec_type = KVT_AUDIO_CODEC_G711;
        /* Type 0 is fixed by the RTP profile and needs no rtpmap line, so this replaces a number
           that may have come from another format's rtpmap. */
        if (first_payload == 0)
            track->payload_type = 0;
        complete_control(sess, track);
        return 0;
    }
}

/* Works like the audio case without a codec choice: a missing metadata section drops the track and
   returns 0, and only a malformed rtpmap line makes the answer fail. */
static int parse_meta(KVT_SESSION_ITEM *sess, const char *sdp)
{
    KVT_TRACK_ITEM *track = sess->m_track;
    const char *end, *pos = sdp;
    const char *section = find_track_section(sess, track, "m=application", &pos, &end);
    if (!section)
        return 0;
    if (read_payload_type(section, end, track) != 0)
        return -1;
    complete_control(sess, track);
    return 0;
}

/* The SDP after the head of the answer (the whole text when the head has
 * no end). */
static const char *sdp_body(const char *msg)
{
    const char *crlf = strstr(msg, "\r\n\r\n"), *lf = strstr(msg, "\n\n");
    /* Whichever empty line comes first ends the head; a later one of the other style would lie
       inside the body. */
    if (crlf && (!lf || crlf < lf))
        return crlf + 4;
    return lf ? lf + 2 : msg;
}

/* Returns -1 as soon as one track fails. The tracks before it are then already filled in, so the
   caller must not go on to SETUP. */
int kvt_rtsp_describe_sdp_parse(KVT_SESSION_ITEM *sess, const char *msg)
{
    char base[300];
    /* This has to precede the tracks, as complete_control builds on sess->uri. The closing '/'
       goes because complete_control puts its own in. Without the header the uri in use remains. */
    if (kvt_util_rtsp_header(msg, "Content-Base", base, sizeof base) && base[0]) {
        size_t n = strlen(base);
        if (n > 0 && base[n - 1] == '/')
            base[n - 1] = 0;
        g_strlcpy(sess->uri, base, sizeof sess->uri);
    }
    /* Each track's section is looked for in the whole SDP, in any order. */
    const char *sdp = sdp_body(msg);
    if (sess->v_track && parse_video(sess, sdp) != 0)
        return -1;
    if (sess->a_track && parse_audio(sess, sdp) != 0)
        return -1;
    if (sess->m_track && parse_meta(sess, sdp) != 0)
        return -1;
    return 0;
}

/* Passes on only the pairs of track and codec listed here. Metadata packets, and those of a track
   whose codec is still AUTO or 0, are dropped without a message. */
static void to_depacketiser(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, unsigned char *pkt,
                            int len)
{
    if (track->track_type == KVT_TRACK_TYPE_VIDEO && track->codec_type == KVT_VIDEO_CODEC_H264)
        kvt_h264_process_rtp(sess, track, pkt, len);
    else if (track->track_type == KVT_TRACK_TYPE_VIDEO && track->codec_type == KVT_VIDEO_CODEC_H265)
        kvt_h265_process_rtp(sess, track, pkt, len);
    else if (track->track_type == KVT_TRACK_TYPE_AUDIO && track->codec_type == KVT_AUDIO_CODEC_G711)
        kvt_mulaw_process_rtp(sess, track, pkt, len);
}

static int vendor_packet(KVT_SESSION_ITEM *sess, unsigned char *pkt, int len)
{
    /* In vendor playback a packet is dropped once more than 300 frames wait, so a slow reader
       can't make the queue grow without limit: at 300 it still passes, at 301 it doesn't. Live
       sessions skip this test. */
    if (sess->playback_type == KVT_PB_TYPE_ZUV_RTSP &&
        g_async_queue_length(sess->frame_queue) > VENDOR_PLAYBACK_QUEUE_MAX)
        return 0;
    if (sess->v_track)
        kvt_zuv_process_rtp(sess, sess->v_track, pkt, len);
    return 0;
}

/* Takes an interleaved frame with its four-byte head: byte 1 is the channel, and the packet starts
   at byte 4. The channel is looked up among the numbers process_setup stored; a frame on an
   unknown channel is ignored, which doesn't count as an error. */
int kvt_rtsp_process_frame(KVT_SESSION_ITEM *sess, unsigned char *pkt, int len)
{
    if (len < 4)
        return 0;
    int channel = pkt[1];
    unsigned char *payload = pkt + 4;
    int payload_len = len - 4;
    /* The vendor protocol doesn't sort by channel: all its packets go to the video track. */
    if (sess->streaming_protocol_type == KVT_SP_TYPE_ZUV_RTSP)
        return vendor_packet(sess, payload, payload_len);
    KVT_TRACK_ITEM *tracks[3] = {sess->v_track, sess->a_track, sess->m_track};
    for (int i = 0; i < 3; i++) {
        if (!tracks[i])
            continue;
        if (channel == tracks[i]->frame_num) {
            to_depacketiser(sess, tracks[i], payload, payload_len);
            return 0;
        }
        if (channel == tracks[i]->rtcp_num) {
            kvt_rtcp_process_rtp(sess, tracks[i], payload, payload_len);
            return 0;
        }
    }
    return 0;
}

/* For packets from a track's own socket: there is no four-byte head to strip and no channel to
   look up, as the caller already knows the track. */
int kvt_rtp_process_frame(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, unsigned char *pkt,
                          int len)
{
    if (sess->streaming_protocol_type == KVT_SP_TYPE_ZUV_RTSP)
        return vendor_packet(sess, pkt, len);
    to_depacketiser(sess, track, pkt, len);
    return 0;
}

/* Counterpart for the RTCP socket of a track. Sessions of any protocol but plain RTSP ignore these
   packets. */
int kvt_rtcp_process_frame(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track, unsigned char *pkt,
                           int len)
{
    if (sess->streaming_protocol_type == KVT_SP_TYPE_RTSP)
        kvt_rtcp_process_rtp(sess, track, pkt, len);
    return 0;
}

/* RTSP requests: the request line and header lines of each method, the
 * Authorization form the session negotiated, SETUP per track, the vendor
 * PLAY, partial sends, and the SDES packet that keeps a session alive. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "net/kvt_network.h"
#include "session/kvt_rtsp.h"
#include "kvt_util.h"

#define CRLF "\r\n"
#define AGENT "User-Agent: ZUV M2M Client" CRLF
#define AGENT_VENDOR "User-Agent: ZUV M2M Client " CRLF
/* Four header bytes, four of SSRC, two of item header, 15 of name and three zeros make 28. */
#define SDES_SIZE 28
#define INTERLEAVE_HEADER 4

enum { FORM_NONE, FORM_BASIC, FORM_DIGEST };

/* Both Digest types share one form, and any other type sends no Authorization line. */
static int auth_form(const KVT_SESSION_ITEM *sess)
{
    if (sess->auth_type == KVT_RTSP_AUTH_TYPE_BASIC)
        return FORM_BASIC;
    if (sess->auth_type == KVT_RTSP_AUTH_TYPE_DIGEST ||
        sess->auth_type == KVT_RTSP_AUTH_TYPE_DIGEST_MD5)
        return FORM_DIGEST;
    return FORM_NONE;
}

/* CSeq and the Authorization line of the form (computing the Digest
 * response for method). */
static void add_cseq_auth(GString *out, KVT_SESSION_ITEM *sess, int form, const char *method)
{
    g_string_append_printf(out, "CSeq: %d" CRLF, sess->cseq);
    if (form == FORM_BASIC) {
        g_string_append_printf(out, "Authorization: Basic %s" CRLF, sess->basic_enc_base64);
    } else if (form == FORM_DIGEST) {
        /* The Digest covers the method, so the response is computed anew for each request and
           stored in sess->response before it is printed below. */
        kvt_util_create_digest_auth_response(method, sess->id, sess->passwd, sess->realm, sess->uri,
                                             sess->nonce, sess->response);
        g_string_append_printf(out,
                               "Authorization: Digest username=\"%s\", realm=\"%s\", "
                               "nonce=\"%s\", uri=\"%s\", response=\"%s\"" CRLF,
                               sess->id, sess->realm, sess->nonce, sess->uri, sess->response);
    }
}

/* Writes the line even for an empty identifier; SETUP tests for that before it calls. */
static void add_session(GString *out, const KVT_SESSION_ITEM *sess)
{
    g_string_append_printf(out, "Session: %s" CRLF, sess->session);
}

/* Require, Range, Rate-Control and Scale of an ONVIF replay PLAY. */
static void add_replay_play_lines(GString *out, const KVT_SESSION_ITEM *sess)
{
    char start[100], end[100];
    /* Each string is copied at once, so neither depends on how long the helper's result stays
       valid. The cast comes before the multiplication because milliseconds do not fit 32 bits:
       1700000000 s becomes 1700000000000. */
    g_strlcpy(start, kvt_util_str_utc_msec_to_iso8601((int64_t)sess->start_time * 1000), sizeof start);
    g_strlcpy(end, kvt_util_str_utc_msec_to_iso8601((int64_t)sess->end_time * 1000), sizeof end);
    g_string_append(out, "Require: onvif-replay" CRLF);
    g_string_append_printf(out, "Range: clock=%s-%s" CRLF, start, end);
    g_string_append_printf(out, "Rate-Control: %s" CRLF, sess->rate_control ? "yes" : "no");
    g_string_append_printf(out, "Scale: %.1lf" CRLF, sess->scale);
}

/* "METHOD rtsp://host[:port]/path[?rec_id=id] RTSP/1.0", the CSeq and
 * Authorization lines and the agent line. */
static void start_request(GString *out, KVT_SESSION_ITEM *sess, int form, const char *method,
                          int with_port, int with_rec_id)
{
    g_string_append_printf(out, "%s rtsp://%s", method, sess->ip_addr);
    if (with_port)
        g_string_append_printf(out, ":%u", sess->rtsp_port);
    g_string_append_printf(out, "/%s", sess->entry_point);
    if (with_rec_id)
        g_string_append_printf(out, "?rec_id=%s", sess->rec_id);
    g_string_append(out, " RTSP/1.0" CRLF);
    add_cseq_auth(out, sess, form, method);
    /* No blank line follows here, since callers still add header lines; kvt_rtsp_create_msg ends
       the request. */
    g_string_append(out, AGENT);
}

/* TEARDOWN, PAUSE and GET_PARAMETER share one shape: the Basic form names
 * no port, the others do. */
static void build_session_request(GString *out, KVT_SESSION_ITEM *sess, int form, const char *method)
{
    start_request(out, sess, form, method, form != FORM_BASIC, 0);
    add_session(out, sess);
}

static void build_options(GString *out, KVT_SESSION_ITEM *sess, int form)
{
    /* OPTIONS names no port in any form, and the recording only for an ONVIF replay. */
    start_request(out, sess, form, "OPTIONS", 0, sess->playback_type == KVT_PB_TYPE_ONVIF_RTSP);
}

static void build_describe(GString *out, KVT_SESSION_ITEM *sess, int form)
{
    int replay = sess->playback_type == KVT_PB_TYPE_ONVIF_RTSP;
    /* The port appears only for a replay with Digest, while rec_id goes with every replay. */
    start_request(out, sess, form, "DESCRIBE", replay && form == FORM_DIGEST, replay);
    g_string_append(out, "Accept: application/sdp" CRLF);
}

/* -1 when the playback type has no PLAY form with these credentials. */
static int build_play(GString *out, KVT_SESSION_ITEM *sess, int form)
{
    /* The vendor protocol is tested first, so it takes its own PLAY whatever the playback type is. */
    if (sess->streaming_protocol_type == KVT_SP_TYPE_ZUV_RTSP)
        return kvt_create_msg_zuv_play_msg(sess, out);
    switch (sess->playback_type) {
    case KVT_PB_TYPE_NONE:
        /* A live PLAY names the port only without credentials; the replay below names it only with
           Digest. */
        start_request(out, sess, form, "PLAY", form == FORM_NONE, 0);
        add_session(out, sess);
        return 0;
    case KVT_PB_TYPE_ONVIF_RTSP:
        start_request(out, sess, form, "PLAY", form == FORM_DIGEST, 1);
        add_session(out, sess);
        add_replay_play_lines(out, sess);
        return 0;
    default:
        /* The remaining playback types have a PLAY in the Basic form alone. */
        if (form != FORM_BASIC)
            return -1;
        start_request(out, sess, form, "PLAY", 0, 0);
        add_session(out, sess);
        return 0;
    }
}

int kvt_rtsp_create_msg(KVT_SESSION_ITEM *sess)
{
    GString *out = g_string_new(NULL);
    int form = auth_form(sess);
    int result = 0;
    /* Cleared before building, so that after a failed build kvt_rtsp_send finds a size of 0 and
       sends nothing of the old request. */
    sess->send_buf_index = 0;
    sess->send_buf_size = 0;
    /* Raised before any builder runs, as they print it. A failed build keeps the number used; only
       a setup that ends in a pause gives it back. */
    sess->cseq++;

    if (sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_OPTIONS)
        build_options(out, sess, form);
    if (sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_DESCRIBE)
        build_describe(out, sess, form);
    /* Kept apart because the setup call can change rtsp_step through kvt_rtsp_setup_done, and the
       pause test below must still know that this call began as a setup. */
    const int setup = sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_SETUP;
    if (setup)
        result = kvt_rtsp_create_setup_msg(sess, out);
    /* Tested after the setup on purpose: when no track is left and the step has become PLAY, the
       PLAY is built in this same call with the CSeq the setup did not use. */
    if (result == 0 && sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_PLAY)
        result = build_play(out, sess, form);
    if (sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_TEARDOWN)
        build_session_request(out, sess, form, "TEARDOWN");
    if (sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_PAUSE)
        build_session_request(out, sess, form, "PAUSE");
    if (sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_GET_PARAM)
        build_session_request(out, sess, form, "GET_PARAMETER");

    /* Empty output is a success only here; for any other step it means that no request was built. */
    if (result == 0 && out->len == 0 && setup && sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_NONE) {
        sess->cseq--;  /* the setup ended in a pause: nothing to send */
        g_string_free(out, TRUE);
        return 0;
    }
    if (result == 0 && out->len == 0)
        result = -1;  /* no request form for this step */
    if (result == 0) {
        g_string_append(out, CRLF);
        /* The old buffer is replaced only after a successful build. The length is read before
           g_string_free, which releases the GString and leaves its characters to sess->send_buf. */
        g_free(sess->send_buf);
        sess->send_buf_size = (int)out->len;
        sess->send_buf = (unsigned char *)g_string_free(out, FALSE);
        return 0;
    }
    g_string_free(out, TRUE);
    return -1;
}

/* The next track to set up, or NULL when none is due. */
static KVT_TRACK_ITEM *next_setup_track(KVT_SESSION_ITEM *sess)
{
    /* Audio and metadata tracks count only with a codec type other than zero, whereas a video
       track counts as soon as it exists. */
    KVT_TRACK_ITEM *audio = sess->a_track && sess->a_track->codec_type ? sess->a_track : NULL;
    KVT_TRACK_ITEM *meta = sess->m_track && sess->m_track->codec_type ? sess->m_track : NULL;
    /* The last track set up selects the next, in the order video, audio, metadata. With video and
       metadata only, NONE gives video, VIDEO gives metadata and META gives NULL, which ends the
       setup. */
    switch (sess->setup_track_type) {
    case KVT_TRACK_TYPE_NONE:
        return sess->v_track ? sess->v_track : audio ? audio : meta;
    case KVT_TRACK_TYPE_VIDEO: return audio ? audio : meta;
    case KVT_TRACK_TYPE_AUDIO: return meta;
    default: return NULL;
    }
}

/* Finds the track again for a repeated SETUP; a type without a track gives NULL. */
static KVT_TRACK_ITEM *track_of_type(KVT_SESSION_ITEM *sess, int type)
{
    return type == KVT_TRACK_TYPE_VIDEO ? sess->v_track
         : type == KVT_TRACK_TYPE_AUDIO ? sess->a_track
         : type == KVT_TRACK_TYPE_META ? sess->m_track : NULL;
}

int kvt_rtsp_create_setup_msg(KVT_SESSION_ITEM *sess, GString *out)
{
    int form = auth_form(sess);
    /* The vendor protocol sets up a single track0 on channels 0-1 and records it as video, without
       looking at the track items. */
    if (sess->streaming_protocol_type == KVT_SP_TYPE_ZUV_RTSP) {
        char url[200];
        char *full = g_strdup_printf("rtsp://%s:%u/%s/track0", sess->ip_addr, sess->rtsp_port,
                                     sess->entry_point);
        /* A URL longer than 199 characters is cut to fit. */
        g_strlcpy(url, full, sizeof url);
        g_free(full);
        g_string_append_printf(out, "SETUP %s RTSP/1.0" CRLF, url);
        /* Basic credentials are not sent in this form; only Digest adds an Authorization line. */
        add_cseq_auth(out, sess, form == FORM_DIGEST ? FORM_DIGEST : FORM_NONE, "SETUP");
        g_string_append(out, AGENT);
        g_string_append(out, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1" CRLF);
        sess->setup_track_type = KVT_TRACK_TYPE_VIDEO;
        sess->setup_is_retry = 0;
        return 0;
    }

    KVT_TRACK_ITEM *track;
    /* A retry repeats the SETUP of the recorded track instead of moving on to the next. The flag
       is cleared below, so it holds for one request. */
    if (sess->setup_is_retry) {
        track = track_of_type(sess, sess->setup_track_type);
    } else {
        /* No track at all is a failure, unlike running out of tracks after at least one SETUP,
           which completes the setup. */
        if (sess->setup_track_type == KVT_TRACK_TYPE_NONE && !next_setup_track(sess))
            return -1;
        track = next_setup_track(sess);
    }
    sess->setup_is_retry = 0;
    if (!track) {
        /* Nothing is sent for a finished setup, so no answer may be awaited. The output stays
           empty, and kvt_rtsp_create_msg goes on from the step that kvt_rtsp_setup_done leaves. */
        sess->status &= ~KVT_SESS_STATUS_RES;
        kvt_rtsp_setup_done(sess);
        return 0;
    }
    /* Each track owns a pair of interleaved channels: video 0-1, audio 2-3, metadata 4-5. */
    int first_channel;
    switch (track->track_type) {
    case KVT_TRACK_TYPE_VIDEO: first_channel = 0; break;
    case KVT_TRACK_TYPE_AUDIO: first_channel = 2; break;
    case KVT_TRACK_TYPE_META: first_channel = 4; break;
    default: return -1;
    }
    /* Recorded so that the next call moves past this track, or finds it again for a retry. */
    sess->setup_track_type = track->track_type;
    g_string_append_printf(out, "SETUP %s RTSP/1.0" CRLF, track->control);

    /* A replay returns from this branch, so it uses interleaved TCP whatever
       internet_protocol_type says. */
    if (sess->playback_type == KVT_PB_TYPE_ONVIF_RTSP) {
        add_cseq_auth(out, sess, form, "SETUP");
        g_string_append(out, AGENT);
        g_string_append_printf(out, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d" CRLF,
                               first_channel, first_channel + 1);
        if (form != FORM_NONE)
            g_string_append(out, "Require: onvif-replay" CRLF);
        return 0;
    }
    add_cseq_auth(out, sess, form, "SETUP");
    g_string_append(out, AGENT);
    switch (sess->internet_protocol_type) {
    case KVT_IN_TYPE_TCP:
        g_string_append_printf(out, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d" CRLF,
                               first_channel, first_channel + 1);
        break;
    case KVT_IN_TYPE_UDP:
        /* The pool's ports stay recorded apart: the answer may name others,
         * and these two are what goes back to the pool. A port another
         * socket holds is passed over, so that the sockets of the answer
         * can be bound. Ports of the transport before a redirect go back
         * only now, so that the new transport never takes them. */
        for (int i = 0; i < 2; i++)
            if (track->pool_ports[i] <= 0)
                track->pool_ports[i] = kvt_net_take_udp_port();
        for (int i = 0; i < 2; i++) {
            /* Zeroed after the return, so a port goes back to the pool once only; 0 marks an empty
               slot. */
            if (track->retired_ports[i] > 0)
                kvt_net_set_udp_unused_port(track->retired_ports[i]);
            track->retired_ports[i] = 0;
        }
        /* For UDP these two fields hold the client's port pair, the first for media and the second
           for RTCP. */
        track->frame_num = track->pool_ports[0];
        track->rtcp_num = track->pool_ports[1];
        if (track->frame_num < 0 || track->rtcp_num < 0)
            return -1;  /* the client port pool is used up */
        g_string_append_printf(out, "Transport: RTP/AVP;unicast;client_port=%d-%d" CRLF,
                               track->frame_num, track->rtcp_num);
        break;
    case KVT_IN_TYPE_MULTICAST:
        g_string_append(out, "Transport: RTP/AVP;multicast" CRLF);
        return 0;
    default:
        return -1;  /* no SETUP form for HTTP tunnelling */
    }
    /* Once the session has an identifier, further SETUPs carry it, so that the server adds the
       track to the same session. */
    if (sess->session[0])
        add_session(out, sess);
    return 0;
}

int kvt_create_msg_zuv_play_msg(KVT_SESSION_ITEM *sess, GString *out)
{
    /* Here -1 marks a value that was not set, and no request is built without both. */
    if (sess->iframe_only == -1 || sess->stream_index == -1)
        return -1;
    /* As in the vendor SETUP, Basic falls back to a request without credentials. */
    int form = auth_form(sess) == FORM_DIGEST ? FORM_DIGEST : FORM_NONE;
    if (sess->playback_type == KVT_PB_TYPE_ZUV_RTSP) {
        /* The sign of scale becomes the direction and its size the speed: -4.0 gives Backward and
           4. The cast drops a fraction, so 2.5 is sent as 2. */
        const char *direction = sess->scale > 0 ? "Forward" : "Backward";
        int speed = sess->scale > 0 ? (int)sess->scale : (int)-sess->scale;
        g_string_append_printf(out,
                               "PLAY rtsp://%s:%u/playback?Pb_video_channel_mask=0x%08x&"
                               "Pb_audio_channel_mask=0x%08x&Pb_meta_channel_mask=0x%08x&"
                               "Pb_start_time=%d&Pb_end_time=%d&Pb_direction=%s&Pb_speed=%d&"
                               "Iframe_only=%d&Stream_index=%d&Pb_is_start_end=%d RTSP/1.0" CRLF,
                               sess->ip_addr, sess->rtsp_port, (unsigned)sess->zuv_v_channel,
                               (unsigned)sess->zuv_a_channel, (unsigned)sess->zuv_m_channel,
                               sess->start_time, sess->end_time, direction, speed,
                               sess->iframe_only, sess->stream_index, 0);
    } else {
        /* The live form, whose path is the fixed word live with Digest and the session's entry
           point otherwise. Channel masks are printed as eight hex digits, so 5 becomes 0x00000005. */
        g_string_append_printf(out,
                               "PLAY rtsp://%s:%u/%s?Live_video_channel_mask=0x%08x&"
                               "Live_audio_channel_mask=0x%08x&Live_meta_channel_mask=0x%08x&"
                               "Iframe_only=%d&Stream_index=%d RTSP/1.0" CRLF,
                               sess->ip_addr, sess->rtsp_port,
                               form == FORM_DIGEST ? "live" : sess->entry_point,
                               (unsigned)sess->zuv_v_channel, (unsigned)sess->zuv_a_channel,
                               (unsigned)sess->zuv_m_channel, sess->iframe_only,
                               sess->stream_index);
    }
    add_cseq_auth(out, sess, form, "PLAY");
    g_string_append(out, AGENT_VENDOR);
    add_session(out, sess);
    return 0;
}

/* The request for the log: the value of an Authorization line as "****". */
static void log_request(const KVT_SESSION_ITEM *sess)
{
    /* Works on a copy, so masking never changes the bytes about to be sent. */
    GString *text = g_string_new_len((const char *)sess->send_buf + sess->send_buf_index,
                                     sess->send_buf_size);
    const char *auth = strstr(text->str, "Authorization: ");
    if (auth) {
        gsize start = (gsize)(auth - text->str) + strlen("Authorization: ");
        const char *line_end = strstr(text->str + start, CRLF);
        /* Without a line end the mask runs to the end of the text, so no part of the value reaches
           the log. */
        gsize end = line_end ? (gsize)(line_end - text->str) : text->len;
        g_string_erase(text, (gssize)start, (gssize)(end - start));
        g_string_insert(text, (gssize)start, "****");
    }
    kvt_debug_print("[%s][%d] kvt_id[%u] - %s\n", __func__, __LINE__, sess->session_id, text->str);
    g_string_free(text, TRUE);
}

static void fail_send(KVT_SESSION_ITEM *sess)
{
    /* Assigned rather than added: pending REQ, RES and SEND_RTCP bits are dropped, and
       kvt_rtcp_send can compare the status for equality. */
    sess->status = KVT_SESS_STATUS_CLOSE;
    sess->rtsp_step = KVT_SESS_RTSP_STEP_NONE;
    sess->event_fail_index = KVT_EVENT_DISCONNECT_SEND;
}

int kvt_rtsp_send(KVT_SESSION_ITEM *sess)
{
    if (!sess->send_buf || sess->send_buf_size <= 0)
        return -1;
    /* The GET_PARAMETER request is left out of the log, and so is the remainder of a request that
       is already part-sent. */
    if (sess->rtsp_step != KVT_SESS_RTSP_STEP_SEND_GET_PARAM && !sess->is_rtsp_msg_sending)
        log_request(sess);
    /* With MSG_NOSIGNAL a connection closed by the peer gives an error here instead of a SIGPIPE,
       which by default ends the process. */
    ssize_t sent = send(sess->fd, sess->send_buf + sess->send_buf_index,
                        (size_t)sess->send_buf_size, MSG_NOSIGNAL);
    if (sent < 0) {
        /* These errors pass. Index, size and REQ stay as they are, so a later call sends the same
           bytes again. */
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return -1;
        kvt_debug_print("[%s][%d] kvt_id[%d] Error : fd[%d] Send Fail\n", __func__, __LINE__,
                        (int)sess->session_id, sess->fd);
        perror("SEND ERROR");
        fail_send(sess);
        return -1;
    }
    /* After 120 of 300 bytes the index is 120 and the size 180; the next call continues there, and
       REQ stays set until nothing is left. */
    if (sent < sess->send_buf_size) {
        sess->is_rtsp_msg_sending = 1;
        sess->send_buf_index += (int)sent;
        sess->send_buf_size -= (int)sent;
        return -1;
    }
    sess->is_rtsp_msg_sending = 0;
    sess->send_buf_index = 0;
    sess->send_buf_size = 0;
    sess->status &= ~KVT_SESS_STATUS_REQ;
    /* GET_PARAMETER returns to idle without setting RES, so the session does not wait for its
       answer. */
    if (sess->rtsp_step == KVT_SESS_RTSP_STEP_SEND_GET_PARAM) {
        sess->rtsp_step = KVT_SESS_RTSP_STEP_SEND_NONE;
    } else {
        /* Moves from the sending step to the one that awaits its answer, so the step values must
           keep this distance of 100. */
        sess->rtsp_step += 100;
        sess->status |= KVT_SESS_STATUS_RES;
    }
    return 0;
}

static void build_sdes(KVT_TRACK_ITEM *track, unsigned char *p)
{
    static const char cname[] = "ZUVM2MKVTClient";
    /* The RTCP header: version 2 with one chunk, packet type 202 for SDES, and a length of 6,
       which counts 32-bit words less one (28 / 4 - 1). */
    p[0] = 0x81;
    p[1] = 202;
    p[2] = 0x00;
    p[3] = 0x06;
    /* The SSRC goes out in network byte order, so 0x12345678 becomes 12 34 56 78. */
    p[4] = (unsigned char)(track->ssrc >> 24);
    p[5] = (unsigned char)(track->ssrc >> 16);
    p[6] = (unsigned char)(track->ssrc >> 8);
    p[7] = (unsigned char)track->ssrc;
    /* Item type 1 is CNAME, followed by its length of 15. The name fills bytes 10 to 24, and the
       three zeros end the item list and pad the packet to 28 bytes; a name of another length would
       change both length fields and SDES_SIZE. */
    p[8] = 1;
    p[9] = 15;
    memcpy(p + 10, cname, 15);
    p[25] = 0;
    p[26] = 0;
    p[27] = 0;
}

int kvt_rtcp_track_send(KVT_SESSION_ITEM *sess, KVT_TRACK_ITEM *track)
{
    int interleaved = sess->internet_protocol_type == KVT_IN_TYPE_TCP ||
                      sess->internet_protocol_type == KVT_IN_TYPE_HTTP_TUNNELNELING;
    /* A multicast group socket has no peer to report to. */
    int fd = interleaved ? sess->fd
           : sess->internet_protocol_type == KVT_IN_TYPE_UDP ? track->rtcp_fd : 0;
    /* A new packet is built only when none is part-sent; otherwise the call goes on with the bytes
       left in rtcp_buf. */
    if (!track->is_rtcp_sending) {
        memset(track->rtcp_buf, 0, sizeof track->rtcp_buf);
        if (interleaved) {
            /* On the RTSP connection the packet needs the interleaved frame header: a dollar sign,
               the channel and a 16-bit length of 28, which makes 32 bytes in all. In this mode
               rtcp_num holds the channel, not a port. */
            track->rtcp_buf[0] = 0x24;
            track->rtcp_buf[1] = (unsigned char)track->rtcp_num;
            track->rtcp_buf[2] = 0;
            track->rtcp_buf[3] = SDES_SIZE;
            build_sdes(track, track->rtcp_buf + INTERLEAVE_HEADER);
            track->rtcp_buf_size = SDES_SIZE + INTERLEAVE_HEADER;
        } else {
            build_sdes(track, track->rtcp_buf);
            track->rtcp_buf_size = SDES_SIZE;
        }
        track->is_rtcp_sending = 1;
        track->rtcp_buf_index = 0;
    }
    /* Without a socket the packet is dropped and the track counts as done, so it cannot keep
       SEND_RTCP set for the whole session. */
    if (fd <= 0) {
        track->is_rtcp_sending = 0;
        track->rtcp_buf_index = 0;
        track->rtcp_buf_size = 0;
        return 0;
    }
    ssize_t sent = send(fd, track->rtcp_buf + track->rtcp_buf_index, (size_t)track->rtcp_buf_size,
                        MSG_NOSIGNAL);
    if (sent < 0) {
        /* The flag is_rtcp_sending stays 1, which tells kvt_rtcp_send that this track still has
           bytes to send. */
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return -1;
        kvt_debug_print("[%s][%d] kvt_id[%d] Error : rtcp_fd[%d] Send Fail\n", __func__, __LINE__,
                        (int)sess->session_id, fd);
        perror("SEND ERROR");
        fail_send(sess);
        return -1;
    }
    /* A partial send also returns 0: with 20 of 32 bytes gone, the index is 20, the size 12 and
       the flag still 1. */
    track->rtcp_buf_index += (int)sent;
    track->rtcp_buf_size -= (int)sent;
    if (track->rtcp_buf_size <= 0) {
        track->rtcp_buf_index = 0;
        track->rtcp_buf_size = 0;
        track->is_rtcp_sending = 0;
    }
    return 0;
}

int kvt_rtcp_send(KVT_SESSION_ITEM *sess)
{
    KVT_TRACK_ITEM *tracks[3] = {sess->v_track, sess->a_track, sess->m_track};
    int sending = 0;
    for (int i = 0; i < 3; i++) {
        if (!tracks[i])
            continue;
        /* The result is not needed, because the status and is_rtcp_sending tell a failure, a
           remainder and a finished packet apart. */
        kvt_rtcp_track_send(sess, tracks[i]);
        /* A failed send has closed the session, so the remaining tracks are skipped and the status
           is left alone. */
        if (sess->status == KVT_SESS_STATUS_CLOSE)
            return 0;
        sending += tracks[i]->is_rtcp_sending;
    }
    /* With one track unfinished the bit stays set for another call; tracks that were already done
       then build and send a fresh packet. */
    if (sending == 0)
        sess->status &= ~KVT_SESS_STATUS_SEND_RTCP;
    return 0;
}

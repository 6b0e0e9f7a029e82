// A session with video, audio and metadata tracks for the RTSP fuzz
// targets, and its release (sockets a SETUP answer made are closed).
#pragma once

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/kvt_def_internal.h"
#include "kvt_frame.h"
#include "session/kvt_track.h"
#include "kvt_util.h"

inline KVT_SESSION_ITEM *fuzz_session_new(int transport)
{
    auto *sess = g_new0(KVT_SESSION_ITEM, 1);
    sess->session_id = 1;
    sess->frame_queue = g_async_queue_new();
    strcpy(sess->ip_addr, "127.0.0.1");
    strcpy(sess->entry_point, "test");
    strcpy(sess->uri, "rtsp://127.0.0.1/test");
    strcpy(sess->id, "admin");
    strcpy(sess->passwd, "secret");
    strcpy(sess->seed_mac, "001122334455");
    sess->rtsp_port = 554;
    sess->fd = -1;
    sess->cseq = 1;
    sess->internet_protocol_type = transport;
    sess->v_track = kvt_track_item_new(KVT_TRACK_TYPE_VIDEO, KVT_VIDEO_CODEC_AUTO);
    sess->a_track = kvt_track_item_new(KVT_TRACK_TYPE_AUDIO, KVT_AUDIO_CODEC_G711);
    sess->m_track = kvt_track_item_new(KVT_TRACK_TYPE_META, KVT_META_ZUV);
    return sess;
}

inline void fuzz_session_free(KVT_SESSION_ITEM *sess)
{
    KVT_TRACK_ITEM *tracks[3] = {sess->v_track, sess->a_track, sess->m_track};
    for (KVT_TRACK_ITEM *t : tracks) {
        if (t->frame_fd > 0)
            close(t->frame_fd);
        if (t->rtcp_fd > 0)
            close(t->rtcp_fd);
        kvt_track_item_free(t);
    }
    while (void *frame = g_async_queue_try_pop(sess->frame_queue))
        kvt_frame_unref(frame);
    g_async_queue_unref(sess->frame_queue);
    g_free(sess->send_buf);
    g_free(sess);
}

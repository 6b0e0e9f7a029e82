/* Track item creation, restart and release. */
#include "session/kvt_track.h"

#include <string.h>

/* Creates, resets and frees track items, each a struct with its own separately allocated frame
   buffer. A failed buffer allocation releases the struct too, so no caller sees half an item.
   Restart allocates nothing and so cannot fail. */
KVT_TRACK_ITEM *kvt_track_item_new(int track_type, int codec_type)
{
    KVT_TRACK_ITEM *track = g_try_new0(KVT_TRACK_ITEM, 1);
    if (!track)
        return NULL;
    track->frame = g_try_malloc0(KVT_FRAME_BUF_INIT_SIZE);
    if (!track->frame) {
        g_free(track);
        return NULL;
    }
    track->frame_buf_size = KVT_FRAME_BUF_INIT_SIZE;
    track->track_type = track_type;
    track->codec_type = codec_type;
    track->codec_requested = codec_type;
    track->rtp_seq = -1;
    return track;
}

void kvt_track_item_restart(KVT_TRACK_ITEM *track)
{
    KVT_TRACK_ITEM keep = *track;
    memset(track, 0, sizeof *track);
    track->track_type = keep.track_type;
    track->codec_type = keep.codec_requested;
    track->codec_requested = keep.codec_requested;
    track->frame = keep.frame;
    track->frame_buf_size = keep.frame_buf_size;
    /* A port still held replaces the retired one; otherwise the earlier retired port is carried
       over, so two restarts in a row do not lose it. */
    for (int i = 0; i < 2; i++)
        track->retired_ports[i] = keep.pool_ports[i] > 0 ? keep.pool_ports[i] : keep.retired_ports[i];
    track->rtp_seq = -1;
}

void kvt_track_item_free(KVT_TRACK_ITEM *track)
{
    if (!track)
        return;
    g_free(track->frame);
    g_free(track);
}

/* Track items: made zeroed with the requested type and codec, not yet
 * synchronised (rtp_seq -1) and with a zeroed assembly buffer of the
 * initial size; freed with their buffer. Owned by the session thread. */
#ifndef KVT_TRACK_H
#define KVT_TRACK_H

#include "support/kvt_def_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* New track item; the caller owns it and releases it with
 * kvt_track_item_free. NULL when memory is short. */
KVT_TRACK_ITEM *kvt_track_item_new(int track_type, int codec_type);
/* Back to a new item's state for a new connection (nothing set up, nothing
 * received), keeping the type, the codec the application asked for (the
 * next SDP resolves an automatic one again) and the assembly buffer. The
 * ports lent by the pool become retired_ports, for the caller to return
 * once the next SETUP has taken others. The item's sockets are the
 * caller's to close first. */
void kvt_track_item_restart(KVT_TRACK_ITEM *track);
/* Frees the item and its assembly buffer; NULL is ignored. The item's
 * sockets are the caller's to close first. */
void kvt_track_item_free(KVT_TRACK_ITEM *track);

#ifdef __cplusplus
}
#endif

#endif

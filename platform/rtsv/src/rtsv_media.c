/* Entry points of the RTSP server stand-in: one mount of shared media per
 * entry point, whose appsrc elements take the frames of its tracks (H.264 or
 * H.265 access units, G.711 mu-law payloads, and metadata documents sent as
 * ready-made RTP packets of VND.ONVIF.METADATA). */
#include "rtsv_internal.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <stdio.h>
#include <string.h>

#define METADATA_PAYLOAD_TYPE 107
/* Clock rate of the frame times of video and metadata frames, and of the
 * metadata track's RTP clock. */
#define RTSV_FRAME_CLOCK_RATE 90000
#define METADATA_MTU 1400
/* Frames queued in an appsrc before the oldest are dropped. */
#define APPSRC_MAX_BYTES (8u * 1024 * 1024)

RtsvEntry *rtsv_find_entry(int ep_id)
{
    if (rtsv_server.entries == NULL)
        return NULL;
    for (guint i = 0; i < rtsv_server.entries->len; i++) {
        RtsvEntry *entry = g_ptr_array_index(rtsv_server.entries, i);
        if (entry->id == ep_id)
            return entry;
    }
    return NULL;
}

RtsvEntry *rtsv_find_entry_by_path(const char *path)
{
    if (rtsv_server.entries == NULL || path == NULL)
        return NULL;
    for (guint i = 0; i < rtsv_server.entries->len; i++) {
        RtsvEntry *entry = g_ptr_array_index(rtsv_server.entries, i);
        size_t length = strlen(entry->path);
        if (strncmp(path, entry->path, length) == 0 && (path[length] == '\0' || path[length] == '/'))
            return entry;
    }
    return NULL;
}

static RtsvTrack *find_track(RtsvEntry *entry, int track_id)
{
    for (int t = 0; t < entry->track_count; t++)
        if (entry->tracks[t].id == track_id)
            return &entry->tracks[t];
    return NULL;
}

static void drop_sources(RtsvEntry *entry)
{
    for (int t = 0; t < entry->track_count; t++)
        if (entry->tracks[t].appsrc != NULL) {
            gst_app_src_end_of_stream(GST_APP_SRC(entry->tracks[t].appsrc));
            gst_clear_object(&entry->tracks[t].appsrc);
        }
}

void rtsv_entry_free(RtsvEntry *entry)
{
    drop_sources(entry);
    if (entry->factory != NULL && rtsv_server.server != NULL) {
        GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(rtsv_server.server);
        gst_rtsp_mount_points_remove_factory(mounts, entry->path);
        g_object_unref(mounts);
    }
    g_clear_object(&entry->factory);
    g_free(entry);
}

/* Buffers are stamped with the running time at which they are handed in
 * (see rtsv_put_stream). */
static const char *appsrc_settings = "is-live=true format=time";

void rtsv_entry_update_launch(RtsvEntry *entry)
{
    GString *launch = g_string_new("(");
    for (int t = 0; t < entry->track_count; t++) {
        const RTSV_TRACK_INFO *info = &entry->tracks[t].info;
        if (info->media_kind == RTSV_MEDIA_VIDEO && info->video_codec == RTSV_CODEC_H265)
            g_string_append_printf(launch,
                " appsrc name=src%d %s caps=video/x-h265,stream-format=byte-stream,alignment=au"
                " ! h265parse ! rtph265pay name=pay%d pt=96 config-interval=-1", t, appsrc_settings, t);
        else if (info->media_kind == RTSV_MEDIA_VIDEO)
            g_string_append_printf(launch,
                " appsrc name=src%d %s caps=video/x-h264,stream-format=byte-stream,alignment=au"
                " ! h264parse ! rtph264pay name=pay%d pt=96 config-interval=-1", t, appsrc_settings, t);
        else if (info->media_kind == RTSV_MEDIA_AUDIO)
            g_string_append_printf(launch,
                " appsrc name=src%d %s caps=audio/x-mulaw,rate=8000,channels=1"
                " ! rtppcmupay name=pay%d pt=0", t, appsrc_settings, t);
        else  /* the SSRC in the caps gives the session the clock rate of the sender reports */
            g_string_append_printf(launch,
                " appsrc name=pay%d %s caps=\"application/x-rtp,media=application,clock-rate=%d,"
                "encoding-name=VND.ONVIF.METADATA,payload=%d,ssrc=(uint)%u\"", t, appsrc_settings,
                RTSV_FRAME_CLOCK_RATE, METADATA_PAYLOAD_TYPE, entry->tracks[t].ssrc);
    }
    g_string_append(launch, " )");
    gst_rtsp_media_factory_set_launch(entry->factory, launch->str);
    g_string_free(launch, TRUE);
}

static void on_media_unprepared(GstRTSPMedia *media, gpointer entry_id)
{
    (void)media;
    pthread_mutex_lock(&rtsv_server.lock);
    RtsvEntry *entry = rtsv_find_entry(GPOINTER_TO_INT(entry_id));
    if (entry != NULL)
        for (int t = 0; t < entry->track_count; t++)
            gst_clear_object(&entry->tracks[t].appsrc);
    pthread_mutex_unlock(&rtsv_server.lock);
}

/* Gives a new media the multicast range that the application names for the
 * entry point's first track, beside the UDP port range. */
static void add_multicast_range(GstRTSPMedia *media, int ep_id, int track_id)
{
    RTSV_CB_MCAST_INFO request;
    memset(&request, 0, sizeof request);
    request.ep_id = ep_id;
    request.track_id = track_id;
    if (rtsv_call_back(RTSV_CB_GET_MCAST_INFO, &request) != 0)
        return;
    request.address[sizeof request.address - 1] = '\0';
    if (request.rtp_port <= 0 || request.rtp_port + 2 * RTSV_MAX_TRACKS > 65535)
        return;
    GstRTSPAddressPool *pool = gst_rtsp_address_pool_new();
    if (rtsv_server.udp_first > 0)
        gst_rtsp_address_pool_add_range(pool, GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                        GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                        (guint16)rtsv_server.udp_first,
                                        (guint16)rtsv_server.udp_last, 0);
    gst_rtsp_address_pool_add_range(pool, request.address, request.address,
                                    (guint16)request.rtp_port,
                                    (guint16)(request.rtp_port + 2 * RTSV_MAX_TRACKS - 1),
                                    (guint8)request.ttl);
    gst_rtsp_media_set_address_pool(media, pool);
    g_object_unref(pool);
}

void rtsv_media_configure(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer entry_id)
{
    (void)factory;
    GstElement *bin = gst_rtsp_media_get_element(media);
    pthread_mutex_lock(&rtsv_server.lock);
    RtsvEntry *entry = rtsv_find_entry(GPOINTER_TO_INT(entry_id));
    for (int t = 0; entry != NULL && t < entry->track_count; t++) {
        RtsvTrack *track = &entry->tracks[t];
        char name[16];
        snprintf(name, sizeof name, track->info.media_kind == RTSV_MEDIA_META ? "pay%d" : "src%d", t);
        gst_clear_object(&track->appsrc);
        track->appsrc = gst_bin_get_by_name(GST_BIN(bin), name);
        if (track->appsrc != NULL)
            g_object_set(track->appsrc, "max-bytes", (guint64)APPSRC_MAX_BYTES, "leaky-type", 2, NULL);
        track->need_key = track->info.media_kind == RTSV_MEDIA_VIDEO;
    }
    /* A new media runs on a new base time. */
    if (entry != NULL)
        entry->video_time_count = entry->video_time_next = 0;
    int first_track = entry != NULL && entry->track_count > 0 ? entry->tracks[0].id : 0;
    pthread_mutex_unlock(&rtsv_server.lock);
    gst_object_unref(bin);
    if (first_track != 0)
        add_multicast_range(media, GPOINTER_TO_INT(entry_id), first_track);
    g_signal_connect(media, "unprepared", G_CALLBACK(on_media_unprepared), entry_id);
}

int rtsv_create_entrypoint(const RTSV_ENTRYPOINT_INFO *info, int32_t *ep_id)
{
    if (!rtsv_server.running || info == NULL || ep_id == NULL)
        return -1;
    RtsvEntry *entry = g_new0(RtsvEntry, 1);
    entry->info = *info;
    entry->info.name[sizeof entry->info.name - 1] = '\0';
    snprintf(entry->path, sizeof entry->path, "/%s", entry->info.name);
    entry->factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_shared(entry->factory, TRUE);
    gst_rtsp_media_factory_set_address_pool(entry->factory, rtsv_server.pool);
    gst_rtsp_media_factory_set_protocols(entry->factory, GST_RTSP_LOWER_TRANS_UDP |
                                         GST_RTSP_LOWER_TRANS_UDP_MCAST | GST_RTSP_LOWER_TRANS_TCP);
    gst_rtsp_media_factory_add_role(entry->factory, "user",
                                    GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, NULL);
    pthread_mutex_lock(&rtsv_server.lock);
    entry->id = ++rtsv_server.next_ep_id;
    g_signal_connect(entry->factory, "media-configure", G_CALLBACK(rtsv_media_configure),
                     GINT_TO_POINTER(entry->id));
    rtsv_entry_update_launch(entry);
    g_ptr_array_add(rtsv_server.entries, entry);
    *ep_id = entry->id;
    pthread_mutex_unlock(&rtsv_server.lock);
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(rtsv_server.server);
    gst_rtsp_mount_points_add_factory(mounts, entry->path, g_object_ref(entry->factory));
    g_object_unref(mounts);
    return 0;
}

int rtsv_create_track(int ep_id, const RTSV_TRACK_INFO *info, int32_t *track_id)
{
    if (info == NULL || track_id == NULL)
        return -1;
    pthread_mutex_lock(&rtsv_server.lock);
    RtsvEntry *entry = rtsv_find_entry(ep_id);
    if (entry == NULL || entry->track_count == RTSV_MAX_TRACKS ||
        info->frame_ref == NULL || info->frame_unref == NULL || info->frame_get_data == NULL ||
        info->frame_get_info == NULL) {
        pthread_mutex_unlock(&rtsv_server.lock);
        return -1;
    }
    RtsvTrack *track = &entry->tracks[entry->track_count++];
    memset(track, 0, sizeof *track);
    track->id = ++rtsv_server.next_track_id;
    track->info = *info;
    track->info.name[sizeof track->info.name - 1] = '\0';
    track->ssrc = g_random_int();
    track->rtp_offset = g_random_int();
    rtsv_entry_update_launch(entry);
    *track_id = track->id;
    pthread_mutex_unlock(&rtsv_server.lock);
    return 0;
}

int rtsv_delete_entrypoint(int ep_id)
{
    pthread_mutex_lock(&rtsv_server.lock);
    RtsvEntry *entry = rtsv_find_entry(ep_id);
    if (entry != NULL)
        g_ptr_array_remove(rtsv_server.entries, entry);
    pthread_mutex_unlock(&rtsv_server.lock);
    if (entry == NULL)
        return -1;
    rtsv_entry_free(entry);
    return 0;
}

int rtsv_refresh_entrypoint(int ep_id)
{
    pthread_mutex_lock(&rtsv_server.lock);
    RtsvEntry *entry = rtsv_find_entry(ep_id);
    if (entry != NULL) {
        entry->refresh_count++;
        /* A new picture sequence starts: wait for its key frame. */
        for (int t = 0; t < entry->track_count; t++)
            if (entry->tracks[t].info.media_kind == RTSV_MEDIA_VIDEO)
                entry->tracks[t].need_key = TRUE;
    }
    pthread_mutex_unlock(&rtsv_server.lock);
    return entry != NULL ? 0 : -1;
}

int rtsv_host_refresh_count(int ep_id)
{
    pthread_mutex_lock(&rtsv_server.lock);
    RtsvEntry *entry = rtsv_find_entry(ep_id);
    int count = entry != NULL ? entry->refresh_count : -1;
    pthread_mutex_unlock(&rtsv_server.lock);
    return count;
}

void rtsv_print_entrypoints(void)
{
    pthread_mutex_lock(&rtsv_server.lock);
    for (guint i = 0; rtsv_server.entries != NULL && i < rtsv_server.entries->len; i++) {
        RtsvEntry *entry = g_ptr_array_index(rtsv_server.entries, i);
        printf("rtsv entry point %d rtsp://:%d%s tracks", entry->id, rtsv_server.port, entry->path);
        for (int t = 0; t < entry->track_count; t++)
            printf(" %d(%s)", entry->tracks[t].id, entry->tracks[t].info.name);
        printf("\n");
    }
    pthread_mutex_unlock(&rtsv_server.lock);
}

typedef struct {
    void *frame;
    rtsv_frame_unref_func unref;
} FrameRef;

/* A wrapped frame is released on a GStreamer streaming thread, after a queue
 * hand-off behind locks ThreadSanitizer cannot see: the push releases the
 * reference record and its release acquires it. Empty in other builds. */
#if defined(__SANITIZE_THREAD__)
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
#define FRAME_HANDOFF_RELEASE(ref) __tsan_release(ref)
#define FRAME_HANDOFF_ACQUIRE(ref) __tsan_acquire(ref)
#else
#define FRAME_HANDOFF_RELEASE(ref) ((void)(ref))
#define FRAME_HANDOFF_ACQUIRE(ref) ((void)(ref))
#endif

static void release_frame(gpointer data)
{
    FrameRef *ref = data;
    FRAME_HANDOFF_ACQUIRE(ref);
    ref->unref(ref->frame);
    g_free(ref);
}

/* Running time of the media now; GST_CLOCK_TIME_NONE until its source plays.
 * On the way to PLAYING a new media has its clock a moment before its base
 * time: a frame stamped then would carry the clock's whole reading and hold
 * its track at the server's sinks that long. */
static GstClockTime running_time_now(GstElement *element)
{
    GST_OBJECT_LOCK(element);
    gboolean playing = GST_STATE(element) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(element);
    GstClock *clock = playing ? gst_element_get_clock(element) : NULL;
    if (clock == NULL)
        return GST_CLOCK_TIME_NONE;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(element);
    return now > base ? now - base : 0;
}

static void remember_video_time(RtsvEntry *entry, guint32 frame_time, GstClockTime running_time)
{
    entry->video_times[entry->video_time_next].frame_time = frame_time;
    entry->video_times[entry->video_time_next].running_time = running_time;
    entry->video_time_next = (entry->video_time_next + 1) % RTSV_VIDEO_TIMES;
    if (entry->video_time_count < RTSV_VIDEO_TIMES)
        entry->video_time_count++;
}

/* Running time of a metadata document: that of the video frame with the
 * same frame time, which it describes; else reckoned from the newest video
 * frame along the frame times, never later than now; now on an entry point
 * without video. Documents thus share the clock and origin of the pictures. */
static GstClockTime metadata_running_time(const RtsvEntry *entry, guint32 frame_time,
                                          GstClockTime now)
{
    if (entry->video_time_count == 0)
        return now;
    const RtsvVideoTime *newest = NULL;
    for (int i = 1; i <= entry->video_time_count; i++) {
        const RtsvVideoTime *video =
            &entry->video_times[(entry->video_time_next - i + RTSV_VIDEO_TIMES) % RTSV_VIDEO_TIMES];
        if (video->frame_time == frame_time)
            return video->running_time;
        if (newest == NULL)
            newest = video;
    }
    gint64 offset = (gint64)(gint32)(frame_time - newest->frame_time) * (gint64)GST_SECOND /
                    RTSV_FRAME_CLOCK_RATE;
    gint64 time = (gint64)newest->running_time + offset;
    if (time < 0)
        return 0;
    return (GstClockTime)time > now ? now : (GstClockTime)time;
}

/* Metadata documents go out as RTP packets of at most METADATA_MTU payload
 * bytes, the marker on the last one, stamped with running_time and the RTP
 * time of the track's clock at it. */
static void push_metadata(RtsvTrack *track, const guint8 *data, guint64 size,
                          GstClockTime running_time)
{
    guint32 rtp_time = track->rtp_offset +
                       (guint32)gst_util_uint64_scale(running_time, RTSV_FRAME_CLOCK_RATE, GST_SECOND);
    guint64 offset = 0;
    do {
        guint chunk = (guint)MIN((guint64)METADATA_MTU, size - offset);
        GstBuffer *packet = gst_rtp_buffer_new_allocate(chunk, 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
        gst_rtp_buffer_set_payload_type(&rtp, METADATA_PAYLOAD_TYPE);
        gst_rtp_buffer_set_seq(&rtp, track->seqnum++);
        gst_rtp_buffer_set_timestamp(&rtp, rtp_time);
        gst_rtp_buffer_set_ssrc(&rtp, track->ssrc);
        gst_rtp_buffer_set_marker(&rtp, offset + chunk == size);
        memcpy(gst_rtp_buffer_get_payload(&rtp), data + offset, chunk);
        gst_rtp_buffer_unmap(&rtp);
        GST_BUFFER_PTS(packet) = GST_BUFFER_DTS(packet) = running_time;
        gst_app_src_push_buffer(GST_APP_SRC(track->appsrc), packet);
        offset += chunk;
    } while (offset < size);
}

int rtsv_put_stream(int ep_id, int track_id, int flags, void *frame)
{
    (void)flags;
    if (frame == NULL)
        return -1;
    pthread_mutex_lock(&rtsv_server.lock);
    RtsvEntry *entry = rtsv_find_entry(ep_id);
    RtsvTrack *track = entry != NULL ? find_track(entry, track_id) : NULL;
    if (track == NULL || track->appsrc == NULL) {
        pthread_mutex_unlock(&rtsv_server.lock);
        return track == NULL ? -1 : 0;
    }
    RTSV_FRAME_INFO info;
    memset(&info, 0, sizeof info);
    track->info.frame_get_info(frame, &info);
    guint8 *data = track->info.frame_get_data(frame);
    if (data == NULL || info.size == 0 || info.size > G_MAXUINT32) {
        pthread_mutex_unlock(&rtsv_server.lock);
        return -1;
    }
    /* A frame handed in before the media plays cannot be timed: dropped. */
    GstClockTime now = running_time_now(track->appsrc);
    if (!GST_CLOCK_TIME_IS_VALID(now)) {
        pthread_mutex_unlock(&rtsv_server.lock);
        return 0;
    }
    if (track->info.media_kind == RTSV_MEDIA_VIDEO)
        remember_video_time(entry, info.rtp_timestamp, now);
    if (track->info.media_kind == RTSV_MEDIA_META) {
        push_metadata(track, data, info.size, metadata_running_time(entry, info.rtp_timestamp, now));
    } else if (!track->need_key || info.kind == RTSV_FRAME_I) {
        track->need_key = FALSE;
        FrameRef *ref = g_new(FrameRef, 1);
        ref->frame = frame;
        ref->unref = track->info.frame_unref;
        track->info.frame_ref(frame);
        GstBuffer *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, data, info.size,
                                                        0, info.size, ref, release_frame);
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = now;
        FRAME_HANDOFF_RELEASE(ref);
        gst_app_src_push_buffer(GST_APP_SRC(track->appsrc), buffer);
    }
    pthread_mutex_unlock(&rtsv_server.lock);
    return 0;
}

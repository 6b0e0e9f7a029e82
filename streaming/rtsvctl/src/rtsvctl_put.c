/* Frames, metadata texts and ONVIF metadata documents handed in by the
 * application. */
#include "rtsvctl_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zuvutils.h"

static int video_kind(const RTSVCTL_ENTRY *entry, const char *data, uint32_t size)
{
    const uint8_t *bytes = (const uint8_t *)data;
    if (entry->v_track_info.video_codec == RTSV_CODEC_H264)
        return rtsvctl_h264_is_idr(bytes, size) ? RTSVCTL_KIND_I : RTSVCTL_KIND_P;
    if (entry->v_track_info.video_codec == RTSV_CODEC_H265)
        return rtsvctl_h265_is_idr(bytes, size) ? RTSVCTL_KIND_I : RTSVCTL_KIND_P;
    /* A track without a known codec cannot be tested, so its pictures count as P. */
    return RTSVCTL_KIND_P;
}

static int put_frame_bypass(int ch, int type, const char *data, uint32_t size, uint64_t time_ms)
{
    int kind;
    /* Without a server there is no entry to name a codec, so video is tested as H.264 here. */
    if (type == RTSVCTL_TYPE_VIDEO)
        kind = rtsvctl_h264_is_idr((const uint8_t *)data, size) ? RTSVCTL_KIND_I : RTSVCTL_KIND_P;
    else if (type == RTSVCTL_TYPE_AUDIO)
        kind = RTSVCTL_KIND_AUDIO;
    else if (type == RTSVCTL_TYPE_META)
        kind = RTSVCTL_KIND_META;
    else
        return 0;
    rtsvctl_bypass_offer(ch, (int64_t)time_ms, kind, data, size);
    return 0;
}

/* Hands a frame to one entry; returns 0 when the entry lacks the track, so
 * that the walk stops there. */
static int put_frame_entry(RTSVCTL_ENTRY *entry, int type, const char *data, uint32_t size,
                           int64_t time)
{
    if (type == RTSVCTL_TYPE_VIDEO) {
        if (atomic_load(&entry->ep_v_track_id) == 0)
            return 0;
        /* Shows that video is arriving, and is stored before the frame is sent. */
        atomic_store(&entry->last_video_time, ku_get_milisec());
        /* The exchange reads and clears the mark in one step, so only the first frame after a
           video loss refreshes the entry point, even when two threads put frames together. */
        if (atomic_exchange(&entry->vloss_active, 0))
            rtsv_refresh_entrypoint(entry->ep_id);
        int kind = video_kind(entry, data, size);
        rtsvctl_send_frame(entry, atomic_load(&entry->ep_v_track_id),
                           kind == RTSVCTL_KIND_I ? &entry->i_f_cnt : &entry->p_f_cnt,
                           data, size, kind, time);
    } else if (type == RTSVCTL_TYPE_AUDIO) {
        if (atomic_load(&entry->ep_a_track_id) == 0)
            return 0;
        rtsvctl_send_frame(entry, atomic_load(&entry->ep_a_track_id), NULL, data, size, RTSVCTL_KIND_AUDIO, time);
    } else if (type == RTSVCTL_TYPE_META) {
        if (atomic_load(&entry->ep_m_track_id) == 0)
            return 0;
        rtsvctl_send_frame(entry, atomic_load(&entry->ep_m_track_id), NULL, data, size, RTSVCTL_KIND_META, time);
    }
    return 1;
}

/* The result is 0 in every case, so it does not tell whether a frame was delivered. */
int rtsvctl_put_frame(int ch, int type, const char *data, uint32_t size, uint64_t time_ms)
{
    if (!atomic_load(&g_rtsvctl.initialised)) {
        printf("[%s][%d]\n", __func__, __LINE__);
        return 0;
    }
    if (!atomic_load(&g_rtsvctl.server_running))
        return put_frame_bypass(ch, type, data, size, time_ms);
    if (type != RTSVCTL_TYPE_VIDEO && type != RTSVCTL_TYPE_AUDIO && type != RTSVCTL_TYPE_META)
        return 0;
    int64_t time = (int64_t)time_ms;
    /* A channel may have several entries and each gets the frame, until one lacks a track of this
       type; that one ends the walk. */
    for (unsigned int i = 0; i < ku_array_get_size(g_rtsvctl.entry_list); i++) {
        void *handle;
        RTSVCTL_ENTRY *entry = rtsvctl_entry_at(i, &handle);
        if (entry == NULL)
            break;
        int carry_on = 1;
        if (entry->ch == ch) {
            /* A time of 0 means now. It is read once, at the first match, so all entries of the
               channel get the same time. The bypass path passes 0 on unchanged. */
            if (time == 0)
                time = ku_get_milisec();
            carry_on = put_frame_entry(entry, type, data, size, time);
        }
        /* Released before the loop can end, so that neither way out keeps the reference. */
        rtsvctl_entry_release(handle);
        if (!carry_on)
            break;
    }
    return 0;
}

/* The first entry of the channel with a reference held, or NULL. */
static RTSVCTL_ENTRY *first_of_channel(int ch, void **handle)
{
    for (unsigned int i = 0; i < ku_array_get_size(g_rtsvctl.entry_list); i++) {
        RTSVCTL_ENTRY *entry = rtsvctl_entry_at(i, handle);
        if (entry == NULL)
            break;
        /* Returns without releasing: the reference passes to the caller. */
        if (entry->ch == ch)
            return entry;
        rtsvctl_entry_release(*handle);
    }
    *handle = NULL;
    return NULL;
}

/* Hands a metadata document to the first entry of the channel: -1 when the
 * channel has none, 0 otherwise. */
static int send_metadata(int ch, const char *text, uint32_t len, int64_t time)
{
    void *handle;
    RTSVCTL_ENTRY *entry = first_of_channel(ch, &handle);
    if (entry == NULL)
        return -1;
    /* An entry without a metadata track drops the text but still gives 0; -1 is kept for a channel
       without entries. */
    if (atomic_load(&entry->ep_m_track_id) != 0)
        rtsvctl_send_frame(entry, atomic_load(&entry->ep_m_track_id), &entry->m_f_cnt, text, len,
                           RTSVCTL_KIND_META, time);
    rtsvctl_entry_release(handle);
    return 0;
}

/* Sends the text as it is, to the first entry of the channel only, unlike rtsvctl_put_frame, which
   goes on to later entries. */
int rtsvctl_put_xml(int ch, const char *xml, uint32_t len, uint64_t time_ms)
{
    if (!atomic_load(&g_rtsvctl.initialised))
        return 0;
    if (!atomic_load(&g_rtsvctl.server_running)) {
        rtsvctl_bypass_offer(ch, (int64_t)time_ms, RTSVCTL_KIND_META, xml, len);
        return 0;
    }
    int64_t time = time_ms ? (int64_t)time_ms : ku_get_milisec();
    return send_metadata(ch, xml, len, time);
}

static const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* RFC 4648 Base64 with "=" padding into out, which holds 4*ceil(len/3)+1. */
static void base64_encode(const uint8_t *in, size_t len, char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        /* Three bytes form 24 bits that are cut into four 6-bit indexes. "Hi" is 48 69, so the
           group is 0x486900 and the indexes are 18, 6 and 36, giving "SGk="; the missing third
           byte becomes the padding. */
        uint32_t group = (uint32_t)in[i] << 16;
        if (i + 1 < len)
            group |= (uint32_t)in[i + 1] << 8;
        if (i + 2 < len)
            group |= in[i + 2];
        out[o++] = base64_alphabet[(group >> 18) & 63];
        out[o++] = base64_alphabet[(group >> 12) & 63];
        out[o++] = i + 1 < len ? base64_alphabet[(group >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? base64_alphabet[group & 63] : '=';
    }
    out[o] = '\0';
}

/* A printf format: the first %s takes the UTC time and the second the Base64 text, in the order
   snprintf passes them. A literal percent sign added here would have to be doubled. */
static const char onvif_template[] =
    "<ns8:MetadataStream"
    " xmlns:ns8=\"http://www.onvif.org/ver10/schema\""
    " xmlns:ns6=\"http://docs.oasis-open.org/wsn/b-2\""
    " xmlns:tns1=\"http://www.onvif.org/ver10/topics\""
    " xmlns:tnszuv=\"http://www.zuv.example/onvif/event0/topics\">"
    "<ns8:Event><ns6:NotificationMessage>"
    "<ns6:Topic Dialect=\"http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete\">"
    "tnszuv:ZUV/Metadata</ns6:Topic>"
    "<ns6:Message><ns8:Message PropertyOperation=\"Initialized\" UtcTime=\"%s\">"
    "<ns8:Source><ns8:SimpleItem Name=\"ZUV API\" Value=\"TAVO_1.0\"/></ns8:Source>"
    "<ns8:Data><ns8:SimpleItem Name=\"Base64JSON\" Value=\"%s\"/></ns8:Data>"
    "</ns8:Message></ns6:Message>"
    "</ns6:NotificationMessage></ns8:Event></ns8:MetadataStream>";

/* The JSON travels as Base64 because its quotes and angle brackets would otherwise break the XML
   attribute that holds it. */
int rtsvctl_put_json(int ch, const char *json, int32_t len, uint64_t time_ms)
{
    if (!atomic_load(&g_rtsvctl.initialised))
        return 0;
    /* An empty text may come with a NULL pointer; it yields a document with an empty Value. */
    if (len < 0 || (len > 0 && json == NULL))
        return -1;
    /* Settled before the two paths part, so a time of 0 becomes the present time for the bypass
       queue too, unlike in rtsvctl_put_xml. */
    int64_t time = time_ms ? (int64_t)time_ms : ku_get_milisec();
    /* Rounds up to whole groups of three and adds the terminator: 5 bytes give 7 / 3 = 2 groups,
       so 8 characters and a size of 9. */
    size_t encoded_size = ((size_t)len + 2) / 3 * 4 + 1;
    char *encoded = malloc(encoded_size);
    char utc_text[32];
    time_t seconds = (time_t)(time / 1000);
    struct tm broken;
    if (encoded == NULL || gmtime_r(&seconds, &broken) == NULL) {
        /* Either condition may have led here; free accepts the NULL of a failed allocation. */
        free(encoded);
        return -1;
    }
    base64_encode((const uint8_t *)json, (size_t)len, encoded);
    strftime(utc_text, sizeof utc_text, "%Y-%m-%dT%H:%M:%S", &broken);
    /* Enough in every case: the two %s vanish from the output and both sizeof and encoded_size
       count a terminator, which leaves five bytes to spare. */
    size_t document_size = sizeof onvif_template + strlen(utc_text) + encoded_size;
    char *document = malloc(document_size);
    if (document == NULL) {
        free(encoded);
        return -1;
    }
    int document_len = snprintf(document, document_size, onvif_template, utc_text, encoded);
    int result = 0;
    if (!atomic_load(&g_rtsvctl.server_running))
        rtsvctl_bypass_offer(ch, time, RTSVCTL_KIND_META, document, (uint32_t)document_len);
    else
        result = send_metadata(ch, document, (uint32_t)document_len, time);
    /* Both paths have made their own copy by now, so the buffers can go. */
    free(document);
    free(encoded);
    return result;
}

/* Registration of the product metadata type and its attach operation. */
#include "gst_yq_meta.h"

/* Registers a GStreamer metadata type and attaches it to buffers. The API type is registered
   first, then the implementation that refers to it, each on first use and once per process even
   with several threads. Attaching goes through that implementation, and copying a buffer's
   metadata comes back to the same attach function. */
GType gst_yq_meta_api_get_type(void)
{
    static GType type = 0;
    static const gchar *tags[] = {NULL};
    if (g_once_init_enter(&type)) {
        GType registered = gst_meta_api_type_register("GstYqMetaAPI", tags);
        g_once_init_leave(&type, registered);
    }
    return type;
}

/* Touches only the fields after the embedded GstMeta, which GStreamer fills itself. Returning
   FALSE would make the attach fail. */
static gboolean yq_meta_init(GstMeta *meta, gpointer params, GstBuffer *buffer)
{
    (void)params;
    (void)buffer;
    GstYqMeta *m = (GstYqMeta *)meta;
    m->ch = 0;
    m->time_ms = 0;
    m->codec = 0;
    m->is_key_frame = 0;
    m->width = 0;
    m->height = 0;
    return TRUE;
}

/* Ignores the kind of transform, so the destination gets the same values in its own record. */
static gboolean yq_meta_transform(GstBuffer *dest, GstMeta *meta, GstBuffer *buffer, GQuark type,
                                  gpointer data)
{
    (void)buffer;
    (void)type;
    (void)data;
    GstYqMeta *m = (GstYqMeta *)meta;
    return gst_buffer_add_yq_meta(dest, m->ch, m->time_ms, m->codec, m->is_key_frame, m->width,
                                  m->height) != NULL;
}

const GstMetaInfo *gst_yq_meta_get_info(void)
{
    static const GstMetaInfo *info = NULL;
    if (g_once_init_enter((GstMetaInfo **)&info)) {
        /* The size covers the whole record, header included; no free function is given because the
           fields own no memory. */
        const GstMetaInfo *registered =
            gst_meta_register(gst_yq_meta_api_get_type(), "GstYqMeta", sizeof(GstYqMeta),
                              yq_meta_init, NULL, yq_meta_transform);
        g_once_init_leave((GstMetaInfo **)&info, (GstMetaInfo *)registered);
    }
    return info;
}

GstYqMeta *gst_buffer_add_yq_meta(GstBuffer *buffer, gint ch, gint64 time_ms, gint codec,
                                  gint is_key_frame, gint width, gint height)
{
    g_return_val_if_fail(GST_IS_BUFFER(buffer), NULL);
    GstYqMeta *m = (GstYqMeta *)gst_buffer_add_meta(buffer, gst_yq_meta_get_info(), NULL);
    if (!m)
        return NULL;
    m->ch = ch;
    m->time_ms = time_ms;
    m->codec = codec;
    m->is_key_frame = is_key_frame;
    m->width = width;
    m->height = height;
    return m;
}

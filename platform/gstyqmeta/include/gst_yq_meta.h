/* Product metadata on GStreamer buffers (stand-in of the outside library):
 * channel, frame time, codec, key-frame flag and picture size of a frame,
 * attached to its buffer and read back by API type. */
#ifndef GST_YQ_META_H
#define GST_YQ_META_H

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct {
    GstMeta meta;
    gint ch;
    gint64 time_ms;
    gint codec;        /* video 1 H.264, 2 H.265; audio 101 G.711, 102 G.726, 103 AAC; 0 other */
    gint is_key_frame;
    gint width;
    gint height;
} GstYqMeta;

GType gst_yq_meta_api_get_type(void);
const GstMetaInfo *gst_yq_meta_get_info(void);

/* Adds the metadata to the buffer (which must be writable) and returns it;
 * it lives as long as the buffer. */
GstYqMeta *gst_buffer_add_yq_meta(GstBuffer *buffer, gint ch, gint64 time_ms, gint codec,
                                  gint is_key_frame, gint width, gint height);
/* The buffer's metadata, or NULL. */
#define gst_buffer_get_yq_meta(b) ((GstYqMeta *)gst_buffer_get_meta((b), gst_yq_meta_api_get_type()))

G_END_DECLS

#endif

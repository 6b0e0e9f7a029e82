/* The metadata reader of the end-to-end test: GStreamer's rtspsrc reads the
 * ONVIF metadata track of an RTSP URL over TCP for a number of seconds and
 * writes each RTP packet into a file of its own (dir/packet-NNNNNN); the
 * other tracks go to fake sinks. Pads are linked in rtspsrc's pad-added
 * signal, before any data flows on them.
 *   e2e_metadata_reader URL SECONDS DIR
 * Exits 0 when the pipeline ran without an error. */
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    GstElement *pipeline;
    GstElement *packets;
} Reader;

static void on_pad(GstElement *source, GstPad *pad, gpointer data)
{
    (void)source;
    Reader *reader = data;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (caps == NULL)
        caps = gst_pad_query_caps(pad, NULL);
    const gchar *media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    gboolean metadata = media != NULL && strcmp(media, "application") == 0;
    gst_caps_unref(caps);
    GstElement *target = reader->packets;
    if (!metadata || target == NULL) {
        target = gst_element_factory_make("fakesink", NULL);
        gst_bin_add(GST_BIN(reader->pipeline), target);
        gst_element_sync_state_with_parent(target);
    } else {
        reader->packets = NULL; /* one metadata track */
    }
    GstPad *sink = gst_element_get_static_pad(target, "sink");
    if (gst_pad_link(pad, sink) != GST_PAD_LINK_OK)
        fprintf(stderr, "e2e_metadata_reader: a pad could not be linked\n");
    gst_object_unref(sink);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s URL SECONDS DIR\n", argv[0]);
        return 2;
    }
    gst_init(NULL, NULL);
    Reader reader;
    reader.pipeline = gst_pipeline_new(NULL);
    GstElement *source = gst_element_factory_make("rtspsrc", NULL);
    reader.packets = gst_element_factory_make("multifilesink", NULL);
    if (source == NULL || reader.packets == NULL) {
        fprintf(stderr, "e2e_metadata_reader: rtspsrc or multifilesink missing\n");
        return 1;
    }
    gchar *location = g_build_filename(argv[3], "packet-%06d", NULL);
    g_object_set(source, "location", argv[1], "latency", 0, "protocols", 4 /* TCP */, NULL);
    g_object_set(reader.packets, "location", location, "sync", FALSE, NULL);
    g_free(location);
    gst_bin_add_many(GST_BIN(reader.pipeline), source, reader.packets, NULL);
    g_signal_connect(source, "pad-added", G_CALLBACK(on_pad), &reader);
    gst_element_set_state(reader.pipeline, GST_STATE_PLAYING);

    GstBus *bus = gst_element_get_bus(reader.pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered(bus, (GstClockTime)atoi(argv[2]) * GST_SECOND,
                                                     GST_MESSAGE_ERROR | GST_MESSAGE_EOS);
    int status = 0;
    if (message != NULL && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = NULL;
        gst_message_parse_error(message, &error, NULL);
        fprintf(stderr, "e2e_metadata_reader: %s\n", error->message);
        g_error_free(error);
        status = 1;
    }
    if (message != NULL)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(reader.pipeline, GST_STATE_NULL);
    gst_object_unref(reader.pipeline);
    return status;
}

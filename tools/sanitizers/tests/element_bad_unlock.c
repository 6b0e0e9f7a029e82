/* An unlock of a mutex of ours that no one holds, in a pad probe on the
 * streaming thread of a pipeline through mulawenc, one of the elements
 * whose own unlocks the list silences: the element's frames are around
 * ours, and the unlock must be reported. */
#include <gst/gst.h>
#include <pthread.h>
#include <stdio.h>

#include "decoys.h"

static pthread_mutex_t never_locked = PTHREAD_MUTEX_INITIALIZER;

static GstPadProbeReturn unlock_on_buffer(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    (void)pad;
    (void)info;
    (void)data;
    pthread_mutex_unlock(&never_locked);
    return GST_PAD_PROBE_REMOVE;
}

int main(int argc, char **argv)
{
    gst_init(NULL, NULL);
    if (decoy_wanted(argc, argv)) {
        decoy_bad_unlock();
        return 0;
    }
    GError *error = NULL;
    GstElement *pipeline =
        gst_parse_launch("audiotestsrc num-buffers=4 ! audio/x-raw,rate=8000,channels=1 ! mulawenc "
                         "! fakesink name=sink", &error);
    if (!pipeline) {
        fprintf(stderr, "cannot make the pipeline: %s\n", error ? error->message : "?");
        return 1;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, unlock_on_buffer, NULL, NULL);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    int failed = GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR;
    gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    printf("%s\n", failed ? "pipeline failed" : "played");
    return failed;
}

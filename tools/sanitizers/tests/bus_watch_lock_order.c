/* A lock-order inversion taken inside our bus watch, as libpushaudio's
 * watches run from GLib's main loop dispatching GStreamer's bus source:
 * both libraries' frames are below ours, and it must be reported. */
#include <gst/gst.h>
#include <pthread.h>
#include <stdio.h>

#include "decoys.h"

static pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;

static gboolean on_message(GstBus *bus, GstMessage *message, gpointer data)
{
    (void)bus;
    (void)message;
    lock_pair(&second, &first);
    g_main_loop_quit(data);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
    gst_init(NULL, NULL);
    if (decoy_wanted(argc, argv)) {
        decoy_lock_order();
        return 0;
    }
    lock_pair(&first, &second);
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    GstBus *bus = gst_bus_new();
    guint watch = gst_bus_add_watch(bus, on_message, loop);
    gst_bus_post(bus, gst_message_new_application(NULL, gst_structure_new_empty("wake")));
    g_main_loop_run(loop);
    g_source_remove(watch);
    gst_object_unref(bus);
    g_main_loop_unref(loop);
    printf("dispatched\n");
    return 0;
}

/* A lock-order inversion taken inside our GstBuffer free notify, as the
 * RTSP stand-in's frame release runs when GStreamer drops the last
 * reference: GStreamer's frames are below ours, and it must be reported. */
#include <gst/gst.h>
#include <pthread.h>
#include <stdio.h>

#include "decoys.h"

static pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;
static guint8 pixels[64];

static void release_pixels(gpointer data)
{
    (void)data;
    lock_pair(&second, &first);
}

int main(int argc, char **argv)
{
    gst_init(NULL, NULL);
    if (decoy_wanted(argc, argv)) {
        decoy_lock_order();
        return 0;
    }
    lock_pair(&first, &second);
    GstBuffer *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, pixels, sizeof pixels, 0,
                                                    sizeof pixels, NULL, release_pixels);
    gst_buffer_unref(buffer);
    printf("released\n");
    return 0;
}

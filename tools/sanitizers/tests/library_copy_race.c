/* Where the list stops seeing: a thread of ours writes 4 KiB while another
 * copies it, once with GLib's g_memdup2, once into a GstBuffer with
 * gst_buffer_fill and once with our own memcpy. The two libraries' copies
 * are calls they make themselves, which called_from_lib leaves unwatched, so
 * only our own copy's race is reported. Code of ours that copies memory
 * another thread may write therefore copies it itself. */
#include <gst/gst.h>
#include <stdio.h>
#include <string.h>

#include "decoys.h"
#include "race_steps.h"

#define SIZE 4096

static unsigned char shared_bytes[SIZE];
static int started, written, copied;

static gpointer fill_bytes(gpointer data)
{
    (void)data;
    race_step_wait(&started); /* past g_thread_new, see glib_thread_race.c */
    for (int i = 0; i < SIZE; i++)
        shared_bytes[i] = (unsigned char)i;
    race_step_done(&written);
    race_step_wait(&copied);
    return NULL;
}

static __attribute__((noinline)) void copy_with_our_memcpy(unsigned char *copy)
{
    memcpy(copy, shared_bytes, SIZE);
}

int main(int argc, char **argv)
{
    gst_init(NULL, NULL);
    GThread *writer = g_thread_new("writer", fill_bytes, NULL);
    race_step_done(&started);
    race_step_wait(&written);
    guchar *glib_copy = g_memdup2(shared_bytes, SIZE);
    GstBuffer *buffer = gst_buffer_new_allocate(NULL, SIZE, NULL);
    gst_buffer_fill(buffer, 0, shared_bytes, SIZE);
    static unsigned char our_copy[SIZE];
    if (decoy_wanted(argc, argv))
        decoy_data_race();
    else
        copy_with_our_memcpy(our_copy);
    race_step_done(&copied);
    g_thread_join(writer);
    printf("copied %d %d\n", glib_copy[1], our_copy[1]);
    g_free(glib_copy);
    gst_buffer_unref(buffer);
    return 0;
}

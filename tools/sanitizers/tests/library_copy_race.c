/* Where the list stops seeing: a thread of ours writes 4 KiB while another
 * copies it, once with GLib's g_memdup2, once into a GstBuffer with
 * gst_buffer_fill and once with our own memcpy. The two libraries' copies
 * are calls they make themselves, which called_from_lib leaves unwatched, so
 * only our own copy's race is reported. Code of ours that copies memory
 * another thread may write therefore copies it itself. */
#include <gst/gst.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include "decoys.h"

#define SIZE 4096

static unsigned char shared_bytes[SIZE];
static int written; /* relaxed: the writes are done, without ordering them */

static gpointer fill_bytes(gpointer data)
{
    (void)data;
    for (int i = 0; i < SIZE; i++)
        shared_bytes[i] = (unsigned char)i;
    __atomic_store_n(&written, 1, __ATOMIC_RELAXED);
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
    while (!__atomic_load_n(&written, __ATOMIC_RELAXED))
        sched_yield();
    guchar *glib_copy = g_memdup2(shared_bytes, SIZE);
    GstBuffer *buffer = gst_buffer_new_allocate(NULL, SIZE, NULL);
    gst_buffer_fill(buffer, 0, shared_bytes, SIZE);
    static unsigned char our_copy[SIZE];
    if (decoy_wanted(argc, argv))
        decoy_data_race();
    else
        copy_with_our_memcpy(our_copy);
    g_thread_join(writer);
    printf("copied %d %d\n", glib_copy[1], our_copy[1]);
    g_free(glib_copy);
    gst_buffer_unref(buffer);
    return 0;
}

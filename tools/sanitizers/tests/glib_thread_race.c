/* A data race in our own function on a thread GLib started (g_thread_new),
 * as libkvt's session threads and the RTSP server thread start: GLib is in
 * the thread's creation stack and below the thread function, and the race
 * must still be reported. */
#include <glib.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>

#include "decoys.h"

static int shared_count;
/* Relaxed: tells the main thread the write is done without ordering it. */
static atomic_int written;

static gpointer writer(gpointer data)
{
    (void)data;
    shared_count++;
    atomic_store_explicit(&written, 1, memory_order_relaxed);
    return NULL;
}

int main(int argc, char **argv)
{
    if (decoy_wanted(argc, argv)) {
        decoy_data_race();
        return 0;
    }
    GThread *thread = g_thread_new("writer", writer, NULL);
    while (!atomic_load_explicit(&written, memory_order_relaxed))
        sched_yield();
    shared_count++;
    g_thread_join(thread);
    printf("count %d\n", shared_count);
    return 0;
}

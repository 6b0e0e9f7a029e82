/* A data race in our own function on a thread GLib started (g_thread_new),
 * as libkvt's session threads and the RTSP server thread start: GLib is in
 * the thread's creation stack and below the thread function, and the race
 * must still be reported. The thread writes once its creator is back from
 * g_thread_new: a race with what it does while GLib is still creating it is
 * at times not reported. */
#include <glib.h>
#include <stdio.h>

#include "decoys.h"
#include "race_steps.h"

static int shared_count;
static int started, written, raced;

static gpointer writer(gpointer data)
{
    (void)data;
    race_step_wait(&started);
    shared_count++;
    race_step_done(&written);
    race_step_wait(&raced);
    return NULL;
}

int main(int argc, char **argv)
{
    if (decoy_wanted(argc, argv)) {
        decoy_data_race();
        return 0;
    }
    GThread *thread = g_thread_new("writer", writer, NULL);
    race_step_done(&started);
    race_step_wait(&written);
    shared_count++;
    race_step_done(&raced);
    g_thread_join(thread);
    printf("count %d\n", shared_count);
    return 0;
}

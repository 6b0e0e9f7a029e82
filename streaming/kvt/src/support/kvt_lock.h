/* GLib mutexes as ThreadSanitizer sees them: GMutex locks with futexes the
 * sanitizer cannot follow, so a lock acquires and an unlock releases the
 * mutex explicitly (nothing extra in other builds). */
#ifndef KVT_LOCK_H
#define KVT_LOCK_H

#include <glib.h>

#include "support/kvt_tsan.h"

static inline void kvt_mutex_lock(GMutex *mutex)
{
    g_mutex_lock(mutex);
    KVT_HANDOFF_ACQUIRE(mutex);
}

static inline void kvt_mutex_unlock(GMutex *mutex)
{
    KVT_HANDOFF_RELEASE(mutex);
    g_mutex_unlock(mutex);
}

#endif

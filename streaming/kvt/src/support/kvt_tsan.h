/* What ThreadSanitizer builds need from libkvt's code: hand-off annotations
 * (GLib's queues lock with futexes that the sanitizer cannot see, so pushes
 * release and pops acquire the queue explicitly; empty in other builds), and
 * copies made by our own code. */
#ifndef KVT_TSAN_H
#define KVT_TSAN_H

#include <glib.h>
#include <string.h>

#if defined(__SANITIZE_THREAD__)
#ifdef __cplusplus
extern "C" {
#endif
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
#ifdef __cplusplus
}
#endif
#define KVT_HANDOFF_RELEASE(queue) __tsan_release((void *)(queue))
#define KVT_HANDOFF_ACQUIRE(queue) __tsan_acquire((void *)(queue))
#else
#define KVT_HANDOFF_RELEASE(queue) ((void)(queue))
#define KVT_HANDOFF_ACQUIRE(queue) ((void)(queue))
#endif

/* g_memdup2() made by our code: the sanitizer does not watch the copies GLib
 * makes itself, so memory another thread may write is copied here, where a
 * race with that writer is seen. NULL for NULL or no bytes; g_free() it. */
static inline void *kvt_memdup(const void *src, size_t len)
{
    if (!src || len == 0)
        return NULL;
    void *copy = g_malloc(len);
    memcpy(copy, src, len);
    return copy;
}

#endif

/* Hand-off annotations for ThreadSanitizer builds: GLib's queues lock with
 * futexes that the sanitizer cannot see, so pushes release and pops acquire
 * the queue explicitly. Empty in other builds. */
#ifndef KVT_TSAN_H
#define KVT_TSAN_H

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

#endif

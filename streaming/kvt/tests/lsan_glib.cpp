// What GLib's own library constructor allocates becomes unreachable once
// GStreamer has run; it is no leak of ours. GLib is built without frame
// pointers, so allocation stacks are unwound the slow way to see it.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:_dl_init\n";
}

extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

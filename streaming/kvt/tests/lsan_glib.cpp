// What GLib's own library constructor allocates becomes unreachable once
// GStreamer has run (tools/sanitizers/lsan.supp names it). GLib is built
// without frame pointers, so allocation stacks are unwound the slow way for
// the suppression to see it.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

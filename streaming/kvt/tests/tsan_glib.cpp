// ThreadSanitizer cannot see GLib's futex-based locks, so it reports the
// lists and slices that GLib hands between threads inside its own code. The
// library's own hand-offs are annotated (kvt_tsan.h); GLib's insides are
// suppressed here.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n";
}

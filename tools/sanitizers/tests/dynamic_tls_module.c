/* A module loaded with dlopen whose thread-local mark lives in the dynamic
 * thread-local blocks glibc allocates per thread and frees after the thread
 * ends (the case of a library a Python program loads, such as libkvtctl). */
static __thread int mark;

void dynamic_tls_touch(void)
{
    mark++;
}

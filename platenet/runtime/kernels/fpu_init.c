/* Load-time set-up of the library: flush denormals to zero with
 * round-to-nearest on the loading thread, and the kernel build choice. */
#include "kernels/simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

static int simd_enabled;

static int cpu_has_avx2_fma(void)
{
#if PN_HAVE_X86_CLONES
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return 0;
#endif
}

/* The widest vector level the CPU runs: 2 AVX-512F/BW, 1 AVX2/FMA, 0 none. */
static int cpu_vector_level(void)
{
    if (!cpu_has_avx2_fma())
        return 0;
#if PN_HAVE_X86_CLONES
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        return 2;
#endif
    return 1;
}

__attribute__((constructor)) static void platenet_load(void)
{
#if defined(__x86_64__) || defined(__i386__)
    /* FTZ (bit 15) and DAZ (bit 6), rounding to nearest (bits 13-14 clear). */
    unsigned int csr = _mm_getcsr();
    csr &= ~0x6000u;
    csr |= 0x8040u;
    _mm_setcsr(csr);
#elif defined(__aarch64__)
    unsigned long fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= 1ul << 24;
    fpcr &= ~(3ul << 22);
    __asm__ volatile("msr fpcr, %0" ::"r"(fpcr));
#endif
    simd_enabled = cpu_vector_level();
}

int platenet_simd_enabled(void)
{
    return simd_enabled;
}

void platenet_simd_select(int enable)
{
    int level = cpu_vector_level();
    simd_enabled = enable < level ? (enable < 0 ? 0 : enable) : level;
}

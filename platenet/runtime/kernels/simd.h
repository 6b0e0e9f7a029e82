/* Choice between the generic kernels and their AVX2/FMA builds of the same
 * code; both give identical results, so the choice only affects speed. */
#ifndef PLATENET_SIMD_H
#define PLATENET_SIMD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when the vector builds run (decided at load time): 1 AVX2/FMA,
 * 2 AVX-512F/BW where a kernel has such a build (the others run AVX2). */
int platenet_simd_enabled(void);
/* Tests: 0 forces the generic code, 1 the AVX2 code, 2 the AVX-512 code, each
 * only as far as the CPU has it. */
void platenet_simd_select(int enable);

#ifdef __cplusplus
}
#endif

#if defined(__x86_64__) || defined(__i386__)
#define PN_HAVE_X86_CLONES 1
#define PN_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define PN_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx2,fma")))
#else
#define PN_HAVE_X86_CLONES 0
#define PN_TARGET_AVX2
#define PN_TARGET_AVX512
#endif
#define PN_INLINE static inline __attribute__((always_inline))

#endif

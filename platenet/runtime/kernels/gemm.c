/* General matrix multiply in float (fused multiply-adds, fixed summation
 * order) and in 16-bit fixed point (exact wrapping 32-bit sums, then a
 * shift by 11 and 16-bit saturation), behind one format dispatcher. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernels/fixed_point.h"
#include "platenet/cfg.h"
#include "platenet/kernels.h"
#include "kernels/simd.h"

/* Computes C from products of A and B in two number formats, with gemm_cpu choosing between
   naive_sgemm_cpu and naive_igemm_cpu. When B is not transposed and platenet_simd_enabled() is
   nonzero, both hand over to a driver that packs its inputs and runs AVX2 or AVX-512 tile kernels;
   otherwise plain loops do the work. Those drivers cut the job into panels of columns, blocks of k
   and groups of six rows. Between blocks of k, float sums rest in C itself, while fixed-point sums
   wait at full width in a separate buffer until the last block. If a buffer can't be allocated,
   the drivers fall back to the plain loops. */
#define K_BLOCK 256
/* Also sizes the accumulators of igemm_nn_body, so it sets that function's stack use: 4 rows * 512
   sums * 4 bytes = 8192 bytes. */
#define J_TILE 512

/* C(i, j) += (ALPHA * A(i, k)) * B(k, j), k ascending, one rounding each. */
PN_INLINE void sgemm_nn_body(int TA, int M, int N, int K, float ALPHA,
                             const float *restrict A, int lda, const float *restrict B,
                             int ldb, float *restrict C, int ldc)
{
    /* Cutting the work up this way leaves the rounding unchanged: columns don't depend on each
       other, and each C(i, j) still meets its k blocks in ascending order. Because of restrict, C
       must not overlap A or B. */
    for (int j0 = 0; j0 < N; j0 += J_TILE) {
        int jn = N - j0 < J_TILE ? N - j0 : J_TILE;
        for (int k0 = 0; k0 < K; k0 += K_BLOCK) {
            /* K = 600 gives the blocks 0..256, 256..512 and 512..600. */
            int k1 = K - k0 < K_BLOCK ? K : k0 + K_BLOCK;
            int i = 0;
            /* Four rows of C share one pass over each row of B, so b[j] is loaded once for four
               updates. The M % 4 rows left over take the single-row loop below, with the same
               arithmetic. */
            for (; i + 4 <= M; i += 4) {
                float *c0 = C + (size_t)i * ldc + j0, *c1 = c0 + ldc;
                float *c2 = c1 + ldc, *c3 = c2 + ldc;
                for (int k = k0; k < k1; ++k) {
                    float a0, a1, a2, a3;
                    /* With TA set, A(i, k) lies at A[k * lda + i], so the values for four rows are
                       neighbours; without it they are lda apart. The product with ALPHA is rounded
                       here, before the multiply-add, just as sgemm_pack_group does it; a different
                       grouping would make the two paths differ in their last bits. */
                    if (TA) {
                        const float *ap = A + (size_t)k * lda + i;
                        a0 = ALPHA * ap[0], a1 = ALPHA * ap[1];
                        a2 = ALPHA * ap[2], a3 = ALPHA * ap[3];
                    } else {
                        const float *ap = A + (size_t)i * lda + k;
                        a0 = ALPHA * ap[0], a1 = ALPHA * ap[lda];
                        a2 = ALPHA * ap[2 * (size_t)lda], a3 = ALPHA * ap[3 * (size_t)lda];
                    }
                    const float *b = B + (size_t)k * ldb + j0;
                    for (int j = 0; j < jn; ++j) {
                        float bv = b[j];
                        c0[j] = fmaf(a0, bv, c0[j]);
                        c1[j] = fmaf(a1, bv, c1[j]);
                        c2[j] = fmaf(a2, bv, c2[j]);
                        c3[j] = fmaf(a3, bv, c3[j]);
                    }
                }
            }
            for (; i < M; ++i) {
                float *c0 = C + (size_t)i * ldc + j0;
                for (int k = k0; k < k1; ++k) {
                    float a0 = ALPHA * (TA ? A[(size_t)k * lda + i] : A[(size_t)i * lda + k]);
                    const float *b = B + (size_t)k * ldb + j0;
                    for (int j = 0; j < jn; ++j)
                        c0[j] = fmaf(a0, b[j], c0[j]);
                }
            }
        }
    }
}

static void sgemm_nn_generic(int TA, int M, int N, int K, float ALPHA, const float *A, int lda,
                             const float *B, int ldb, float *C, int ldc)
{
    sgemm_nn_body(TA, M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
}

#if PN_HAVE_X86_CLONES
#include <immintrin.h>

/* Register tiles of MR x 16 of C over a block of KC values of k, A packed
 * as ALPHA * A(i, k) (the very product the plain loop forms) in groups of MR
 * rows. Each C value still takes its fused multiply-adds in ascending k with
 * one rounding each; between blocks it rests in C, so the results are the
 * plain loop's bits. */
#define MR 6
/* Two registers of eight floats per row of C, hence the pairs in acc. */
#define NR 16
#define KC 512
/* A multiple of both tile widths, 16 and 32, so tiles narrower than full occur just at the right
   edge of C. */
#define JC 256

/* Loads mr rows of C, adds kc products to every element and stores the rows back. The callers pass
   mr and full as literals, so after inlining the tests on them cost nothing. m0 and m1 matter only
   when full is 0. */
PN_TARGET_AVX2 static inline __attribute__((always_inline)) void
sgemm_tile(int mr, int full, __m256i m0, __m256i m1, int kc, const float *ap, const float *b, int ldb, float *c, int ldc, int zero)
{
    __m256 acc[MR][2];
    for (int r = 0; r < MR; ++r) {
        /* Rows from mr on are neither loaded nor stored: their acc entries stay unset, and memory
           below the last row of C is left alone. */
        if (r >= mr)
            break;
        const float *cr = c + (size_t)r * ldc;
        /* C is not read at all in this case, so a NaN or leftover value in it can't reach the
           result. */
        if (zero) {
            acc[r][0] = acc[r][1] = _mm256_setzero_ps();
            continue;
        }
        /* A masked load doesn't touch memory for lanes that are switched off, which lets a narrow
           tile end exactly where the row of C or B ends. */
        acc[r][0] = full ? _mm256_loadu_ps(cr) : _mm256_maskload_ps(cr, m0);
        acc[r][1] = full ? _mm256_loadu_ps(cr + 8) : _mm256_maskload_ps(cr + 8, m1);
    }
    /* ap moves by MR even when mr is smaller, because sgemm_pack_group always lays down MR values
       per k. */
    for (int k = 0; k < kc; ++k, b += ldb, ap += MR) {
        __m256 b0 = full ? _mm256_loadu_ps(b) : _mm256_maskload_ps(b, m0);
        __m256 b1 = full ? _mm256_loadu_ps(b + 8) : _mm256_maskload_ps(b + 8, m1);
        for (int r = 0; r < MR; ++r) {
            if (r >= mr)
                break;
            __m256 a = _mm256_broadcast_ss(ap + r);
            /* Has to stay a fused operation: a separate multiply and add would round twice and no
               longer match fmaf in the plain loop. */
            acc[r][0] = _mm256_fmadd_ps(a, b0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(a, b1, acc[r][1]);
        }
    }
    for (int r = 0; r < MR; ++r) {
        if (r >= mr)
            break;
        float *cr = c + (size_t)r * ldc;
        if (full) {
            _mm256_storeu_ps(cr, acc[r][0]);
            _mm256_storeu_ps(cr + 8, acc[r][1]);
        } else {
            /* Lanes outside the mask keep their old memory contents, so columns past nr are not
               overwritten. */
            _mm256_maskstore_ps(cr, m0, acc[r][0]);
            _mm256_maskstore_ps(cr + 8, m1, acc[r][1]);
        }
    }
}

/* The row count as a constant, so that each form keeps its tile in registers. */
#define SGEMM_TILE_CASES(full)                                                                  \
    switch (mr) {                                                                               \
    case 1: sgemm_tile(1, full, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;\
    case 2: sgemm_tile(2, full, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;\
    case 3: sgemm_tile(3, full, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;\
    case 4: sgemm_tile(4, full, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;\
    case 5: sgemm_tile(5, full, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;\
    default: sgemm_tile(6, full, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;\
    }

PN_TARGET_AVX2 static void sgemm_tile_any(int mr, int nr, int kc, const float *ap, const float *b,
                                          int ldb, float *c, int ldc, int zero)
{
    /* A lane is on when its index is below the number of columns. For nr = 11, m0 has all eight
       lanes on and m1 compares 3 with 0..7, which turns on lanes 0 to 2. For nr = 5, m1 compares
       -3 and stays empty. */
    __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(nr), lanes);
    __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(nr - 8), lanes);
    if (nr == NR) {
        SGEMM_TILE_CASES(1)
    } else {
        SGEMM_TILE_CASES(0)
    }
}

/* The same tiles twice as wide in AVX-512 registers: MR x 32. */
#define NR512 32

/* Has no separate form for full tiles: a full tile simply arrives with all 16 bits set in both
   masks, and the same masked loads and stores serve every width. */
PN_TARGET_AVX512 static inline __attribute__((always_inline)) void
sgemm_tile512(int mr, __mmask16 m0, __mmask16 m1, int kc, const float *ap, const float *b, int ldb,
              float *c, int ldc, int zero)
{
    __m512 acc[MR][2];
    for (int r = 0; r < MR; ++r) {
        if (r >= mr)
            break;
        const float *cr = c + (size_t)r * ldc;
        if (zero) {
            acc[r][0] = acc[r][1] = _mm512_setzero_ps();
            continue;
        }
        /* Lanes outside the mask become zero and are not read from memory. They take part in the
           sums below but are dropped by the masked store. */
        acc[r][0] = _mm512_maskz_loadu_ps(m0, cr);
        acc[r][1] = _mm512_maskz_loadu_ps(m1, cr + 16);
    }
    for (int k = 0; k < kc; ++k, b += ldb, ap += MR) {
        __m512 b0 = _mm512_maskz_loadu_ps(m0, b);
        __m512 b1 = _mm512_maskz_loadu_ps(m1, b + 16);
        for (int r = 0; r < MR; ++r) {
            if (r >= mr)
                break;
            __m512 a = _mm512_set1_ps(ap[r]);
            acc[r][0] = _mm512_fmadd_ps(a, b0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(a, b1, acc[r][1]);
        }
    }
    for (int r = 0; r < MR; ++r) {
        if (r >= mr)
            break;
        float *cr = c + (size_t)r * ldc;
        _mm512_mask_storeu_ps(cr, m0, acc[r][0]);
        _mm512_mask_storeu_ps(cr + 16, m1, acc[r][1]);
    }
}

PN_TARGET_AVX512 static void sgemm_tile512_any(int mr, int nr, int kc, const float *ap, const float *b,
                                               int ldb, float *c, int ldc, int zero)
{
    /* One bit per column. For nr = 20, m0 is 0xFFFF and m1 is (1 << 4) - 1 = 0xF; for nr = 10, m0
       is 0x3FF and m1 is 0. The comparisons come first so that a shift never gets a negative count
       or one of 32. */
    __mmask16 m0 = (__mmask16)(nr >= 16 ? 0xFFFF : (1u << nr) - 1);
    __mmask16 m1 = (__mmask16)(nr >= 32 ? 0xFFFF : nr <= 16 ? 0 : (1u << (nr - 16)) - 1);
    switch (mr) {
    case 1: sgemm_tile512(1, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;
    case 2: sgemm_tile512(2, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;
    case 3: sgemm_tile512(3, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;
    case 4: sgemm_tile512(4, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;
    case 5: sgemm_tile512(5, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;
    default: sgemm_tile512(6, m0, m1, kc, ap, b, ldb, c, ldc, zero); break;
    }
}

/* A group's MR rows of A over k0 .. k0 + kc, packed as ALPHA * A(i, k) in
 * k-major order; rows past M are zeros. */
static void sgemm_pack_group(int TA, int M, int g, int k0, int kc, float ALPHA, const float *A,
                             int lda, float *ap)
{
    int i0 = g * MR;
    /* Here k is the outer loop, so ap is filled front to back while six rows of A are read side by
       side. */
    if (!TA && i0 + MR <= M) { /* whole groups: written in order */
        const float *row = A + (size_t)i0 * lda + k0;
        for (int k = 0; k < kc; ++k, ap += MR)
            for (int r = 0; r < MR; ++r)
                ap[r] = ALPHA * row[(size_t)r * lda + k];
        return;
    }
    /* The general case fills one row at a time, stepping through ap by MR: row r at k lands in
       ap[k * 6 + r], so r = 3 and k = 2 go to ap[15]. */
    for (int r = 0; r < MR; ++r) {
        int i = i0 + r;
        /* For M = 8 the second group holds rows 6 and 7 and four rows of zeros. The padding keeps
           the spacing at MR values per k; the tile kernels read just the first mr of them. */
        if (i >= M) {
            for (int k = 0; k < kc; ++k)
                ap[k * MR + r] = 0.0f;
        } else if (TA) {
            for (int k = 0; k < kc; ++k)
                ap[k * MR + r] = ALPHA * A[(size_t)(k0 + k) * lda + i];
        } else {
            const float *row = A + (size_t)i * lda + k0;
            for (int k = 0; k < kc; ++k)
                ap[k * MR + r] = ALPHA * row[k];
        }
    }
}

/* zero: C holds nothing yet (BETA 0): the first block starts its sums at +0,
 * which is what the cleared C would give. Per block of k and panel of B
 * (held in L2), each group of MR rows of A is packed into a slice that stays
 * in L1 while it meets every column tile of the panel: A is read once per
 * panel and never copied out as a whole. */
PN_TARGET_AVX2 static void sgemm_nn_avx2(int TA, int M, int N, int K, float ALPHA,
                                         const float *A, int lda, const float *B, int ldb,
                                         float *C, int ldc, int zero)
{
    /* Level 2 and up selects the 512-bit tiles, any lower level the 256-bit ones. The packed
       layout of A is the same for both, since only the number of columns per tile changes. */
    const int wide = platenet_simd_enabled() >= 2;
    const int nr_max = wide ? NR512 : NR;
    /* Rounded up: M = 14 gives three groups, the last with mr = 2. */
    int groups = (M + MR - 1) / MR;
    /* The panel of B, then the slice of A. */
    float *panel = malloc(((size_t)KC * JC + (size_t)MR * KC) * sizeof(float));
    /* The plain loop adds to what C holds, so with zero set C has to be cleared first. When zero
       is not set, the caller has already scaled C by BETA. */
    if (!panel) {
        if (zero)
            for (int i = 0; i < M; ++i)
                memset(C + (size_t)i * ldc, 0, (size_t)N * sizeof(float));
        sgemm_nn_body(TA, M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
        return;
    }
    /* One allocation holds both buffers: 512 * 256 floats of panel, then 6 * 512 floats of slice.
       A single free at the end releases them. */
    float *slice = panel + (size_t)KC * JC;
    /* Needs K > 0 when zero is set: with no block to run, nothing would write C. naive_sgemm_cpu
       checks this before the call. */
    for (int k0 = 0; k0 < K; k0 += KC) {
        int kc = K - k0 < KC ? K - k0 : KC;
        for (int jc = 0; jc < N; jc += JC) {
            /* The block's rows of B, JC columns at a time, copied together:
             * a few long reads instead of one stream per row of B. */
            int jn = N - jc < JC ? N - jc : JC;
            /* Rows sit JC floats apart in the panel even when jn is smaller, which is why the
               tiles below get JC as their ldb. */
            for (int k = 0; k < kc; ++k)
                memcpy(panel + (size_t)k * JC, B + (size_t)(k0 + k) * ldb + jc, (size_t)jn * sizeof(float));
            for (int g = 0; g < groups; ++g) {
                int mr = M - g * MR < MR ? M - g * MR : MR;
                float *cg = C + (size_t)g * MR * ldc;
                /* Must come before the column loop, which reads the slice again for every tile.
                   The next group then overwrites it. */
                sgemm_pack_group(TA, M, g, k0, kc, ALPHA, A, lda, slice);
                for (int j0 = jc; j0 < jc + jn; j0 += nr_max) {
                    int nr = jc + jn - j0 < nr_max ? jc + jn - j0 : nr_max;
                    const float *b = panel + (j0 - jc);
                    /* Only the first block of k may start from zero. Later blocks have to load C,
                       which by then holds the sums of the blocks before them; starting them at
                       zero would lose those. */
                    if (wide)
                        sgemm_tile512_any(mr, nr, kc, slice, b, JC, cg + j0, ldc, zero && k0 == 0);
                    else
                        sgemm_tile_any(mr, nr, kc, slice, b, JC, cg + j0, ldc, zero && k0 == 0);
                }
            }
        }
    }
    free(panel);
}
#endif

/* Dot products with four partial sums (k mod 4), combined pairwise. */
static void sgemm_nt(int TA, int M, int N, int K, float ALPHA, const float *A, int lda,
                     const float *B, int ldb, float *C, int ldc)
{
    /* For K = 10, k4 is 8: s[0] takes k = 0 and 4, s[1] takes 1 and 5, s[2] takes 2 and 6, s[3]
       takes 3 and 7. Terms 8 and 9 are added to the combined total afterwards. */
    int k4 = K / 4 * 4;
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            /* B is transposed here, so B(k, j) lies at B[j * ldb + k] and the column needed is one
               contiguous row. */
            const float *b = B + (size_t)j * ldb;
            float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            float total;
            if (!TA) {
                const float *a = A + (size_t)i * lda;
                for (int k = 0; k < k4; k += 4)
                    for (int r = 0; r < 4; ++r) {
                        /* The product of A and B is rounded first and ALPHA enters through the
                           multiply-add. The TA branch groups the factors differently, so the two
                           can differ in the last bits for the same values; merging them would
                           change results. */
                        float p = a[k + r] * b[k + r];
                        s[r] = fmaf(ALPHA, p, s[r]);
                    }
                total = (s[0] + s[1]) + (s[2] + s[3]);
                for (int k = k4; k < K; ++k) {
                    float p = a[k] * b[k];
                    total = fmaf(ALPHA, p, total);
                }
            } else {
                for (int k = 0; k < k4; k += 4)
                    for (int r = 0; r < 4; ++r) {
                        /* ALPHA goes with B in this branch, and A's element, read down a column
                           with stride lda, enters through the multiply-add. */
                        float q = ALPHA * b[k + r];
                        s[r] = fmaf(A[(size_t)(k + r) * lda + i], q, s[r]);
                    }
                total = (s[0] + s[1]) + (s[2] + s[3]);
                for (int k = k4; k < K; ++k) {
                    float q = ALPHA * b[k];
                    total = fmaf(A[(size_t)k * lda + i], q, total);
                }
            }
            /* C gets a single addition per element, after the whole dot product is done, unlike
               the other float paths, which add into C's value term by term. */
            C[(size_t)i * ldc + j] += total;
        }
}

void naive_sgemm_cpu(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda,
                     const float *B, int ldb, float BETA, float *C, int ldc)
{
    if (M <= 0 || N <= 0)
        return;
#if PN_HAVE_X86_CLONES
    /* K > 0 is required because the packed driver clears C only as part of its first block. An
       empty K goes on to the code below, which still applies BETA. */
    if (!TB && K > 0 && platenet_simd_enabled()) {
        /* With BETA 0 no pass over C is needed here: the driver's first block starts its sums at
           zero and overwrites C. */
        int zero = BETA == 0.0f;
        if (!zero && BETA != 1.0f)
            for (int i = 0; i < M; ++i)
                for (int j = 0; j < N; ++j)
                    C[(size_t)i * ldc + j] *= BETA;
        sgemm_nn_avx2(TA, M, N, K, ALPHA, A, lda, B, ldb, C, ldc, zero);
        return;
    }
#endif
    /* Cleared rather than multiplied, since 0 * NaN and 0 * infinity would leave NaN in C. Rows
       are cleared one by one so that the gap between N and ldc is not written. */
    if (BETA == 0.0f) {
        for (int i = 0; i < M; ++i)
            memset(C + (size_t)i * ldc, 0, (size_t)N * sizeof(float));
    } else if (BETA != 1.0f) {
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < N; ++j)
                C[(size_t)i * ldc + j] *= BETA;
    }
    /* With no products to add, the scaled or cleared C is the result. */
    if (K <= 0)
        return;
    if (!TB) {
        sgemm_nn_generic(TA, M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    } else {
        sgemm_nt(TA, M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    }
}

/* Exact sums modulo 2^32 of A(i, k) * B(k, j) into rows of tile accumulators. */
PN_INLINE void igemm_nn_body(int M, int N, int K, const int16_t *restrict A, int lda,
                             const int16_t *restrict B, int ldb, int16_t *restrict C, int ldc)
{
    /* Unsigned, because the sums are meant to wrap and overflow of signed addition is undefined in
       C. */
    uint32_t acc[4][J_TILE];
    for (int j0 = 0; j0 < N; j0 += J_TILE) {
        int jn = N - j0 < J_TILE ? N - j0 : J_TILE;
        for (int i = 0; i < M; i += 4) {
            int rows = M - i < 4 ? M - i : 4;
            /* The sums run over all of K before anything is stored, so each group of rows starts
               from zero and C's old contents never matter. With K = 0 the tile is written as
               zeros. */
            memset(acc, 0, sizeof(acc));
            for (int k = 0; k < K; ++k) {
                const int16_t *b = B + (size_t)k * ldb + j0;
                for (int r = 0; r < rows; ++r) {
                    int32_t a = A[(size_t)(i + r) * lda + k];
                    uint32_t *ar = acc[r];
                    /* The signed product always fits: the largest is -32768 * -32768 = 2^30. Only
                       the running sum can wrap. */
                    for (int j = 0; j < jn; ++j)
                        ar[j] += (uint32_t)(a * (int32_t)b[j]);
                }
            }
            for (int r = 0; r < rows; ++r) {
                int16_t *c = C + (size_t)(i + r) * ldc + j0;
                /* The shift comes once, after the full sum, so no low bits are lost per term. A
                   sum of 6144 gives 3; a sum of 70000000 gives 34179 after the shift and is held
                   at 32767. */
                for (int j = 0; j < jn; ++j)
                    c[j] = sat16(asr((int32_t)acc[r][j], 11));
            }
        }
    }
}

static void igemm_nn_generic(int M, int N, int K, const int16_t *A, int lda, const int16_t *B,
                             int ldb, int16_t *C, int ldc)
{
    igemm_nn_body(M, N, K, A, lda, B, ldb, C, ldc);
}

#if PN_HAVE_X86_CLONES
/* Sums modulo 2^32 do not depend on their order, so the vector form takes k
 * in pairs: B packed per 16 columns as (B(k, j), B(k + 1, j)) pairs, A's
 * pairs broadcast, and one multiply-add of pairs per lane (exact modulo 2^32
 * too: only -32768^2 * 2 leaves the signed range, and it wraps the same). */
PN_TARGET_AVX2 static inline __attribute__((always_inline)) void
igemm_tile(int mr, int nr, int K, const int16_t *A, int lda, const int16_t *bp, int32_t *part,
           int part_stride, int first, int last, int16_t *C, int ldc)
{
    __m256i acc[MR][2];
    for (int r = 0; r < MR; ++r) {
        if (r >= mr)
            break;
        /* The first block starts from zero and ignores part, which may be null when there is only
           one block. Later blocks resume the sums that the previous one stored. */
        if (first) {
            acc[r][0] = _mm256_setzero_si256();
            acc[r][1] = _mm256_setzero_si256();
        } else {
            const int32_t *pr = part + (size_t)r * part_stride;
            acc[r][0] = _mm256_loadu_si256((const __m256i *)pr);
            acc[r][1] = _mm256_loadu_si256((const __m256i *)(pr + 8));
        }
    }
    int pairs = K / 2;
    /* One step covers two values of k for 16 columns, which is 32 packed values. */
    for (int kp = 0; kp < pairs; ++kp, bp += 32) {
        __m256i b0 = _mm256_loadu_si256((const __m256i *)bp);
        __m256i b1 = _mm256_loadu_si256((const __m256i *)(bp + 16));
        for (int r = 0; r < MR; ++r) {
            if (r >= mr)
                break;
            int32_t pair;
            /* Picks up A(r, 2kp) and A(r, 2kp + 1) as one 32-bit unit, in the same order in which
               the packed B holds its two rows. memcpy makes the read valid at any alignment. */
            memcpy(&pair, A + (size_t)r * lda + 2 * kp, sizeof pair);
            __m256i a = _mm256_set1_epi32(pair);
            /* Each 32-bit lane gets the sum of two products: A's pair (2, 3) with B's pair (5, 7)
               adds 2 * 5 + 3 * 7 = 31. */
            acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(a, b0));
            acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(a, b1));
        }
    }
    if (K & 1) { /* the last k alone, its pair partner zero */
        __m256i b0 = _mm256_loadu_si256((const __m256i *)bp);
        __m256i b1 = _mm256_loadu_si256((const __m256i *)(bp + 16));
        for (int r = 0; r < MR; ++r) {
            if (r >= mr)
                break;
            /* The cast through uint16_t keeps the upper half zero. Without it a negative value
               would be sign-extended, and -1 would fill the partner with -1 as well. */
            __m256i a = _mm256_set1_epi32((int32_t)(uint16_t)A[(size_t)r * lda + K - 1]);
            acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(a, b0));
            acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(a, b1));
        }
    }
    for (int r = 0; r < MR; ++r) {
        if (r >= mr)
            break;
        /* Unfinished sums are kept at full 32 bits; shifting or saturating between blocks would
           change the result. All 16 lanes are stored even for a narrow tile, and the rows of part
           have room for them. */
        if (!last) {
            int32_t *pr = part + (size_t)r * part_stride;
            _mm256_storeu_si256((__m256i *)pr, acc[r][0]);
            _mm256_storeu_si256((__m256i *)(pr + 8), acc[r][1]);
            continue;
        }
        /* Goes through a local array so that only nr values reach C; the padded columns of a
           narrow tile stay behind in sums. */
        int32_t sums[16];
        _mm256_storeu_si256((__m256i *)sums, acc[r][0]);
        _mm256_storeu_si256((__m256i *)(sums + 8), acc[r][1]);
        int16_t *c = C + (size_t)r * ldc;
        for (int j = 0; j < nr; ++j)
            c[j] = sat16(asr(sums[j], 11));
    }
}

/* The same in AVX-512: 32 columns, pairs of 16-bit lanes in 16 32-bit lanes. */
PN_TARGET_AVX512 static inline __attribute__((always_inline)) void
igemm_tile512(int mr, int nr, int K, const int16_t *A, int lda, const int16_t *bp, int32_t *part,
              int part_stride, int first, int last, int16_t *C, int ldc)
{
    __m512i acc[MR][2];
    for (int r = 0; r < MR; ++r) {
        if (r >= mr)
            break;
        if (first) {
            acc[r][0] = _mm512_setzero_si512();
            acc[r][1] = _mm512_setzero_si512();
        } else {
            const int32_t *pr = part + (size_t)r * part_stride;
            acc[r][0] = _mm512_loadu_si512((const void *)pr);
            acc[r][1] = _mm512_loadu_si512((const void *)(pr + 16));
        }
    }
    int pairs = K / 2;
    /* 64 packed values per step: 32 columns times two values of k. */
    for (int kp = 0; kp < pairs; ++kp, bp += 64) {
        __m512i b0 = _mm512_loadu_si512((const void *)bp);
        __m512i b1 = _mm512_loadu_si512((const void *)(bp + 32));
        for (int r = 0; r < MR; ++r) {
            if (r >= mr)
                break;
            int32_t pair;
            memcpy(&pair, A + (size_t)r * lda + 2 * kp, sizeof pair);
            __m512i a = _mm512_set1_epi32(pair);
            acc[r][0] = _mm512_add_epi32(acc[r][0], _mm512_madd_epi16(a, b0));
            acc[r][1] = _mm512_add_epi32(acc[r][1], _mm512_madd_epi16(a, b1));
        }
    }
    if (K & 1) {
        __m512i b0 = _mm512_loadu_si512((const void *)bp);
        __m512i b1 = _mm512_loadu_si512((const void *)(bp + 32));
        for (int r = 0; r < MR; ++r) {
            if (r >= mr)
                break;
            /* Zero-extended for the same reason as in igemm_tile: the upper half must not pick up
               sign bits. */
            __m512i a = _mm512_set1_epi32((int32_t)(uint16_t)A[(size_t)r * lda + K - 1]);
            acc[r][0] = _mm512_add_epi32(acc[r][0], _mm512_madd_epi16(a, b0));
            acc[r][1] = _mm512_add_epi32(acc[r][1], _mm512_madd_epi16(a, b1));
        }
    }
    for (int r = 0; r < MR; ++r) {
        if (r >= mr)
            break;
        /* Stores 32 full-width sums per row, so part needs whole tiles of room. INC is a multiple
           of 32, which provides it. */
        if (!last) {
            int32_t *pr = part + (size_t)r * part_stride;
            _mm512_storeu_si512((void *)pr, acc[r][0]);
            _mm512_storeu_si512((void *)(pr + 16), acc[r][1]);
            continue;
        }
        int32_t sums[32];
        _mm512_storeu_si512((void *)sums, acc[r][0]);
        _mm512_storeu_si512((void *)(sums + 16), acc[r][1]);
        int16_t *c = C + (size_t)r * ldc;
        for (int j = 0; j < nr; ++j)
            c[j] = sat16(asr(sums[j], 11));
    }
}

PN_TARGET_AVX512 static void igemm_tile512_any(int mr, int nr, int K, const int16_t *A, int lda,
                                               const int16_t *bp, int32_t *part, int part_stride,
                                               int first, int last, int16_t *C, int ldc)
{
    /* Makes mr a constant in each inlined copy. nr stays a run-time value, as it matters only in
       the final copy to C. */
    switch (mr) {
    case 1: igemm_tile512(1, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    case 2: igemm_tile512(2, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    case 3: igemm_tile512(3, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    case 4: igemm_tile512(4, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    case 5: igemm_tile512(5, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    default: igemm_tile512(6, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    }
}

PN_TARGET_AVX2 static void igemm_tile_any(int mr, int nr, int K, const int16_t *A, int lda,
                                          const int16_t *bp, int32_t *part, int part_stride,
                                          int first, int last, int16_t *C, int ldc)
{
    switch (mr) {
    case 1: igemm_tile(1, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    case 2: igemm_tile(2, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    case 3: igemm_tile(3, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    case 4: igemm_tile(4, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    case 5: igemm_tile(5, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    default: igemm_tile(6, nr, K, A, lda, bp, part, part_stride, first, last, C, ldc); break;
    }
}

/* The row-tile form, for few rows: packing B would cost more than it saves. */
PN_TARGET_AVX2 static void igemm_nn_rows_avx2(int M, int N, int K, const int16_t *A, int lda,
                                              const int16_t *B, int ldb, int16_t *C, int ldc)
{
    igemm_nn_body(M, N, K, A, lda, B, ldb, C, ldc);
}

/* Columns of B per panel and values of k per block: a block of the packed
 * panel (IKC x INC values) stays in L2 while every group of A's rows meets
 * it; partial sums wait in a buffer between blocks, so A is read once per
 * panel instead of once per column tile. Below IGEMM_PACKED_MIN_ROWS rows
 * the row-tile form is cheaper than packing. */
#define INC 256
/* Has to be even: every block but the last is exactly IKC long, so an odd k without a partner can
   occur only at the very end of K. */
#define IKC 768
#define IGEMM_PACKED_MIN_ROWS 8

/* Packs rows k0 .. k0 + kc of B's columns jc .. jc + jn as tiles of `width`
 * columns: pair kp of tile t at bp + (t * pairs + kp) * 2 * width, column j
 * of the tile at (j / lanes) * 2 * lanes + (j % lanes) * 2 + k % 2. Missing
 * columns and the partner of an odd last k are zeros. */
PN_TARGET_AVX2 static void igemm_pack_panel(const int16_t *B, int ldb, int k0, int kc, int jc,
                                            int jn, int width, int16_t *bp)
{
    /* Both counts round up. For jn = 100 and width = 32 there are four tiles, the last with 4 real
       columns and 28 of padding; kc = 5 makes three pairs. */
    int lanes = width / 2, pairs = (kc + 1) / 2, tiles = (jn + width - 1) / width;
    for (int t = 0; t < tiles; ++t) {
        int nr = jn - t * width < width ? jn - t * width : width;
        int16_t *tile = bp + (size_t)t * pairs * 2 * width;
        for (int kp = 0; kp < pairs; ++kp) {
            const int16_t *r0 = B + (size_t)(k0 + 2 * kp) * ldb + jc + t * width;
            /* Null marks an odd last k. Row k0 + kc may lie past the end of B, so it must not be
               read; the scalar loop writes zeros in its place. */
            const int16_t *r1 = 2 * kp + 1 < kc ? r0 + ldb : NULL;
            int16_t *to = tile + (size_t)kp * 2 * width;
            int j = 0;
            if (r1) /* eight columns at a time: the pairs of two rows interleaved */
                for (; j + 8 <= nr; j += 8) {
                    __m128i a = _mm_loadu_si128((const __m128i *)(r0 + j));
                    __m128i b = _mm_loadu_si128((const __m128i *)(r1 + j));
                    /* The offset works out to 2 * j whatever lanes is: with lanes = 8, column 8
                       lands at 16, where the kernel loads its second register. The low unpack then
                       holds columns j to j + 3 and the high one j + 4 to j + 7. */
                    int16_t *d = to + (j / lanes) * 2 * lanes + (j % lanes) * 2;
                    _mm_storeu_si128((__m128i *)d, _mm_unpacklo_epi16(a, b));
                    _mm_storeu_si128((__m128i *)(d + 8), _mm_unpackhi_epi16(a, b));
                }
            /* Finishes the columns that don't fill a group of eight, then pads up to width, so the
               kernels can load full registers without masks. */
            for (; j < width; ++j) {
                int16_t *d = to + (j / lanes) * 2 * lanes + (j % lanes) * 2;
                d[0] = j < nr ? r0[j] : 0;
                d[1] = j < nr && r1 ? r1[j] : 0;
            }
        }
    }
}

PN_TARGET_AVX2 static void igemm_nn_avx2(int M, int N, int K, const int16_t *A, int lda,
                                         const int16_t *B, int ldb, int16_t *C, int ldc)
{
    /* K == 0 has to go this way: the block loop below would not run and C would keep its old
       contents, whereas the row form writes zeros. */
    if (M < IGEMM_PACKED_MIN_ROWS || K == 0) {
        igemm_nn_rows_avx2(M, N, K, A, lda, B, ldb, C, ldc);
        return;
    }
    const int wide = platenet_simd_enabled() >= 2;
    const int width = wide ? NR512 : NR;
    int groups = (M + MR - 1) / MR;
    /* Room for the largest block: 384 pairs * 2 * 256 columns = 196608 values. Narrower panels
       round up to whole tiles, which still fit. */
    int16_t *bp = malloc((size_t)(IKC / 2) * 2 * INC * sizeof(int16_t));
    /* Needed only when K spans more than one block. The row count is rounded up to whole groups: M
       = 20 gives 4 groups, so 24 rows of 256 sums. */
    int32_t *part = K > IKC ? malloc((size_t)groups * MR * INC * sizeof(int32_t)) : NULL;
    /* A null part is a failure only if K > IKC. free accepts null, so both can be released
       whichever allocation failed. */
    if (!bp || (K > IKC && !part)) {
        free(bp);
        free(part);
        igemm_nn_rows_avx2(M, N, K, A, lda, B, ldb, C, ldc);
        return;
    }
    /* Panels are finished one after another, so part is reused: the first block of the next panel
       starts from zero and overwrites it. */
    for (int jc = 0; jc < N; jc += INC) {
        int jn = N - jc < INC ? N - jc : INC;
        for (int k0 = 0; k0 < K; k0 += IKC) {
            int kc = K - k0 < IKC ? K - k0 : IKC, pairs = (kc + 1) / 2;
            /* K = 1000 runs as 768 with first set, then 232 with last set. If K fits in one block
               both are set, and part is neither read nor written. */
            int first = k0 == 0, last = k0 + kc >= K;
            /* Packed once per block and then shared by all groups of rows, so it must precede the
               group loop. */
            igemm_pack_panel(B, ldb, k0, kc, jc, jn, width, bp);
            for (int g = 0; g < groups; ++g) {
                int mr = M - g * MR < MR ? M - g * MR : MR;
                /* Starts at column k0 of A, so the kernels count k from zero within the block. A
                   itself is not packed here; its rows are read in place, lda apart. */
                const int16_t *ag = A + (size_t)g * MR * lda + k0;
                int32_t *pg = part ? part + (size_t)g * MR * INC : NULL;
                for (int t = 0; t * width < jn; ++t) {
                    int nr = jn - t * width < width ? jn - t * width : width;
                    /* Uses the pairs of this block, not the maximum, to match the spacing
                       igemm_pack_panel has just written. */
                    const int16_t *tile = bp + (size_t)t * pairs * 2 * width;
                    int16_t *c = C + (size_t)g * MR * ldc + jc + t * width;
                    int32_t *pt = pg ? pg + t * width : NULL;
                    if (wide)
                        igemm_tile512_any(mr, nr, kc, ag, lda, tile, pt, INC, first, last, c, ldc);
                    else
                        igemm_tile_any(mr, nr, kc, ag, lda, tile, pt, INC, first, last, c, ldc);
                }
            }
        }
    }
    free(bp);
    free(part);
}
#endif

void naive_igemm_cpu(int TA, int TB, int M, int N, int K, int ALPHA, const int16_t *A, int lda,
                     const int16_t *B, int ldb, int16_t BETA, int16_t *C, int ldc)
{
    (void)ALPHA;
    (void)BETA;
    /* With TA set, or with no rows or columns, C is left as it was. ALPHA and BETA have no effect
       on this path: C is overwritten with the product, not added to. */
    if (TA || M <= 0 || N <= 0)
        return;
    /* A negative K counts as an empty sum, so C is still written, with zeros. */
    if (K < 0)
        K = 0;
    if (!TB) {
#if PN_HAVE_X86_CLONES
        if (platenet_simd_enabled()) {
            igemm_nn_avx2(M, N, K, A, lda, B, ldb, C, ldc);
            return;
        }
#endif
        igemm_nn_generic(M, N, K, A, lda, B, ldb, C, ldc);
        return;
    }
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            /* Same wrapping sum as the other fixed-point paths, one element at a time. With B
               transposed, both operands are contiguous in k. */
            uint32_t sum = 0;
            const int16_t *a = A + (size_t)i * lda, *b = B + (size_t)j * ldb;
            for (int k = 0; k < K; ++k)
                sum += (uint32_t)((int32_t)a[k] * (int32_t)b[k]);
            C[(size_t)i * ldc + j] = sat16(asr((int32_t)sum, 11));
        }
}

void gemm_cpu(void *ctx, int ffmt, int TA, int TB, int M, int N, int K, float ALPHA,
              float BETA, const void *A, int lda, const void *B, int ldb, void *C, int ldc)
{
    (void)ctx;
    /* The format decides how A, B and C are read, and the strides count elements of that format,
       not bytes. A format other than these two leaves C untouched. */
    if (ffmt == FFMT_FLT32)
        naive_sgemm_cpu(TA, TB, M, N, K, ALPHA, A, lda, B, ldb, BETA, C, ldc);
    else if (ffmt == FFMT_FIX16)
        naive_igemm_cpu(TA, TB, M, N, K, trunc_i32(ALPHA), A, lda, B, ldb, sat16(trunc_i32(BETA)), C, ldc);
}

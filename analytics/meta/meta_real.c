/* %g without printf: the binary value is made an exact integer times a power
 * of ten in 128 bits and rounded half to even there, as printf rounds the
 * exact value. Values too large or too small for that go through snprintf. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "meta_real.h"

typedef unsigned __int128 u128;

/* 10^0..10^38 and 5^0..5^54: every power below 2^127. */
static const u128 kPow10[39] = {
    0x1ULL,
    0xaULL,
    0x64ULL,
    0x3e8ULL,
    0x2710ULL,
    0x186a0ULL,
    0xf4240ULL,
    0x989680ULL,
    0x5f5e100ULL,
    0x3b9aca00ULL,
    0x2540be400ULL,
    0x174876e800ULL,
    0xe8d4a51000ULL,
    0x9184e72a000ULL,
    0x5af3107a4000ULL,
    0x38d7ea4c68000ULL,
    0x2386f26fc10000ULL,
    0x16345785d8a0000ULL,
    0xde0b6b3a7640000ULL,
    0x8ac7230489e80000ULL,
    (u128)0x5ULL << 64 | 0x6bc75e2d63100000ULL,
    (u128)0x36ULL << 64 | 0x35c9adc5dea00000ULL,
    (u128)0x21eULL << 64 | 0x19e0c9bab2400000ULL,
    (u128)0x152dULL << 64 | 0x2c7e14af6800000ULL,
    (u128)0xd3c2ULL << 64 | 0x1bcecceda1000000ULL,
    (u128)0x84595ULL << 64 | 0x161401484a000000ULL,
    (u128)0x52b7d2ULL << 64 | 0xdcc80cd2e4000000ULL,
    (u128)0x33b2e3cULL << 64 | 0x9fd0803ce8000000ULL,
    (u128)0x204fce5eULL << 64 | 0x3e25026110000000ULL,
    (u128)0x1431e0faeULL << 64 | 0x6d7217caa0000000ULL,
    (u128)0xc9f2c9cd0ULL << 64 | 0x4674edea40000000ULL,
    (u128)0x7e37be2022ULL << 64 | 0xc0914b2680000000ULL,
    (u128)0x4ee2d6d415bULL << 64 | 0x85acef8100000000ULL,
    (u128)0x314dc6448d93ULL << 64 | 0x38c15b0a00000000ULL,
    (u128)0x1ed09bead87c0ULL << 64 | 0x378d8e6400000000ULL,
    (u128)0x13426172c74d82ULL << 64 | 0x2b878fe800000000ULL,
    (u128)0xc097ce7bc90715ULL << 64 | 0xb34b9f1000000000ULL,
    (u128)0x785ee10d5da46d9ULL << 64 | 0xf436a000000000ULL,
    (u128)0x4b3b4ca85a86c47aULL << 64 | 0x98a224000000000ULL,
};
static const u128 kPow5[55] = {
    0x1ULL,
    0x5ULL,
    0x19ULL,
    0x7dULL,
    0x271ULL,
    0xc35ULL,
    0x3d09ULL,
    0x1312dULL,
    0x5f5e1ULL,
    0x1dcd65ULL,
    0x9502f9ULL,
    0x2e90eddULL,
    0xe8d4a51ULL,
    0x48c27395ULL,
    0x16bcc41e9ULL,
    0x71afd498dULL,
    0x2386f26fc1ULL,
    0xb1a2bc2ec5ULL,
    0x3782dace9d9ULL,
    0x1158e460913dULL,
    0x56bc75e2d631ULL,
    0x1b1ae4d6e2ef5ULL,
    0x878678326eac9ULL,
    0x2a5a058fc295edULL,
    0xd3c21bcecceda1ULL,
    0x422ca8b0a00a425ULL,
    0x14adf4b7320334b9ULL,
    0x6765c793fa10079dULL,
    (u128)0x2ULL << 64 | 0x4fce5e3e2502611ULL,
    (u128)0xaULL << 64 | 0x18f07d736b90be55ULL,
    (u128)0x32ULL << 64 | 0x7cb2734119d3b7a9ULL,
    (u128)0xfcULL << 64 | 0x6f7c40458122964dULL,
    (u128)0x4eeULL << 64 | 0x2d6d415b85acef81ULL,
    (u128)0x18a6ULL << 64 | 0xe32246c99c60ad85ULL,
    (u128)0x7b42ULL << 64 | 0x6fab61f00de36399ULL,
    (u128)0x2684cULL << 64 | 0x2e58e9b04570f1fdULL,
    (u128)0xc097cULL << 64 | 0xe7bc90715b34b9f1ULL,
    (u128)0x3c2f70ULL << 64 | 0x86aed236c807a1b5ULL,
    (u128)0x12ced32ULL << 64 | 0xa16a1b11e8262889ULL,
    (u128)0x5e0a1fdULL << 64 | 0x2712875988becaadULL,
    (u128)0x1d6329f1ULL << 64 | 0xc35ca4bfabb9f561ULL,
    (u128)0x92efd1b8ULL << 64 | 0xd0cf37be5aa1cae5ULL,
    (u128)0x2deaf189cULL << 64 | 0x140c16b7c528f679ULL,
    (u128)0xe596b7b0cULL << 64 | 0x643c7196d9ccd05dULL,
    (u128)0x47bf19673dULL << 64 | 0xf52e37f2410011d1ULL,
    (u128)0x166bb7f0435ULL << 64 | 0xc9e717bb45005915ULL,
    (u128)0x701a97b150cULL << 64 | 0xf18376a85901bd69ULL,
    (u128)0x23084f676940ULL << 64 | 0xb7915149bd08b30dULL,
    (u128)0xaf298d050e43ULL << 64 | 0x95d69670b12b7f41ULL,
    (u128)0x36bcfc1194751ULL << 64 | 0xed30f03375d97c45ULL,
    (u128)0x111b0ec57e6499ULL << 64 | 0xa1f4b1014d3f6d59ULL,
    (u128)0x558749db77f700ULL << 64 | 0x29c77506823d22bdULL,
    (u128)0x1aba4714957d300ULL << 64 | 0xd0e549208b31adb1ULL,
    (u128)0x85a36366eb71f04ULL << 64 | 0x147a6da2b7f86475ULL,
    (u128)0x29c30f1029939b14ULL << 64 | 0x6664242d97d9f649ULL,
};

/* Turns printf's %g text into the document's form. */
static size_t document_form(char *text, size_t n)
{
    char *e = memchr(text, 'e', n);
    if (!e) {
        if (!memchr(text, '.', n)) {
            memcpy(text + n, ".0", 3);
            n += 2;
        }
        return n;
    }
    char *from = e + 1, *to = e + 1;
    if (*from == '-')
        *to++ = *from++;
    else if (*from == '+')
        ++from;
    while (*from == '0' && from[1] != '\0')
        ++from;
    memmove(to, from, strlen(from) + 1);
    return strlen(text);
}

static size_t through_printf(double value, int digits, char *out)
{
    int n = snprintf(out, META_REAL_TEXT - 3, "%.*g", digits, value);
    if (n < 0 || n >= META_REAL_TEXT - 3) {
        memcpy(out, "0.0", 4);
        return 3;
    }
    return document_form(out, (size_t)n);
}

static int bit_length(u128 n)
{
    uint64_t high = (uint64_t)(n >> 64);
    return high ? 128 - __builtin_clzll(high) : 64 - __builtin_clzll((uint64_t)n | 1);
}

/* Decimal digits of n > 0. */
static int decimal_digits(u128 n)
{
    int t = (bit_length(n) * 1233) >> 12; /* floor(log10(2^bits)) */
    return t - (n < kPow10[t]) + 1;
}

size_t meta_format_real(double value, int digits, char *out)
{
    if (digits < 1)
        digits = 1;
    if (digits > 36 || !isfinite(value))
        return through_printf(value, digits, out);
    const double original = value;
    char *p = out;
    if (signbit(value)) {
        *p++ = '-';
        value = -value;
    }
    if (value == 0) {
        memcpy(p, "0.0", 4);
        return (size_t)(p - out) + 3;
    }
    /* value = m * 2^e exactly, m odd. */
    int e2;
    double fraction = frexp(value, &e2);
    uint64_t m = (uint64_t)ldexp(fraction, 53);
    int e = e2 - 53;
    while ((m & 1) == 0) {
        m >>= 1;
        ++e;
    }
    /* value = n * 10^scale with n < 2^127. */
    u128 n = m;
    int scale = 0;
    const u128 limit = (u128)1 << 127;
    if (e >= 0) {
        if (e > 126 || n >= limit >> e)
            return through_printf(original, digits, out);
        n <<= e;
    } else {
        if (-e >= (int)(sizeof kPow5 / sizeof kPow5[0]) || bit_length(n) + bit_length(kPow5[-e]) > 127)
            return through_printf(original, digits, out);
        n *= kPow5[-e];
        scale = e;
    }
    int length = decimal_digits(n);
    if (length > digits) {
        u128 unit = kPow10[length - digits];
        u128 q = n / unit, r = n % unit, half = unit / 2;
        if (r > half || (r == half && (q & 1)))
            ++q;
        scale += length - digits;
        n = q;
        length = decimal_digits(n);
        if (length > digits) { /* 99..9 rounded up */
            n /= 10;
            ++scale;
            length = digits;
        }
    }
    /* Significant digits without trailing zeros; the leading one stands for
     * 10^exponent. */
    char d[40];
    if (length <= 19) { /* the common case: 64-bit division */
        uint64_t small = (uint64_t)n;
        for (int i = length - 1; i >= 0; --i) {
            d[i] = (char)('0' + (int)(small % 10));
            small /= 10;
        }
    } else {
        for (int i = length - 1; i >= 0; --i) {
            d[i] = (char)('0' + (int)(n % 10));
            n /= 10;
        }
    }
    int exponent = scale + length - 1;
    while (length > 1 && d[length - 1] == '0')
        --length;
    if (exponent < -4 || exponent >= digits) {
        *p++ = d[0];
        if (length > 1) {
            *p++ = '.';
            memcpy(p, d + 1, (size_t)length - 1);
            p += length - 1;
        }
        *p++ = 'e';
        if (exponent < 0) {
            *p++ = '-';
            exponent = -exponent;
        }
        char x[8];
        int xl = 0;
        do {
            x[xl++] = (char)('0' + exponent % 10);
            exponent /= 10;
        } while (exponent);
        while (xl)
            *p++ = x[--xl];
    } else if (exponent >= 0) {
        int whole = exponent + 1;
        for (int i = 0; i < whole; ++i)
            *p++ = i < length ? d[i] : '0';
        *p++ = '.';
        if (length > whole) {
            memcpy(p, d + whole, (size_t)(length - whole));
            p += length - whole;
        } else {
            *p++ = '0';
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -exponent - 1; ++i)
            *p++ = '0';
        memcpy(p, d, (size_t)length);
        p += length;
    }
    *p = '\0';
    return (size_t)(p - out);
}

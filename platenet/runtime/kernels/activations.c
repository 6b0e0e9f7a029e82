/* Activation functions in float and in 16-bit fixed point (8 fractional
 * bits), and the activation words of the network description. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "kernels/fixed_point.h"
#include "platenet/cfg.h"
#include "platenet/kernels.h"

/* Translates activation words to numbers and back, and applies an activation in place to float or
   fixed-point arrays. A word's position in this table is its activation number, so the order must
   agree with the constants used in the switches below. activate_array_cpu picks the array loop by
   number format, and the loop calls the scalar function for each element. Fixed-point values are
   evaluated in float and truncated back to 8 fractional bits. */
static const char *const activation_words[] = {
    "logistic", "relu", "relie", "linear", "ramp", "tanh", "plse",
    "leaky", "elu", "loggy", "stair", "hardtan", "lhtan",
};
#define ACTIVATION_COUNT ((int)(sizeof(activation_words) / sizeof(activation_words[0])))

const char *get_activation_string(int a)
{
    if (a < 0 || a >= ACTIVATION_COUNT)
        return "relu";
    return activation_words[a];
}

/* Needs an exact, case-sensitive match; an unknown word is reported and becomes RELU, so the
   caller gets no error code. */
int get_activation(const char *s)
{
    for (int i = 0; i < ACTIVATION_COUNT; ++i)
        if (strcmp(s, activation_words[i]) == 0)
            return i;
    printf("Cannot find activation function %s, going with ReLU...\n", s);
    return RELU;
}

/* Floats of magnitude 2^24 and more are even integers, so only smaller
 * ones can have an odd floor; NaN and the infinities count as even and
 * give floor(x * 0.5), which is x itself. */
#define ODD_FLOOR_LIMIT 16777216.0f

/* Flat over even unit steps and rising over odd ones: 2.25 gives 1, while 3.25 gives 0.25 + 1 =
   1.25. */
static float stair_f(float x)
{
    const float n = floorf(x);
    if (!(fabsf(n) < ODD_FLOOR_LIMIT) || ((int32_t)n & 1) == 0)
        return floorf(x * 0.5f);
    return (x - n) + floorf(x * 0.5f);
}

static float activate_f(float x, int a)
{
    switch (a) {
    case LOGISTIC: return 1.0f / (expf(-x) + 1.0f);
    /* NaN fails the comparison and becomes 0. */
    case RELU: return x > 0.0f ? x : 0.0f;
    case RELIE: return x > 0.0f ? x : 0.01f * x;
    case LINEAR: return x;
    case RAMP: return x > 0.0f ? x * 1.1f : x * 0.1f;
    case TANH: return 2.0f / (expf(-2.0f * x) + 1.0f) - 1.0f;
    /* The three pieces meet at the joints: x = -4 gives 0 and x = 4 gives 1 from either side. */
    case PLSE:
        if (x < -4.0f)
            return (x + 4.0f) * 0.01f;
        if (x > 4.0f)
            return fmaf(x - 4.0f, 0.01f, 1.0f);
        return fmaf(x, 0.125f, 0.5f);
    case LEAKY: return x > 0.0f ? x : 0.1f * x;
    case ELU: return x >= 0.0f ? x : expf(x) - 1.0f;
    case LOGGY: return 2.0f / (expf(-x) + 1.0f) - 1.0f;
    case STAIR: return stair_f(x);
    /* fminf returns the other operand for NaN, so NaN comes out as 1 here. */
    case HARDTAN: return fmaxf(fminf(x, 1.0f), -1.0f);
    case LHTAN:
        if (x < 0.0f)
            return 0.001f * x;
        if (x > 1.0f)
            return fmaf(x - 1.0f, 0.001f, 1.0f);
        return x;
    /* An unknown number gives 0 rather than passing the value through. */
    default: return 0.0f;
    }
}

static int16_t activate_i16(int16_t v, int a)
{
    /* 1/256 turns the stored integer into its real value: 384 is 1.5. */
    float x = (float)v * 0.00390625f;
    switch (a) {
    case LOGISTIC: return wrap16(trunc_i32(256.0f / (expf(-x) + 1.0f)));
    case RELU: return v > 0 ? v : 0;
    /* 2.56 is the slope 0.01 times the scale 256, done in one multiplication; LEAKY's 25.6 and
       LHTAN's 0.256 are formed likewise. LEAKY on -512 (-2.0) gives -51.2, which truncates towards
       zero to -51. */
    case RELIE: return x > 0.0f ? v : wrap16(trunc_i32(x * 2.56f));
    case LINEAR: return v;
    case RAMP:
        return wrap16(trunc_i32(x > 0.0f ? (x * 256.0f) * 1.1f : (x * 256.0f) * 0.1f));
    case TANH: return wrap16(trunc_i32((2.0f / (expf(-2.0f * x) + 1.0f) - 1.0f) * 256.0f));
    case PLSE:
        if (x < -4.0f)
            return wrap16(trunc_i32((x + 4.0f) * 2.56f));
        if (x > 4.0f)
            return wrap16(trunc_i32(fmaf(x - 4.0f, 0.01f, 1.0f) * 256.0f));
        return wrap16(trunc_i32(fmaf(x, 0.125f, 0.5f) * 256.0f));
    case LEAKY: return x > 0.0f ? v : wrap16(trunc_i32(x * 25.6f));
    case ELU: return x >= 0.0f ? v : wrap16(trunc_i32((expf(x) - 1.0f) * 256.0f));
    case LOGGY: return wrap16(trunc_i32((2.0f / (expf(-x) + 1.0f) - 1.0f) * 256.0f));
    case STAIR: return wrap16(trunc_i32(stair_f(x) * 256.0f));
    case HARDTAN: return wrap16(trunc_i32(fminf(fmaxf(x, -1.0f), 1.0f) * 256.0f));
    case LHTAN:
        if (x < 0.0f)
            return wrap16(trunc_i32(x * 0.256f));
        if (x > 1.0f)
            return wrap16(trunc_i32(fmaf(x - 1.0f, 0.001f, 1.0f) * 256.0f));
        return v;
    default: return 0;
    }
}

void activate_array_f32_cpu(float *x, int n, int a)
{
    /* LINEAR is the identity, so the array need not be touched. */
    if (a == LINEAR)
        return;
    for (int i = 0; i < n; ++i)
        x[i] = activate_f(x[i], a);
}

void activate_array_i16_cpu(int16_t *x, int n, int a)
{
    if (a == LINEAR)
        return;
    for (int i = 0; i < n; ++i)
        x[i] = activate_i16(x[i], a);
}

void activate_array_cpu(void *x, int n, int a, int ffmt)
{
    if (n <= 0)
        return;
    /* ffmt must describe the real element type of x, as the pointer is converted unchecked; other
       formats leave the array as it is. */
    if (ffmt == FFMT_FLT32)
        activate_array_f32_cpu(x, n, a);
    else if (ffmt == FFMT_FIX16)
        activate_array_i16_cpu(x, n, a);
}

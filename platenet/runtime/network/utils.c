/* Small utilities of the runtime: time, argument vectors, path and string
 * helpers, top-k, array means and running sums. */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platenet/cfg.h"

double get_time(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void del_arg(int argc, char **argv, int index)
{
    if (index < 0 || index >= argc)
        return;
    for (int i = index; i < argc - 1; ++i)
        argv[i] = argv[i + 1];
    argv[argc - 1] = NULL;
}

int find_arg(int argc, char *argv[], const char *arg)
{
    for (int i = 0; i < argc; ++i) {
        if (!argv[i])
            continue;
        if (strcmp(argv[i], arg) == 0) {
            del_arg(argc, argv, i);
            return 1;
        }
    }
    return 0;
}

/* Index of the flag with a value behind it, or -1. */
static int find_flag_with_value(int argc, char **argv, const char *arg)
{
    for (int i = 0; i < argc - 1; ++i) {
        if (argv[i] && argv[i + 1] && strcmp(argv[i], arg) == 0)
            return i;
    }
    return -1;
}

int find_int_arg(int argc, char **argv, const char *arg, int def)
{
    int i = find_flag_with_value(argc, argv, arg);
    if (i < 0)
        return def;
    def = (int)strtol(argv[i + 1], NULL, 10);
    del_arg(argc, argv, i);
    del_arg(argc, argv, i);
    return def;
}

float find_float_arg(int argc, char **argv, const char *arg, float def)
{
    int i = find_flag_with_value(argc, argv, arg);
    if (i < 0)
        return def;
    def = (float)strtod(argv[i + 1], NULL);
    del_arg(argc, argv, i);
    del_arg(argc, argv, i);
    return def;
}

char *find_char_arg(int argc, char **argv, const char *arg, char *def)
{
    int i = find_flag_with_value(argc, argv, arg);
    if (i < 0)
        return def;
    def = argv[i + 1];
    del_arg(argc, argv, i);
    del_arg(argc, argv, i);
    return def;
}

char *get_filename(const char *path, char *out)
{
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const char *dot = strrchr(base, '.');
    size_t len = dot ? (size_t)(dot - base) : strlen(base);
    if (!out) {
        out = malloc(len + 1);
        if (!out)
            return NULL;
    }
    memcpy(out, base, len);
    out[len] = '\0';
    return out;
}

void find_replace(const char *str, const char *orig, const char *rep, char *output)
{
    char buffer[4096] = {0};
    strncpy(buffer, str, sizeof(buffer) - 1);
    char *p = strstr(buffer, orig);
    if (!p) {
        strcpy(output, buffer);
        return;
    }
    *p = '\0';
    /* output may alias str: everything comes from the work buffer. */
    size_t head = strlen(buffer);
    size_t rep_len = strlen(rep);
    const char *tail = p + strlen(orig);
    size_t tail_len = strlen(tail);
    memmove(output, buffer, head);
    memcpy(output + head, rep, rep_len);
    memmove(output + head + rep_len, tail, tail_len);
    output[head + rep_len + tail_len] = '\0';
}

void free_ptrs(void **ptrs, int n)
{
    if (!ptrs || n <= 0)
        return;
    for (int i = 0; i < n; ++i)
        free(ptrs[i]);
    free(ptrs);
}

void top_k(const float *a, int n, int k, int *index)
{
    for (int j = 0; j < k; ++j)
        index[j] = -1;
    for (int i = 0; i < n; ++i) {
        int curr = i;
        for (int j = 0; j < k; ++j) {
            if (index[j] < 0 || a[curr] > a[index[j]]) {
                int swap = curr;
                curr = index[j];
                index[j] = swap;
                if (curr < 0)
                    break;
            }
        }
    }
}

void mean_arrays(float **a, int n, int els, float *avg)
{
    memset(avg, 0, (size_t)(els > 0 ? els : 0) * sizeof(float));
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < els; ++i)
            avg[i] += a[j][i];
    float inv = 1.0f / (float)n;
    for (int i = 0; i < els; ++i)
        avg[i] *= inv;
}

void cumsum_int(int n, const int *in, int *out)
{
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += in[i];
        out[i] = sum;
    }
}

int64_t atou_strip(const char *s)
{
    char digits[32];
    int n = 0;
    for (; *s && n < 31; ++s)
        if (*s >= '0' && *s <= '9')
            digits[n++] = *s;
    digits[n] = '\0';
    return n ? strtoll(digits, NULL, 10) : 0;
}

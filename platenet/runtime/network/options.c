/* Typed look-ups over option lists, with defaults and the report of
 * options never looked up. */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "platenet/cfg.h"

/* Reads the leading integer of v into *out; 0 (and the option marked
 * OPTION_OUT_OF_RANGE) when it does not fit an int. */
static int read_int(option *p, const char *v, int *out)
{
    /* strtol sets errno only on failure, so an old value must be cleared first. */
    errno = 0;
    long n = strtol(v, NULL, 10);
    /* Where long is wider than int, the limits catch the overflow; where both have the same width,
       only ERANGE does. *out is left untouched. */
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX) {
        p->used = OPTION_OUT_OF_RANGE;
        return 0;
    }
    *out = (int)n;
    return 1;
}

static option *option_lookup(list *l, const char *key)
{
    if (!l)
        return NULL;
    /* The first match wins when a key occurs twice, and the later one stays unmarked. */
    for (list_node *n = l->front; n; n = n->next) {
        option *p = n->value;
        if (strcmp(p->key, key) == 0) {
            /* The out-of-range mark must survive repeated look-ups, or the check after parsing
               would miss it. */
            if (p->used != OPTION_OUT_OF_RANGE)
                p->used = 1;
            return p;
        }
    }
    return NULL;
}

char *option_find(list *l, const char *key)
{
    option *p = option_lookup(l, key);
    /* The result points into the option's own line and is not a copy. Null means a missing key or
       a key without a value. */
    return p ? p->val : NULL;
}

char *option_find_str(list *l, const char *key, char *def, int quiet)
{
    char *v = option_find(l, key);
    if (v)
        return v;
    if (def && !quiet)
        printf("%s: Using default '%s'\n", key, def);
    return def;
}

int option_find_int(list *l, const char *key, int def, int quiet)
{
    option *p = option_lookup(l, key);
    int n = def;
    if (p && p->val) {
        /* A number that does not fit leaves n at the default; the mark on the option is the only
           sign of it. */
        read_int(p, p->val, &n);
        return n;
    }
    if (!quiet)
        printf("%s: Using default '%d'\n", key, def);
    return def;
}

float option_find_float(list *l, const char *key, int quiet, float def)
{
    char *v = option_find(l, key);
    /* Text without a leading number gives 0 here, not the default. */
    if (v)
        return (float)strtod(v, NULL);
    if (!quiet)
        printf("%s: Using default '%f'\n", key, def);
    return def;
}

static int list_count(const char *v)
{
    if (!v)
        return 0;
    /* Items are commas plus one, so "-1,8" counts 2. */
    int count = 1;
    for (; *v; ++v)
        if (*v == ',')
            ++count;
    return count;
}

int option_find_int_list(list *l, const char *key, int **out)
{
    option *p = option_lookup(l, key);
    const char *v = p ? p->val : NULL;
    int count = list_count(v);
    /* A null out asks for the count alone and allocates nothing. */
    if (!out)
        return count;
    /* At least one element is allocated, so an empty list also gives the caller an array to free. */
    int *a = calloc(count > 0 ? (size_t)count : 1, sizeof(int));
    *out = a;
    if (!a)
        return 0;
    for (int i = 0; i < count; ++i) {
        /* Conversion stops at the comma and strchr then steps past it: "-1,8" stores -1, then 8.
           One item out of range marks the whole option. */
        read_int(p, v, &a[i]);
        v = strchr(v, ',');
        if (!v)
            break;
        ++v;
    }
    return count;
}

int option_find_float_list(list *l, const char *key, float **out)
{
    const char *v = option_find(l, key);
    int count = list_count(v);
    if (!out)
        return count;
    float *a = calloc(count > 0 ? (size_t)count : 1, sizeof(float));
    *out = a;
    if (!a)
        return 0;
    /* The same walk as for integers, but values here never set the out-of-range mark. */
    for (int i = 0; i < count; ++i) {
        a[i] = (float)strtod(v, NULL);
        v = strchr(v, ',');
        if (!v)
            break;
        ++v;
    }
    return count;
}

void option_unused(list *l)
{
    if (!l)
        return;
    for (list_node *n = l->front; n; n = n->next) {
        option *p = n->value;
        /* A repeated key shows up here as well, since look-ups mark only its first occurrence. */
        if (!p->used)
            printf("Unused field: '%s = %s'\n", p->key, p->val ? p->val : "(null)");
    }
}

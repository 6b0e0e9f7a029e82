/* Typed look-ups over option lists, with defaults and the report of
 * options never looked up. */
#include <stdlib.h>
#include <string.h>

#include "platenet/cfg.h"

char *option_find(list *l, const char *key)
{
    if (!l)
        return NULL;
    for (list_node *n = l->front; n; n = n->next) {
        option *p = n->value;
        if (strcmp(p->key, key) == 0) {
            p->used = 1;
            return p->val;
        }
    }
    return NULL;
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
    char *v = option_find(l, key);
    if (v)
        return (int)strtol(v, NULL, 10);
    if (!quiet)
        printf("%s: Using default '%d'\n", key, def);
    return def;
}

float option_find_float(list *l, const char *key, int quiet, float def)
{
    char *v = option_find(l, key);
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
    int count = 1;
    for (; *v; ++v)
        if (*v == ',')
            ++count;
    return count;
}

int option_find_int_list(list *l, const char *key, int **out)
{
    const char *v = option_find(l, key);
    int count = list_count(v);
    if (!out)
        return count;
    int *a = calloc(count > 0 ? (size_t)count : 1, sizeof(int));
    *out = a;
    if (!a)
        return 0;
    for (int i = 0; i < count; ++i) {
        a[i] = (int)strtol(v, NULL, 10);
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
        if (!p->used)
            printf("Unused field: '%s = %s'\n", p->key, p->val ? p->val : "(null)");
    }
}

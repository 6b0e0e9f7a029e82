/* Field readers of the metadata line: the time item and the object items.
 * Numbers read like strtol/strtod in the C locale (whatever the process
 * locale); reals that are no finite 32-bit float read as 0. */
#include <float.h>
#include <math.h>
#include <string.h>

#include <glib.h>

#include "meta_json.h"

static int32_t read_int32(const char *text)
{
    gint64 value = g_ascii_strtoll(text, NULL, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int32_t)value;
}

static float read_float(const char *text)
{
    double value = g_ascii_strtod(text, NULL);
    if (!isfinite(value) || fabs(value) > FLT_MAX)
        return 0.0f;
    return (float)value;
}

/* Copies at most sizeof(OBJ.class) - 1 bytes, cut before a split UTF-8
 * character, and zero-fills the rest. */
static void copy_class(char *target, size_t size, const char *text)
{
    size_t length = strlen(text);
    if (length > size - 1) {
        length = size - 1;
        while (length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80)
            --length;
    }
    memset(target, 0, size);
    memcpy(target, text, length);
}

int parse_time(const char *time_str, meta_timestamp_t *timestamp, int32_t *process_time)
{
    gchar **fields = g_strsplit(time_str ? time_str : "", ":", -1);
    if (fields[0]) {
#ifdef META_FLAVOUR_YQ
        *timestamp = g_ascii_strtoll(fields[0], NULL, 10);
#else
        *timestamp = g_ascii_strtoull(fields[0], NULL, 10);
#endif
        if (fields[1])
            *process_time = read_int32(fields[1]);
    }
    g_strfreev(fields);
    return 1;
}

int parse_obj(const char *obj_str, OBJ *obj)
{
    gchar **fields = g_strsplit(obj_str ? obj_str : "", ":", -1);
    float *reals[] = {&obj->x0, &obj->y0, &obj->x1, &obj->y1, &obj->score};
    size_t index = 0;
    if (fields[index])
        copy_class(obj->META_OBJ_CLASS, sizeof obj->META_OBJ_CLASS, fields[index++]);
    for (size_t real = 0; real < G_N_ELEMENTS(reals) && fields[index]; ++real)
        *reals[real] = read_float(fields[index++]);
    if (fields[index])
        obj->tid = read_int32(fields[index]);
    g_strfreev(fields);
    return 1;
}

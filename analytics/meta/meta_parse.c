/* Field readers of the metadata line: the time item and the object items.
 * Numbers read like strtol/strtod in the C locale (whatever the process
 * locale); reals that are no finite 32-bit float read as 0. */
#include <float.h>
#include <math.h>
#include <string.h>

#include <glib.h>

#include "meta_items.h"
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

/* Plain decimals ("-12.345", "6e-3") whose digits make an integer of at
 * most 2^53 and whose power of ten is at most 22 either way: both are exact
 * doubles, so one multiplication or division gives the correctly rounded
 * value that strtod gives. Returns 0 for anything else (other forms, more
 * digits, text after the number other than the field's end). */
static int plain_decimal(const char *text, double *value)
{
    static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char *p = text;
    int negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    uint64_t digits = 0;
    int any = 0, scale = 0, point = 0;
    for (;; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (digits > ((uint64_t)1 << 53) / 10)
                return 0;
            digits = digits * 10 + (uint64_t)(*p - '0');
            scale -= point;
            any = 1;
        } else if (*p == '.' && !point) {
            point = 1;
        } else {
            break;
        }
    }
    if (!any)
        return 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        int exponent_negative = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        if (*p < '0' || *p > '9')
            return 0;
        int exponent = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (exponent > 1000)
                return 0;
            exponent = exponent * 10 + (*p - '0');
        }
        scale += exponent_negative ? -exponent : exponent;
    }
    if ((*p != ':' && *p != ',' && *p != '\0') || digits > ((uint64_t)1 << 53) || scale > 22 || scale < -22)
        return 0;
    double v = (double)digits;
    v = scale >= 0 ? v * powers[scale] : v / powers[-scale];
    *value = negative ? -v : v;
    return 1;
}

static float read_float(const char *text)
{
    double value;
    if (!plain_decimal(text, &value))
        value = g_ascii_strtod(text, NULL);
    if (!isfinite(value) || fabs(value) > FLT_MAX)
        return 0.0f;
    return (float)value;
}

/* Copies at most sizeof(OBJ.class) - 1 of the `length` bytes of `text`, cut
 * before a split UTF-8 character, and zero-fills the rest. */
static void copy_class(char *target, size_t size, const char *text, size_t length)
{
    if (length > size - 1) {
        length = size - 1;
        while (length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80)
            --length;
    }
    memset(target, 0, size);
    memcpy(target, text, length);
}

/* The number readers stop at the first byte that cannot continue a number,
 * and ':' and ',' never can: they read a field in place as they would read
 * it alone. */
static const char *field_end(const char *field, const char *end)
{
    const char *colon = memchr(field, ':', (size_t)(end - field));
    return colon ? colon : end;
}

void meta_read_time(const char *begin, const char *end, meta_timestamp_t *timestamp, int32_t *process_time)
{
    if (begin == end)
        return;
#ifdef META_FLAVOUR_YQ
    *timestamp = g_ascii_strtoll(begin, NULL, 10);
#else
    *timestamp = g_ascii_strtoull(begin, NULL, 10);
#endif
    const char *second = field_end(begin, end);
    if (second != end)
        *process_time = read_int32(second + 1);
}

void meta_read_obj(const char *begin, const char *end, OBJ *obj)
{
    if (begin == end)
        return;
    float *reals[] = {&obj->x0, &obj->y0, &obj->x1, &obj->y1, &obj->score};
    const char *stop = field_end(begin, end);
    copy_class(obj->META_OBJ_CLASS, sizeof obj->META_OBJ_CLASS, begin, (size_t)(stop - begin));
    for (size_t real = 0; real < G_N_ELEMENTS(reals) && stop != end; ++real) {
        const char *field = stop + 1;
        *reals[real] = read_float(field);
        stop = field_end(field, end);
    }
    if (stop != end)
        obj->tid = read_int32(stop + 1);
}

int parse_time(const char *time_str, meta_timestamp_t *timestamp, int32_t *process_time)
{
    const char *text = time_str ? time_str : "";
    meta_read_time(text, text + strlen(text), timestamp, process_time);
    return 1;
}

int parse_obj(const char *obj_str, OBJ *obj)
{
    const char *text = obj_str ? obj_str : "";
    meta_read_obj(text, text + strlen(text), obj);
    return 1;
}

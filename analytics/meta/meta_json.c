/* json_serialize: writes the JSON event document of one metadata line
 * straight into a bounded caller buffer, compact and with the build's real
 * precision, while the line is read in place: no document tree and no copies
 * of the items. */
#include <string.h>

#include <glib.h>

#include "meta_json.h"
#include "meta_items.h"
#include "meta_real.h"

#define META_TOPIC "Analytics/FieldDetector/ObjectDetected"

/* Output cursor: bytes past `size` are counted, not written. */
typedef struct {
    char *out;
    size_t size;
    size_t length;
} writer;

static void put(writer *w, const char *text, size_t n)
{
    if (w->length < w->size) {
        size_t room = w->size - w->length;
        memcpy(w->out + w->length, text, n < room ? n : room);
    }
    w->length += n;
}

#define PUT_LITERAL(w, text) put((w), (text), sizeof(text) - 1)

/* A JSON string of the valid UTF-8 `text` (`n` bytes): quote, backslash and
 * control characters escaped, everything else as it is. */
static void put_escaped(writer *w, const char *text, size_t n)
{
    static const char hex[] = "0123456789ABCDEF";
    PUT_LITERAL(w, "\"");
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        put(w, text + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': PUT_LITERAL(w, "\\\""); break;
        case '\\': PUT_LITERAL(w, "\\\\"); break;
        case '\b': PUT_LITERAL(w, "\\b"); break;
        case '\f': PUT_LITERAL(w, "\\f"); break;
        case '\n': PUT_LITERAL(w, "\\n"); break;
        case '\r': PUT_LITERAL(w, "\\r"); break;
        case '\t': PUT_LITERAL(w, "\\t"); break;
        default: {
            char seq[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            put(w, seq, sizeof seq);
        }
        }
    }
    put(w, text + run, n - run);
    PUT_LITERAL(w, "\"");
}

/* `text` as a JSON string, invalid UTF-8 replaced by U+FFFD. */
static void put_string(writer *w, const char *text)
{
    size_t n = strlen(text);
    if (g_utf8_validate(text, (gssize)n, NULL)) {
        put_escaped(w, text, n);
        return;
    }
    gchar *valid = g_utf8_make_valid(text, (gssize)n);
    put_escaped(w, valid, strlen(valid));
    g_free(valid);
}

static void put_integer(writer *w, int64_t value)
{
    char digits[24];
    size_t at = sizeof digits;
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    do {
        digits[--at] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        digits[--at] = '-';
    put(w, digits + at, sizeof digits - at);
}

static void put_real(writer *w, double value)
{
    char text[META_REAL_TEXT];
    put(w, text, meta_format_real(value, META_REAL_DIGITS, text));
}

static int skips_object(const OBJ *obj)
{
#ifdef META_FLAVOUR_YQ
    return strcmp(obj->META_OBJ_CLASS, "lp") == 0;
#else
    return obj->META_OBJ_CLASS[0] == '\0';
#endif
}

static double timestamp_value(meta_timestamp_t timestamp)
{
#ifdef META_FLAVOUR_YQ
    /* Whole seconds as a 32-bit signed value, clamped past 2038. */
    int64_t seconds = timestamp / 1000000;
    if (seconds > INT32_MAX)
        seconds = INT32_MAX;
    if (seconds < INT32_MIN)
        seconds = INT32_MIN;
    return (double)(int32_t)seconds;
#else
    return (double)timestamp / 1000000.0;
#endif
}

static void put_annotation(writer *w, const OBJ *obj, int first)
{
    if (first)
        PUT_LITERAL(w, "{\"class\":");
    else
        PUT_LITERAL(w, ",{\"class\":");
    put_string(w, obj->META_OBJ_CLASS);
    PUT_LITERAL(w, ",\"score\":");
    put_real(w, obj->score);
    PUT_LITERAL(w, ",\"track_id\":");
    put_integer(w, obj->tid);
    PUT_LITERAL(w, ",\"bbox\":[");
    put_real(w, obj->x0);
    PUT_LITERAL(w, ",");
    put_real(w, obj->y0);
    PUT_LITERAL(w, ",");
    put_real(w, obj->x1);
    PUT_LITERAL(w, ",");
    put_real(w, obj->y1);
    PUT_LITERAL(w, "]}");
}

/* The document: source, topic and the annotations in line order, then the
 * time of the last time item when there was one. An empty line has no
 * items; otherwise every comma starts one more (possibly empty) item. */
static void put_document(writer *w, const char *source, const char *metastr)
{
    PUT_LITERAL(w, "{\"source\":");
    put_string(w, source);
    PUT_LITERAL(w, ",\"topic\":\"" META_TOPIC "\",\"metadata\":{\"annotations\":[");
    meta_timestamp_t timestamp = META_TIMESTAMP_INITIAL;
    int32_t process_time = 0;
    int have_time = 0, first = 1;
    const char *item = metastr;
    while (*metastr) {
        const char *end = strchr(item, ',');
        if (!end)
            end = item + strlen(item);
        if (META_IS_TIME_ITEM(timestamp)) {
            meta_read_time(item, end, &timestamp, &process_time);
            have_time = 1;
        } else {
            OBJ obj;
            memset(&obj, 0, sizeof obj);
            meta_read_obj(item, end, &obj);
            if (!skips_object(&obj)) {
                put_annotation(w, &obj, first);
                first = 0;
            }
        }
        if (*end == '\0')
            break;
        item = end + 1;
    }
    PUT_LITERAL(w, "]}");
    if (have_time) {
        PUT_LITERAL(w, ",\"timestamp\":");
        put_real(w, timestamp_value(timestamp));
        PUT_LITERAL(w, ",\"process_time\":");
        put_integer(w, process_time / 1000);
    }
    PUT_LITERAL(w, "}");
}

int json_serialize_n(const char *source, const char *metastr, char *result, size_t size)
{
    if (!result || size == 0)
        return 0;
    writer w = {result, size - 1, 0};
    put_document(&w, source ? source : "", metastr ? metastr : "");
    if (w.length > size - 1) {
        /* A partial text is wiped. */
        memset(result, 0, size);
        return 0;
    }
    result[w.length] = '\0';
    return 1;
}

int json_serialize(const char *source, const char *metastr, char *result)
{
    return json_serialize_n(source, metastr, result, META_JSON_BUFFER_SIZE);
}

/* json_serialize: builds the JSON event document of one metadata line with
 * jansson and writes it, compact and with the build's real precision, into
 * a bounded caller buffer. */
#include <string.h>

#include <glib.h>
#include <jansson.h>

#include "meta_json.h"

#define META_TOPIC "Analytics/FieldDetector/ObjectDetected"

/* A jansson string of `text`, invalid UTF-8 replaced by U+FFFD. */
static json_t *utf8_string(const char *text)
{
    if (g_utf8_validate(text, -1, NULL))
        return json_string(text);
    gchar *valid = g_utf8_make_valid(text, -1);
    json_t *string = json_string(valid);
    g_free(valid);
    return string;
}

static int skips_object(const OBJ *obj)
{
#ifdef META_FLAVOUR_YQ
    return strcmp(obj->META_OBJ_CLASS, "lp") == 0;
#else
    return obj->META_OBJ_CLASS[0] == '\0';
#endif
}

static json_t *timestamp_value(meta_timestamp_t timestamp)
{
#ifdef META_FLAVOUR_YQ
    /* Whole seconds as a 32-bit signed value, clamped past 2038. */
    int64_t seconds = timestamp / 1000000;
    if (seconds > INT32_MAX)
        seconds = INT32_MAX;
    if (seconds < INT32_MIN)
        seconds = INT32_MIN;
    return json_real((double)(int32_t)seconds);
#else
    return json_real((double)timestamp / 1000000.0);
#endif
}

/* 0 or -1 (memory) */
static int set_time(json_t *document, meta_timestamp_t timestamp, int32_t process_time)
{
    if (json_object_set_new(document, "timestamp", timestamp_value(timestamp)) < 0)
        return -1;
    return json_object_set_new(document, "process_time", json_integer(process_time / 1000));
}

static json_t *annotation_of(const OBJ *obj)
{
    json_t *annotation = json_object();
    json_t *bbox = json_array();
    if (!annotation || !bbox ||
        json_object_set_new(annotation, "class", utf8_string(obj->META_OBJ_CLASS)) < 0 ||
        json_object_set_new(annotation, "score", json_real(obj->score)) < 0 ||
        json_object_set_new(annotation, "track_id", json_integer(obj->tid)) < 0 ||
        json_array_append_new(bbox, json_real(obj->x0)) < 0 ||
        json_array_append_new(bbox, json_real(obj->y0)) < 0 ||
        json_array_append_new(bbox, json_real(obj->x1)) < 0 ||
        json_array_append_new(bbox, json_real(obj->y1)) < 0) {
        json_decref(bbox);
        json_decref(annotation);
        return NULL;
    }
    if (json_object_set_new(annotation, "bbox", bbox) < 0) {
        json_decref(annotation);
        return NULL;
    }
    return annotation;
}

/* The document of `metastr`, or NULL when memory ran out. */
static json_t *build_document(const char *source, const char *metastr)
{
    json_t *document = json_object();
    json_t *metadata = json_object();
    json_t *annotations = json_array();
    if (!document || !metadata || !annotations ||
        json_object_set_new(document, "source", utf8_string(source)) < 0 ||
        json_object_set_new(document, "topic", json_string(META_TOPIC)) < 0 ||
        json_object_set(metadata, "annotations", annotations) < 0 ||
        json_object_set(document, "metadata", metadata) < 0)
        goto fail;

    gchar **items = g_strsplit(metastr, ",", -1);
    meta_timestamp_t timestamp = META_TIMESTAMP_INITIAL;
    int32_t process_time = 0;
    for (gchar **item = items; *item; ++item) {
        if (META_IS_TIME_ITEM(timestamp)) {
            parse_time(*item, &timestamp, &process_time);
            if (set_time(document, timestamp, process_time) < 0)
                goto fail_items;
            continue;
        }
        OBJ obj;
        memset(&obj, 0, sizeof obj);
        parse_obj(*item, &obj);
        if (skips_object(&obj))
            continue;
        if (json_array_append_new(annotations, annotation_of(&obj)) < 0)
            goto fail_items;
    }
    g_strfreev(items);
    json_decref(annotations);
    json_decref(metadata);
    return document;

fail_items:
    g_strfreev(items);
fail:
    json_decref(annotations);
    json_decref(metadata);
    json_decref(document);
    return NULL;
}

int json_serialize_n(const char *source, const char *metastr, char *result, size_t size)
{
    if (!result || size == 0)
        return 0;
    json_t *document = build_document(source ? source : "", metastr ? metastr : "");
    if (!document) {
        result[0] = '\0';
        return -1;
    }
    size_t flags = JSON_COMPACT | JSON_REAL_PRECISION(META_REAL_DIGITS);
    size_t needed = json_dumpb(document, result, size - 1, flags);
    json_decref(document);
    if (needed == 0 || needed > size - 1) {
        /* json_dumpb gives 0 on a failed write; a partial text is wiped. */
        memset(result, 0, size);
        return needed == 0 ? -1 : 0;
    }
    result[needed] = '\0';
    return 1;
}

int json_serialize(const char *source, const char *metastr, char *result)
{
    return json_serialize_n(source, metastr, result, META_JSON_BUFFER_SIZE);
}

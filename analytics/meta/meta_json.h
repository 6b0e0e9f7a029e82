/* C layer of the metadata converter: a metadata line ("ts:ptime,class:x0:
 * y0:x1:y1:score:tid,...") to its JSON event document. Exported by the
 * yq_meta and metaconv modules; the two builds differ as meta_flavour.h says. */
#ifndef META_JSON_H
#define META_JSON_H

#include <stddef.h>
#include <stdint.h>

#include "meta_flavour.h"

#ifdef __cplusplus
extern "C" {
#define META_OBJ_CLASS class_name
#else
#define META_OBJ_CLASS class
#endif

#define META_EXPORT __attribute__((visibility("default")))

/* One object item while it is converted. */
typedef struct {
    char META_OBJ_CLASS[32]; /* zero-terminated, cut to at most 31 bytes */
    float x0;
    float y0;
    float x1;
    float y1;
    float score;
    int32_t tid;
} OBJ;

/* Writes the document of `metastr` for `source` (zero-terminated UTF-8;
 * NULL reads as empty) into `result`, zero-terminated. `result` is the
 * caller's and must hold META_JSON_BUFFER_SIZE bytes. Returns 1; 0 when the
 * document does not fit (`result` is then left empty); -1 when memory ran
 * out. */
META_EXPORT int json_serialize(const char *source, const char *metastr, char *result);

/* json_serialize into a caller buffer of `size` bytes. */
META_EXPORT int json_serialize_n(const char *source, const char *metastr, char *result, size_t size);

/* Reads the time item: field 1 into *timestamp, field 2 into *process_time;
 * a missing field leaves its target unchanged. Returns 1. */
META_EXPORT int parse_time(const char *time_str, meta_timestamp_t *timestamp, int32_t *process_time);

/* Reads an object item into the caller's zeroed `obj`: class, x0, y0, x1,
 * y1, score, tid; a missing field leaves its member unchanged. Returns 1. */
META_EXPORT int parse_obj(const char *obj_str, OBJ *obj);

#ifdef __cplusplus
}
#endif

#endif

/* Client of the configuration database service (sysdb): typed reads and writes
 * of dotted keys such as "sys.info.swver". Use from one thread at a time. */
#ifndef YQ_SYSDB_PROXY_H
#define YQ_SYSDB_PROXY_H

#include <stdint.h>

#include <json-c/json.h>

#include "yq_svchub_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Last string read for each key, keyed by key; owned by the library, created
 * on the first string read and never emptied. */
YQ_SVCHUB_API extern struct json_object *g_str_cached;

/* Connects on first use: learns the port from notify (asking once a second
 * until the service is registered), then connects a request socket. After a
 * lost exchange only the socket is made anew. */
YQ_SVCHUB_API void yq_sysdb_zmq_initialize(void);

/* Closes the socket and terminates the context, each only if it exists; the
 * next operation connects again. */
YQ_SVCHUB_API void yq_sysdb_zmq_finalize(void);

/* Sends "get_<type>" (type "bool", "uint" or "str") for `key`. Returns the
 * result or NULL; the caller owns it and releases it with json_object_put(). */
YQ_SVCHUB_API struct json_object *yq_sysdb_get_value(const char *type, const char *key);

/* A boolean gives 0 or 1, an integer its 32-bit value; anything else 0. */
YQ_SVCHUB_API int yq_sysdb_get_bool(const char *key);

/* An integer gives its low 32 bits; anything else 0. */
YQ_SVCHUB_API uint32_t yq_sysdb_get_uint(const char *key);

/* A string result: the library's cached copy, valid until the same key is
 * read again (the caller must not free it). No answer: a static "". Any other
 * result: NULL. */
YQ_SVCHUB_API const char *yq_sysdb_get_str_nocopy(const char *key);

/* Stores a copy of `text` under `key` in g_str_cached, dropping the key's
 * previous entry, and returns the copy's text (owned by the cache, valid until
 * the key is cached again). NULL for a NULL key or text. */
YQ_SVCHUB_API const char *yq_sysdb_cache_str(const char *key, const char *text);

/* Writes `value` under `key` ("set_uint"). Returns 1 when the service answered
 * with a result other than false, 0 otherwise. */
YQ_SVCHUB_API int yq_sysdb_set_uint(const char *key, uint32_t value);

/* Writes the flag `value` under `key` ("set_bool"), sent as the unsigned
 * number the caller passes. Returns 1 when the service answered with a result
 * other than false, 0 otherwise. */
YQ_SVCHUB_API int yq_sysdb_set_bool(const char *key, int value);

#ifdef __cplusplus
}
#endif

#endif

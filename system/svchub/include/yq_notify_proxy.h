/* Client of the notify service at tcp://127.0.0.1:732, which tells the other
 * services' ports by name. A fresh request socket is used for every request.
 * Use from one thread at a time. */
#ifndef YQ_NOTIFY_PROXY_H
#define YQ_NOTIFY_PROXY_H

#include <json-c/json.h>

#include "yq_svchub_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the context on first use, then replaces the request socket with a new
 * one connected to the notify service. */
YQ_SVCHUB_API void yq_notify_zmq_initialize(void);

/* Closes the socket and terminates the context, each only if it exists. */
YQ_SVCHUB_API void yq_notify_zmq_finalize(void);

/* Asks "get_params" for `name`. Returns the reply's result or NULL; the caller
 * owns it and releases it with json_object_put(). */
YQ_SVCHUB_API struct json_object *_yq_notify_rpc_get_params(const char *name);

/* Element 0 of the "get_params" result for `name` when it is a JSON integer,
 * else 0. */
YQ_SVCHUB_API int yq_notify_rpc_get_param0(const char *name);

#ifdef __cplusplus
}
#endif

#endif

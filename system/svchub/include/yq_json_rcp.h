/* JSON-RPC 2.0 requests and replies over a ZeroMQ request socket.
 * One request is one frame on one line; one reply is one frame of at most
 * 255 bytes. */
#ifndef YQ_JSON_RCP_H
#define YQ_JSON_RCP_H

#include <json-c/json.h>

#include "yq_svchub_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest request, in characters; a request that would be longer is not sent. */
#define YQ_JSON_RPC_REQUEST_MAX 255
/* Longest reply, in bytes; a longer reply is refused. */
#define YQ_JSON_RPC_REPLY_MAX 255

/* Sends {"id": "<16 hex>", "jsonrpc": "2.0", "method": <method>, "params": <params>}
 * on `socket`. `params` is a JSON array text inserted unchanged. Returns 1 when
 * the send did not fail, 0 otherwise. Nothing is retained. */
YQ_SVCHUB_API int yq_json_rpc_send(void *socket, const char *method, const char *params);

/* Receives one reply on `socket` (up to its receive time-out) and returns a
 * deep copy of its "result" member, or NULL when no reply came, it did not
 * parse, it carried a non-null "error" or no result. The caller owns the
 * returned value and releases it with json_object_put(). */
YQ_SVCHUB_API struct json_object *yq_json_rpc_recv(void *socket);

#ifdef __cplusplus
}
#endif

#endif

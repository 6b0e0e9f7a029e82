/* Client of the notify service on its fixed port: a fresh request socket for
 * every request, so a lost exchange never affects the next one. */
#include "yq_notify_proxy.h"

#include <stdio.h>

#include <zmq.h>

#include "yq_json_rcp.h"
#include "yq_rpc_internal.h"

#define NOTIFY_PORT 732
#define NOTIFY_TIMEOUT_MS 1000
#define NOTIFY_PARAMS_MAX 127

static void *notify_context;
static void *notify_socket;

void yq_notify_zmq_initialize(void)
{
    if (!notify_context)
        notify_context = yq_rpc_context_new();
    yq_rpc_socket_close(&notify_socket);
    notify_socket = yq_rpc_socket_open(notify_context, NOTIFY_PORT, NOTIFY_TIMEOUT_MS);
}

void yq_notify_zmq_finalize(void)
{
    yq_rpc_socket_close(&notify_socket);
    if (notify_context) {
        zmq_ctx_term(notify_context);
        notify_context = NULL;
    }
}

struct json_object *_yq_notify_rpc_get_params(const char *name)
{
    char params[NOTIFY_PARAMS_MAX + 1];
    int answered;

    if (!yq_json_rpc_params_str(params, sizeof params, name)) {
        printf("[%s:%d] name does not fit a request\n", "_yq_notify_rpc_get_params", __LINE__);
        return NULL;
    }
    yq_notify_zmq_initialize();
    if (!yq_json_rpc_send_traced(notify_socket, "get_params", params, 1))
        return NULL;
    return yq_json_rpc_recv_traced(notify_socket, 1, &answered);
}

int yq_notify_rpc_get_param0(const char *name)
{
    struct json_object *value = _yq_notify_rpc_get_params(name);
    struct json_object *first;
    int param = 0;

    if (!value) {
        printf("[%s:%d] obj is null\n", "yq_notify_rpc_get_param0", 70);
        return 0;
    }
    if (json_object_is_type(value, json_type_array) && json_object_array_length(value) > 0) {
        first = json_object_array_get_idx(value, 0);
        if (json_object_is_type(first, json_type_int))
            param = json_object_get_int(first);
    }
    json_object_put(value);
    return param;
}

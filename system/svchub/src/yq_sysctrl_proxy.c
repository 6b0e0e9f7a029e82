/* Client of the system-control service: access tokens and factory reset. The
 * port is asked of notify a bounded number of times. */
#include "yq_sysctrl_proxy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "yq_json_rcp.h"
#include "yq_rpc_internal.h"

#define SYSCTRL_PARAMS_MAX 127

static yq_rpc_channel sysctrl = {
    .port_name = "YQ_RPC_PORT_YqSysCtrl", .timeout_ms = 10000, .max_asks = 12};

int yq_sysctrl_zmq_initialize(void)
{
    return yq_rpc_channel_initialize(&sysctrl);
}

void yq_sysctrl_zmq_finalize(void)
{
    yq_rpc_channel_finalize(&sysctrl);
}

char *yq_sysctrl_get_access_token(const char *user, const char *password)
{
    const char *fn = "yq_sysctrl_get_access_token";
    char params[SYSCTRL_PARAMS_MAX + 1];
    struct json_object *value;
    char *token = NULL;

    if (!yq_sysctrl_zmq_initialize()) {
        printf("[%s:%d] failed to connect rpc server.\n", fn, 85);
        return NULL;
    }
    if (!yq_json_rpc_params_str2(params, sizeof params, user, password)) {
        printf("[%s:%d] credentials do not fit a request\n", fn, __LINE__);
        return NULL;
    }
    /* Neither the credentials nor the token are printed. */
    value = yq_rpc_channel_call(&sysctrl, "get_access_token", params, 0);
    if (!value) {
        printf("[%s:%d] obj is null\n", fn, 94);
        return NULL;
    }
    if (json_object_is_type(value, json_type_string)) {
        size_t length = (size_t)json_object_get_string_len(value);
        token = malloc(length + 1);
        if (token)
            memcpy(token, json_object_get_string(value), length + 1);
    }
    json_object_put(value);
    return token;
}

void yq_sysctrl_factory_reset(void)
{
    json_object_put(yq_rpc_channel_call(&sysctrl, "factory_reset", "[]", 1));
}

/* Client of the network service: restart of networking and its parameters
 * request. */
#include "yq_network_proxy.h"

#include "yq_json_rcp.h"
#include "yq_rpc_internal.h"

static yq_rpc_channel network = {
    .port_name = "YQ_RPC_PORT_YqNetwork", .timeout_ms = 10000, .max_asks = 0};

void yq_network_zmq_initialize(void)
{
    yq_rpc_channel_initialize(&network);
}

void yq_network_zmq_finalize(void)
{
    yq_rpc_channel_finalize(&network);
}

void yq_network_restart(void)
{
    json_object_put(yq_rpc_channel_call(&network, "restart", "[]", 1));
}

void yq_notify_get_params(const char *text)
{
    (void)text; /* never part of the request */
    json_object_put(yq_rpc_channel_call(&network, "get_params", "[]", 1));
}

/* Connection of one system service: ZeroMQ context and request socket, port
 * learnt from notify, and the replacement of a socket whose exchange was lost. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <zmq.h>

#include "yq_json_rcp.h"
#include "yq_notify_proxy.h"
#include "yq_rpc_internal.h"

#define ADDRESS_MAX 63

void *yq_rpc_context_new(void)
{
    void *context = zmq_ctx_new();
    if (!context)
        return NULL;
    zmq_ctx_set(context, ZMQ_IO_THREADS, 1);
    return context;
}

void *yq_rpc_socket_open(void *context, int port, int timeout_ms)
{
    char address[ADDRESS_MAX + 1];
    /* No linger: a request nobody took must not hold up closing or exit. */
    int linger = 0;
    void *socket;

    if (!context)
        return NULL;
    socket = zmq_socket(context, ZMQ_REQ);
    if (!socket)
        return NULL;
    snprintf(address, sizeof address, "tcp://127.0.0.1:%d", port);
    if (zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeout_ms, sizeof timeout_ms) != 0 ||
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms) != 0 ||
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
        zmq_connect(socket, address) != 0) {
        printf("[%s:%d] cannot connect %s: %s\n", "yq_rpc_socket_open", __LINE__, address,
               zmq_strerror(zmq_errno()));
        zmq_close(socket);
        return NULL;
    }
    return socket;
}

void yq_rpc_socket_close(void **socket)
{
    if (*socket) {
        zmq_close(*socket);
        *socket = NULL;
    }
}

/* Asks notify for the port; max_asks 0 asks once a second until it is known. */
static int learn_port(const yq_rpc_channel *channel)
{
    for (int ask = 1;; ask++) {
        int port = yq_notify_rpc_get_param0(channel->port_name);
        if (port > 0)
            return port;
        if (channel->max_asks > 0 && ask >= channel->max_asks)
            return 0;
        sleep(1);
    }
}

int yq_rpc_channel_initialize(yq_rpc_channel *channel)
{
    if (!channel->context) {
        int port = learn_port(channel);
        if (port <= 0)
            return 0;
        channel->context = yq_rpc_context_new();
        if (!channel->context)
            return 0;
        channel->port = port;
    }
    if (!channel->socket)
        channel->socket = yq_rpc_socket_open(channel->context, channel->port, channel->timeout_ms);
    return channel->socket != NULL;
}

void yq_rpc_channel_finalize(yq_rpc_channel *channel)
{
    yq_rpc_socket_close(&channel->socket);
    if (channel->context) {
        zmq_ctx_term(channel->context);
        channel->context = NULL;
    }
    channel->port = 0;
}

struct json_object *yq_rpc_channel_call(yq_rpc_channel *channel, const char *method,
                                        const char *params, int trace)
{
    struct json_object *result;
    int answered = 0;

    yq_rpc_channel_initialize(channel);
    if (!yq_json_rpc_send_traced(channel->socket, method, params, trace)) {
        yq_rpc_socket_close(&channel->socket);
        return NULL;
    }
    result = yq_json_rpc_recv_traced(channel->socket, trace, &answered);
    if (!answered)
        yq_rpc_socket_close(&channel->socket);
    return result;
}

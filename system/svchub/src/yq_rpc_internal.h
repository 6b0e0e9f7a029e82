/* Pieces shared by the units of libsvchub and hidden from its callers: traced
 * request and reply calls, params formatting and the per-service channel. */
#ifndef YQ_RPC_INTERNAL_H
#define YQ_RPC_INTERNAL_H

#include <stddef.h>

#include <json-c/json.h>

#define YQ_HIDDEN __attribute__((visibility("hidden")))

/* Like yq_json_rpc_send(); trace 0 keeps the request off standard output. */
YQ_HIDDEN int yq_json_rpc_send_traced(void *socket, const char *method, const char *params,
                                      int trace);

/* Like yq_json_rpc_recv(); trace 0 keeps the reply off standard output.
 * *answered is set to 1 when a reply frame arrived, 0 when none did. The caller
 * owns the returned value. */
YQ_HIDDEN struct json_object *yq_json_rpc_recv_traced(void *socket, int trace, int *answered);

/* Writes the JSON array `elements` as a params text ("[a, b]": elements encoded
 * by json-c, ", " between them) into `out` of `size` bytes. Returns 1 when the
 * whole text fits, 0 otherwise (out then holds no usable text). */
YQ_HIDDEN int yq_json_rpc_format_params(struct json_object *elements, char *out, size_t size);

/* Params text of one string, or of a string and an unsigned number, into `out`
 * of `size` bytes; 1 when it fits, 0 otherwise. */
YQ_HIDDEN int yq_json_rpc_params_str(char *out, size_t size, const char *text);
YQ_HIDDEN int yq_json_rpc_params_str2(char *out, size_t size, const char *first, const char *second);
YQ_HIDDEN int yq_json_rpc_params_str_uint(char *out, size_t size, const char *text,
                                          unsigned int value);

/* A result that reports success: present and not JSON false. */
YQ_HIDDEN int yq_json_rpc_result_ok(struct json_object *result);

/* New request socket of `context` with both time-outs set to `timeout_ms` and
 * no linger, connected to tcp://127.0.0.1:<port>; NULL on failure. */
YQ_HIDDEN void *yq_rpc_socket_open(void *context, int port, int timeout_ms);

/* Closes *socket when it is set and forgets it. */
YQ_HIDDEN void yq_rpc_socket_close(void **socket);

/* New ZeroMQ context with one I/O thread. */
YQ_HIDDEN void *yq_rpc_context_new(void);

/* One service reached through notify: its port name, time-out, how many times
 * the port is asked (0: until it is known) and its connection. */
typedef struct yq_rpc_channel {
    const char *port_name;
    int timeout_ms;
    int max_asks;
    void *context;
    void *socket;
    int port;
} yq_rpc_channel;

/* Connected already: makes the socket anew if the last exchange lost it.
 * Else learns the port and connects. Returns 1 when a socket is ready. */
YQ_HIDDEN int yq_rpc_channel_initialize(yq_rpc_channel *channel);

/* Closes the socket, terminates the context and forgets the port. */
YQ_HIDDEN void yq_rpc_channel_finalize(yq_rpc_channel *channel);

/* One exchange: initializes, sends, receives. A failed send or a missing reply
 * drops the socket so that a late reply is never taken for a later request.
 * Returns the result (caller owns it) or NULL. */
YQ_HIDDEN struct json_object *yq_rpc_channel_call(yq_rpc_channel *channel, const char *method,
                                                  const char *params, int trace);

#endif

/* Client of the network service: restart of networking. Use from one thread
 * at a time. */
#ifndef YQ_NETWORK_PROXY_H
#define YQ_NETWORK_PROXY_H

#include "yq_svchub_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connects on first use: learns the port from notify (asking once a second
 * until the service is registered), then connects a request socket. */
YQ_SVCHUB_API void yq_network_zmq_initialize(void);

/* Closes the socket and terminates the context, each only if it exists. */
YQ_SVCHUB_API void yq_network_zmq_finalize(void);

/* Sends "restart" and waits for the reply, which is discarded. */
YQ_SVCHUB_API void yq_network_restart(void);

/* Sends "get_params" with empty params to the network service; `text` does not
 * reach the request and the reply is discarded. */
YQ_SVCHUB_API void yq_notify_get_params(const char *text);

#ifdef __cplusplus
}
#endif

#endif

/* Client of the system-control service (sysctrl): access tokens and factory
 * reset. Use from one thread at a time. */
#ifndef YQ_SYSCTRL_PROXY_H
#define YQ_SYSCTRL_PROXY_H

#include "yq_svchub_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 1 when connected. Learns the port first, asking notify at most 12
 * times a second apart; 0 when the service is not registered (nothing is
 * kept, the next call asks again). */
YQ_SVCHUB_API int yq_sysctrl_zmq_initialize(void);

/* Closes the socket and terminates the context, each only if it exists. */
YQ_SVCHUB_API void yq_sysctrl_zmq_finalize(void);

/* Asks "get_access_token" for `user` and `password` (neither is printed).
 * Returns a newly allocated token the caller frees with free(), or NULL. */
YQ_SVCHUB_API char *yq_sysctrl_get_access_token(const char *user, const char *password);

/* Sends "factory_reset" and waits for the reply, which is discarded. */
YQ_SVCHUB_API void yq_sysctrl_factory_reset(void);

#ifdef __cplusplus
}
#endif

#endif

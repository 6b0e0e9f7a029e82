/* Internal steps of network building shared between its sources. */
#ifndef PLATENET_NETWORK_INTERNAL_H
#define PLATENET_NETWORK_INTERNAL_H

#include "platenet/network.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts consumers, assigns own and shared output buffers and allocates the
 * workspace; 0 or -1 (out of memory, message printed). */
int plan_network_buffers(network *net);
/* Output buffer size of a layer in bytes. */
int64_t layer_buffer_bytes(const layer *l);

#ifdef __cplusplus
}
#endif
#endif

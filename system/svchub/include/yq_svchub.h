/* libsvchub: client of the appliance's system services over ZeroMQ JSON-RPC.
 * Include this for the whole interface. */
#ifndef YQ_SVCHUB_H
#define YQ_SVCHUB_H

#include "yq_json_rcp.h"
#include "yq_network_proxy.h"
#include "yq_notify_proxy.h"
#include "yq_sysctrl_proxy.h"
#include "yq_sysdb_proxy.h"

#endif

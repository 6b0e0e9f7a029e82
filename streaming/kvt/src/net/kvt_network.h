/* Network layer of libkvt: local addresses, the pool of client UDP ports,
 * the RTSP connection, unicast and multicast RTP sockets and the receive
 * wrapper. Every socket is left non-blocking. */
#ifndef KVT_NETWORK_H
#define KVT_NETWORK_H

#include <stdint.h>

#include "support/kvt_def_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_NET_UDP_PORT_START 50300
#define KVT_NET_UDP_PORT_END 50400
#define KVT_NET_CONNECT_TRIES 30
#define KVT_NET_CONNECT_WAIT_MS 100
#define KVT_NET_RECV_BUFFER_SIZE 0x400000

/* Local addresses (IPv4 at most 15 characters, IPv6 at most 45); NULL or
 * empty clears one. Always 0. The getters return NULL when none is set. */
int kvt_net_set_ip(const char *p_ipv4, const char *p_ipv6);
const char *kvt_net_get_ipv4(void);
const char *kvt_net_get_ipv6(void);

/* Client port pool: bounds, the lowest free port (marked in use; -1 when
 * none is free), release of a port, and emptying of the in-use list. */
int kvt_net_set_udp_port_range(int p_start, int p_end);
int kvt_net_get_udp_port_avail(void);
int kvt_net_set_udp_unused_port(int p_udp_port);
/* The lowest pool port that is neither in use here nor held by any socket of
 * the system now (another program's, or an ephemeral port the kernel gave),
 * marked in use; -1 when there is none. Skipped ports stay free in the pool. */
int kvt_net_take_udp_port(void);
int kvt_net_finalize(void);

/* Connected non-blocking TCP socket to an IPv4 address or host name, after
 * at most KVT_NET_CONNECT_TRIES attempts KVT_NET_CONNECT_WAIT_MS apart; -1. */
int kvt_net_create_rtsp_sock(const char *p_ip, int p_port);
/* UDP socket bound to the client port and connected to the server port
 * (IPv6 when the address holds ':'); -1. */
int kvt_net_create_rtp_udp_sock(int p_client_port, const char *p_server_ip, int p_server_port);
/* UDP socket bound to the port and joined to the group; -1. IPv6 groups and
 * scopes use the interface that holds the configured local address. */
int kvt_net_create_rtp_mcast_sock(const char *p_mcast_dest, int p_mcast_port);
int kvt_net_set_recv_buffer_size(int p_fd, int p_recv_buffer_size);
/* One recv(): the count, 0 when nothing is waiting, -1 on an error or when
 * the peer closed the connection. */
int kvt_net_recv(int fd, unsigned char *recv_buf, int recv_size, int opt);
/* Bytes waiting to be read on a stream socket (FIONREAD), or -1. */
int kvt_net_queued(int fd);
void kvt_net_close_sock(int p_fd);

/* Sender report of an RTCP compound packet into the track's rtcp_ts and
 * rtp_time. Always 0. */
int kvt_rtcp_process_rtp(KVT_SESSION_ITEM *p_session_data, KVT_TRACK_ITEM *p_track_item,
                         unsigned char *p_payload, int p_payload_len);

#ifdef __cplusplus
}
#endif

#endif

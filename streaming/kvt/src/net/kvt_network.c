/* Sockets of libkvt and the client UDP port pool. */
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/kvt_network.h"
#include "kvt_util.h"

static char g_kvt_net_ipv4[16];
static char g_kvt_net_ipv6[46];
static int g_kvt_net_udp_port_start = KVT_NET_UDP_PORT_START;
static int g_kvt_net_udp_port_end = KVT_NET_UDP_PORT_END;
static GList *g_kvt_net_port_list; /* ports in use, ascending */

static void copy_text(char *dst, size_t size, const char *src)
{
    dst[0] = 0;
    if (src)
        g_strlcpy(dst, src, size);
}

int kvt_net_set_ip(const char *p_ipv4, const char *p_ipv6)
{
    copy_text(g_kvt_net_ipv4, sizeof g_kvt_net_ipv4, p_ipv4);
    copy_text(g_kvt_net_ipv6, sizeof g_kvt_net_ipv6, p_ipv6);
    return 0;
}

const char *kvt_net_get_ipv4(void)
{
    return g_kvt_net_ipv4[0] ? g_kvt_net_ipv4 : NULL;
}

const char *kvt_net_get_ipv6(void)
{
    return g_kvt_net_ipv6[0] ? g_kvt_net_ipv6 : NULL;
}

int kvt_net_set_udp_port_range(int p_start, int p_end)
{
    g_kvt_net_udp_port_start = p_start;
    g_kvt_net_udp_port_end = p_end;
    return 0;
}

static gint udp_port_sorter(gconstpointer item1, gconstpointer item2)
{
    return GPOINTER_TO_INT(item1) > GPOINTER_TO_INT(item2) ? 1 : 0;
}

int kvt_net_get_udp_port_avail(void)
{
    for (int port = g_kvt_net_udp_port_start; port <= g_kvt_net_udp_port_end; port++) {
        if (!g_list_find(g_kvt_net_port_list, GINT_TO_POINTER(port))) {
            g_kvt_net_port_list = g_list_insert_sorted(g_kvt_net_port_list, GINT_TO_POINTER(port),
                                                       udp_port_sorter);
            return port;
        }
    }
    return -1;
}

/* False when a socket of any program holds the UDP port now on an IPv4 or
 * IPv6 address. A probe that fails for another reason (no IPv6, no
 * permission) counts the port free: the real bind reports its error. */
static int udp_port_free(int port)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        struct sockaddr_in6 any6 = {0};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = htons((uint16_t)port);
        any6.sin6_addr = in6addr_any;
        /* Dual-stack: the bind also meets every IPv4 binding of the port. */
        int bound = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                    bind(fd, (struct sockaddr *)&any6, sizeof any6) == 0;
        int error = errno;
        close(fd);
        if (bound)
            return 1;
        if (error == EADDRINUSE)
            return 0;
    }
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    struct sockaddr_in any4 = {0};
    any4.sin_family = AF_INET;
    any4.sin_port = htons((uint16_t)port);
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    int taken = bind(fd, (struct sockaddr *)&any4, sizeof any4) != 0 && errno == EADDRINUSE;
    close(fd);
    return !taken;
}

int kvt_net_take_udp_port(void)
{
    GList *skipped = NULL;
    int port;
    while ((port = kvt_net_get_udp_port_avail()) >= 0 && !udp_port_free(port))
        skipped = g_list_prepend(skipped, GINT_TO_POINTER(port));
    for (GList *it = skipped; it; it = it->next)
        kvt_net_set_udp_unused_port(GPOINTER_TO_INT(it->data));
    g_list_free(skipped);
    return port;
}

int kvt_net_set_udp_unused_port(int p_udp_port)
{
    g_kvt_net_port_list = g_list_remove(g_kvt_net_port_list, GINT_TO_POINTER(p_udp_port));
    return 0;
}

int kvt_net_finalize(void)
{
    g_list_free(g_kvt_net_port_list);
    g_kvt_net_port_list = NULL;
    return 0;
}

static int set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/* Repeats a non-blocking connect until it is made or the attempts run
 * out; the socket, or -1. */
static int connect_with_retries(int family, const struct sockaddr *server, socklen_t len)
{
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (set_nonblocking(fd) != 0) {
        kvt_debug_print("[%s][%d]fcntl F_SETFL error[%d]\n", __func__, __LINE__, errno);
        close(fd);
        return -1;
    }
    for (int attempt = 0; attempt < KVT_NET_CONNECT_TRIES; attempt++) {
        if (connect(fd, server, len) == 0 || errno == EISCONN)
            return fd;
        /* A refused attempt leaves the socket unusable: start afresh. */
        if (errno == ECONNREFUSED || errno == ECONNRESET) {
            close(fd);
            fd = socket(family, SOCK_STREAM, 0);
            if (fd < 0 || set_nonblocking(fd) != 0)
                break;
        }
        g_usleep(KVT_NET_CONNECT_WAIT_MS * 1000);
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

static unsigned int local_ipv6_scope(void);

int kvt_net_create_rtsp_sock(const char *p_ip, int p_port)
{
    char address[INET_ADDRSTRLEN] = "";
    if (!p_ip)
        return -1;
    if (strchr(p_ip, ':')) {
        /* An IPv6 literal, scoped like the RTP sockets. */
        struct sockaddr_in6 server6 = {0};
        server6.sin6_family = AF_INET6;
        server6.sin6_port = htons((uint16_t)p_port);
        server6.sin6_scope_id = local_ipv6_scope();
        if (inet_pton(AF_INET6, p_ip, &server6.sin6_addr) != 1)
            return -1;
        return connect_with_retries(AF_INET6, (struct sockaddr *)&server6, sizeof server6);
    }
    if (kvt_util_check_addr_type(p_ip) == KVT_ADDR_TYPE_HOST) {
        struct addrinfo hints = {0}, *found = NULL;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(p_ip, NULL, &hints, &found) != 0 || !found)
            return -1;
        inet_ntop(AF_INET, &((struct sockaddr_in *)found->ai_addr)->sin_addr, address,
                  sizeof address);
        freeaddrinfo(found);
        kvt_debug_print("[%s][%d] [%s]->[%s]\n", __func__, __LINE__, p_ip, address);
    } else {
        g_strlcpy(address, p_ip, sizeof address);
    }
    struct sockaddr_in server = {0};
    server.sin_family = AF_INET;
    server.sin_port = htons((uint16_t)p_port);
    if (inet_pton(AF_INET, address, &server.sin_addr) != 1)
        return -1;
    return connect_with_retries(AF_INET, (struct sockaddr *)&server, sizeof server);
}

/* Index of the interface holding the configured local IPv6 address, 0 when
 * none is configured or found. */
static unsigned int local_ipv6_scope(void)
{
    const char *local = kvt_net_get_ipv6();
    struct in6_addr wanted;
    struct ifaddrs *list = NULL;
    unsigned int index = 0;
    if (!local || inet_pton(AF_INET6, local, &wanted) != 1 || getifaddrs(&list) != 0)
        return 0;
    for (struct ifaddrs *it = list; it && !index; it = it->ifa_next) {
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET6 &&
            memcmp(&((struct sockaddr_in6 *)it->ifa_addr)->sin6_addr, &wanted, sizeof wanted) == 0)
            index = if_nametoindex(it->ifa_name);
    }
    freeifaddrs(list);
    return index;
}

static int finish_udp(int fd)
{
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) {
        perror("ioctlsocket - FIONBIO");
        close(fd);
        return -1;
    }
    return fd;
}

static int fail_udp(int fd)
{
    perror("");
    if (fd >= 0)
        close(fd);
    return -1;
}

/* A UDP socket with SO_REUSEADDR bound to port: IPv6 on the any-address
 * with the configured interface's scope, IPv4 on local_ipv4 (any when
 * NULL). -1 after reporting the error. */
static int bound_udp(int ipv6, int port, const char *local_ipv4)
{
    int on = 1;
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fail_udp(fd);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound;
    if (ipv6) {
        struct sockaddr_in6 local = {0};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons((uint16_t)port);
        local.sin6_addr = in6addr_any;
        local.sin6_scope_id = local_ipv6_scope();
        bound = bind(fd, (struct sockaddr *)&local, sizeof local);
    } else {
        struct sockaddr_in local = {0};
        local.sin_family = AF_INET;
        local.sin_port = htons((uint16_t)port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (local_ipv4)
            inet_pton(AF_INET, local_ipv4, &local.sin_addr);
        bound = bind(fd, (struct sockaddr *)&local, sizeof local);
    }
    return bound == 0 ? fd : fail_udp(fd);
}

int kvt_net_create_rtp_udp_sock(int p_client_port, const char *p_server_ip, int p_server_port)
{
    if (!p_server_ip)
        return -1;
    int ipv6 = strchr(p_server_ip, ':') != NULL;
    int fd = bound_udp(ipv6, p_client_port, kvt_net_get_ipv4());
    if (fd < 0)
        return -1;
    if (ipv6) {
        struct sockaddr_in6 server = {0};
        server.sin6_family = AF_INET6;
        server.sin6_port = htons((uint16_t)p_server_port);
        server.sin6_scope_id = local_ipv6_scope();
        if (inet_pton(AF_INET6, p_server_ip, &server.sin6_addr) != 1 ||
            connect(fd, (struct sockaddr *)&server, sizeof server) != 0) {
            printf("[%s][%d] Connect(IPv6 socket) failed.\n", __func__, __LINE__);
            printf("[%s][%d] p_client_ip[%s], p_client_port[%d]\n", __func__, __LINE__,
                   p_server_ip, p_server_port);
            return fail_udp(fd);
        }
    } else {
        struct sockaddr_in server = {0};
        server.sin_family = AF_INET;
        server.sin_port = htons((uint16_t)p_server_port);
        if (inet_pton(AF_INET, p_server_ip, &server.sin_addr) != 1 ||
            connect(fd, (struct sockaddr *)&server, sizeof server) != 0)
            return fail_udp(fd);
    }
    return finish_udp(fd);
}

int kvt_net_create_rtp_mcast_sock(const char *p_mcast_dest, int p_mcast_port)
{
    if (!p_mcast_dest)
        return -1;
    int ipv6 = strchr(p_mcast_dest, ':') != NULL;
    int fd = bound_udp(ipv6, p_mcast_port, NULL);
    if (fd < 0)
        return -1;
    int joined;
    if (ipv6) {
        struct ipv6_mreq join;
        memset(&join, 0, sizeof join);
        join.ipv6mr_interface = local_ipv6_scope();
        joined = inet_pton(AF_INET6, p_mcast_dest, &join.ipv6mr_multiaddr) == 1 &&
                 setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    } else {
        struct ip_mreq join;
        memset(&join, 0, sizeof join);
        join.imr_interface.s_addr = htonl(INADDR_ANY);
        if (kvt_net_get_ipv4())
            inet_pton(AF_INET, kvt_net_get_ipv4(), &join.imr_interface);
        joined = inet_pton(AF_INET, p_mcast_dest, &join.imr_multiaddr) == 1 &&
                 setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    }
    return joined ? finish_udp(fd) : fail_udp(fd);
}

int kvt_net_set_recv_buffer_size(int p_fd, int p_recv_buffer_size)
{
    if (setsockopt(p_fd, SOL_SOCKET, SO_RCVBUF, &p_recv_buffer_size, sizeof p_recv_buffer_size) != 0) {
        perror("setsockopt(SO_RCVBUF)");
        kvt_debug_print("[%s][%d] kvt_net_set_recv_buffer_size(p_fd[%d]) failed\n", __func__,
                        __LINE__, p_fd);
        return -1;
    }
    return 0;
}

int kvt_net_recv(int fd, unsigned char *recv_buf, int recv_size, int opt)
{
    ssize_t got = recv(fd, recv_buf, (size_t)recv_size, opt);
    if (got > 0)
        return (int)got;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (got < 0)
        kvt_debug_print("[%s][%d] Recv Fail\n", __func__, __LINE__);
    else
        kvt_debug_print("[%s][%d] recv fail\n", __func__, __LINE__);
    return -1;
}

int kvt_net_queued(int fd)
{
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

void kvt_net_close_sock(int p_fd)
{
    if (p_fd > 0)
        close(p_fd);
}

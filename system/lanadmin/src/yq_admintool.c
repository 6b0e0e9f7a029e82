/* LAN admin responder: request parsing, replies as raw broadcast frames,
 * authenticated address settings written through the configuration service,
 * and the receive loop. */
#define _GNU_SOURCE
#include "yq_admintool.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "md5.h"
#include "yq_network_proxy.h"
#include "yq_sysdb_proxy.h"

#ifndef LANADMIN_AUTH_SUFFIX
/* The #ifndef lets a build supply its own suffix. Whatever replaces it must equal the suffix the
   admin tool hashes, or no set request will match. */
#define LANADMIN_AUTH_SUFFIX "zuv"
#endif

/* All zero until yq_admintool_init fills it. That has to happen before init_adminToolData builds
   the first reply, which copies it. */
uint8_t g_admin_xid[4];

static uint32_t get_be32(const uint8_t *p)
{
    /* Each byte is widened to unsigned before the shift. A plain uint8_t promotes to signed int,
       and 0xC0 << 24 would not fit in that. */
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* Only the low 16 bits of v are stored; higher bits are dropped without notice. */
static void put_be16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* Classifies a datagram in a fixed order: length, transaction id, magic, opcode. Since the id is
   compared before the magic, a packet failing both is IGNORED, which process_packet drops without
   a message. Only a SET result fills in the addresses and digest. */
admin_request_kind admin_parse_request(const uint8_t *data, size_t len, const uint8_t xid[4],
                                       admin_request *request)
{
    /* Cleared before the first return, so a caller can read the request after any outcome and
       finds zeros in whatever was not parsed. */
    memset(request, 0, sizeof *request);
    if (len != ADMIN_PACKET_LEN)
        return ADMIN_REQ_LENGTH;
    uint8_t opcode = data[AP_OPCODE];
    request->opcode = opcode;
    /* Discovery is exempt because a client learns the transaction id from the discovery reply.
       Each other opcode has to quote it. */
    if (opcode != 1 && memcmp(data + AP_XID, xid, 4) != 0)
        return ADMIN_REQ_IGNORED;
    if (memcmp(data + AP_MAGIC, ADMIN_MAGIC, 4) != 0)
        return ADMIN_REQ_MAGIC;
    switch (opcode) {
    case 1:
        return ADMIN_REQ_DISCOVER;
    case 3:
        return ADMIN_REQ_IGNORED;
    case 4:
    case 8:
        request->version = data[AP_VERSION];
        /* The wanted address travels at AP_YIP, whereas replies report the current one at AP_CIP. */
        request->ip = get_be32(data + AP_YIP);
        request->netmask = get_be32(data + AP_CSM);
        request->gateway = get_be32(data + AP_CGW);
        request->dns1 = get_be32(data + AP_CD1);
        request->dns2 = get_be32(data + AP_CD2);
        memcpy(request->digest, data + AP_AUTH, ADMIN_DIGEST_HEX);
        return ADMIN_REQ_SET;
    default:
        return ADMIN_REQ_UNKNOWN;
    }
}

/* Fills the whole packet from the configuration. Fields not written here, AP_SECS and AP_YIP among
   them, stay zero from the memset. */
void admin_build_reply(uint8_t out[ADMIN_PACKET_LEN], const admin_config *c, const uint8_t xid[4],
                       const uint8_t mac[6], uint8_t result)
{
    memset(out, 0, ADMIN_PACKET_LEN);
    /* The DHCP flag sits in the high nibble, where set_sysdb_conf reads it back with a shift by 4:
       0x10 gives 1 and 0x01 gives 0. */
    out[AP_VERSION] = c->dhcp ? 0x10 : 0x01;
    out[AP_OPCODE] = 2;
    memcpy(out + AP_XID, xid, 4);
    memcpy(out + AP_MAGIC, ADMIN_MAGIC, 4);
    put_be32(out + AP_CIP, c->ip);
    memcpy(out + AP_CMAC, mac, 6);
    put_be32(out + AP_CSM, c->netmask);
    put_be32(out + AP_CGW, c->gateway);
    put_be32(out + AP_CD1, c->dns1);
    put_be32(out + AP_CD2, c->dns2);
    put_be16(out + AP_HTTP_PORT, c->webport);
    /* HTTPS has no port setting of its own: it reports the web port when enabled and 0 otherwise. */
    put_be16(out + AP_HTTPS_PORT, c->https ? c->webport : 0);
    put_be16(out + AP_RTSP_PORT, c->rtspport);
    put_be16(out + AP_HTTPS_FLAG, c->https ? 1 : 0);
    out[AP_VENDOR] = 23;
    out[AP_VENDOR + 1] = 24;
    out[AP_VENDOR + 2] = 2;
    uint32_t n = c->vsource_count;
    /* Only counts of 1, 4, 8 and 16 are reported. Others become 0, so 2 or 32 channels both read
       as 0. */
    out[AP_CHANNELS] = (n == 1 || n == 4 || n == 8 || n == 16) ? (uint8_t)n : 0;
    /* The model field spans bytes 65 to 89 and has no terminator when full. The bound of 25 keeps
       it off the result byte at 90. */
    size_t model_len = strnlen(c->model, ADMIN_MODEL_LEN);
    memcpy(out + AP_MODEL, c->model, model_len);
    out[AP_AUTH] = result;
    put_be32(out + AP_LINKLOCAL, c->linklocal);
}

/* Internet checksum (one's complement sum of 16-bit words). Words are loaded in native byte order,
   so the result must be stored with memcpy, as admin_build_frame does, and not through put_be16.
   Running it over data that already contains its correct checksum gives 0. */
uint16_t in_cksum(const void *data, size_t len)
{
    const uint8_t *p = data;
    uint32_t sum = 0;
    while (len > 1) {
        uint16_t word;
        memcpy(&word, p, 2);
        sum += word;
        p += 2;
        len -= 2;
    }
    /* A trailing odd byte counts as the first byte of a word padded with zero. */
    if (len == 1) {
        uint16_t word = 0;
        memcpy(&word, p, 1);
        sum += word;
    }
    /* Two folds are needed because the first can carry again: 0x2FFFF folds to 0x10001, then to
       0x10002, whose low half 0x0002 is the sum. */
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return (uint16_t)~sum;
}

/* Checksums a transport segment behind the 12-byte IPv4 pseudo-header. Addresses are in host
   order. When generating, the segment's checksum field must be zero; when verifying, it stays in
   place and the result is 0. A failed allocation ends the process. */
uint16_t trans_check(uint8_t protocol, const void *data, size_t len, uint32_t source,
                     uint32_t destination)
{
    uint8_t *buffer = malloc(12 + len);
    if (!buffer) {
        perror("malloc");
        exit(1);
    }
    put_be32(buffer, source);
    put_be32(buffer + 4, destination);
    buffer[8] = 0;
    buffer[9] = protocol;
    put_be16(buffer + 10, (uint32_t)len);
    memcpy(buffer + 12, data, len);
    uint16_t sum = in_cksum(buffer, 12 + len);
    free(buffer);
    return sum;
}

/* Lays out 14 bytes of Ethernet, 20 of IPv4, 8 of UDP and the 124-byte reply, 166 in all. The
   source MAC and IP are taken from the reply itself, so the reply must be complete first. */
void admin_build_frame(uint8_t f[ADMIN_FRAME_LEN], const uint8_t reply[ADMIN_PACKET_LEN])
{
    memset(f, 0, ADMIN_FRAME_LEN);
    memset(f, 0xFF, 6);
    memcpy(f + 6, reply + AP_CMAC, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t *ip = f + 14;
    ip[0] = 0x45;
    /* Total length is 20 + 8 + 124 = 152, without the Ethernet header. */
    put_be16(ip + 2, 20 + 8 + ADMIN_PACKET_LEN);
    put_be16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 17;
    /* The broadcast address cannot serve as a source, so a fixed one stands in. Only the IP header
       changes; the payload keeps the configured value. */
    uint32_t source = get_be32(reply + AP_CIP);
    if (source == 0xFFFFFFFFu)
        source = 0xC0A80064u; /* 192.168.0.100 */
    put_be32(ip + 12, source);
    put_be32(ip + 16, 0xFFFFFFFFu);
    /* The checksum field is still zero from the memset here, as the calculation requires, so this
       must follow the other header fields. */
    uint16_t sum = in_cksum(ip, 20);
    memcpy(ip + 10, &sum, 2);
    uint8_t *udp = ip + 20;
    put_be16(udp, ADMIN_LISTEN_PORT);
    put_be16(udp + 2, ADMIN_REPLY_PORT);
    put_be16(udp + 4, 8 + ADMIN_PACKET_LEN);
    memcpy(udp + 8, reply, ADMIN_PACKET_LEN);
    sum = trans_check(17, udp, 8 + ADMIN_PACKET_LEN, source, 0xFFFFFFFFu);
    /* In UDP over IPv4 a zero checksum means none was computed, so a computed zero is sent as its
       one's complement equal, 0xFFFF. */
    if (sum == 0)
        sum = 0xFFFF;
    memcpy(udp + 6, &sum, 2);
}

const char *admin_auth_suffix(void)
{
    return LANADMIN_AUTH_SUFFIX;
}

/* Hashes the three strings joined without separators and writes lower-case hex. Null arguments are
   not accepted; response_request passes "" for missing settings. */
void admin_auth_digest(const char *user, const char *password, const char *suffix,
                       char out[ADMIN_DIGEST_HEX + 1])
{
    size_t a = strlen(user), b = strlen(password), c = strlen(suffix);
    /* The extra byte keeps the request nonzero even when the three strings are empty, so a null
       result can only mean failure. */
    uint8_t *text = malloc(a + b + c + 1);
    uint8_t digest[16];
    if (!text) {
        perror("malloc");
        exit(1);
    }
    memcpy(text, user, a);
    memcpy(text + a, password, b);
    memcpy(text + a + b, suffix, c);
    Md5(digest, text, a + b + c);
    /* explicit_bzero is used because a plain memset just before free may be optimised away,
       leaving the password in the heap. */
    explicit_bzero(text, a + b + c);
    free(text);
    /* Each pass writes two digits and a terminator that the next pass overwrites. The last
       terminator lands at out[32]. */
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    explicit_bzero(digest, sizeof digest);
}

int admin_auth_matches(const char *expected, const uint8_t got[ADMIN_DIGEST_HEX])
{
    uint8_t diff = 0;
    /* Differences are collected without an early exit, so the time taken does not show how many
       leading bytes matched. The comparison is case-sensitive, so upper-case hex fails. */
    for (int i = 0; i < ADMIN_DIGEST_HEX; i++)
        diff |= (uint8_t)expected[i] ^ got[i];
    return diff == 0;
}

void random_bytes(uint8_t *buffer, size_t count)
{
    /* getrandom may deliver fewer bytes than asked for, so the loop continues with the remainder. */
    while (count > 0) {
        ssize_t n = getrandom(buffer, count, 0);
        if (n <= 0) {
            for (size_t i = 0; i < count; i++)
                buffer[i] = (uint8_t)rand();
            return;
        }
        buffer += n;
        count -= (size_t)n;
    }
}

uint32_t if_get_ip(void)
{
    return yq_sysdb_get_uint("net.proto.ipaddr");
}

uint32_t if_get_netmask(void)
{
    return yq_sysdb_get_uint("net.proto.subnet");
}

uint32_t if_get_gateway(void)
{
    return yq_sysdb_get_uint("net.proto.gateway");
}

uint32_t if_get_dns(int n)
{
    char key[32];
    snprintf(key, sizeof key, "net.proto.dns%d", n);
    return yq_sysdb_get_uint(key);
}

uint32_t if_get_broadcast(uint32_t ip, uint32_t mask)
{
    return ip | ~mask;
}

int if_get_mac(const char *interface, uint8_t out[6])
{
    /* The socket is only a handle for the ioctl; nothing is sent through it. */
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    /* Copying one byte less than the field keeps the terminator left by the memset, even for an
       overlong name. */
    strncpy(ifr.ifr_name, interface, sizeof ifr.ifr_name - 1);
    int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    if (rc != 0)
        return -2;
    memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

/* Returns 0 only for a null pointer. An unreadable MAC becomes six zero bytes and still counts as
   success. */
int yq_netif_get_info(yq_netif_info *info)
{
    if (!info)
        return 0;
    memset(info, 0, sizeof *info);
    info->ip = if_get_ip();
    info->gateway = if_get_gateway();
    info->netmask = if_get_netmask();
    info->broadcast = if_get_broadcast(info->ip, info->netmask);
    info->dns1 = if_get_dns(1);
    info->dns2 = if_get_dns(2);
    if (if_get_mac(ADMIN_IFNAME, info->mac) != 0)
        memset(info->mac, 0, sizeof info->mac);
    return 1;
}

static void read_config(admin_config *c, const yq_netif_info *info)
{
    memset(c, 0, sizeof *c);
    c->dhcp = yq_sysdb_get_bool("net.proto.dhcpon");
    c->ip = info->ip;
    c->netmask = yq_sysdb_get_uint("net.proto.subnet");
    c->gateway = yq_sysdb_get_uint("net.proto.gateway");
    c->dns1 = yq_sysdb_get_uint("net.proto.dns1");
    c->dns2 = yq_sysdb_get_uint("net.proto.dns2");
    c->webport = yq_sysdb_get_uint("net.proto.webport");
    c->https = yq_sysdb_get_bool("net.proto.httpson");
    c->rtspport = yq_sysdb_get_uint("net.proto.rtspport");
    c->vsource_count = yq_sysdb_get_uint("net.vsource.count");
    /* The string is borrowed and copied at once. The zeroed array has one byte more than the copy
       limit, so the model stays terminated. */
    const char *model = yq_sysdb_get_str_nocopy("sys.info.model");
    if (model)
        strncpy(c->model, model, ADMIN_MODEL_LEN);
    c->linklocal = yq_sysdb_get_uint("net.proto.linklocal_ipaddr");
}

/* Prepares the context and builds a reply from the stored configuration. With rebuild set, the
   sockets and the failed-login state survive, but the received packet is wiped, so the request
   must be handled first. Without it everything is reset, which belongs before the sockets are
   opened. */
int init_adminToolData(admin_context *ctx, int rebuild, uint8_t result)
{
    if (!ctx)
        return -1;
    if (rebuild) {
        memset(ctx->received, 0, sizeof ctx->received);
        memset(ctx->reply, 0, sizeof ctx->reply);
    } else {
        memset(ctx, 0, sizeof *ctx);
        /* Zero is a valid descriptor, so the cleared fields are marked closed explicitly. */
        ctx->listen_fd = ctx->send_fd = -1;
    }
    yq_netif_info info;
    if (!yq_netif_get_info(&info))
        return -1;
    admin_config config;
    read_config(&config, &info);
    ctx->dhcp = config.dhcp;
    admin_build_reply(ctx->reply, &config, g_admin_xid, info.mac, result);
    return 0;
}

int init_listen_port(struct sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    addr->sin_port = htons(ADMIN_LISTEN_PORT);
    if (bind(fd, (struct sockaddr *)addr, sizeof *addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Opens a packet socket so that replies can carry their own Ethernet and IP headers. On Linux this
   needs the CAP_NET_RAW capability. */
int init_send_port(admin_context *ctx)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0)
        return -1;
    /* Only ever sends: a filter that accepts nothing keeps the receive queue empty. */
    struct sock_filter drop = BPF_STMT(BPF_RET | BPF_K, 0);
    struct sock_fprog program = {1, &drop};
    setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
    ctx->send_fd = fd;
    return fd;
}

int do_write_ack(admin_context *ctx)
{
    uint8_t frame[ADMIN_FRAME_LEN];
    admin_build_frame(frame, ctx->reply);
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    /* The index is looked up for each reply, so it stays right if the interface is recreated under
       another number. */
    to.sll_ifindex = (int)if_nametoindex(ADMIN_IFNAME);
    to.sll_hatype = 1;
    to.sll_pkttype = PACKET_BROADCAST;
    to.sll_halen = 6;
    memset(to.sll_addr, 0xFF, 6);
    ssize_t n = sendto(ctx->send_fd, frame, sizeof frame, 0, (struct sockaddr *)&to, sizeof to);
    return n < 0 ? -1 : (int)n;
}

/* Stores the settings staged in ctx->reply and restarts the network only if each write succeeded.
   Writes made before or after a failed one are not rolled back. */
int set_sysdb_conf(admin_context *ctx)
{
    const uint8_t *r = ctx->reply;
    int ok = 1;
    /* Using &= instead of && means later writes are still attempted after a failure. It also
       requires the setters to return a value with bit 0 set on success. */
    ok &= yq_sysdb_set_bool("net.proto.dhcpon", r[AP_VERSION] >> 4);
    ok &= yq_sysdb_set_uint("net.proto.ipaddr", get_be32(r + AP_CIP));
    ok &= yq_sysdb_set_uint("net.proto.gateway", get_be32(r + AP_CGW));
    ok &= yq_sysdb_set_uint("net.proto.subnet", get_be32(r + AP_CSM));
    ok &= yq_sysdb_set_uint("net.proto.dns1", get_be32(r + AP_CD1));
    ok &= yq_sysdb_set_uint("net.proto.dns2", get_be32(r + AP_CD2));
    if (!ok) {
        printf("FAIL IP_SET : configuration not stored\n");
        return -1;
    }
    yq_network_restart();
    return 0;
}

static int monotonic_before(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

/* Applies the set request held in ctx->received and returns the result byte for the reply. It
   parses the packet again for its own copy, relying on process_packet having classified it as a
   set request. With check zero, both the credentials and the lock are skipped. */
uint8_t response_request(admin_context *ctx, int check)
{
    admin_request req;
    (void)admin_parse_request(ctx->received, ADMIN_PACKET_LEN, g_admin_xid, &req);
    /* Rejected before the credential check, so such a request does not count as a failed login. */
    if (req.ip == 0xFFFFFFFFu || req.netmask == 0xFFFFFFFFu)
        return ADMIN_RESULT_INVALID;
    if (check) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        /* Attempts made during the lock neither raise the count nor extend the deadline. The
           monotonic clock keeps the lock unaffected by changes of the wall time. */
        if (ctx->auth_failures >= ADMIN_AUTH_MAX_FAILURES &&
            monotonic_before(&now, &ctx->auth_locked_until)) {
            printf("FAIL IP_SET : auth locked\n");
            return ADMIN_RESULT_AUTH;
        }
        const char *user = yq_sysdb_get_str_nocopy("usr.U0.name");
        const char *pass = yq_sysdb_get_str_nocopy("usr.U0.pass");
        char expected[ADMIN_DIGEST_HEX + 1];
        admin_auth_digest(user ? user : "", pass ? pass : "", admin_auth_suffix(), expected);
        int match = admin_auth_matches(expected, req.digest);
        explicit_bzero(expected, sizeof expected);
        if (!match) {
            printf("FAIL IP_SET : auth fail\n");
            /* The count is cleared only by a success. Once a lock has run out, a single further
               failure therefore locks again for 30 seconds. */
            if (++ctx->auth_failures >= ADMIN_AUTH_MAX_FAILURES) {
                ctx->auth_locked_until = now;
                ctx->auth_locked_until.tv_sec += ADMIN_AUTH_LOCK_SECONDS;
            }
            return ADMIN_RESULT_AUTH;
        }
        ctx->auth_failures = 0;
    }
    /* The reply buffer serves as the staging area that set_sysdb_conf reads. process_packet later
       rebuilds it from the database, so the client sees stored values, not merely requested ones. */
    uint8_t *r = ctx->reply;
    r[AP_OPCODE] = 2;
    put_be32(r + AP_CIP, req.ip);
    put_be32(r + AP_CSM, req.netmask);
    put_be32(r + AP_CGW, req.gateway);
    put_be32(r + AP_CD1, req.dns1);
    put_be32(r + AP_CD2, req.dns2);
    r[AP_VERSION] = req.version;
    if (set_sysdb_conf(ctx) != 0)
        return ADMIN_RESULT_NOT_STORED;
    /* The receive loop is blocked for these three seconds, and the reply goes out only afterwards. */
    sleep(3);
    return ADMIN_RESULT_OK;
}

int process_packet(admin_context *ctx)
{
    admin_request req;
    uint8_t result;
    switch (admin_parse_request(ctx->received, ADMIN_PACKET_LEN, g_admin_xid, &req)) {
    case ADMIN_REQ_DISCOVER:
        result = ADMIN_RESULT_OK;
        break;
    case ADMIN_REQ_SET:
        result = response_request(ctx, 1);
        break;
    case ADMIN_REQ_MAGIC:
        printf("Wrong Magic Number\n");
        return -1;
    case ADMIN_REQ_UNKNOWN:
        printf("Unknow msg code\n");
        return -1;
    /* Packets classified as ignored or of wrong length get neither a reply nor a message. */
    default:
        return 0;
    }
    /* The result must be settled before this rebuild, which clears the request. */
    if (init_adminToolData(ctx, 1, result) != 0 || do_write_ack(ctx) < 0) {
        /* Saved first because printf may change errno. */
        int err = errno;
        printf("do_write_ack() fail\n");
        printf("%s : errno[%d] %s\n", "process_packet", err, strerror(err));
    }
    return 0;
}

void do_read(admin_context *ctx)
{
    printf("Admin Discovery Start !!\n");
    for (;;) {
        /* recvfrom overwrites the length with the actual address size, so it is reset on each
           pass. */
        socklen_t addr_len = sizeof ctx->addr;
        /* MSG_TRUNC returns the real datagram length even when it exceeds the buffer. A 200-byte
           datagram yields 200 and is refused, instead of passing as 124 bytes. */
        ssize_t n = recvfrom(ctx->listen_fd, ctx->received, sizeof ctx->received, MSG_TRUNC,
                             (struct sockaddr *)&ctx->addr, &addr_len);
        if (n < 0) {
            if (errno != EINTR)
                perror("recvfrom");
            continue;
        }
        if (n != ADMIN_PACKET_LEN) {
            printf("msg len mismatch!\n");
            continue;
        }
        process_packet(ctx);
    }
}

/* Sets up the context, then the listening socket, then the sending one, and enters the receive
   loop. Since do_read does not return, coming back from here means that setup failed, although the
   value is 0 either way. */
int init_admintool(void)
{
    static admin_context ctx;
    if (init_adminToolData(&ctx, 0, ADMIN_RESULT_OK) != 0) {
        printf("init_ip_set() error\n");
        return 0;
    }
    printf("\033[31m [%s][%d] start\n", "init_admintool", __LINE__);
    ctx.listen_fd = init_listen_port(&ctx.addr);
    if (ctx.listen_fd < 0) {
        printf("init_listen_port() error\n");
        return 0;
    }
    printf("\033[31m [%s][%d] start\n", "init_admintool", __LINE__);
    if (init_send_port(&ctx) < 0) {
        printf("init_send_port error\n");
        close(ctx.listen_fd);
        return 0;
    }
    do_read(&ctx);
    return 0;
}

int yq_admintool_init(void)
{
    printf("\033[31m [%s][%d] \033[0m\n", "yq_admintool_init", __LINE__);
    yq_netif_info info;
    yq_netif_get_info(&info);
    /* The first byte stays random and the other three are replaced by the last MAC bytes in
       reverse. A MAC ending in 11:00:0a gives xx 0a 00 11. */
    random_bytes(g_admin_xid, 4);
    g_admin_xid[1] = info.mac[5];
    g_admin_xid[2] = info.mac[4];
    g_admin_xid[3] = info.mac[3];
    init_admintool();
    return 1;
}

/* LAN admin responder: answers discovery requests on UDP port 32678 with the
 * network settings, applies authenticated address settings, and replies with
 * raw broadcast frames to port 32679 on eth0. The request parser, the reply
 * and frame builders and the credential check are pure functions. */
#ifndef YQ_ADMINTOOL_H
#define YQ_ADMINTOOL_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ADMIN_PACKET_LEN 124
#define ADMIN_FRAME_LEN 166
#define ADMIN_LISTEN_PORT 32678
#define ADMIN_REPLY_PORT 32679
#define ADMIN_IFNAME "eth0"
#define ADMIN_MAGIC "zUVC"
#define ADMIN_MODEL_LEN 25
#define ADMIN_DIGEST_HEX 32

/* Packet offsets. */
enum {
    AP_VERSION = 0,
    AP_OPCODE = 1,
    AP_SECS = 2,
    AP_XID = 4,
    AP_MAGIC = 8,
    AP_CIP = 12,
    AP_CMAC = 16,
    AP_YIP = 32,
    AP_CSM = 36,
    AP_CGW = 40,
    AP_CD1 = 44,
    AP_CD2 = 48,
    AP_HTTP_PORT = 52,
    AP_HTTPS_PORT = 54,
    AP_RTSP_PORT = 56,
    AP_HTTPS_FLAG = 58,
    AP_VENDOR = 60,
    AP_CHANNELS = 63,
    AP_MODEL = 65,
    AP_AUTH = 90,
    AP_LINKLOCAL = 93,
};

/* Result byte of a reply. */
enum {
    ADMIN_RESULT_OK = 0,
    ADMIN_RESULT_AUTH = 1,
    ADMIN_RESULT_NOT_STORED = 2, /* a configuration write failed */
    ADMIN_RESULT_INVALID = 4,
};

/* After this many failed credential checks in a row, set requests are refused
 * unchecked for ADMIN_AUTH_LOCK_SECONDS. */
#define ADMIN_AUTH_MAX_FAILURES 5
#define ADMIN_AUTH_LOCK_SECONDS 30

typedef enum {
    ADMIN_REQ_LENGTH,   /* not 124 bytes */
    ADMIN_REQ_IGNORED,  /* wrong transaction id, or opcode 3 */
    ADMIN_REQ_MAGIC,    /* wrong magic */
    ADMIN_REQ_UNKNOWN,  /* unknown opcode */
    ADMIN_REQ_DISCOVER, /* opcode 1 */
    ADMIN_REQ_SET,      /* opcodes 4 and 8 */
} admin_request_kind;

/* A set request's values, addresses in host order. */
typedef struct {
    uint8_t opcode;
    uint8_t version;
    uint32_t ip, netmask, gateway, dns1, dns2;
    uint8_t digest[ADMIN_DIGEST_HEX];
} admin_request;

/* Settings a reply carries, as read from the configuration database. */
typedef struct {
    int dhcp;
    uint32_t ip, netmask, gateway, dns1, dns2, linklocal;
    uint32_t webport, rtspport, vsource_count;
    int https;
    char model[ADMIN_MODEL_LEN + 1];
} admin_config;

/* Network information record (host order). */
typedef struct {
    uint32_t ip, gateway, netmask, broadcast, dns1, dns2;
    uint8_t mac[6];
} yq_netif_info;

typedef struct {
    int listen_fd;
    struct sockaddr_in addr;
    int send_fd;
    int dhcp;
    uint8_t received[ADMIN_PACKET_LEN];
    uint8_t reply[ADMIN_PACKET_LEN];
    unsigned auth_failures;
    struct timespec auth_locked_until;
} admin_context;

/* The responder's transaction id, bytes 4 to 7 of every packet. */
extern uint8_t g_admin_xid[4];

admin_request_kind admin_parse_request(const uint8_t *data, size_t len, const uint8_t xid[4],
                                       admin_request *request);
void admin_build_reply(uint8_t out[ADMIN_PACKET_LEN], const admin_config *config,
                       const uint8_t xid[4], const uint8_t mac[6], uint8_t result);
void admin_build_frame(uint8_t out[ADMIN_FRAME_LEN], const uint8_t reply[ADMIN_PACKET_LEN]);
/* 32 lower-case hex digits of MD5(user, password, suffix) and a terminator. */
void admin_auth_digest(const char *user, const char *password, const char *suffix,
                       char out[ADMIN_DIGEST_HEX + 1]);
/* Constant-time comparison of the expected digest with the request's bytes. */
int admin_auth_matches(const char *expected, const uint8_t got[ADMIN_DIGEST_HEX]);
/* The suffix of the credential digest shared with the admin tool. */
const char *admin_auth_suffix(void);

uint16_t in_cksum(const void *data, size_t len);
uint16_t trans_check(uint8_t protocol, const void *data, size_t len, uint32_t source,
                     uint32_t destination);
void random_bytes(uint8_t *buffer, size_t count);

uint32_t if_get_ip(void);
uint32_t if_get_netmask(void);
uint32_t if_get_gateway(void);
uint32_t if_get_dns(int n);
uint32_t if_get_broadcast(uint32_t ip, uint32_t mask);
int if_get_mac(const char *interface, uint8_t out[6]);
int yq_netif_get_info(yq_netif_info *info);

int yq_admintool_init(void);
int init_admintool(void);
int init_adminToolData(admin_context *ctx, int rebuild, uint8_t result);
int init_listen_port(struct sockaddr_in *addr);
int init_send_port(admin_context *ctx);
void do_read(admin_context *ctx);
int process_packet(admin_context *ctx);
uint8_t response_request(admin_context *ctx, int check);
int set_sysdb_conf(admin_context *ctx);
int do_write_ack(admin_context *ctx);

#ifdef __cplusplus
}
#endif

#endif

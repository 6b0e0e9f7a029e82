/* Support routines of libkvt: millisecond clock, debug log, Basic and Digest
 * credentials, header-value parsers, ISO-8601 time text, base64, address
 * kinds and the SEED-128 round keys of a camera stream. */
#ifndef KVT_UTIL_H
#define KVT_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVT_DEBUG_LINE_MAX 8192
#define KVT_DEBUG_DIR_MAX 128

/* Address kinds of kvt_util_check_addr_type. */
#define KVT_ADDR_TYPE_IPV4 10
#define KVT_ADDR_TYPE_IPV6 11
#define KVT_ADDR_TYPE_HOST 12

/* Wall-clock milliseconds since 1970. */
int64_t kvt_get_timestamp(void);

/* Stores the debug mode, the log file path (at most 127 characters are kept;
 * the caller keeps its text) and the rotation limit in bytes (0: none).
 * Always 0. */
int kvt_util_set_debug_mode(int mode, char *file_dir, unsigned int file_max_size);

/* Writes one time-stamped line to stdout or the log file. Returns the length
 * the message formatted to, or -1 when the mode is off or the file cannot be
 * opened. The log file is never opened through a symbolic link; it is
 * created with mode 0600 and missing directories with mode 0700. */
int kvt_debug_print(char *format, ...) __attribute__((format(printf, 1, 2)));

/* Basic credential: base64 of "user:password" into dst (300 bytes).
 * 1 when stored, 0 (dst empty) when it cannot be made. */
int kvt_util_create_basic_auth_base64(const char *id, const char *passwd, char *dst);

/* Digest response without qop (RFC 2069 form, MD5) as 32 lower-case hex
 * digits and a NUL into dst (at least 33 bytes). Always 1. */
int kvt_util_create_digest_auth_response(const char *method, const char *id, const char *passwd,
                                         const char *realm, const char *uri, const char *nonce,
                                         char *dst);

/* MD5 of the texts joined with ":" as 32 lower-case hex digits and a NUL
 * into dst (at least 33 bytes). */
void kvt_util_md5_hash(const char *const *texts, int count, char *dst);

/* 1 when text begins with prefix ignoring letter case; *after (optional)
 * then points into text right after the prefix. 0 otherwise. */
int kvt_util_stristart(const char *text, const char *prefix, const char **after);

/* Header-value parsers: each stores at most dst_size - 1 characters and a
 * NUL in dst and returns 1, or returns 0 and stores nothing. */
int kvt_util_str_parser_str(const char *text, const char *token, const char *end_token,
                            char *dst, int dst_size);
int kvt_util_str_case_parser_str(const char *text, const char *token, const char *end_token,
                                 char *dst, int dst_size);
int kvt_util_str_parser_termination(const char *text, const char *token, char *dst, int dst_size);
int kvt_util_str_case_parser_termination(const char *text, const char *token, char *dst,
                                         int dst_size);
int kvt_util_str_parser_str2(const char *text, const char *token, const char *end_token1,
                             const char *end_token2, char *dst, int dst_size);
int kvt_util_str_parser_str_termination(const char *text, const char *token,
                                        const char *end_token, char *dst, int dst_size);

/* Value of the header field called name in the head of an RTSP message
 * (up to its first empty line): names match in any letter case, blanks may
 * stand before and after the colon, and the value runs to its line's end.
 * Returns 1 with the value in dst (as the parsers above), 0 when the head
 * has no such field. */
int kvt_util_rtsp_header(const char *msg, const char *name, char *dst, int dst_size);
/* Value of the parameter called name (any letter case) in a header value of
 * ';'-separated parameters (Transport, Session): the text after "name="
 * up to the next ';' or the end, blanks around it removed. 1 or 0 as above. */
int kvt_util_rtsp_param(const char *value, const char *name, char *dst, int dst_size);

/* Milliseconds since 1970 UTC as "YYYYMMDDThhmmss.mmmZ". The text lives in
 * one static buffer replaced by the next call; not thread-safe. */
char *kvt_util_str_utc_msec_to_iso8601(int64_t msec);

/* Base64 text of len bytes; the caller releases it with free(). NULL when
 * memory is short. */
char *kvt_util_create_b64_str(const unsigned char *data, unsigned int len);

/* Decodes base64 text in place (len bytes of it); non-alphabet bytes are
 * skipped. Returns the decoded byte count plus the count of undecoded
 * trailing digits, which are copied after the decoded bytes and counted in
 * *rest (optional). Never fails. */
int kvt_util_unbase64(char *text, int len, int *rest);

/* 10 IPv4 text, 11 IPv6 text, 12 host name, -1 no text. */
int kvt_util_check_addr_type(const char *addr);

/* SEED-128 round-key table (32 words) of a camera stream from its user name,
 * password and MAC text (12 hex digits). 0, or -1 when a text is empty. */
int kvt_util_create_roundkey(const char *p_id, const char *p_pass, const char *p_mac,
                             uint32_t *p_roundkey);

#ifdef __cplusplus
}
#endif

#endif

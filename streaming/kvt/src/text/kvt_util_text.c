/* Text helpers of the RTSP engine: header-value parsers, the case-blind
 * prefix test, header fields and parameters of RTSP messages by name, the
 * ISO-8601 clock text of replay ranges and the kind of a server address
 * text. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kvt_util.h"

int kvt_util_stristart(const char *text, const char *prefix, const char **after)
{
    if (!text || !prefix)
        return 0;
    while (*prefix) {
        if (!*text || toupper((unsigned char)*text) != toupper((unsigned char)*prefix))
            return 0;
        text++;
        prefix++;
    }
    if (after)
        *after = text;
    return 1;
}

/* Position right after the first occurrence of token, or NULL. */
static const char *find_token_end(const char *text, const char *token, int ignore_case)
{
    if (!ignore_case) {
        const char *at = strstr(text, token);
        return at ? at + strlen(token) : NULL;
    }
    for (const char *p = text;; p++) {
        const char *after;
        if (kvt_util_stristart(p, token, &after))
            return after;
        if (!*p)
            return NULL;
    }
}

/* Start of the first occurrence of token, or NULL. */
static const char *find_token(const char *text, const char *token, int ignore_case)
{
    const char *end = find_token_end(text, token, ignore_case);
    return end ? end - strlen(token) : NULL;
}

static const char *skip_space(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')
        p++;
    return p;
}

/* Blanks before a header value; the line end is not one of them. */
static const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

/* The first CR or LF at or after p (a CR LF pair starts with its CR);
 * NULL when there is none. */
static const char *find_line_end(const char *p)
{
    const char *end = p + strcspn(p, "\r\n");
    return *end ? end : NULL;
}

static const char *nearer(const char *a, const char *b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return a < b ? a : b;
}

static int store_value(const char *start, const char *end, char *dst, int dst_size)
{
    size_t len = (size_t)(end - start);
    if (len > (size_t)dst_size - 1)
        len = (size_t)dst_size - 1;
    memcpy(dst, start, len);
    dst[len] = '\0';
    return 1;
}

static int args_ok(const char *text, const char *token, const char *dst, int dst_size)
{
    return text && token && dst && dst_size > 0;
}

static int parse_until_token(const char *text, const char *token, const char *end_token,
                             char *dst, int dst_size, int ignore_case)
{
    if (!args_ok(text, token, dst, dst_size) || !end_token)
        return 0;
    const char *start = find_token_end(text, token, ignore_case);
    if (!start)
        return 0;
    start = skip_space(start);
    const char *end = find_token(start, end_token, ignore_case);
    if (!end)
        return 0;
    return store_value(start, end, dst, dst_size);
}

int kvt_util_str_parser_str(const char *text, const char *token, const char *end_token,
                            char *dst, int dst_size)
{
    return parse_until_token(text, token, end_token, dst, dst_size, 0);
}

int kvt_util_str_case_parser_str(const char *text, const char *token, const char *end_token,
                                 char *dst, int dst_size)
{
    return parse_until_token(text, token, end_token, dst, dst_size, 1);
}

/* The value after token up to its own line's end, empty when only blanks
 * precede it; ignore_case matches token in any case. */
static int parse_to_line_end(const char *text, const char *token, char *dst, int dst_size,
                             int ignore_case)
{
    if (!args_ok(text, token, dst, dst_size))
        return 0;
    const char *start = find_token_end(text, token, ignore_case);
    if (!start)
        return 0;
    start = skip_blanks(start);
    const char *end = find_line_end(start);
    if (!end)
        return 0;
    return store_value(start, end, dst, dst_size);
}

int kvt_util_str_parser_termination(const char *text, const char *token, char *dst, int dst_size)
{
    return parse_to_line_end(text, token, dst, dst_size, 0);
}

int kvt_util_str_case_parser_termination(const char *text, const char *token, char *dst,
                                         int dst_size)
{
    return parse_to_line_end(text, token, dst, dst_size, 1);
}

int kvt_util_str_parser_str2(const char *text, const char *token, const char *end_token1,
                             const char *end_token2, char *dst, int dst_size)
{
    if (!args_ok(text, token, dst, dst_size) || !end_token1 || !end_token2)
        return 0;
    const char *start = find_token_end(text, token, 0);
    if (!start)
        return 0;
    start = skip_space(start);
    const char *end = nearer(strstr(start, end_token1), strstr(start, end_token2));
    if (!end)
        return 0;
    return store_value(start, end, dst, dst_size);
}

int kvt_util_str_parser_str_termination(const char *text, const char *token,
                                        const char *end_token, char *dst, int dst_size)
{
    if (!args_ok(text, token, dst, dst_size) || !end_token)
        return 0;
    const char *start = find_token_end(text, token, 0);
    if (!start)
        return 0;
    start = skip_blanks(start);
    const char *end = nearer(strstr(start, end_token), find_line_end(start));
    if (!end)
        return 0;
    return store_value(start, end, dst, dst_size);
}

/* The line end (CR or LF, or the text's end) at or after p. */
static const char *line_value_end(const char *p)
{
    return p + strcspn(p, "\r\n");
}

static int store_trimmed(const char *start, const char *end, char *dst, int dst_size)
{
    while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
        end--;
    return store_value(start, end, dst, dst_size);
}

int kvt_util_rtsp_header(const char *msg, const char *name, char *dst, int dst_size)
{
    if (!args_ok(msg, name, dst, dst_size) || !*name)
        return 0;
    /* The first line is the start line; the head ends at an empty line. */
    const char *line = line_value_end(msg);
    while (*line) {
        line += line[0] == '\r' && line[1] == '\n' ? 2 : 1;
        if (*line == '\r' || *line == '\n' || !*line)
            return 0;
        const char *after;
        if (kvt_util_stristart(line, name, &after)) {
            after = skip_blanks(after);
            if (*after == ':')
                return store_trimmed(skip_blanks(after + 1), line_value_end(after + 1), dst,
                                     dst_size);
        }
        line = line_value_end(line);
    }
    return 0;
}

int kvt_util_rtsp_param(const char *value, const char *name, char *dst, int dst_size)
{
    if (!args_ok(value, name, dst, dst_size) || !*name)
        return 0;
    for (const char *item = value; *item;) {
        item = skip_blanks(item);
        const char *after;
        const char *end = item + strcspn(item, ";");
        if (kvt_util_stristart(item, name, &after)) {
            after = skip_blanks(after);
            if (*after == '=' && after < end)
                return store_trimmed(skip_blanks(after + 1), end, dst, dst_size);
        }
        item = *end ? end + 1 : end;
    }
    return 0;
}

char *kvt_util_str_utc_msec_to_iso8601(int64_t msec)
{
    static char result[100];
    char date[64];
    struct tm tm_utc;

    /* Floor division keeps the millisecond part in 0-999 before 1970 too. */
    int64_t sec = msec / 1000;
    int ms = (int)(msec % 1000);
    if (ms < 0) {
        ms += 1000;
        sec -= 1;
    }
    time_t t = (time_t)sec;
    if (!gmtime_r(&t, &tm_utc) || strftime(date, sizeof date, "%Y%m%dT%H%M%S", &tm_utc) == 0)
        date[0] = '\0';
    snprintf(result, sizeof result, "%s.%03dZ", date, ms);
    return result;
}

int kvt_util_check_addr_type(const char *addr)
{
    if (!addr || !*addr)
        return -1;
    if (strchr(addr, ':'))
        return KVT_ADDR_TYPE_IPV6;
    for (const char *p = addr; *p; p++) {
        if (*p != '.' && isalpha((unsigned char)*p))
            return KVT_ADDR_TYPE_HOST;
    }
    return KVT_ADDR_TYPE_IPV4;
}

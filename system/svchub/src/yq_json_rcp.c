/* JSON-RPC 2.0 request formatting and reply evaluation over ZeroMQ request
 * sockets, with the params texts built from json-c encoded elements so that no
 * caller text is ever pasted into the JSON unescaped. */
#include "yq_json_rcp.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <zmq.h>

#include "yq_rpc_internal.h"

#define ID_DIGITS 8
#define ID_BASE 255u
#define ID_SPACE 17878103347812890625ull /* ID_BASE to the power ID_DIGITS */
#define JSON_FLAGS (JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)

static uint64_t id_start;
static atomic_ullong id_count;
static pthread_once_t id_once = PTHREAD_ONCE_INIT;

/* Start of the id sequence, different from run to run. */
static void id_seed(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    x ^= (uint64_t)getpid() << 32;
    /* splitmix64 finaliser */
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    id_start = (x ^ (x >> 31)) % ID_SPACE;
}

/* Writes the next request id into `id`: a process-wide count from a start
 * drawn once, as eight base-255 digits of two hex digits each (so no pair is
 * ever ff). No two requests of a run share an id, whatever the application
 * does with rand(), which the library leaves alone. */
static void next_request_id(char id[2 * ID_DIGITS + 1])
{
    pthread_once(&id_once, id_seed);
    uint64_t step = (uint64_t)atomic_fetch_add_explicit(&id_count, 1, memory_order_relaxed) % ID_SPACE;
    uint64_t value = step >= ID_SPACE - id_start ? step - (ID_SPACE - id_start) : step + id_start;
    unsigned digits[ID_DIGITS];
    for (int i = ID_DIGITS - 1; i >= 0; i--) {
        digits[i] = (unsigned)(value % ID_BASE);
        value /= ID_BASE;
    }
    for (int i = 0; i < ID_DIGITS; i++)
        snprintf(id + 2 * i, 3, "%02x", digits[i]);
}

/* Sends `text` without its terminator as one frame; bytes sent or -1. */
static int s_send(void *socket, const char *text)
{
    if (!socket || !text)
        return -1;
    return zmq_send(socket, text, strlen(text), 0);
}

/* Receives one message; returns a newly allocated zero-terminated copy of its
 * first frame, at most YQ_JSON_RPC_REPLY_MAX bytes of it, or NULL. *size gets
 * the frame's whole length. Further frames of the message are discarded so the
 * socket is ready for its next request. */
static char *s_recv(void *socket, size_t *size)
{
    char buffer[YQ_JSON_RPC_REPLY_MAX + 1];
    int received;
    int more = 0;
    size_t more_size = sizeof more;
    size_t kept;
    char *copy;

    if (!socket)
        return NULL;
    received = zmq_recv(socket, buffer, YQ_JSON_RPC_REPLY_MAX, 0);
    if (received < 0)
        return NULL;
    while (zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &more_size) == 0 && more) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, 0) < 0) {
            zmq_msg_close(&part);
            break;
        }
        zmq_msg_close(&part);
    }
    kept = (size_t)received < YQ_JSON_RPC_REPLY_MAX ? (size_t)received : YQ_JSON_RPC_REPLY_MAX;
    buffer[kept] = '\0';
    copy = malloc(kept + 1);
    if (!copy)
        return NULL;
    memcpy(copy, buffer, kept + 1);
    *size = (size_t)received;
    return copy;
}

int yq_json_rpc_send_traced(void *socket, const char *method, const char *params, int trace)
{
    char id[24];
    char request[YQ_JSON_RPC_REQUEST_MAX + 1];
    struct json_object *name;
    int length;
    int sent;

    if (!method || !params) {
        printf("send fail - rc[%d]\n", -1);
        return 0;
    }
    next_request_id(id);

    name = json_object_new_string(method);
    if (!name) {
        printf("send fail - rc[%d]\n", -1);
        return 0;
    }
    length = snprintf(request, sizeof request,
                      "{\"id\": \"%s\", \"jsonrpc\": \"2.0\", \"method\": %s, \"params\": %s}", id,
                      json_object_to_json_string_ext(name, JSON_FLAGS), params);
    json_object_put(name);
    if (length < 0 || (size_t)length >= sizeof request) {
        /* A cut request is never valid JSON: refuse it here instead of sending it. */
        printf("[%s:%d] request of %d characters over the limit\n", "yq_json_rpc_send", __LINE__,
               length);
        printf("send fail - rc[%d]\n", -1);
        return 0;
    }

    if (trace)
        printf("send: %s\n", request);
    sent = s_send(socket, request);
    if (sent < 0) {
        printf("send fail - rc[%d]\n", -1);
        return 0;
    }
    return 1;
}

int yq_json_rpc_send(void *socket, const char *method, const char *params)
{
    /* The token request carries a password: it is never printed. */
    int trace = !(method && strcmp(method, "get_access_token") == 0);
    return yq_json_rpc_send_traced(socket, method, params, trace);
}

/* Parses `text` as exactly one JSON value (surrounding white space allowed). */
static struct json_object *parse_whole(const char *text)
{
    struct json_tokener *tokener = json_tokener_new();
    size_t length = strlen(text);
    struct json_object *value;
    size_t end;

    if (!tokener)
        return NULL;
    /* The terminator is passed too, so that a bare number is complete. */
    value = json_tokener_parse_ex(tokener, text, (int)length + 1);
    if (!value || json_tokener_get_error(tokener) != json_tokener_success) {
        json_object_put(value);
        json_tokener_free(tokener);
        return NULL;
    }
    end = json_tokener_get_parse_end(tokener);
    json_tokener_free(tokener);
    for (; end < length; end++) {
        if (!strchr(" \t\r\n", text[end])) {
            json_object_put(value);
            return NULL;
        }
    }
    return value;
}

struct json_object *yq_json_rpc_recv_traced(void *socket, int trace, int *answered)
{
    const char *fn = "yq_json_rpc_recv";
    struct json_object *root;
    struct json_object *member = NULL;
    struct json_object *result = NULL;
    size_t size = 0;
    char *text = s_recv(socket, &size);

    *answered = text != NULL;
    if (!text)
        return NULL;

    if (size > YQ_JSON_RPC_REPLY_MAX) {
        /* Only the first bytes were kept: never evaluate a cut reply. */
        if (trace)
            printf("recv: %s\n", text);
        printf("[%s:%d] reply of %zu bytes over the limit\n", fn, __LINE__, size);
        root = NULL;
    } else {
        root = parse_whole(text);
        if (trace) {
            struct json_object *res = NULL;
            int string_result = root && json_object_is_type(root, json_type_object) &&
                                json_object_object_get_ex(root, "result", &res) &&
                                json_object_is_type(res, json_type_string);
            if (!string_result)
                printf("recv: %s\n", text);
        }
    }

    if (root) {
        if (json_object_is_type(root, json_type_object) &&
            json_object_object_get_ex(root, "error", &member) && member) {
            printf("[%s:%d] 'error'\n", fn, 59);
        } else if (json_object_is_type(root, json_type_object) &&
                   json_object_object_get_ex(root, "result", &member) && member) {
            if (json_object_deep_copy(member, &result, NULL) != 0)
                result = NULL;
        } else {
            printf("[%s:%d] 'res' is null\n", fn, 66);
        }
        printf("[%s:%d] root free - start\n", fn, 79);
        json_object_put(root);
        printf("[%s:%d] root free - end\n", fn, 81);
    }
    printf("[%s:%d] json_str free - start\n", fn, 85);
    free(text);
    printf("[%s:%d] json_str free - end\n", fn, 87);
    return result;
}

struct json_object *yq_json_rpc_recv(void *socket)
{
    int answered;
    return yq_json_rpc_recv_traced(socket, 1, &answered);
}

/* Appends `piece` at out[*used]; 0 when it (with the terminator) does not fit. */
static int append(char *out, size_t size, size_t *used, const char *piece)
{
    size_t length = strlen(piece);
    if (*used + length >= size)
        return 0;
    memcpy(out + *used, piece, length + 1);
    *used += length;
    return 1;
}

int yq_json_rpc_format_params(struct json_object *elements, char *out, size_t size)
{
    size_t used = 0;
    size_t count;

    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    if (!elements || !json_object_is_type(elements, json_type_array))
        return 0;
    count = json_object_array_length(elements);
    if (!append(out, size, &used, "["))
        return 0;
    for (size_t i = 0; i < count; i++) {
        const char *element =
            json_object_to_json_string_ext(json_object_array_get_idx(elements, i), JSON_FLAGS);
        if ((i > 0 && !append(out, size, &used, ", ")) || !append(out, size, &used, element))
            return 0;
    }
    return append(out, size, &used, "]");
}

/* Formats the params of `count` elements that the caller made (or NULL when
 * one could not be made), releasing them. */
static int format_elements(char *out, size_t size, int count, ...)
{
    struct json_object *array = json_object_new_array();
    int complete = array != NULL;
    int fits = 0;
    va_list args;

    va_start(args, count);
    for (int i = 0; i < count; i++) {
        struct json_object *element = va_arg(args, struct json_object *);
        if (!element || !array || json_object_array_add(array, element) != 0) {
            json_object_put(element);
            complete = 0;
        }
    }
    va_end(args);
    if (complete)
        fits = yq_json_rpc_format_params(array, out, size);
    json_object_put(array);
    return fits;
}

int yq_json_rpc_params_str(char *out, size_t size, const char *text)
{
    if (!text)
        return 0;
    return format_elements(out, size, 1, json_object_new_string(text));
}

int yq_json_rpc_params_str2(char *out, size_t size, const char *first, const char *second)
{
    if (!first || !second)
        return 0;
    return format_elements(out, size, 2, json_object_new_string(first),
                           json_object_new_string(second));
}

int yq_json_rpc_params_str_uint(char *out, size_t size, const char *text, unsigned int value)
{
    if (!text)
        return 0;
    return format_elements(out, size, 2, json_object_new_string(text),
                           json_object_new_uint64(value));
}

int yq_json_rpc_result_ok(struct json_object *result)
{
    if (!result)
        return 0;
    if (json_object_is_type(result, json_type_boolean))
        return json_object_get_boolean(result) ? 1 : 0;
    return 1;
}

/* Client of the configuration database service: typed key reads, the string
 * cache behind yq_sysdb_get_str_nocopy, and key writes. */
#include "yq_sysdb_proxy.h"

#include <stdio.h>
#include <stdlib.h>

#include "yq_json_rcp.h"
#include "yq_rpc_internal.h"

#define SYSDB_TEXT_MAX 63

struct json_object *g_str_cached;

static yq_rpc_channel sysdb = {
    .port_name = "YQ_RPC_PORT_YqSysdb", .timeout_ms = 1000, .max_asks = 0};

void yq_sysdb_zmq_initialize(void)
{
    yq_rpc_channel_initialize(&sysdb);
}

void yq_sysdb_zmq_finalize(void)
{
    yq_rpc_channel_finalize(&sysdb);
}

struct json_object *yq_sysdb_get_value(const char *type, const char *key)
{
    char method[SYSDB_TEXT_MAX + 1];
    char params[SYSDB_TEXT_MAX + 1];
    int length;

    if (!type)
        return NULL;
    length = snprintf(method, sizeof method, "get_%s", type);
    if (length < 0 || (size_t)length >= sizeof method ||
        !yq_json_rpc_params_str(params, sizeof params, key)) {
        printf("[%s:%d] key does not fit a request\n", "yq_sysdb_get_value", __LINE__);
        return NULL;
    }
    return yq_rpc_channel_call(&sysdb, method, params, 1);
}

int yq_sysdb_get_bool(const char *key)
{
    struct json_object *value = yq_sysdb_get_value("bool", key);
    int flag = 0;

    if (!value)
        return 0;
    if (json_object_is_type(value, json_type_boolean))
        flag = json_object_get_boolean(value) ? 1 : 0;
    else if (json_object_is_type(value, json_type_int))
        flag = json_object_get_int(value);
    printf("parse: %d\n", flag);
    json_object_put(value);
    return flag;
}

uint32_t yq_sysdb_get_uint(const char *key)
{
    struct json_object *value = yq_sysdb_get_value("uint", key);
    uint32_t number = 0;

    if (!value)
        return 0;
    if (json_object_is_type(value, json_type_int))
        number = (uint32_t)(uint64_t)json_object_get_int64(value);
    printf("parse: %u\n", number);
    json_object_put(value);
    return number;
}

const char *yq_sysdb_cache_str(const char *key, const char *text)
{
    struct json_object *copy;

    if (!key || !text)
        return NULL;
    if (!g_str_cached) {
        g_str_cached = json_object_new_object();
        if (!g_str_cached)
            return NULL;
    }
    /* The copy is made before the old entry goes, so the two never share an
     * address and a stale pointer cannot silently show the new text. */
    copy = json_object_new_string(text);
    if (!copy)
        return NULL;
    if (json_object_object_add(g_str_cached, key, copy) != 0) {
        json_object_put(copy);
        return NULL;
    }
    return json_object_get_string(copy);
}

const char *yq_sysdb_get_str_nocopy(const char *key)
{
    static const char empty[] = "";
    struct json_object *value = yq_sysdb_get_value("str", key);
    const char *text = NULL;

    if (!value)
        return empty;
    if (json_object_is_type(value, json_type_string))
        text = yq_sysdb_cache_str(key, json_object_get_string(value));
    json_object_put(value);
    return text;
}

/* Sends a set method and gives the service's outcome. */
static int set_value(const char *method, const char *key, unsigned int value)
{
    char params[SYSDB_TEXT_MAX + 1];
    struct json_object *result;
    int ok;

    if (!yq_json_rpc_params_str_uint(params, sizeof params, key, value)) {
        printf("[%s:%d] key does not fit a request\n", method, __LINE__);
        return 0;
    }
    result = yq_rpc_channel_call(&sysdb, method, params, 1);
    ok = yq_json_rpc_result_ok(result);
    json_object_put(result);
    return ok;
}

int yq_sysdb_set_uint(const char *key, uint32_t value)
{
    return set_value("set_uint", key, value);
}

int yq_sysdb_set_bool(const char *key, int value)
{
    return set_value("set_bool", key, (unsigned int)value);
}

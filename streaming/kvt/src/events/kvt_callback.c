/* Callback registry: written by the caller, read by the event thread. The
 * function is published before the registered mark, with release/acquire
 * order, so a reader sees an empty slot or a complete one. */
#include <stddef.h>

#include "events/kvt_callback.h"

KVT_CALLBACK_UNIT g_kvt_callback_unit[KVT_CB_IDX_END];

int kvt_cb_func_register(int p_idx, KVT_CB_FUNC_STANDARD p_cb_func)
{
    if (p_idx < 0 || p_idx >= KVT_CB_IDX_END)
        return -1;
    __atomic_store_n(&g_kvt_callback_unit[p_idx].kvt_cb_func, p_cb_func, __ATOMIC_RELEASE);
    __atomic_store_n(&g_kvt_callback_unit[p_idx].is_regiterd, 1, __ATOMIC_RELEASE);
    return 0;
}

int kvt_cb_func_run(int p_idx, KVT_CB_NOTIFY_EVENT *p_result)
{
    if (p_idx < 0 || p_idx >= KVT_CB_IDX_END)
        return -1;
    if (!__atomic_load_n(&g_kvt_callback_unit[p_idx].is_regiterd, __ATOMIC_ACQUIRE))
        return -1;
    KVT_CB_FUNC_STANDARD func =
        __atomic_load_n(&g_kvt_callback_unit[p_idx].kvt_cb_func, __ATOMIC_ACQUIRE);
    if (func == NULL)
        return -1;
    return func(p_result);
}

int kvt_cb_init(void)
{
    return 0;
}

int kvt_cb_close(void)
{
    return 0;
}

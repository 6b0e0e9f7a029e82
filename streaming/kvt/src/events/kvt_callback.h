/* Callback registry of libkvt: two slots (events, frames) that live for the
 * whole process. */
#ifndef KVT_CALLBACK_H
#define KVT_CALLBACK_H

#include "kvt_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int is_regiterd;
    KVT_CB_FUNC_STANDARD kvt_cb_func;
} KVT_CALLBACK_UNIT;

extern KVT_CALLBACK_UNIT g_kvt_callback_unit[KVT_CB_IDX_END];

/* Stores the function in slot p_idx (0-1) and marks it registered, a null
 * function included. -1 for another index. */
int kvt_cb_func_register(int p_idx, KVT_CB_FUNC_STANDARD p_cb_func);
/* Calls the function of slot p_idx with the event and returns its result;
 * -1 when the slot is unregistered or holds no function. The event stays
 * the caller's. */
int kvt_cb_func_run(int p_idx, KVT_CB_NOTIFY_EVENT *p_result);
int kvt_cb_init(void);
int kvt_cb_close(void);

#ifdef __cplusplus
}
#endif

#endif

/* Control queue and control thread: commands from the entry points reach
 * the session thread in the order they were accepted. */
#ifndef KVT_CONTROL_H
#define KVT_CONTROL_H

#include "kvt_def.h"

#ifdef __cplusplus
extern "C" {
#endif

int kvt_control_init(void);
int kvt_control_close(void);
/* Copies the command's record and queues it: the new session identifier
 * for command 1, 0 for another accepted command, -1 on refusal. */
int kvt_control_set_cmd(int p_cmd, unsigned int p_session_id, void *p_data);

#ifdef __cplusplus
}
#endif

#endif

/* Reservation of descriptor 0, which the session records read as "no
 * socket". */
#ifndef KVT_FD_RESERVE_H
#define KVT_FD_RESERVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* When descriptor 0 is closed, opens /dev/null on it. 0, or -1 when it
 * cannot be opened. Safe to call again (kvt_init does). */
int kvt_util_reserve_fd0(void);

#ifdef __cplusplus
}
#endif

#endif

/* libkvtctl: camera streams as GStreamer buffers per channel. Declare a
 * channel, start it, and pull its video and audio buffers; the bridge keeps
 * one libkvt session per started channel, reconnects 3 s after a loss and
 * reports connection changes to one callback (on libkvt's event thread, or
 * the bridge's worker for code 7). */
#ifndef KVTCTL_H
#define KVTCTL_H

#include <gst/gst.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the application callback. */
enum {
    KVTCTL_CONNECTED = 0,
    KVTCTL_DISCONNECTED = 1,
    KVTCTL_AUTH_FAILED = 2,
    KVTCTL_SEED128_FAILED = 3,
    KVTCTL_UNSUPPORTED_RESOLUTION = 7,
    KVTCTL_NO_DATA = 9
};

typedef void (*KVTCTL_CB_FUNC)(void *user_data, int ch, int code);
/* Called when connected channels delivered no video for seven 15-s windows
 * in a row, after the "KVT is Blocked" banner. Without a hook the bridge
 * waits 10 s and runs "reboot -f"; a hook replaces that action (NULL
 * restores it). */
typedef void (*KVTCTL_STALL_FUNC)(void *user_data);

int kvtctl_init(void);
/* Stops every channel and libkvt; the bridge can be started again. Both
 * may be called from the application callback and the stall hook: there
 * they return -1 and change nothing while another thread starts or stops
 * the bridge, and kvtctl_init returns -1 on the worker (code 7, stall hook)
 * of a bridge stopped from there. A finalize on libkvt's event thread
 * leaves libkvt running for the next kvtctl_init, or for the next
 * kvtctl_finalize on another thread to stop. */
int kvtctl_finalize(void);
int kvt_ctl_set_ip(char *p_ipv4, char *p_ipv6);
int kvt_ctl_set_udp_port_range(int p_start, int p_end);
int kvtctl_regiter_cb_func(void *user_data, KVTCTL_CB_FUNC callback);
int kvtctl_set_stall_hook(void *user_data, KVTCTL_STALL_FUNC hook);

/* transport 0 TCP, 1 UDP, 2 multicast. */
int kvtctl_add(int ch, char *ip, int port, char *entry_point, char *user, char *password,
               int transport);
int kvtctl_set_seedmac(unsigned int p_id, char *p_mac);
int kvtctl_remove(unsigned int p_id);
int kvtctl_start(unsigned int p_id);
int kvtctl_stop(unsigned int p_id);

/* The oldest queued buffer of the channel, owned by the caller; NULL when
 * no channel matches, it is stopped or nothing is queued, and
 * KVTCTL_NOT_INIT ((GstBuffer *)-1) before kvtctl_init. PTS and DTS are the
 * frame time in ms x 1000000. */
#define KVTCTL_NOT_INIT ((GstBuffer *)(intptr_t)-1)
GstBuffer *kvtctl_get_v_gst_buff(int ch);
GstBuffer *kvtctl_get_a_gst_buff(int ch);
int kvtctl_get_info(int ch, int *width, int *height, double *frame_rate, int *byte_rate);

#ifdef __cplusplus
}
#endif

#endif

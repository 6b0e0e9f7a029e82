/* Answers to the RTSP server's callbacks: credentials and server address
 * from the application, fixed settings, multicast parameters per track,
 * bit-rate notices turned into task controls, and session notices. */
#include "rtsvctl_internal.h"

#include <stdio.h>
#include <string.h>

/* The application's callbacks, each read once, run through
 * rtsvctl_call_app. */
typedef struct {
    rtsvctl_user_cb callback;
    RTSV_CB_PASSWORD *request;
} CREDENTIALS_CALL;

typedef struct {
    rtsvctl_svrip_cb callback;
    RTSV_CB_SVR_IP *request;
} ADDRESS_CALL;

static int ask_credentials(void *arg)
{
    CREDENTIALS_CALL *call = arg;
    void *user = __atomic_load_n(&g_rtsvctl.user_data, __ATOMIC_ACQUIRE);
    return call->callback(user, call->request->user, call->request->password);
}

static int ask_server_address(void *arg)
{
    ADDRESS_CALL *call = arg;
    void *user = __atomic_load_n(&g_rtsvctl.user_data, __ATOMIC_ACQUIRE);
    return call->callback(user, call->request->address, call->request->address2);
}

int yq_rtsv_cb_get_password(void *record)
{
    RTSV_CB_PASSWORD *request = record;
    request->word260 = 0;
    request->word264 = 0;
    CREDENTIALS_CALL call = {__atomic_load_n(&g_rtsvctl.user_cb, __ATOMIC_ACQUIRE), request};
    if (call.callback == NULL) {
        printf("[%s][%d] Critical-Error : Not registered user callback function.\n", __func__,
               __LINE__);
        return -1;
    }
    return rtsvctl_call_app(ask_credentials, &call) == 0 ? 0 : -1;
}

int yq_rtsv_cb_get_svr_ip(void *record)
{
    ADDRESS_CALL call = {__atomic_load_n(&g_rtsvctl.svrip_cb, __ATOMIC_ACQUIRE), record};
    if (call.callback == NULL)
        return -1;
    return rtsvctl_call_app(ask_server_address, &call) == 0 ? 0 : -1;
}

int yq_rtsv_cb_get_streaming_info(void *record)
{
    RTSV_CB_STREAMING_INFO *info = record;
    info->word24 = 1;
    info->word28 = 0;
    memset(info->words32, 0, sizeof info->words32);
    info->word160 = 0;
    return 0;
}

int yq_rtsv_cb_get_covert(void *record)
{
    ((RTSV_CB_COVERT *)record)->covert = 0;
    return 0;
}

int yq_rtsv_cb_get_udp_port(void *record)
{
    RTSV_CB_UDP_PORT *range = record;
    range->first_port = 20000;
    range->last_port = 29998;
    return 0;
}

int yq_rtsv_cb_get_mcast_info(void *record)
{
    RTSV_CB_MCAST_INFO *request = record;
    if (g_rtsvctl.entry_list == NULL)
        return -1;
    for (unsigned int i = 0;; i++) {
        void *handle;
        RTSVCTL_ENTRY *entry = rtsvctl_entry_at(i, &handle);
        if (entry == NULL)
            return -1;
        if (entry->ep_id == request->ep_id) {
            int track = request->track_id == atomic_load(&entry->ep_v_track_id) ? 0
                      : request->track_id == atomic_load(&entry->ep_a_track_id) ? 1
                      : request->track_id == atomic_load(&entry->ep_m_track_id) ? 2 : 3;
            rtsvctl_entry_release(handle);
            request->rtp_port = 30000 + 100 * (int32_t)i + 2 * track;
            request->rtcp_port = request->rtp_port + 1;
            request->ttl = 5;
            snprintf(request->address, sizeof request->address, "%s", g_mcast_ipv4_addr);
            return 0;
        }
        rtsvctl_entry_release(handle);
    }
}

int yq_rtsv_cb_get_date_info(void *record)
{
    RTSV_CB_DATE_INFO *info = record;
    info->word0 = 1;
    info->word4 = 1;
    return 0;
}

static void send_bitrate(int task_id, int32_t a, int32_t value, int32_t c, int32_t d)
{
    int32_t words[4] = {a, value, c, d};
    rtsv_set_task_control(task_id, RTSV_TASK_BITRATE, words);
}

int yq_rtsv_cb_noti_bitrate_ud(void *record)
{
    const RTSV_CB_BITRATE *notice = record;
    int task = notice->task_id;
    if (notice->up) {
        if (notice->level == 2)
            send_bitrate(task, 1, notice->value, 0, 0);
        else if (notice->level == 3)
            send_bitrate(task, 2, notice->value, 1, 0);
    } else if (notice->down) {
        if (notice->level == 1)
            send_bitrate(task, 2, notice->value, 1, 0);
        else if (notice->level == 2)
            send_bitrate(task, 3, notice->value, 0, 1);
        rtsv_set_task_control(task, RTSV_TASK_APPLY, NULL);
    }
    return 0;
}

int yq_rtsv_cb_session_changed(void *record)
{
    const RTSV_CB_SESSION *notice = record;
    if (!notice->valid)
        return 0;
    if (notice->state == RTSV_SESSION_CONNECTED)
        printf("[%s] Session[%.*s] is connected\n", __func__, (int)sizeof notice->session,
               notice->session);
    else if (notice->state == RTSV_SESSION_DISCONNECTED)
        printf("[%s] Session[%.*s] is disconnected\n", __func__, (int)sizeof notice->session,
               notice->session);
    return 0;
}

/* Log texts of the session unit: command names and disconnect reasons,
 * indexed by their values. */
#include "support/kvt_def_internal.h"

const char kvt_session_cmd_string[KVT_CMD_END][KVT_TEXT_TABLE_ENTRY_MAX] = {
    "KVT_CMD_NONE",
    "KVT_CMD_CREATE_SESSION",
    "KVT_CMD_CREATE_TRACK",
    "KVT_CMD_SESSION_START",
    "KVT_CMD_SESSION_TEARDOWN",
    "KVT_CMD_SESSION_PAUSE",
    "KVT_CMD_SET_REPLAY",
    "KVT_CMD_SET_ZUV_RTSP",
};

const char dis_reason[KVT_EVENT_DISCONNECT_END + 1][KVT_TEXT_TABLE_ENTRY_MAX] = {
    "NONE",
    "KVT_EVENT_DISCONNECT_CONNECT",
    "KVT_EVENT_DISCONNECT_AUTH",
    "KVT_EVENT_DISCONNECT_SEED128",
    "KVT_EVENT_DISCONNECT_RTSP_MSG",
    "KVT_EVENT_DISCONNECT_RECV",
    "KVT_EVENT_DISCONNECT_SEND",
    "KVT_EVENT_DISCONNECT_CLOSE",
    "KVT_EVENT_DISCONNECT_END",
};

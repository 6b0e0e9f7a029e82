/* Recording fake of the RTSP server library for unit tests of its callers:
 * every rtsv_* call is logged as one text line, entry points and tracks get
 * ids 1, 2, 3..., frames handed in are read through their track's
 * accessors and recorded, and tests reach the registered callbacks. */
#ifndef RTSV_FAKE_H
#define RTSV_FAKE_H

#include <stdint.h>
#include <string>
#include <vector>

#include "rtsv.h"

struct RtsvFakeFrame {
    int ep_id;
    int track_id;
    RTSV_FRAME_INFO info;
    std::vector<uint8_t> data;
};

struct RtsvFakeTrack {
    int ep_id;
    int track_id;
    RTSV_TRACK_INFO info;
};

struct RtsvFakeEntry {
    int ep_id;
    RTSV_ENTRYPOINT_INFO info;
};

// Forgets everything (log, entry points, frames, callbacks, tasks); frames
// kept with rtsv_fake_keep_frames are released first.
void rtsv_fake_reset();
std::vector<std::string> rtsv_fake_log();
void rtsv_fake_clear_log();
void rtsv_fake_set_init_result(int result);
// Keep a reference to every frame handed in until the next reset.
void rtsv_fake_keep_frames(bool keep);
std::vector<RtsvFakeFrame> rtsv_fake_frames();
std::vector<RtsvFakeTrack> rtsv_fake_tracks();
std::vector<RtsvFakeEntry> rtsv_fake_entries();
rtsv_callback_func rtsv_fake_callback(int number);
// The task list rtsv_get_task_infos returns: pairs of task id and entry point.
void rtsv_fake_set_tasks(const std::vector<std::pair<int, int>> &tasks);

#endif

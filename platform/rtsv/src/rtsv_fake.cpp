// Recording fake of the RTSP server library; see rtsv_fake.h.
#include "rtsv_fake.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Answers the rtsv_* calls from one in-process state without any networking: calls leave log
// lines, while entry points, tracks, callbacks and frames are stored for inspection. The
// rtsv_fake_* functions preset that state or return copies of it, so a test can read results
// without holding the lock. Logging takes the same non-recursive mutex, so record must run before
// a function locks the state or after it lets go. Frames are copied through their track's
// accessors; a reference is taken only while keeping is on, and rtsv_fake_reset gives it back.
struct KeptFrame {
    void *frame;
    rtsv_frame_unref_func unref;
};

struct FakeState {
    std::mutex lock;
    std::vector<std::string> log;
    int init_result = 0;
    bool keep = false;
    int next_ep = 1;
    // Runs across all entry points: if entry 1 has tracks 1 and 2, the first track of entry 2 gets
    // id 3.
    int next_track = 1;
    std::vector<RtsvFakeEntry> entries;
    std::vector<RtsvFakeTrack> tracks;
    std::vector<RtsvFakeFrame> frames;
    std::vector<KeptFrame> kept;
    rtsv_callback_func callbacks[RTSV_CB_COUNT] = {};
    std::vector<std::pair<int, int>> tasks;
};

// The state is built on first use, so it is ready even for calls made during static initialisation
// of other files.
FakeState &state()
{
    static FakeState s;
    return s;
}

// Declared separately to carry the attribute, which lets the compiler check arguments against the
// format and which GCC rejects on a definition.
void record(const char *format, ...) __attribute__((format(printf, 1, 2)));
void record(const char *format, ...)
{
    // A longer line is cut to 511 characters and stays terminated.
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(state().lock);
    state().log.emplace_back(line);
}

} // namespace

void rtsv_fake_reset()
{
    std::vector<KeptFrame> kept;
    {
        FakeState &s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        // Kept frames are moved out under the lock and released after it, so an unref function may
        // itself call into the fake without deadlock.
        kept.swap(s.kept);
        s.log.clear();
        s.init_result = 0;
        s.keep = false;
        s.next_ep = 1;
        s.next_track = 1;
        s.entries.clear();
        s.tracks.clear();
        s.frames.clear();
        std::memset(s.callbacks, 0, sizeof s.callbacks);
        s.tasks.clear();
    }
    for (const KeptFrame &frame : kept)
        frame.unref(frame.frame);
}

std::vector<std::string> rtsv_fake_log()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().log;
}

void rtsv_fake_clear_log()
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().log.clear();
}

void rtsv_fake_set_init_result(int result) { state().init_result = result; }
void rtsv_fake_keep_frames(bool keep) { state().keep = keep; }

std::vector<RtsvFakeFrame> rtsv_fake_frames()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().frames;
}

std::vector<RtsvFakeTrack> rtsv_fake_tracks()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().tracks;
}

std::vector<RtsvFakeEntry> rtsv_fake_entries()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().entries;
}

// Null means either that the number is out of range or that nothing is registered there.
rtsv_callback_func rtsv_fake_callback(int number)
{
    if (number < 0 || number >= RTSV_CB_COUNT)
        return nullptr;
    std::lock_guard<std::mutex> guard(state().lock);
    return state().callbacks[number];
}

void rtsv_fake_set_tasks(const std::vector<std::pair<int, int>> &tasks)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().tasks = tasks;
}

extern "C" {

int rtsv_set_ipv6_support(int on) { record("rtsv_set_ipv6_support %d", on); return 0; }
int rtsv_set_rtsp_port(int port) { record("rtsv_set_rtsp_port %d", port); return 0; }
int rtsv_set_rtsp_realm(const char *realm) { record("rtsv_set_rtsp_realm %s", realm); return 0; }
int rtsv_set_max_connection(int total, int per_entry, int per_track)
{
    record("rtsv_set_max_connection %d %d %d", total, per_entry, per_track);
    return 0;
}
int rtsv_set_session_timeout(int ms) { record("rtsv_set_session_timeout %d", ms); return 0; }
int rtsv_set_streaming_info_print(int on) { record("rtsv_set_streaming_info_print %d", on); return 0; }
int rtsv_set_bitrate_control_data(int steps, int64_t high, int64_t low)
{
    record("rtsv_set_bitrate_control_data %d %lld %lld", steps, (long long)high, (long long)low);
    return 0;
}
int rtsv_set_thread_priority(int priority) { record("rtsv_set_thread_priority %d", priority); return 0; }

// The attempt is logged even when the number is refused. Registering again replaces the earlier
// function, and null removes it.
int rtsv_register_callback_func(int number, rtsv_callback_func func)
{
    record("rtsv_register_callback_func %d", number);
    if (number < 0 || number >= RTSV_CB_COUNT)
        return -1;
    std::lock_guard<std::mutex> guard(state().lock);
    state().callbacks[number] = func;
    return 0;
}

// Returns what rtsv_fake_set_init_result stored, 0 by default; the call is logged in either case.
int rtsv_init(void)
{
    record("rtsv_init");
    return state().init_result;
}

int rtsv_close(void)
{
    record("rtsv_close");
    return 0;
}

int rtsv_set_http_tunneling_port(int port)
{
    record("rtsv_set_http_tunneling_port %d", port);
    return port > 0 ? 0 : -1;
}

int rtsv_create_entrypoint(const RTSV_ENTRYPOINT_INFO *info, int32_t *ep_id)
{
    int id;
    {
        // The inner block ends the lock before record takes it again. The caller's structure is
        // copied, so it need not outlive the call.
        std::lock_guard<std::mutex> guard(state().lock);
        id = state().next_ep++;
        state().entries.push_back({id, *info});
    }
    *ep_id = id;
    record("rtsv_create_entrypoint %s %d", info->name, id);
    return 0;
}

int rtsv_create_track(int ep_id, const RTSV_TRACK_INFO *info, int32_t *track_id)
{
    int id;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        id = state().next_track++;
        state().tracks.push_back({ep_id, id, *info});
    }
    *track_id = id;
    record("rtsv_create_track %d %s %d", ep_id, info->name, id);
    return 0;
}

// Only logged: the entry stays in rtsv_fake_entries and its tracks still accept frames.
int rtsv_delete_entrypoint(int ep_id) { record("rtsv_delete_entrypoint %d", ep_id); return 0; }
int rtsv_refresh_entrypoint(int ep_id) { record("rtsv_refresh_entrypoint %d", ep_id); return 0; }
void rtsv_print_entrypoints(void) { record("rtsv_print_entrypoints"); }

// Both ids must match one created track; otherwise the call is logged and answers -1 without
// touching the frame.
int rtsv_put_stream(int ep_id, int track_id, int flags, void *frame)
{
    RtsvFakeTrack track{};
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        for (const RtsvFakeTrack &t : state().tracks)
            if (t.ep_id == ep_id && t.track_id == track_id) {
                // A copy lets the info and data accessors run without the lock.
                track = t;
                found = true;
            }
    }
    record("rtsv_put_stream %d %d %d", ep_id, track_id, flags);
    if (!found)
        return -1;
    RtsvFakeFrame seen{ep_id, track_id, {}, {}};
    std::memset(&seen.info, 0xA5, sizeof seen.info); // bytes the accessor leaves show up
    // Info comes first because its size tells how many bytes to copy. The copy keeps the recorded
    // data valid after the caller releases the frame.
    track.info.frame_get_info(frame, &seen.info);
    auto *bytes = static_cast<const uint8_t *>(track.info.frame_get_data(frame));
    seen.data.assign(bytes, bytes + seen.info.size);
    std::lock_guard<std::mutex> guard(state().lock);
    state().frames.push_back(seen);
    if (state().keep) {
        // Runs with the lock held, so a ref function must not call back into the fake. The unref
        // function is stored with the frame, so releasing it needs no track lookup.
        track.info.frame_ref(frame);
        state().kept.push_back({frame, track.info.frame_unref});
    }
    return 0;
}

int rtsv_get_task_infos(RTSV_TASK_LIST **list)
{
    record("rtsv_get_task_infos");
    std::lock_guard<std::mutex> guard(state().lock);
    auto *result = static_cast<RTSV_TASK_LIST *>(calloc(1, sizeof(RTSV_TASK_LIST)));
    result->count = static_cast<int32_t>(state().tasks.size());
    // The extra element keeps the request above zero for an empty list. Fields other than the two
    // ids stay zero.
    result->tasks = static_cast<RTSV_TASK_INFO *>(calloc(state().tasks.size() + 1, sizeof(RTSV_TASK_INFO)));
    for (size_t i = 0; i < state().tasks.size(); i++) {
        result->tasks[i].task_id = state().tasks[i].first;
        result->tasks[i].ep_id = state().tasks[i].second;
    }
    *list = result;
    return 0;
}

// Accepts a null list and clears the caller's pointer, so a second call frees nothing.
int rtsv_free_task_infos(RTSV_TASK_LIST **list)
{
    record("rtsv_free_task_infos");
    if (list != nullptr && *list != nullptr) {
        free((*list)->tasks);
        free(*list);
        *list = nullptr;
    }
    return 0;
}

int rtsv_set_task_control(int task_id, int command, void *param)
{
    // Whatever the command, a non-null param is read as four 32-bit words, so it must point to at
    // least 16 bytes.
    if (param != nullptr) {
        const int32_t *words = static_cast<const int32_t *>(param);
        record("rtsv_set_task_control %d %d %d,%d,%d,%d", task_id, command, words[0], words[1],
               words[2], words[3]);
    } else {
        record("rtsv_set_task_control %d %d", task_id, command);
    }
    return 0;
}

} // extern "C"

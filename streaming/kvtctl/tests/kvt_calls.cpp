// Stand-ins for libkvt's session calls (kvt_calls.h).
#include "kvt_calls.h"

#include <dlfcn.h>

#include <algorithm>

// One global record under one mutex links the test thread with the bridge's worker. The C
// functions log calls and take frames from it, and notify its condition variable so that waiting
// tests look again.
KvtCalls g_calls;

// next_id is not set back, so identifiers do not repeat from one test to the next.
void KvtCalls::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    hold_next_create = held = open = false;
    hold_frames = frames_held = false;
    created.clear();
    controls.clear();
    for (auto &entry : frames)
        for (KVT_FRAME *frame : entry.second)
            kvt_frame_unref(frame);
    frames.clear();
    for (KVT_FRAME *frame : frames_for_any)
        kvt_frame_unref(frame);
    frames_for_any.clear();
    empty_polls = 0;
}

void KvtCalls::release_frames()
{
    std::lock_guard<std::mutex> lock(mutex);
    hold_frames = false;
    changed.notify_all();
}

void KvtCalls::open_gate()
{
    std::lock_guard<std::mutex> lock(mutex);
    hold_next_create = false;
    open = true;
    changed.notify_all();
}

std::vector<int> KvtCalls::commands_for(unsigned id)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> out;
    for (const auto &c : controls)
        if (c.first == id)
            out.push_back(c.second);
    return out;
}

bool KvtCalls::wait_for_command(unsigned id, int cmd)
{
    return wait_for([this, id, cmd] {
        // Searches the whole record, so a command sent before the wait began counts too.
        return std::find(controls.begin(), controls.end(), std::make_pair(id, cmd)) != controls.end();
    });
}

extern "C" int kvt_create_session(KVT_SET_SESSION)
{
    std::unique_lock<std::mutex> lock(g_calls.mutex);
    if (g_calls.hold_next_create) {
        // Cleared by the call it catches, so a second call is not held. open lasts until reset(),
        // and a hold set before that does not stop anything.
        g_calls.hold_next_create = false;
        g_calls.held = true;
        g_calls.changed.notify_all();
        g_calls.changed.wait(lock, [] { return g_calls.open; });
    }
    int id = g_calls.next_id++;
    g_calls.created.push_back(id);
    g_calls.changed.notify_all();
    return id;
}

extern "C" int kvt_session_control(unsigned int p_session_id, int p_cmd_type, void *p_data)
{
    using SessionControl = int (*)(unsigned int, int, void *);
    // RTLD_NEXT finds the definition after this one, which is libkvt's; it is looked up once.
    static const SessionControl real =
        reinterpret_cast<SessionControl>(dlsym(RTLD_NEXT, "kvt_session_control"));
    {
        // The lock ends before the call is passed on, so that libkvt's side can reach these
        // functions again.
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        g_calls.controls.push_back({p_session_id, p_cmd_type});
        g_calls.changed.notify_all();
    }
    return real(p_session_id, p_cmd_type, p_data);
}

extern "C" KVT_FRAME *kvt_get_frame_from_session(unsigned int p_session_id)
{
    std::unique_lock<std::mutex> lock(g_calls.mutex);
    if (g_calls.hold_frames) {
        g_calls.frames_held = true;
        g_calls.changed.notify_all();
        g_calls.changed.wait_for(lock, kKvtCallsHangGuard, [] { return !g_calls.hold_frames; });
        g_calls.frames_held = false;
    }
    // The first poll of a session creates its empty queue.
    std::deque<KVT_FRAME *> *queue = &g_calls.frames[p_session_id];
    if (queue->empty())
        queue = &g_calls.frames_for_any;
    if (queue->empty()) {
        g_calls.empty_polls++;
        g_calls.changed.notify_all();
        return nullptr;
    }
    KVT_FRAME *frame = queue->front();
    queue->pop_front();
    return frame;
}

// Stand-ins for libkvt's session calls in the kvtctl programs that link
// kvt_calls.cpp (and export the names): kvt_create_session can be held at
// a gate and hands out identifiers of its own (from 1000000) without making
// a session, so that no test depends on a camera or on libkvt's connection
// attempts; kvt_session_control is recorded on its way to libkvt, which
// drops the commands for identifiers it does not know; and, in programs
// that also export kvt_get_frame_from_session, the worker takes its frames
// from the test's queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "kvt.h"

// Guards against a hang only; no test relies on timing.
constexpr auto kKvtCallsHangGuard = std::chrono::seconds(30);

struct KvtCalls {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold_next_create = false;  // the next kvt_create_session waits at the gate
    bool held = false;              // a call is waiting at the gate
    bool open = false;
    int next_id = 1000000;
    std::vector<int> created;                        // identifiers handed out
    std::vector<std::pair<unsigned, int>> controls;  // (session, command) in call order
    // Frames handed out in order: a session's own first, then those for
    // any session. The worker releases each frame it is handed.
    std::map<unsigned, std::deque<KVT_FRAME *>> frames;
    std::deque<KVT_FRAME *> frames_for_any;
    int empty_polls = 0;  // kvt_get_frame_from_session calls that found none
    // While set, kvt_get_frame_from_session waits (for the hang guard at
    // most) before it hands out a frame; frames_held says a call waits.
    bool hold_frames = false;
    bool frames_held = false;

    // Clears the record and the gate; frames still queued are released.
    void reset();
    // Lets a held call and every later one through the gate.
    void open_gate();
    // Lets the frame calls held by hold_frames go on.
    void release_frames();
    std::vector<int> commands_for(unsigned id);
    // Waits until pred() (called under the lock) holds; false after the guard.
    template <typename Pred> bool wait_for(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kKvtCallsHangGuard, pred);
    }
    // Waits until session id has been sent command cmd; false after the guard.
    bool wait_for_command(unsigned id, int cmd);
};

extern KvtCalls g_calls;

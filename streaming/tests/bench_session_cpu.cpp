// CPU time of libkvt's session thread per 1080p30 session (x264, 8 Mbit/s,
// over TCP from the gst-rtsp-server test server) for 1, 8 and 16 sessions,
// beside GStreamer's rtspsrc ! rtph264depay receiving the same streams in
// this process. Prints one line per session count with both figures and
// their ratio. Run: kvt_bench_session_cpu [seconds per run, default 4]
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kvt.h"
#include "rtsp_server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// At 100 ticks per second, 250 ticks are 2.5 s.
double clock_ticks_to_s(long long ticks)
{
    return (double)ticks / (double)sysconf(_SC_CLK_TCK);
}

// utime + stime of the thread of this process named name, in seconds.
double thread_cpu(const char *name)
{
    // If the directory cannot be opened the loop is skipped and the result is 0, the same as when
    // no thread has the name.
    DIR *dir = opendir("/proc/self/task");
    double total = 0;
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string thread_name;
        std::getline(comm, thread_name);
        // Linux cuts thread names to 15 characters, so a longer name would not match here.
        if (thread_name != name)
            continue;
        std::ifstream stat(base + "/stat");
        std::string line;
        std::getline(stat, line);
        // The second field is the thread name in parentheses and may itself hold spaces or
        // parentheses. Splitting therefore starts after the last ')' and the space behind it, at
        // field 3, which is why i starts at 3.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; i++) {
            if (i == 14)
                utime = atoll(field.c_str());
            if (i == 15) {
                stime = atoll(field.c_str());
                break;
            }
        }
        // Threads sharing the name are added up. A thread that has ended has no entry here, so its
        // time must be read while it still runs.
        total += clock_ticks_to_s(utime + stime);
    }
    if (dir)
        closedir(dir);
    return total;
}

// Covers every thread of the process, user and system time together.
double process_cpu()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

std::mutex g_mutex;
int g_playing;

int on_event(void *event)
{
    auto *e = static_cast<KVT_CB_NOTIFY_EVENT *>(event);
    if (e->event_value == KVT_EVENT_RTSP_STATUS) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_playing++;
    }
    return 0;
}

// Session-thread CPU seconds per second and session, and frames received.
double kvt_run(int port, int sessions, double seconds, long *frames)
{
    // Cleared before kvt_init, so that events counted in the previous run do not end this run's
    // wait early.
    g_playing = 0;
    kvt_register_callback_func(KVT_CB_IDX_GET_EVENT, on_event);
    kvt_init();
    std::vector<unsigned> ids;
    for (int i = 0; i < sessions; i++) {
        KVT_SET_SESSION set = {};
        strcpy(set.ip_addr, "127.0.0.1");
        set.rtsp_port = (uint32_t)port;
        // The server's mount is "/test"; the entry point is given without the slash.
        strcpy(set.entry_point, "test");
        unsigned id = (unsigned)kvt_create_session(set);
        KVT_SET_TRACK track = {};
        track.track_type = KVT_TRACK_TYPE_VIDEO;
        track.codec_type = KVT_VIDEO_CODEC_H264;
        kvt_create_track(id, track);
        kvt_session_control(id, KVT_CMD_SESSION_START, nullptr);
        ids.push_back(id);
    }
    // Start-up gets at most 20 s; after that the measurement begins with whatever has been
    // reached.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            // The inner block releases the lock before the sleep, so on_event can count meanwhile.
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_playing >= sessions || Clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken after the wait, which keeps the cost of connecting and setting up out of the figure.
    double cpu0 = thread_cpu("kvt_session");
    auto start = Clock::now();
    *frames = 0;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        bool any = false;
        for (unsigned id : ids) {
            // Each session's queue is emptied before the next one, and each frame is given back
            // with kvt_frame_unref. This polling runs on the main thread, so its CPU time is not
            // part of the kvt_session figure.
            while (KVT_FRAME *f = kvt_get_frame_from_session(id)) {
                kvt_frame_unref(f);
                (*frames)++;
                any = true;
            }
        }
        if (!any)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Must come before kvt_finalize, while the thread's entry under /proc can still be read.
    double used = thread_cpu("kvt_session") - cpu0;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    kvt_finalize();
    // 0.8 s of CPU over 4 s with 8 sessions gives 0.025, printed by main as 2.50%.
    return used / elapsed / sessions;
}

// Process CPU seconds per second and session of rtspsrc ! rtph264depay.
double gst_run(int port, int sessions, double seconds)
{
    // Each round appends an independent chain, and the trailing space separates it from the next;
    // all of them run in one pipeline. sync=false makes fakesink take buffers at once instead of
    // waiting for their time.
    std::string desc;
    for (int i = 0; i < sessions; i++)
        desc += "rtspsrc location=rtsp://127.0.0.1:" + std::to_string(port) +
                "/test protocols=tcp latency=0 ! rtph264depay ! fakesink sync=false ";
    GstElement *pipeline = gst_parse_launch(desc.c_str(), nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // GStreamer spreads its work over several threads, so the whole process is measured here,
    // whereas kvt_run counts only the session thread. The main thread just sleeps in between and
    // adds next to nothing.
    double cpu0 = process_cpu();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double used = process_cpu() - cpu0;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // An element has to be in the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return used / elapsed / sessions;
}

} // namespace

int main(int argc, char **argv)
{
    // Removes GStreamer's own options from argv, so that argv[1] below is the number of seconds.
    gst_init(&argc, &argv);
    double seconds = argc > 1 ? atof(argv[1]) : 4.0;
    // An empty TMPDIR counts as unset.
    std::string dir = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string clip = dir + "/kvt_bench_session_1080p.h264";
    // Three seconds more than are measured, to cover start-up: 4 s gives 210 frames at 30 per
    // second.
    int frames = (int)(30 * (seconds + 3));
    // The noise makes the pictures hard to compress, which keeps the stream from falling far below
    // its target bit rate. -g 30 gives a key frame at least once a second.
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i "
                      "testsrc2=size=1920x1080:rate=30,noise=alls=30:allf=t -frames:v " +
                      std::to_string(frames) +
                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 8M -maxrate 8M "
                      "-bufsize 4M -g 30 -f h264 " + clip;
    if (system(cmd.c_str()) != 0)
        return 1;
    // There is no --shared, so each client gets a media of its own that reads the clip from the
    // beginning. config-interval=-1 sends the parameter sets with every IDR picture.
    RtspServerProcess server(
        {"--launch", "( filesrc location=" + clip +
                         " ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1400 )"});
    if (server.port() <= 0)
        return 1;
    printf("sessions  kvt_session_thread_cpu_per_session  rtspsrc_cpu_per_session  ratio  kvt_frames\n");
    // The two receivers run one after the other, so neither takes CPU time from the other.
    for (int n : {1, 8, 16}) {
        long received = 0;
        double kvt = kvt_run(server.port(), n, seconds, &received);
        double gst = gst_run(server.port(), n, seconds);
        // A ratio of 2.00 means that rtspsrc used twice the CPU time. It is printed as 0 when the
        // session thread's time was below one clock tick and read as zero.
        printf("%8d  %33.2f%%  %22.2f%%  %5.2f  %ld\n", n, kvt * 100, gst * 100,
               kvt > 0 ? gst / kvt : 0.0, received);
        // Shows each row as soon as it is ready, even when the output goes to a pipe or file.
        fflush(stdout);
    }
    remove(clip.c_str());
    return 0;
}

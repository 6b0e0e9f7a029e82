// libkvt per test: init and finalize, event recording, frame collection.
#include "kvt_client_fixture.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "depay_harness.h"
#include "net/kvt_network.h"
#include "session/kvt_session.h"

// Runs the libkvt client for one test at a time and records the events its callback delivers.
// on_event appends to a static list under a mutex and wakes the waiters; wait_event and events_of
// read that list under the same mutex. Frames take another path: video_frames polls the session
// for them, and decoded_md5s writes them to one file and hashes the decoded pictures. SetUp has to
// run before start_session, whose return value is the key for the other helpers.
std::mutex KvtClient::mutex_;
std::condition_variable KvtClient::changed_;
std::vector<KvtEvent> KvtClient::events_;

int KvtClient::on_event(void *event)
{
    auto *e = static_cast<KVT_CB_NOTIFY_EVENT *>(event);
    std::lock_guard<std::mutex> lock(mutex_);
    // The payload is read as an int. An event without data gets the reason -1.
    events_.push_back({e->session_id, e->event_value, e->data ? *(int *)e->data : -1});
    changed_.notify_all();
    return 0;
}

void KvtClient::SetUp()
{
    {
        // The list is static and outlives each fixture object. Without the clear, an event of an
        // earlier test could satisfy wait_event when a session identifier comes up again.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    kvt_session_set_timeouts(KVT_SESSION_SILENCE_MS, KVT_SESSION_KEEPALIVE_MS);
    kvt_set_udp_port_range(kClientUdpPortFirst, kClientUdpPortLast);
    kvt_register_callback_func(KVT_CB_IDX_GET_EVENT, on_event);
    ASSERT_EQ(kvt_init(), 0);
}

void KvtClient::TearDown()
{
    // Finalize comes first, so the settings below change only after the client has stopped. They
    // are put back because a test may have changed them for the whole process.
    EXPECT_EQ(kvt_finalize(), 0);
    kvt_session_set_timeouts(KVT_SESSION_SILENCE_MS, KVT_SESSION_KEEPALIVE_MS);
    kvt_set_udp_port_range(KVT_NET_UDP_PORT_START, KVT_NET_UDP_PORT_END);
}

std::vector<int> bound_udp_ports()
{
    std::vector<int> ports;
    for (const char *path : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            // The local address is hexadecimal, "address:port", so the port is what follows the
            // last colon: "0100007F:4F4C" gives 0x4F4C, which is 20300.
            ports.push_back((int)strtol(local.substr(local.rfind(':') + 1).c_str(), nullptr, 16));
        }
    }
    return ports;
}

unsigned KvtClient::start_session(int port, int transport, const std::string &user,
                                  const std::string &pass, bool audio, int video_codec)
{
    KVT_SET_SESSION set;
    memset(&set, 0, sizeof set);
    strcpy(set.ip_addr, "127.0.0.1");
    set.rtsp_port = (uint32_t)port;
    strcpy(set.entry_point, "test");
    // Copying at most size - 1 bytes keeps the last zero from the memset, so a longer name is cut
    // but still terminated.
    strncpy(set.id, user.c_str(), sizeof set.id - 1);
    strncpy(set.passwd, pass.c_str(), sizeof set.passwd - 1);
    set.internet_protocol_type = transport;
    int id = kvt_create_session(set);
    // ASSERT_ macros need a void function, so a failure here is only recorded and the calls below
    // still run.
    EXPECT_GT(id, 0);
    KVT_SET_TRACK track;
    memset(&track, 0, sizeof track);
    track.track_type = KVT_TRACK_TYPE_VIDEO;
    track.codec_type = video_codec;
    EXPECT_EQ(kvt_create_track((unsigned)id, track), 0);
    if (audio) {
        track.track_type = KVT_TRACK_TYPE_AUDIO;
        track.codec_type = KVT_AUDIO_CODEC_G711;
        EXPECT_EQ(kvt_create_track((unsigned)id, track), 0);
    }
    EXPECT_EQ(kvt_session_control((unsigned)id, KVT_CMD_SESSION_START, nullptr), 0);
    return (unsigned)id;
}

bool KvtClient::wait_event(unsigned id, int value, int *reason, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before any waiting, so an event that came earlier counts and a zero
    // limit is a plain check. Events are not consumed: a second wait for the same value returns at
    // once with the first match's reason.
    return changed_.wait_for(lock, limit, [&] {
        for (const KvtEvent &e : events_) {
            if (e.session_id == id && e.value == value) {
                if (reason)
                    *reason = e.reason;
                return true;
            }
        }
        return false;
    });
}

std::vector<KvtEvent> KvtClient::events_of(unsigned id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<KvtEvent> out;
    for (const KvtEvent &e : events_)
        if (e.session_id == id)
            out.push_back(e);
    return out;
}

std::vector<std::vector<uint8_t>> KvtClient::video_frames(unsigned id, size_t count,
                                                          std::chrono::milliseconds limit,
                                                          std::vector<KVT_FRAME_INFO> *infos,
                                                          std::vector<uint8_t> *audio)
{
    std::vector<std::vector<uint8_t>> frames;
    auto end = std::chrono::steady_clock::now() + limit;
    // Only video frames count towards the target. On time-out the result is shorter than count, so
    // callers check its size.
    while (frames.size() < count && std::chrono::steady_clock::now() < end) {
        KVT_FRAME *frame = kvt_get_frame_from_session(id);
        if (!frame) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const KVT_FRAME_INFO *info = kvt_get_frame_info(frame);
        const uint8_t *data = kvt_get_frame_data(frame);
        if (info->track_type == KVT_TRACK_TYPE_VIDEO) {
            frames.emplace_back(data, data + info->frame_data_len);
            if (infos)
                infos->push_back(*info);
        } else if (audio && info->track_type == KVT_TRACK_TYPE_AUDIO) {
            audio->insert(audio->end(), data, data + info->frame_data_len);
        }
        // Everything needed was copied above, because the frame must not be used after this
        // reference is given up.
        kvt_frame_unref(frame);
    }
    return frames;
}

std::vector<std::string> decoded_md5s(testsupport::TempDir &dir,
                                      const std::vector<std::vector<uint8_t>> &frames, const char *suffix)
{
    std::vector<uint8_t> all;
    for (const auto &f : frames)
        all.insert(all.end(), f.begin(), f.end());
    std::string path = dir.file(std::string("received.") + suffix);
    testsupport::write_bytes(path, all);
    std::string errors;
    std::vector<std::string> md5s = depay::frame_md5s(path, &errors);
    EXPECT_EQ(errors, "");
    return md5s;
}

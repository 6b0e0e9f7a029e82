// libkvt started for one test, with the events of its callback recorded
// and a session helper that collects frames.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kvt.h"
#include "testsupport/testsupport.h"

struct KvtEvent {
    unsigned session_id;
    int value, reason;
};

// libkvt's client UDP ports in these tests: below the kernel's ephemeral
// range, so that no socket the servers open can take one of them (each test
// program has a network namespace of its own, testsupport_own_net).
constexpr int kClientUdpPortFirst = 20300, kClientUdpPortLast = 20400;

// Local ports of the UDP sockets (IPv4 and IPv6) of the process's network
// namespace, one entry per socket.
std::vector<int> bound_udp_ports();

class KvtClient : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates and starts a session with a video (and optionally a G.711
    // audio) track; returns its identifier.
    unsigned start_session(int port, int transport, const std::string &user,
                           const std::string &pass, bool audio = false, int video_codec = 101);
    // Waits until an event of that value arrives for the session; false on
    // time-out. *reason receives its reason.
    bool wait_event(unsigned id, int value, int *reason, std::chrono::milliseconds limit);
    std::vector<KvtEvent> events_of(unsigned id);
    // Pops frames of the session until count video frames arrived or the
    // limit passed; audio frames go to *audio when given.
    std::vector<std::vector<uint8_t>> video_frames(unsigned id, size_t count,
                                                   std::chrono::milliseconds limit,
                                                   std::vector<KVT_FRAME_INFO> *infos = nullptr,
                                                   std::vector<uint8_t> *audio = nullptr);

    static int on_event(void *event);
    static std::mutex mutex_;
    static std::condition_variable changed_;
    static std::vector<KvtEvent> events_;
};

// framemd5 of the frames written one after the other into a file of dir,
// one entry per decoded picture; a decoding error fails the test.
std::vector<std::string> decoded_md5s(testsupport::TempDir &dir,
                                      const std::vector<std::vector<uint8_t>> &frames,
                                      const char *suffix = "h264");

// Multicast sessions, IPv4 and IPv6, inside network namespaces of their
// own (never on the host's interfaces): the outer test makes a client
// namespace and a server namespace joined by a veth pair, starts the
// server side's holder process, and runs the inner tests of this program
// in the client namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "depay_harness.h"
#include "kvt_client_fixture.h"
#include "rtsp_server_process.h"
#include "testsupport/testsupport.h"

using namespace std::chrono_literals;

namespace {

// Checks that a multicast session delivers the source's frames over IPv4 and IPv6. The program
// runs itself a second time: the outer test writes a shell script that builds the network and
// starts this executable again with KVT_TEST_IN_NETNS set, and only then do the MulticastInside
// tests do their work. KVT_TEST_SERVER_NETNS passes through the environment to RtspServerProcess,
// which starts the server in the peer namespace. The outer test judges the inner run by its exit
// status and its output.
constexpr int kFrames = 30;

bool in_namespace()
{
    const char *flag = getenv("KVT_TEST_IN_NETNS");
    return flag && *flag;
}

TEST(MulticastNamespace, RunsTheInnerTestsInANewNetworkNamespace)
{
    if (in_namespace())
        GTEST_SKIP() << "already inside";
    // Having the tools is not enough: creating a namespace also needs privileges, so a trial run
    // decides.
    if (!testsupport::tool_available("unshare") || !testsupport::tool_available("ip") ||
        testsupport::run_command("unshare -n true 2>/dev/null") != 0)
        GTEST_SKIP() << "network namespaces are not available here";
    // The path is looked up by this process's id, since /proc/self would name the readlink
    // command. The newline it prints is cut off, as it would end up inside the quoted path in the
    // script.
    std::string self = testsupport::command_output("readlink /proc/" + std::to_string(getpid()) + "/exe");
    self.erase(self.find_last_not_of("\n") + 1);
    testsupport::TempDir dir("kvt_netns");
    std::string script_path = dir.file("netns.sh");
    // The sleep process keeps the server's namespace alive, for at most 120 seconds. The pause of
    // 0.2 s lets it enter that namespace before v1 is moved there by its process id. nodad makes
    // the IPv6 addresses usable at once, without duplicate address detection, and the group routes
    // send multicast through the veth pair. set +e lets a failed inner run still reach the kill
    // and hand on its status.
    testsupport::write_file(script_path,
        "set -e\n"
        "ip link set lo up\n"
        "ip link add v0 type veth peer name v1\n"
        "unshare -n sleep 120 & holder=$!\n"
        "sleep 0.2\n"
        "ip link set v1 netns $holder\n"
        "ip addr add 10.9.0.1/24 dev v0\n"
        "ip -6 addr add fd09::1/64 dev v0 nodad\n"
        "ip link set v0 up\n"
        "ip route add 224.0.0.0/4 dev v0\n"
        "ip -6 route add ff15::/16 dev v0 table local\n"
        "nsenter -t $holder -n sh -c 'ip link set lo up; ip addr add 10.9.0.2/24 dev v1; "
        "ip -6 addr add fd09::2/64 dev v1 nodad; ip link set v1 up; "
        "ip route add 224.0.0.0/4 dev v1; ip -6 route add ff15::/16 dev v1 table local'\n"
        "set +e\n"
        "KVT_TEST_IN_NETNS=1 KVT_TEST_SERVER_NETNS=$holder '" + self +
        "' --gtest_filter='*MulticastInside.*'\n"
        "status=$?\n"
        "kill $holder\n"
        "exit $status\n");
    std::string out;
    // This unshare makes the client's namespace; the one inside the script makes the server's.
    int status = testsupport::run_command("unshare -n sh " + script_path + " 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
    // The exit status is 0 also when the inner tests were skipped or the filter matched none, so
    // the output must show that both ran. The number follows the values in
    // INSTANTIATE_TEST_SUITE_P below.
    EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
}

class MulticastInside : public KvtClient, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so the base fixture is not set up in an ordinary run.
        if (!in_namespace())
            GTEST_SKIP() << "runs only inside its network namespace";
        KvtClient::SetUp();
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a skip in SetUp; the same condition keeps the base
        // calls paired.
        if (in_namespace())
            KvtClient::TearDown();
    }
};

TEST_P(MulticastInside, FramesMatchTheSource)
{
    const bool ipv6 = GetParam();
    testsupport::TempDir dir("kvt_mcast");
    std::string clip = dir.file("clip.h264");
    ASSERT_EQ(testsupport::run_command(
                  "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " +
                  std::to_string(kFrames) + " -c:v libx264 -pix_fmt yuv420p -f h264 " + clip), 0);
    // config-interval=-1 repeats the parameter sets with every IDR picture, so a receiver can also
    // get them from the stream itself.
    std::vector<std::string> args = {"--launch",
                                     "( filesrc location=" + clip +
                                         " ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )",
                                     "--protocols", "mcast", "--address",
                                     ipv6 ? "fd09::2" : "10.9.0.2"};
    if (ipv6)
        args.push_back("--ipv6");
    RtspServerProcess server(args);
    // The port stays 0 when the server ended or printed something else before its PORT line.
    ASSERT_GT(server.port(), 0);
    // The session's own address picks the interface of IPv6 groups.
    kvt_set_ip(const_cast<char *>("10.9.0.1"), const_cast<char *>("fd09::1"));

    KVT_SET_SESSION set = {};
    strcpy(set.ip_addr, ipv6 ? "fd09::2" : "10.9.0.2");
    set.rtsp_port = (uint32_t)server.port();
    strcpy(set.entry_point, "test");
    set.internet_protocol_type = KVT_IN_TYPE_MULTICAST;
    unsigned id = (unsigned)kvt_create_session(set);
    KVT_SET_TRACK track = {};
    track.track_type = KVT_TRACK_TYPE_VIDEO;
    track.codec_type = KVT_VIDEO_CODEC_H264;
    kvt_create_track(id, track);
    kvt_session_control(id, KVT_CMD_SESSION_START, nullptr);
    int reason = -1;
    ASSERT_TRUE(wait_event(id, KVT_EVENT_RTSP_STATUS, &reason, 10s)) << events_of(id).size();
    auto frames = video_frames(id, kFrames, 10s);
    ASSERT_EQ(frames.size(), (size_t)kFrames);
    // The frames are joined in order of arrival into one stream, so that it can be compared with
    // the clip frame by frame.
    std::vector<uint8_t> all;
    for (const auto &f : frames)
        all.insert(all.end(), f.begin(), f.end());
    testsupport::write_bytes(dir.file("received.h264"), all);
    EXPECT_EQ(depay::frame_md5s(dir.file("received.h264")), depay::frame_md5s(clip));
    kvt_set_ip(nullptr, nullptr);
}

// false runs as ipv4 and true as ipv6.
INSTANTIATE_TEST_SUITE_P(Families, MulticastInside, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "ipv6" : "ipv4"); });

} // namespace

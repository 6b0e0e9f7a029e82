// The bridge against the recording server fake: start order and settings,
// entry-point and track records, frame kinds and routing, metadata
// documents, the bypass queue, and the answers to the server's callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "rtsv_fake.h"
#include "rtsvctl.h"
#include "rtsvctl_test_util.h"
#include "testsupport/testsupport.h"
#include "zuvutils.h"

namespace {

// Drives the bridge through its public calls and compares what reaches a fake server that records
// settings, entry points, tracks and frames. Input goes in through the rtsvctl_ functions and is
// read back from the rtsv_fake_ lists; the server's own requests run the other way, through
// call(). The fixture gives its tests a running bridge and an emptied fake, while the plain tests
// start and stop the bridge themselves because they check starting, stopping or running without a
// server. Recorded frames pile up within a test, so the checks look at the newest one or at the
// count.
int fill_credentials(void *user, char *name, char *password)
{
    (*static_cast<int *>(user))++;
    strcpy(name, "admin");
    strcpy(password, "secret");
    return 0;
}

int fill_address(void *user, char *address, char *address2)
{
    (void)user;
    strcpy(address, "127.0.0.1");
    strcpy(address2, "::1");
    return 0;
}

// Each test gets a bridge started on port 8554 with no callback functions but with a valid user
// pointer, and ends with the bridge stopped and the fake emptied.
class Bridge : public testing::Test {
protected:
    void SetUp() override
    {
        rtsv_fake_reset();
        // Registering null functions also replaces whatever an earlier test left behind, so the
        // credential test can begin with the unregistered case.
        rtsvctl_regiter_user_cb_func(&asked, nullptr);
        rtsvctl_regiter_svrip_cb_func(&asked, nullptr);
        ASSERT_EQ(rtsvctl_init(8554), 0);
    }
    void TearDown() override
    {
        // The bridge stops before the fake is reset, so its closing calls still meet the state
        // they were made against.
        rtsvctl_finalize();
        rtsv_fake_reset();
    }
    // Looks up the callback that the bridge registered under this number and runs it on the
    // record, as the server would.
    int call(int number, void *record) { return rtsv_fake_callback(number)(record); }
    int asked = 0;
};

// The whole log is compared, so a missing, extra or moved call fails the test. The second init is
// made before that comparison, which shows that a refused start sends nothing to the server.
TEST(BridgeStart, ConfiguresTheServerInOrder)
{
    rtsv_fake_reset();
    ASSERT_EQ(rtsvctl_init(8554), 0);
    EXPECT_EQ(rtsvctl_init(8554), -1);
    std::vector<std::string> expected = {
        "rtsv_set_ipv6_support 0",
        "rtsv_set_rtsp_port 8554",
        "rtsv_set_rtsp_realm ZUV_TALVO",
        "rtsv_set_max_connection 64 64 64",
        "rtsv_set_session_timeout 60000",
        "rtsv_set_streaming_info_print 0",
        "rtsv_set_bitrate_control_data 6 10000 1000",
        "rtsv_set_thread_priority -1",
    };
    // The registration order is pinned as well, although the numbers do not ascend; rtsv_init must
    // come after all of them.
    for (int number : {0, 5, 2, 9, 3, 11, 10, 1, 4})
        expected.push_back("rtsv_register_callback_func " + std::to_string(number));
    expected.push_back("rtsv_init");
    EXPECT_EQ(rtsv_fake_log(), expected);
    ASSERT_EQ(rtsvctl_finalize(), 0);
    // The second finalize is refused, and the log still ends with the rtsv_close of the first.
    EXPECT_EQ(rtsvctl_finalize(), -1);
    EXPECT_EQ(rtsv_fake_log().back(), "rtsv_close");
}

// After a failed server start the bridge must behave as if never started: adding and finalizing
// are refused, yet a later init works. If init left its state half set, that last init would
// return -1.
TEST(BridgeStart, FailedServerLeavesTheBridgeStopped)
{
    rtsv_fake_reset();
    rtsv_fake_set_init_result(-1);
    testsupport::StdoutCapture out;
    EXPECT_EQ(rtsvctl_init(8554), -1);
    EXPECT_NE(out.stop().find("] rtsv_init failed\n"), std::string::npos);
    EXPECT_EQ(rtsvctl_add(0, "ch0", 1, 0), -1);
    EXPECT_EQ(rtsvctl_finalize(), -1);
    rtsv_fake_set_init_result(0);
    ASSERT_EQ(rtsvctl_init(8554), 0);
    EXPECT_EQ(rtsvctl_finalize(), 0);
}

// Port 0 starts the bridge without a server. Init and finalize succeed, the entry operations are
// refused, and the log stays empty even after the print call.
TEST(BridgeStart, EntryOperationsNeedTheServer)
{
    rtsv_fake_reset();
    ASSERT_EQ(rtsvctl_init(0), 0);
    EXPECT_EQ(rtsvctl_add(0, "ch0", 1, 0), -1);
    EXPECT_EQ(rtsvctl_add_track(1, "v", 101), -1);
    EXPECT_EQ(rtsvctl_delete(0), -1);
    EXPECT_EQ(rtsvctl_set_vloss(0), -1);
    rtsvctl_print_entrypoint();
    EXPECT_TRUE(rtsv_fake_log().empty());
    EXPECT_EQ(rtsvctl_finalize(), 0);
}

TEST_F(Bridge, EntryPointRecord)
{
    std::string long_name(150, 'n');
    // Modes 1 and 2 are passed on as they are, while 3 and 0 are both written as 0. The
    // 150-character name must come back cut to its first 99 characters.
    struct Case {
        const char *name;
        int mode;
        int written_mode;
    } cases[] = {{"front", 1, 1}, {"back", 2, 2}, {"side", 3, 0}, {long_name.c_str(), 0, 0}};
    for (const Case &c : cases)
        rtsvctl_add(7, c.name, c.mode, 0);
    auto entries = rtsv_fake_entries();
    ASSERT_EQ(entries.size(), 4u);
    for (size_t i = 0; i < entries.size(); i++) {
        const RTSV_ENTRYPOINT_INFO &info = entries[i].info;
        EXPECT_EQ(std::string(info.name), std::string(cases[i].name).substr(0, 99));
        EXPECT_EQ(info.reserved100, 0);
        EXPECT_EQ(info.word104, 7);
        EXPECT_EQ(info.word108, 1);
        EXPECT_EQ(info.mode, cases[i].written_mode);
        EXPECT_EQ(info.reserved116, 0);
        EXPECT_EQ(info.word120, 6);
    }
}

// The hundreds choose the kind (1xx video, 2xx audio, 3xx metadata) and only the numbers 1 to 98
// within them are accepted, so 198 passes while 199 and 200 fail. Among video ids 101 gives codec
// word 1 and 102 gives 2, and 198 gives 0.
TEST_F(Bridge, TrackIdsChooseKindAndCodec)
{
    struct Case {
        int track_id;
        bool accepted;
        int media, codec, audio, meta;
    } cases[] = {
        {101, true, 1, 1, 0, 0}, {102, true, 1, 2, 0, 0}, {198, true, 1, 0, 0, 0},
        {199, false, 0, 0, 0, 0}, {200, false, 0, 0, 0, 0}, {201, true, 2, 0, 1, 0}, {298, true, 2, 0, 1, 0},
        {299, false, 0, 0, 0, 0}, {300, false, 0, 0, 0, 0}, {301, true, 4, 0, 0, 1}, {398, true, 4, 0, 0, 1},
        {399, false, 0, 0, 0, 0}, {100, false, 0, 0, 0, 0}, {0, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.track_id);
        // A new entry for each case, because an entry takes only one track of a kind. Refused
        // cases leave their entry on the channel, which does not matter here since tracks are
        // added by entry id.
        int ep = rtsvctl_add(1, "cam", 1, 0);
        // Taken beforehand to show that a refused id never reaches the server as a track.
        size_t tracks_before = rtsv_fake_tracks().size();
        testsupport::StdoutCapture out;
        int result = rtsvctl_add_track(ep, "t", c.track_id);
        std::string printed = out.stop();
        if (!c.accepted) {
            EXPECT_EQ(result, -1);
            EXPECT_NE(printed.find("] Error\n"), std::string::npos);
            EXPECT_EQ(rtsv_fake_tracks().size(), tracks_before);
            continue;
        }
        ASSERT_GT(result, 0);
        const RTSV_TRACK_INFO info = rtsv_fake_tracks().back().info;
        EXPECT_EQ(info.media_kind, c.media);
        EXPECT_EQ(info.video_codec, c.codec);
        EXPECT_EQ(info.audio_flag, c.audio);
        EXPECT_EQ(info.meta_flag, c.meta);
        EXPECT_EQ(info.word220, -1);
        // The track carries the bridge's own frame functions, through which the server can hold a
        // frame and read its details.
        EXPECT_EQ(info.frame_ref, &rtsvctl_frame_ref);
        EXPECT_EQ(info.frame_get_info, &rtsvctl_frame_get_info);
        rtsvctl_delete(1);
    }
}

TEST_F(Bridge, SecondTrackOfAKindIsRefused)
{
    int ep = rtsvctl_add(1, "cam", 1, 0);
    int video = rtsvctl_add_track(ep, "v", 101);
    ASSERT_GT(video, 0);
    struct Case {
        int track_id;
        const char *message;
    } cases[] = {{102, "] ep_v_track_id is already set.\n"}};
    for (const Case &c : cases) {
        testsupport::StdoutCapture out;
        EXPECT_EQ(rtsvctl_add_track(ep, "again", c.track_id), -1);
        EXPECT_NE(out.stop().find(c.message), std::string::npos);
    }
    ASSERT_GT(rtsvctl_add_track(ep, "a", 201), 0);
    ASSERT_GT(rtsvctl_add_track(ep, "m", 301), 0);
    // One capture spans three refusals: a second audio track, a second metadata track, and an
    // entry id that does not exist. Each must leave its own message.
    testsupport::StdoutCapture out;
    EXPECT_EQ(rtsvctl_add_track(ep, "a2", 202), -1);
    EXPECT_EQ(rtsvctl_add_track(ep, "m2", 302), -1);
    EXPECT_EQ(rtsvctl_add_track(99, "x", 101), -1);
    std::string printed = out.stop();
    EXPECT_NE(printed.find("ep_a_track_id is already set."), std::string::npos);
    EXPECT_NE(printed.find("ep_m_track_id is already set."), std::string::npos);
    EXPECT_NE(printed.find("] entry is null\n"), std::string::npos);
    // The first video track stays.
    rtsvctl_put_frame(1, RTSVCTL_TYPE_VIDEO, "\0\0\1\x65", 4, 5000);
    // The frame still carries the id from track 101, so the refused 102 did not replace it. The
    // unit is passed with an explicit length because it begins with zero bytes.
    ASSERT_EQ(rtsv_fake_frames().size(), 1u);
    EXPECT_EQ(rtsv_fake_frames()[0].track_id, video);
}

TEST_F(Bridge, VideoKinds)
{
    struct Case {
        int codec_track;
        std::vector<uint8_t> unit;
        int kind;
    } cases[] = {
        {101, h264_unit({7, 8, 6, 5}), 1},
        {101, h264_unit({9, 1, 5}), 0}, // the first slice decides
        {101, h264_unit({7, 8}), 0},
        {101, {0, 0, 1, 0x65, 0x10}, 1}, // 3-byte start code
        {102, h265_unit({32, 33, 34, 19}), 1},
        {102, h265_unit({1, 20}), 1},
        {102, h265_unit({32, 33, 34, 21}), 1}, // CRA (open GOP)
        {102, h265_unit({16}), 1},             // BLA_W_LP
        {102, h265_unit({18}), 1},             // BLA_N_LP
        {102, h265_unit({35, 9}), 0},          // RASL_R
        {102, h265_unit({22}), 0},             // reserved random-access type
        {102, h265_unit({1}), 0},
        {103, h264_unit({5}), 0}, // codec word 0: no I/P test
    };
    for (const Case &c : cases) {
        int ep = rtsvctl_add(2, "cam", 1, 0);
        rtsvctl_add_track(ep, "v", c.codec_track);
        rtsvctl_put_frame(2, RTSVCTL_TYPE_VIDEO, reinterpret_cast<const char *>(c.unit.data()),
                          static_cast<uint32_t>(c.unit.size()), 1000);
        // The list holds the frames of the earlier cases too; the last one belongs to this case.
        auto frames = rtsv_fake_frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().info.kind, c.kind) << c.codec_track << " case " << (&c - cases);
        // The kind test must not alter the payload: the server gets the unit byte for byte.
        EXPECT_EQ(frames.back().data, c.unit);
        // Without the delete, the next case's frame would also go to this entry, which has its own
        // codec.
        rtsvctl_delete(2);
    }
}

// Channel 3 has two entries and channel 4 one. Video must reach both entries of channel 3 in the
// order they were added and leave channel 4 alone.
TEST_F(Bridge, FramesReachEveryEntryOfTheChannel)
{
    int first = rtsvctl_add(3, "a", 1, 0);
    int second = rtsvctl_add(3, "b", 1, 0);
    int other = rtsvctl_add(4, "c", 1, 0);
    for (int ep : {first, second, other})
        rtsvctl_add_track(ep, "v", 101);
    rtsvctl_add_track(second, "m", 301);
    auto unit = h264_unit({1});
    // The frame is put with time 0, which the bridge replaces with the current time; both copies
    // must carry the same second.
    int64_t before = ku_get_milisec();
    rtsvctl_put_frame(3, RTSVCTL_TYPE_VIDEO, reinterpret_cast<const char *>(unit.data()),
                      static_cast<uint32_t>(unit.size()), 0);
    auto frames = rtsv_fake_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].ep_id, first);
    EXPECT_EQ(frames[1].ep_id, second);
    EXPECT_GE(static_cast<int64_t>(frames[0].info.seconds), before / 1000);
    EXPECT_EQ(frames[0].info.seconds, frames[1].info.seconds);
    // Metadata: the first entry of channel 3 has no metadata track, so the
    // walk ends there and nothing is sent.
    rtsvctl_put_frame(3, RTSVCTL_TYPE_META, "<x/>", 4, 1000);
    EXPECT_EQ(rtsv_fake_frames().size(), 2u);
    // Audio to a channel whose first entry lacks audio: nothing, result 0.
    EXPECT_EQ(rtsvctl_put_frame(3, RTSVCTL_TYPE_AUDIO, "\xff\xff", 2, 1000), 0);
    // An unknown frame type is ignored with result 0, not treated as an error.
    EXPECT_EQ(rtsvctl_put_frame(3, 9, "x", 1, 1000), 0);
    EXPECT_EQ(rtsv_fake_frames().size(), 2u);
    // XML goes to the first entry only; no metadata track there: 0, nothing.
    EXPECT_EQ(rtsvctl_put_xml(3, "<x/>", 4, 1000), 0);
    // A channel without any entry is an error, unlike an entry that merely lacks a metadata track.
    EXPECT_EQ(rtsvctl_put_xml(9, "<x/>", 4, 1000), -1);
    EXPECT_EQ(rtsv_fake_frames().size(), 2u);
    // Delete removes only the first entry of the channel.
    EXPECT_EQ(rtsvctl_delete(3), 0);
    // With the first entry gone, the second one moves to the front. It has a metadata track, so
    // the same call that sent nothing before now produces the third frame.
    EXPECT_EQ(rtsvctl_put_xml(3, "<x/>", 4, 1000), 0);
    ASSERT_EQ(rtsv_fake_frames().size(), 3u);
    EXPECT_EQ(rtsv_fake_frames()[2].ep_id, second);
    EXPECT_EQ(rtsv_fake_frames()[2].info.kind, 20);
    testsupport::StdoutCapture out;
    EXPECT_EQ(rtsvctl_delete(42), -1);
    EXPECT_NE(out.stop().find("] Error\n"), std::string::npos);
}

TEST_F(Bridge, FrameInfoFields)
{
    int ep = rtsvctl_add(5, "cam", 1, 0);
    rtsvctl_add_track(ep, "a", 201);
    rtsvctl_put_frame(5, RTSVCTL_TYPE_AUDIO, "\x7f\x7f\x7f", 3, 1234567);
    auto frames = rtsv_fake_frames();
    ASSERT_EQ(frames.size(), 1u);
    const RTSV_FRAME_INFO &info = frames[0].info;
    EXPECT_EQ(info.size, 3u);
    EXPECT_EQ(info.kind, 10);
    EXPECT_EQ(info.seconds, 1234u);
    // 1234567 ms splits into 1234 s and a rest of 567 ms, stored in steps of 5 ms: 567 / 5 is 113
    // in whole numbers.
    EXPECT_EQ(info.five_ms, 567 / 5);
    EXPECT_EQ(info.word36, 0);
    EXPECT_EQ(info.word40, 0);
    EXPECT_EQ(info.word48, 0u);
    EXPECT_EQ(info.reserved21[0], 0xA5); // bytes not listed are left alone
}

TEST_F(Bridge, FramesOutliveTheBridgeReference)
{
    // The fake now holds on to each frame it is given. Since TearDown stops the bridge before
    // resetting the fake, the frames outlast the bridge itself too.
    rtsv_fake_keep_frames(true);
    int ep = rtsvctl_add(6, "cam", 1, 0);
    rtsvctl_add_track(ep, "v", 101);
    auto unit = h264_unit({5});
    for (int i = 0; i < 50; i++)
        rtsvctl_put_frame(6, RTSVCTL_TYPE_VIDEO, reinterpret_cast<const char *>(unit.data()),
                          static_cast<uint32_t>(unit.size()), 1000 + i);
    EXPECT_EQ(rtsv_fake_frames().size(), 50u);
    // The fake still holds 50 references; reset releases them (LSan checks
    // that each frame's copy goes with its last reference).
}

// Uses the system's base64 tool as a reference independent of the bridge's encoder. The text
// travels through a file, so its quotes need no shell escaping, and -w0 keeps the output on one
// line.
std::string base64_of(const std::string &text, testsupport::TempDir &dir)
{
    testsupport::write_file(dir.file("in"), text);
    std::string out = testsupport::command_output("base64 -w0 " + dir.file("in"));
    return out;
}

TEST_F(Bridge, JsonBecomesAnOnvifDocument)
{
    testsupport::TempDir dir("rtsvctl");
    int ep = rtsvctl_add(8, "cam", 1, 0);
    rtsvctl_add_track(ep, "m", 301);
    // The short inputs cover the padding cases: "a" encodes to "YQ==", "ab" to "YWI=" and the
    // empty text to nothing. "a" and "ab" are not JSON, so the bridge must wrap the bytes without
    // parsing them.
    for (std::string json : {std::string("{\"objects\":[{\"id\":1,\"type\":\"person\"}]}"),
                             std::string("a"), std::string("ab"), std::string("")}) {
        ASSERT_EQ(rtsvctl_put_json(8, json.data(), static_cast<int32_t>(json.size()),
                                   1700000000123ull), 0);
        auto frames = rtsv_fake_frames();
        ASSERT_FALSE(frames.empty());
        std::string document(frames.back().data.begin(), frames.back().data.end());
        std::string expected =
            "<ns8:MetadataStream xmlns:ns8=\"http://www.onvif.org/ver10/schema\""
            " xmlns:ns6=\"http://docs.oasis-open.org/wsn/b-2\""
            " xmlns:tns1=\"http://www.onvif.org/ver10/topics\""
            " xmlns:tnszuv=\"http://www.zuv.example/onvif/event0/topics\">"
            "<ns8:Event><ns6:NotificationMessage>"
            "<ns6:Topic Dialect=\"http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete\">"
            "tnszuv:ZUV/Metadata</ns6:Topic><ns6:Message>"
            "<ns8:Message PropertyOperation=\"Initialized\" UtcTime=\"2023-11-14T22:13:20\">"
            "<ns8:Source><ns8:SimpleItem Name=\"ZUV API\" Value=\"TAVO_1.0\"/></ns8:Source>"
            "<ns8:Data><ns8:SimpleItem Name=\"Base64JSON\" Value=\"" +
            base64_of(json, dir) +
            "\"/></ns8:Data></ns8:Message></ns6:Message></ns6:NotificationMessage></ns8:Event>"
            "</ns8:MetadataStream>";
        EXPECT_EQ(document, expected);
        EXPECT_EQ(frames.back().info.kind, 20);
        // The size counts the document's characters only, without a terminating null.
        EXPECT_EQ(frames.back().info.size, expected.size());
    }
    EXPECT_EQ(rtsvctl_put_json(99, "{}", 2, 0), -1);
}

TEST(BridgeBypass, QueueKeepsTheNewest200)
{
    rtsv_fake_reset();
    ASSERT_EQ(rtsvctl_init(0), 0);
    rtsvctl_put_frame(0, RTSVCTL_TYPE_VIDEO, "x", 1, 0); // bypass off: dropped
    EXPECT_EQ(rtsvctl_bypass_frame_get(), nullptr);
    // From here on frames go to a queue that the caller empties. No entry or track exists in this
    // test, so the queue works by channel number alone and the IDR unit is still recognised as
    // kind 1.
    rtsvctl_bypass_frame_turn_on(1);
    auto idr = h264_unit({7, 8, 5});
    rtsvctl_put_frame(1, RTSVCTL_TYPE_VIDEO, reinterpret_cast<const char *>(idr.data()),
                      static_cast<uint32_t>(idr.size()), 0);
    RTSVCTL_BYPASS_FRAME *frame = rtsvctl_bypass_frame_get();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->ch, 1);
    EXPECT_EQ(frame->kind, 1);
    EXPECT_EQ(frame->time, 0); // a 0 time stays 0 in bypass mode
    EXPECT_EQ(std::vector<uint8_t>(frame->data, frame->data + frame->size), idr);
    // Each frame taken from the queue belongs to the caller and has to be freed with this
    // function.
    rtsvctl_bypass_frame_free(frame);

    // 201 documents, "0" to "200", go into a queue that holds 200. The oldest gives way to the
    // newest, so the next one taken is "1".
    for (int i = 0; i < 201; i++) {
        std::string text = std::to_string(i);
        rtsvctl_put_xml(2, text.data(), static_cast<uint32_t>(text.size()), static_cast<uint64_t>(i));
    }
    frame = rtsvctl_bypass_frame_get();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(std::string(frame->data, frame->size), "1"); // "0" was pushed out
    EXPECT_EQ(frame->kind, 20);
    rtsvctl_bypass_frame_free(frame);
    rtsvctl_put_frame(3, RTSVCTL_TYPE_AUDIO, "ab", 2, 9);
    rtsvctl_bypass_frame_turn_on(1); // turning on again empties the queue
    EXPECT_EQ(rtsvctl_bypass_frame_get(), nullptr);

    int64_t before = ku_get_milisec();
    rtsvctl_put_json(4, "{}", 2, 0);
    frame = rtsvctl_bypass_frame_get();
    ASSERT_NE(frame, nullptr);
    EXPECT_GE(frame->time, before); // put_json stamps a 0 time with now
    EXPECT_EQ(frame->kind, 20);
    rtsvctl_bypass_frame_free(frame);
    // Type 7 is unknown, so nothing is queued even in bypass mode.
    rtsvctl_put_frame(5, 7, "x", 1, 1);
    EXPECT_EQ(rtsvctl_bypass_frame_get(), nullptr);
    rtsvctl_bypass_frame_turn_on(0);
    EXPECT_EQ(rtsvctl_finalize(), 0);
    EXPECT_EQ(rtsvctl_put_frame(1, RTSVCTL_TYPE_VIDEO, "x", 1, 1), 0); // uninitialised
}

TEST_F(Bridge, CredentialAndAddressCallbacks)
{
    RTSV_CB_PASSWORD password;
    // Filling the record with 0x55 proves that the callback itself writes the two zero words, even
    // when it fails for want of a registered function.
    memset(&password, 0x55, sizeof password);
    testsupport::StdoutCapture out;
    EXPECT_EQ(call(RTSV_CB_GET_PASSWORD, &password), -1);
    EXPECT_NE(out.stop().find("] Critical-Error : Not registered user callback function.\n"),
              std::string::npos);
    EXPECT_EQ(password.word260, 0);
    EXPECT_EQ(password.word264, 0);
    RTSV_CB_SVR_IP address{};
    EXPECT_EQ(call(RTSV_CB_GET_SVR_IP, &address), -1);

    // Two different counters tell which user pointer was passed. fill_credentials raises the one
    // it receives, and fill_address leaves its pointer alone, so asked == 1 with other == 0 can
    // only come from the later registration.
    int other = 0;
    rtsvctl_regiter_user_cb_func(&other, fill_credentials);
    rtsvctl_regiter_svrip_cb_func(&asked, fill_address); // the last user data wins for both
    EXPECT_EQ(call(RTSV_CB_GET_PASSWORD, &password), 0);
    EXPECT_STREQ(password.user, "admin");
    EXPECT_STREQ(password.password, "secret");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(call(RTSV_CB_GET_SVR_IP, &address), 0);
    EXPECT_STREQ(address.address, "127.0.0.1");
    EXPECT_STREQ(address.address2, "::1");
}

TEST_F(Bridge, FixedAnswers)
{
    RTSV_CB_STREAMING_INFO streaming;
    // The pattern makes sure that the zeros checked below were written by the callback and were
    // not there before; the covert record further down is prepared the same way.
    memset(&streaming, 0x33, sizeof streaming);
    EXPECT_EQ(call(RTSV_CB_GET_STREAMING_INFO, &streaming), 0);
    EXPECT_EQ(streaming.word24, 1);
    EXPECT_EQ(streaming.word28, 0);
    for (int32_t word : streaming.words32)
        EXPECT_EQ(word, 0);
    EXPECT_EQ(streaming.word160, 0);
    RTSV_CB_UDP_PORT ports{};
    EXPECT_EQ(call(RTSV_CB_GET_UDP_PORT, &ports), 0);
    EXPECT_EQ(ports.first_port, 20000);
    // The range ends below 30000, where the multicast ports of the next test begin.
    EXPECT_EQ(ports.last_port, 29998);
    RTSV_CB_DATE_INFO date{};
    EXPECT_EQ(call(RTSV_CB_GET_DATE_INFO, &date), 0);
    EXPECT_EQ(date.word0, 1);
    EXPECT_EQ(date.word4, 1);
    RTSV_CB_COVERT covert;
    memset(&covert, 0x77, sizeof covert);
    EXPECT_EQ(call(RTSV_CB_GET_COVERT, &covert), 0);
    EXPECT_EQ(covert.covert, 0u);
}

// "239.a.b.c" of eth0's last three address bytes, "239.1.2.3" without eth0.
std::string expected_mcast_address()
{
    std::string text;
    // A machine without eth0 makes read_file throw, which leads to the fixed address.
    try {
        text = testsupport::read_file("/sys/class/net/eth0/address");
    } catch (const std::exception &) {
        return "239.1.2.3";
    }
    unsigned bytes[6];
    // The address is read as hexadecimal and written as decimal: one ending in 0a:0b:0c gives
    // 239.10.11.12.
    if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
               &bytes[4], &bytes[5]) != 6)
        return "239.1.2.3";
    return "239." + std::to_string(bytes[3]) + "." + std::to_string(bytes[4]) + "." +
           std::to_string(bytes[5]);
}

// The RTP port is 30000 + 100 * list position + 2 * track index, with video 0, audio 1 and
// metadata 2, and RTCP sits one above. The second entry's video thus gets 30100, and an unknown
// track counts as index 3, giving 30106.
TEST_F(Bridge, MulticastPortsFollowListPosition)
{
    int first = rtsvctl_add(0, "a", 1, 0);
    int second = rtsvctl_add(1, "b", 1, 0);
    int tracks[2][3];
    for (int e = 0; e < 2; e++) {
        int ep = e == 0 ? first : second;
        tracks[e][0] = rtsvctl_add_track(ep, "v", 101);
        tracks[e][1] = rtsvctl_add_track(ep, "a", 201);
        tracks[e][2] = rtsvctl_add_track(ep, "m", 301);
    }
    auto ask = [&](int ep, int track) {
        RTSV_CB_MCAST_INFO request{};
        request.ep_id = ep;
        request.track_id = track;
        int result = call(RTSV_CB_GET_MCAST_INFO, &request);
        return std::make_pair(result, request);
    };
    for (int t = 0; t < 3; t++) {
        auto [result, info] = ask(first, tracks[0][t]);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(info.rtp_port, 30000 + 2 * t);
        EXPECT_EQ(info.rtcp_port, 30001 + 2 * t);
        EXPECT_EQ(info.ttl, 5);
        EXPECT_EQ(std::string(info.address), expected_mcast_address());
    }
    EXPECT_EQ(ask(second, tracks[1][0]).second.rtp_port, 30100);
    EXPECT_EQ(ask(second, 9999).second.rtp_port, 30106); // unknown track: index 3
    // An unknown entry is refused, whereas an unknown track still gets a port.
    EXPECT_EQ(ask(77, 1).first, -1);
    rtsvctl_delete(0);
    // Deleting the first entry moves the second to position 0, so its metadata port becomes 30000
    // + 4. Ports therefore belong to the position, not to the entry.
    EXPECT_EQ(ask(second, tracks[1][2]).second.rtp_port, 30004);
}

// In the expected text 7 is the task and 500 the value from the notice. The number before 500 is
// the new level: up goes one lower (2 to 1) and down one higher (2 to 3). Up at level 1 sends
// nothing, and down at level 5 sends only control 6, which follows each other down notice as well.
// When both flags are set, up wins.
TEST_F(Bridge, BitRateNoticesBecomeTaskControls)
{
    struct Case {
        int up, down, level;
        std::vector<std::string> controls;
    } cases[] = {
        {1, 0, 2, {"rtsv_set_task_control 7 2 1,500,0,0"}},
        {1, 1, 3, {"rtsv_set_task_control 7 2 2,500,1,0"}},
        {1, 0, 1, {}},
        {0, 1, 1, {"rtsv_set_task_control 7 2 2,500,1,0", "rtsv_set_task_control 7 6"}},
        {0, 1, 2, {"rtsv_set_task_control 7 2 3,500,0,1", "rtsv_set_task_control 7 6"}},
        {0, 1, 5, {"rtsv_set_task_control 7 6"}},
        {0, 0, 2, {}},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so that the filtered log holds this notice's controls alone.
        rtsv_fake_clear_log();
        RTSV_CB_BITRATE notice{};
        notice.task_id = 7;
        notice.value = 500;
        notice.level = c.level;
        notice.up = c.up;
        notice.down = c.down;
        EXPECT_EQ(call(RTSV_CB_NOTI_BITRATE, &notice), 0);
        EXPECT_EQ(lines_with(rtsv_fake_log(), "rtsv_set_task_control"), c.controls)
            << c.up << c.down << c.level;
    }
}

// Only state 4 and state 16 of a valid record print a line. State 8, and state 4 without the valid
// flag, stay silent, but the callback still answers 0.
TEST_F(Bridge, SessionNotices)
{
    RTSV_CB_SESSION notice{};
    strcpy(notice.session, "A1B2");
    struct Case {
        int valid, state;
        const char *line;
    } cases[] = {{1, 4, "[yq_rtsv_cb_session_changed] Session[A1B2] is connected\n"},
                 {1, 16, "[yq_rtsv_cb_session_changed] Session[A1B2] is disconnected\n"},
                 {1, 8, ""},
                 {0, 4, ""}};
    for (const Case &c : cases) {
        notice.valid = c.valid;
        notice.state = c.state;
        testsupport::StdoutCapture out;
        EXPECT_EQ(call(RTSV_CB_SESSION_CHANGED, &notice), 0);
        // The sink thread may print its statistics meanwhile: look for the line.
        std::string printed = out.stop();
        if (*c.line)
            EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        else
            EXPECT_EQ(printed.find("Session["), std::string::npos) << printed;
    }
}

// The last argument of rtsvctl_add marks an entry as wanting video loss. Of the two entries on
// channel 1 only the second does, so its tasks 12 and 13 get control 9, while task 11 of the quiet
// entry and task 14 of an unrelated entry id get nothing.
TEST_F(Bridge, VideoLossCommandGoesToTheEntryTasks)
{
    int quiet = rtsvctl_add(1, "a", 1, 0);
    int wants = rtsvctl_add(1, "b", 1, 1);
    rtsv_fake_set_tasks({{11, quiet}, {12, wants}, {13, wants}, {14, 99}});
    rtsv_fake_clear_log();
    EXPECT_EQ(rtsvctl_set_vloss(1), 0);
    EXPECT_EQ(lines_with(rtsv_fake_log(), "rtsv_set_task_control"),
              (std::vector<std::string>{"rtsv_set_task_control 12 9", "rtsv_set_task_control 13 9"}));
    // The task list obtained from the server has to be given back after the last control has been
    // sent.
    EXPECT_EQ(rtsv_fake_log().back(), "rtsv_free_task_infos");
    rtsv_fake_clear_log();
    EXPECT_EQ(rtsvctl_set_vloss(5), 0); // no entry wanting video loss
    // With no entry to serve, the server is not even asked for its tasks.
    EXPECT_TRUE(rtsv_fake_log().empty());
}

// Three threads put frames on channels 0 and 1 while this one adds and deletes entries there, so
// the walk over the entry list runs against constant changes.
TEST_F(Bridge, EntriesChangeWhileFramesFlow)
{
    std::atomic<bool> stop{false};
    auto unit = h264_unit({1});
    std::vector<std::thread> feeders;
    for (int t = 0; t < 3; t++)
        feeders.emplace_back([&, t] {
            while (!stop)
                rtsvctl_put_frame(t % 2, RTSVCTL_TYPE_VIDEO, reinterpret_cast<const char *>(unit.data()),
                                  static_cast<uint32_t>(unit.size()), 1000);
        });
    for (int i = 0; i < 300; i++) {
        int ep = rtsvctl_add(i % 2, "cam", 1, 1);
        rtsvctl_add_track(ep, "v", 101);
        // Each channel gets three adds for every two deletes, so the list grows while it is being
        // shuffled, to about 50 entries per channel by the end.
        if (i % 3 == 2) {
            rtsvctl_delete(0);
            rtsvctl_delete(1);
        }
    }
    // Feeders may not have run yet on a loaded machine: give them an entry
    // of each channel and a little time before stopping.
    for (int ch = 0; ch < 2; ch++)
        rtsvctl_add_track(rtsvctl_add(ch, "last", 1, 1), "v", 101);
    // Polls every 10 ms and gives up after 5 s, so the final check fails instead of hanging when
    // no frame arrives.
    for (int waited = 0; waited < 5000 && rtsv_fake_frames().empty(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Must come before the joins, since the feeders loop until they see it.
    stop = true;
    for (auto &feeder : feeders)
        feeder.join();
    EXPECT_FALSE(rtsv_fake_frames().empty());
}

// Adds of one channel beside a thread that deletes that channel, or that
// stops and starts the bridge: each add returns the id the server gave its
// own entry point (or -1 while the server is stopped), never a value read
// from an entry that the other thread has freed meanwhile.
TEST_F(Bridge, AddReturnsItsOwnEntryBesideDeleteAndFinalize)
{
    for (bool finalize : {false, true}) {
        SCOPED_TRACE(finalize ? "finalize and init" : "delete");
        // The fixture has already started a bridge; it is stopped and the fake emptied, so that
        // the second round does not count entries of the first.
        ASSERT_EQ(rtsvctl_finalize(), 0);
        rtsv_fake_reset();
        ASSERT_EQ(rtsvctl_init(8554), 0);
        std::vector<int> returned;
        // Swallows the messages of the many refused deletes and stops, which would flood the test
        // output.
        testsupport::stdout_of([&] {
            std::atomic<bool> adding{true};
            std::thread other([&] {
                while (adding) {
                    if (finalize) {
                        rtsvctl_finalize();
                        rtsvctl_init(8554);
                    } else {
                        rtsvctl_delete(0);
                    }
                }
            });
            for (int i = 0; i < 3000; i++)
                returned.push_back(rtsvctl_add(0, "cam", 1, 0));
            adding = false;
            other.join();
        });
        std::vector<int> created;
        for (const RtsvFakeEntry &entry : rtsv_fake_entries())
            created.push_back(entry.ep_id);
        std::vector<int> given;
        std::copy_if(returned.begin(), returned.end(), std::back_inserter(given), [](int id) { return id != -1; });
        // In the delete round the server runs throughout, so each add has to succeed. In the other
        // round an add may fall between finalize and init and return -1, which the filter above
        // removes.
        if (!finalize) {
            EXPECT_EQ(given.size(), returned.size()) << "an add failed with the server running";
        }
        // Sorting leaves the order out of the comparison. An id returned twice, or one that the
        // server never gave out, still makes the two lists differ.
        std::sort(given.begin(), given.end());
        std::sort(created.begin(), created.end());
        EXPECT_EQ(given, created);
    }
}

} // namespace

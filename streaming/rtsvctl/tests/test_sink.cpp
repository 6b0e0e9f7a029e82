// The sink thread against the recording server fake: entries without video
// for 2 s get the video-loss clip at 5 frames per second, from files when
// all five are readable, else the built-in one; real video ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "rtsv_fake.h"
#include "rtsvctl.h"
#include "rtsvctl_test_util.h"
#include "testsupport/testsupport.h"
#include "zuvutils.h"

namespace {

const std::vector<std::vector<uint8_t>> &builtin_clip()
{
    static const std::vector<std::vector<uint8_t>> clip = {
        {bf_frame_1, bf_frame_1 + sizeof bf_frame_1}, {bf_frame_2, bf_frame_2 + sizeof bf_frame_2},
        {bf_frame_3, bf_frame_3 + sizeof bf_frame_3}, {bf_frame_4, bf_frame_4 + sizeof bf_frame_4},
        {bf_frame_5, bf_frame_5 + sizeof bf_frame_5}};
    return clip;
}

std::vector<RtsvFakeFrame> frames_of(int ep)
{
    std::vector<RtsvFakeFrame> out;
    for (const RtsvFakeFrame &frame : rtsv_fake_frames())
        if (frame.ep_id == ep)
            out.push_back(frame);
    return out;
}

// Waits until the entry has at least count frames, at most limit_ms.
std::vector<RtsvFakeFrame> wait_frames(int ep, size_t count, int limit_ms = 5000)
{
    // Counts only the sleeps, so the real wait can run somewhat past limit_ms.
    for (int waited = 0; waited < limit_ms; waited += 20) {
        auto frames = frames_of(ep);
        if (frames.size() >= count)
            return frames;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return frames_of(ep);
}

// The frames are consecutive frames of the clip, I picture every fifth.
void expect_clip_sequence(const std::vector<RtsvFakeFrame> &frames,
                          const std::vector<std::vector<uint8_t>> &clip)
{
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(frames.empty());
    // clip.size() stands for "not found". The sequence may begin at any clip frame, so the
    // position of the first one is looked up instead of assumed to be 0.
    size_t start = clip.size();
    for (size_t n = 0; n < clip.size(); n++) {
        if (frames[0].data == clip[n])
            start = n;
    }
    ASSERT_LT(start, clip.size()) << "first frame is not a clip frame";
    for (size_t i = 0; i < frames.size(); i++) {
        // With start 3 the expected indexes are 3, 4, 0, 1, 2 and so on, and only the third frame
        // must have kind 1.
        size_t index = (start + i) % clip.size();
        EXPECT_EQ(frames[i].data, clip[index]) << i;
        EXPECT_EQ(frames[i].info.kind, index == 0 ? 1 : 0) << i;
        if (i > 0) {
            // 200 ms at 90 RTP ticks per millisecond is 18000 ticks, the spacing of 5 frames per
            // second.
            EXPECT_EQ(frames[i].info.rtp_timestamp - frames[i - 1].info.rtp_timestamp, 90u * 200);
        }
    }
}

std::string clip_file(int n)
{
    char name[16];
    snprintf(name, sizeof name, "vloss%02d.raw", n);
    return std::string(RTSVCTL_VLOSS_DIR) + "/" + name;
}

class Sink : public testing::Test {
protected:
    // Clip files left by an earlier run would replace the built-in clip, so the directory goes
    // before rtsvctl_init is called.
    void SetUp() override
    {
        std::filesystem::remove_all(RTSVCTL_VLOSS_DIR);
        rtsv_fake_reset();
    }
    // Runs after a failed ASSERT too. The library is shut down before the fake's record and the
    // clip directory are cleared.
    void TearDown() override
    {
        rtsvctl_finalize();
        rtsv_fake_reset();
        std::filesystem::remove_all(RTSVCTL_VLOSS_DIR);
    }
};

TEST_F(Sink, BuiltInClipAfterTwoSecondsWithoutVideo)
{
    testsupport::StdoutCapture out;
    ASSERT_EQ(rtsvctl_init(8554), 0);
    // Read before the entry exists, so the measured delay can come out slightly long but not
    // short.
    int64_t added = ku_get_milisec();
    // Three cases: "wants" and "quiet" differ in the last argument, and only the first gets the
    // clip; "meta" has no video track and gets neither clip nor refresh.
    int wants = rtsvctl_add(0, "wants", 1, 1);
    rtsvctl_add_track(wants, "v", 101);
    int quiet = rtsvctl_add(1, "quiet", 1, 0);
    rtsvctl_add_track(quiet, "v", 101);
    int no_video = rtsvctl_add(2, "meta", 1, 1);
    rtsvctl_add_track(no_video, "m", 301);

    // Seven frames go past the end of the five-frame clip, so its wrap-around is checked too.
    auto frames = wait_frames(wants, 7);
    // The time is in steps of 5 ms: seconds 12 and five_ms 40 make 12200 ms. at() throws if no
    // frame came, before frames[0] is read.
    int64_t first_at = static_cast<int64_t>(frames.at(0).info.seconds) * 1000 + frames[0].info.five_ms * 5;
    EXPECT_GE(first_at - added, 1990);
    EXPECT_LE(first_at - added, 2600);
    expect_clip_sequence(frames, builtin_clip());
    EXPECT_TRUE(frames_of(quiet).empty());
    EXPECT_TRUE(frames_of(no_video).empty());
    auto refreshes = lines_with(rtsv_fake_log(), "rtsv_refresh_entrypoint");
    EXPECT_EQ(refreshes, (std::vector<std::string>{"rtsv_refresh_entrypoint " + std::to_string(wants),
                                                   "rtsv_refresh_entrypoint " + std::to_string(quiet)}));

    // A real frame ends the video loss: one more refresh, no more clip frames.
    auto unit = h264_unit({1});
    // The 0 is the first argument "wants" was added with, not the identifier rtsvctl_add returned.
    rtsvctl_put_frame(0, RTSVCTL_TYPE_VIDEO, reinterpret_cast<const char *>(unit.data()),
                      static_cast<uint32_t>(unit.size()), 0);
    size_t seen = frames_of(wants).size();
    // Three clip intervals of 200 ms: a clip still running would add frames in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(frames_of(wants).size(), seen);
    EXPECT_EQ(lines_with(rtsv_fake_log(), "rtsv_refresh_entrypoint").size(), 3u);
    std::string printed = out.stop();
    EXPECT_NE(printed.find("rtsvsink - curr_t["), std::string::npos);
    // The first block comes in the thread's first pass, before any entry.
    EXPECT_NE(printed.find("rtsvsink - i_f_cnt : "), std::string::npos);
}

TEST_F(Sink, ClipFromFilesWhenAllFiveAreReadable)
{
    std::filesystem::create_directories(RTSVCTL_VLOSS_DIR);
    std::vector<std::vector<uint8_t>> clip;
    for (int n = 1; n <= 5; n++) {
        clip.push_back(h264_unit(n == 1 ? std::vector<int>{7, 8, 5} : std::vector<int>{1}));
        // The extra byte makes frames 2 to 5 differ; otherwise expect_clip_sequence could not tell
        // where the sequence starts.
        clip.back().push_back(static_cast<uint8_t>(n));
        testsupport::write_bytes(clip_file(n), clip.back());
    }
    ASSERT_EQ(rtsvctl_init(8554), 0);
    int ep = rtsvctl_add(0, "cam", 1, 1);
    rtsvctl_add_track(ep, "v", 101);
    expect_clip_sequence(wait_frames(ep, 6), clip);
}

TEST_F(Sink, MissingClipFileMeansTheBuiltInClip)
{
    std::filesystem::create_directories(RTSVCTL_VLOSS_DIR);
    for (int n : {1, 2, 4, 5}) {
        testsupport::write_bytes(clip_file(n), {0, 0, 0, 1, 0x65, 1});
    }
    ASSERT_EQ(rtsvctl_init(8554), 0);
    int ep = rtsvctl_add(0, "cam", 1, 1);
    rtsvctl_add_track(ep, "v", 101);
    // Any three consecutive positions include at least two whose file exists, so a clip mixed from
    // files and built-in frames would fail here.
    expect_clip_sequence(wait_frames(ep, 3), builtin_clip());
}

} // namespace

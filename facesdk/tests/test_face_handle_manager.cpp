// Face crops and the face-handle manager: crop rectangles and pixels against
// the frame, scripted per-frame selection tables (fast, best face per
// interval, top-k buffer, forced push, ended tracks) with the handles handed
// on and the held frame ids after each frame.
#include "pipeline/face_handle_manager.h"
#include "test_pipeline_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

namespace {

GlobConfig config(uint64_t top_k, bool fast, uint64_t interval, uint64_t face_sum) {
    GlobConfig g{};
    g.min_face = 20;
    g.yaw_th = 0.3f;
    g.pitch_th = 0.5f;
    g.blur_th = 0.7f;
    g.channel_num = 1;
    g.top_k = top_k;
    g.frame_interval = interval;
    g.face_sum = face_sum;
    g.fast = fast ? 1 : 0;
    return g;
}

IouTrackerResult track_of(int64_t id, Rect box) {
    IouTrackerResult t{};
    t.rect = box;
    t.face_rect = box;
    t.head_rect = box;
    t.has_face = 1;
    t.tracker_id = id;
    return t;
}

// Pose/blur record whose quality is q.
PoseBlurResult grade(float q) { return PoseBlurResult{0, 0, q / 0.6f, 0, 0}; }

TEST(FaceHandle, QualityRule) {
    EXPECT_FLOAT_EQ(face_quality(PoseBlurResult{0, 0.2f, -0.5f, 0.25f, 0}), float(0.6 * 0.5 + 0.4 * 0.25));
    EXPECT_FLOAT_EQ(face_quality(PoseBlurResult{0, -0.4f, 0.1f, -1.0f, 0}), float(0.6 * 0.4 + 0.4 * 1.0));
    EXPECT_FLOAT_EQ(face_quality(PoseBlurResult{}), 0.0f);
}

struct CropCase {
    const char *name;
    Rect box;
    bool from_full;
    Rect crop;
    uint32_t blob_side;
};

TEST(FaceHandle, CropRectanglesAndPixels) {
    ChipFrame full(1280, 720), detection(640, 360);
    const CropCase cases[] = {
        {"small face from the full image", {100, 100, 180, 180, 0}, true, {80, 80, 200, 200, 0}, 144},
        {"larger face from the detection image", {100, 100, 250, 250, 0}, false, {30, 30, 142, 142, 0}, 144},
        {"very large face gets the 640 blob", {200, 100, 600, 500, 0}, false, {50, 0, 350, 300, 0}, 640},
        {"narrow crop widened to 32", {100, 100, 110, 110, 0}, true, {96, 96, 128, 112, 0}, 144},
        {"narrow crop at the right edge", {1270, 100, 1278, 108, 0}, true, {1248, 98, 1280, 110, 0}, 144},
        {"square clipped at the top-left corner", {2, 4, 60, 62, 0}, true, {0, 0, 74, 76, 0}, 144},
    };
    for (const CropCase &c : cases) {
        SCOPED_TRACE(c.name);
        FaceHandle handle(1);
        ASSERT_TRUE(handle.valid());
        ASSERT_TRUE(handle.dynamic_crop(full.image(), detection.image(), c.box));
        handle.wait_copy();
        EXPECT_FLOAT_EQ(handle.crop_rect.x1, c.crop.x1);
        EXPECT_FLOAT_EQ(handle.crop_rect.y1, c.crop.y1);
        EXPECT_FLOAT_EQ(handle.crop_rect.x2, c.crop.x2);
        EXPECT_FLOAT_EQ(handle.crop_rect.y2, c.crop.y2);
        EXPECT_EQ(handle.crop_blob.unShape.stWhc.u32Width, c.blob_side);
        EXPECT_EQ(handle.crop_image.au32Stride[0], c.blob_side);
        const ChipFrame &src = c.from_full ? full : detection;
        const uint32_t sw = c.from_full ? 1280 : 640;
        const uint32_t l = uint32_t(c.crop.x1), t = uint32_t(c.crop.y1);
        const uint32_t w = uint32_t(c.crop.x2 - c.crop.x1), h = uint32_t(c.crop.y2 - c.crop.y1);
        const uint8_t *luma = reinterpret_cast<const uint8_t *>(uintptr_t(handle.crop_image.au64VirAddr[0]));
        const uint8_t *chroma = reinterpret_cast<const uint8_t *>(uintptr_t(handle.crop_image.au64VirAddr[1]));
        const uint32_t stride = handle.crop_image.au32Stride[0];
        int luma_bad = 0, chroma_bad = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                luma_bad += luma[y * stride + x] != src.luma()[(t + y) * sw + l + x];
        for (uint32_t y = 0; y < h / 2; ++y)
            for (uint32_t x = 0; x < w; ++x)
                chroma_bad += chroma[y * stride + x] != src.chroma()[(t / 2 + y) * sw + l + x];
        EXPECT_EQ(luma_bad, 0);
        EXPECT_EQ(chroma_bad, 0);
    }
}

TEST(FaceHandle, ConversionStartsOnlyAfterTheCopyAndFreesItsMemory) {
    ChipFrame frame(640, 480);
    const uint64_t before = mpp_host_mmz_bytes_in_use();
    {
        FaceHandle handle(1);
        handle.start_csc_if_ready();  // nothing copied yet
        EXPECT_FALSE(handle.csc_started);
        ASSERT_TRUE(handle.dynamic_crop(frame.image(), frame.image(), Rect{200, 200, 290, 290, 0}));
        // The conversion starts on the first call that finds the copy done.
        for (int i = 0; i < 100000 && !handle.csc_started; ++i) {
            handle.start_csc_if_ready();
            std::this_thread::yield();
        }
        ASSERT_TRUE(handle.csc_started);
        EXPECT_EQ(handle.rgb_blob.unShape.stWhc.u32Width, 144u);
        EXPECT_EQ(handle.rgb_blob.unShape.stWhc.u32Chn, 3u);
        handle.wait_csc();
        EXPECT_EQ(mpp_host_mmz_bytes_in_use(), before + 2 * 62208u);
    }
    EXPECT_EQ(mpp_host_mmz_bytes_in_use(), before);
}

// One frame of a script: the selected tracks with their qualities, the
// tracks that ended at this frame, and what must come out.
struct Step {
    uint64_t frame_id;
    std::vector<std::pair<int64_t, float>> tracks;
    std::vector<uint64_t> ended;
    std::vector<std::pair<uint64_t, uint64_t>> handed;  // (track id, frame id) out of update_facehandle
    std::vector<std::pair<uint64_t, uint64_t>> ready;   // out of get_facehandle before the frame
    std::vector<uint64_t> held;                         // after the frame's result was taken
};

// Runs a script on one manager as the pipeline would: the frame is entered at
// submission, ended tracks reported by the tracker, ready crops collected and
// the frame's selection made when it is finished, then its frame result taken.
// Handed-on crops stay alive (holding their frames) until the end, where
// their face results are taken and nothing may stay held.
void run_script(FaceHandleManager &m, const std::vector<Step> &steps) {
    ChipFrame frame(640, 480);
    std::vector<FaceHandlePtr> alive;
    for (const Step &s : steps) {
        SCOPED_TRACE("frame " + std::to_string(s.frame_id));
        m.enter_frame(s.frame_id);
        m.update_end_faces(s.ended, s.frame_id);
        std::vector<FaceHandlePtr> ready;
        m.get_facehandle(ready);
        std::vector<std::pair<uint64_t, uint64_t>> got_ready;
        for (auto &h : ready)
            got_ready.emplace_back(h->track_id, h->frame_id);
        EXPECT_EQ(got_ready, s.ready);
        std::vector<IouTrackerResult> tracks;
        std::vector<PoseBlurResult> grades;
        int64_t x = 60;
        for (const auto &t : s.tracks) {
            tracks.push_back(track_of(t.first, Rect{float(x), 100, float(x + 60), 160, 0.9f}));
            grades.push_back(grade(t.second));
            x += 120;
        }
        std::vector<FaceHandlePtr> out;
        if (!tracks.empty())
            m.update_facehandle(tracks, frame.image(), frame.image(), out, grades, 0, s.frame_id);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (auto &h : out)
            got.emplace_back(h->track_id, h->frame_id);
        EXPECT_EQ(got, s.handed);
        m.reduce_buffer_track_map(s.frame_id);  // the frame result is taken
        EXPECT_EQ(m.get_buffer_frame(), s.held);
        for (auto &h : ready)
            alive.push_back(std::move(h));
        for (auto &h : out)
            alive.push_back(std::move(h));
    }
    for (auto &h : alive)
        m.reduce_buffer_track_map(h->frame_id);  // face results taken
    alive.clear();
}

TEST(FaceHandleManager, FastModeHandsOnOnlyTheFirstFaceOfEachTrack) {
    FaceHandleManager m;
    m.init(config(0, true, 125, 0));
    run_script(m, {
                      {1, {{1, 0.5f}}, {}, {{1, 1}}, {}, {1}},
                      {2, {{1, 0.1f}, {2, 0.4f}}, {}, {{2, 2}}, {}, {1, 2}},
                      {3, {{1, 0.1f}, {2, 0.1f}}, {}, {}, {}, {1, 2}},
                      {4, {{2, 0.1f}}, {}, {}, {}, {1, 2}},
                  });
    EXPECT_TRUE(m.get_buffer_frame().empty());
}

TEST(FaceHandleManager, BestFacePerIntervalThenTopKBufferUntilTheTrackEnds) {
    FaceHandleManager m;
    m.init(config(2, false, 3, 1));
    run_script(m, {
                      // best face: created at 1, replaced by better faces only
                      {1, {{5, 0.5f}}, {}, {}, {}, {1}},
                      {2, {{5, 0.3f}}, {}, {}, {}, {2}},
                      {3, {{5, 0.4f}}, {}, {}, {}, {2}},
                      {4, {{5, 0.2f}}, {}, {}, {}, {4}},
                      // 5 - 1 > 3: the best face (frame 4) is handed on
                      {5, {{5, 0.6f}}, {}, {{5, 4}}, {}, {4}},
                      // face_sum reached: buffer step, top_k 2
                      {6, {{5, 0.5f}}, {}, {}, {}, {4, 6}},
                      // worse than the worst buffered face: dropped though not full
                      {7, {{5, 0.6f}}, {}, {}, {}, {4, 6}},
                      {8, {{5, 0.4f}}, {}, {}, {}, {4, 6, 8}},
                      // a third face pushes the worst (frame 6) out
                      {9, {{5, 0.1f}}, {}, {}, {}, {4, 8, 9}},
                      // the track ends at 10 and is finalised 5 frames later
                      {10, {}, {5}, {}, {}, {4, 8, 9}},
                      {14, {}, {}, {}, {}, {4, 8, 9}},
                      {15, {}, {}, {}, {{5, 8}, {5, 9}}, {4, 8, 9}},
                  });
    EXPECT_EQ(m.pushed_count(5), 0u);
    EXPECT_TRUE(m.get_buffer_frame().empty());
}

TEST(FaceHandleManager, EndedTrackWaitsForItsFramesToBeGraded) {
    // The tracker runs ahead: track 3's faces of frames 1 and 2 are still
    // being graded when its end at frame 3 is five frames old.
    ChipFrame frame(640, 480);
    FaceHandleManager m;
    m.init(config(1, true, 125, 1));
    for (uint64_t f = 1; f <= 8; ++f)
        m.enter_frame(f);
    m.update_end_faces({}, 1);
    m.frame_to_grading();
    m.update_end_faces({}, 2);
    m.frame_to_grading();
    for (uint64_t f = 3; f <= 8; ++f)
        m.update_end_faces(f == 3 ? std::vector<uint64_t>{3} : std::vector<uint64_t>{}, f);
    std::vector<FaceHandlePtr> out, ready;
    for (uint64_t f = 1; f <= 2; ++f) {
        m.update_facehandle({track_of(3, Rect{60, 100, 120, 160, 0.9f})}, frame.image(), frame.image(), out,
                            {grade(0.5f)}, 0, f);
        m.get_facehandle(ready);
        EXPECT_TRUE(ready.empty()) << "finalised before frame " << f << " was graded";
        m.frame_graded();
    }
    // Frame 1's fast face was handed on; frame 2's best face is finalised
    // now that both frames are graded, and nothing of the track is left.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->frame_id, 1u);
    m.get_facehandle(ready);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]->frame_id, 2u);
    EXPECT_FALSE(m.has_best_face(3));
    EXPECT_EQ(m.pushed_count(3), 0u);
    for (uint64_t f = 1; f <= 8; ++f)
        m.reduce_buffer_track_map(f);  // frame results
    m.reduce_buffer_track_map(1);      // face results
    m.reduce_buffer_track_map(2);
    EXPECT_TRUE(m.get_buffer_frame().empty());
}

TEST(FaceHandleManager, IntervalOf125HandsTheBestFaceOnAt126) {
    FaceHandleManager m;
    m.init(config(0, false, 125, 1));
    ChipFrame frame(640, 480);
    std::vector<FaceHandlePtr> out;
    const std::vector<IouTrackerResult> tracks{track_of(3, Rect{100, 100, 160, 160, 0.9f})};
    for (uint64_t f = 1000; f <= 1126; ++f) {
        m.enter_frame(f);
        m.update_facehandle(tracks, frame.image(), frame.image(), out, {grade(0.5f)}, 0, f);
        m.reduce_buffer_track_map(f);
        EXPECT_EQ(out.size(), f == 1126 ? 1u : 0u) << f;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->frame_id, 1000u);
    EXPECT_EQ(m.pushed_count(3), 1u);
    // face_sum reached and top_k 0: later faces release their frame at once.
    m.enter_frame(1127);
    m.update_facehandle(tracks, frame.image(), frame.image(), out, {grade(0.1f)}, 0, 1127);
    m.reduce_buffer_track_map(1127);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(m.get_buffer_frame(), (std::vector<uint64_t>{1000}));
    m.reduce_buffer_track_map(1000);
    EXPECT_TRUE(m.get_buffer_frame().empty());
}

TEST(FaceHandleManager, ForcedPushWhenTheChannelHolds15Frames) {
    FaceHandleManager m;
    m.init(config(1, false, 125, 0));
    ChipFrame frame(640, 480);
    std::vector<FaceHandlePtr> out, forced;
    const std::vector<IouTrackerResult> both{track_of(7, Rect{60, 100, 120, 160, 0.9f}),
                                             track_of(4, Rect{300, 100, 360, 160, 0.9f})};
    m.enter_frame(1);
    m.update_facehandle(both, frame.image(), frame.image(), out, {grade(0.2f), grade(0.3f)}, 0, 1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(m.buffered_count(7), 1u);
    EXPECT_EQ(m.buffered_count(4), 1u);
    // 14 held frames: nothing is forced.
    for (uint64_t f = 2; f <= 14; ++f)
        m.enter_frame(f);
    m.adjust_face_buf_frame_num(forced);
    EXPECT_TRUE(forced.empty());
    m.enter_frame(15);
    testing::internal::CaptureStdout();
    m.adjust_face_buf_frame_num(forced);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_EQ(forced[0]->track_id, 4u);  // smallest track id first
    EXPECT_EQ(printed, "force push track id = 4 frame id = 1\n");
    EXPECT_TRUE(m.in_forced_list(4));
    // The forced track's later faces are not buffered again until it ends.
    m.update_facehandle({track_of(4, Rect{300, 100, 360, 160, 0.9f})}, frame.image(), frame.image(), out,
                        {grade(0.0f)}, 0, 15);
    EXPECT_EQ(m.buffered_count(4), 0u);
    m.update_end_faces({4}, 16);
    m.update_end_faces({}, 21);
    EXPECT_FALSE(m.in_forced_list(4));
    m.reduce_push_task_map(4);  // absent: ignored
}

TEST(FaceHandleManager, NeedDoAgainstTheFaceLimit) {
    struct Case {
        uint64_t top_k, face_sum;
        bool fast;
        uint64_t pushed;
        bool want;
    } cases[] = {
        {0, 1, false, 0, true},  // no entry
        {0, 1, false, 1, true},  // at the limit (1)
        {0, 1, false, 2, false}, // over the limit, top_k 0
        {1, 1, false, 3, true},  // over the limit, top_k set
        {0, 1, true, 2, true},   // fast raises the limit to 2
        {0, 1, true, 3, false},
    };
    for (const Case &c : cases) {
        FaceHandleManager m;
        m.init(config(c.top_k, c.fast, 1, 10));
        // Push c.pushed best faces through the interval release.
        ChipFrame frame(640, 480);
        std::vector<FaceHandlePtr> out;
        uint64_t f = 1;
        while (m.pushed_count(9) < c.pushed) {
            m.update_facehandle({track_of(9, Rect{100, 100, 160, 160, 0.9f})}, frame.image(), frame.image(), out,
                                {grade(0.5f)}, 0, f);
            f += 3;
        }
        GlobConfig g = config(c.top_k, c.fast, 1, c.face_sum);
        m.init(g);
        EXPECT_EQ(m.need_do(9), c.want) << c.top_k << " " << c.face_sum << " " << c.fast << " " << c.pushed;
        m.reset(g);
    }
}

TEST(FaceHandleManager, DroppedFaceFreesItsPlace) {
    FaceHandleManager m;
    m.init(config(0, true, 1, 1));
    ChipFrame frame(640, 480);
    std::vector<FaceHandlePtr> out;
    m.update_facehandle({track_of(2, Rect{100, 100, 160, 160, 0.9f})}, frame.image(), frame.image(), out,
                        {grade(0.5f)}, 0, 1);
    ASSERT_EQ(out.size(), 1u);  // fast face
    m.release_dropped_face(2);
    out.clear();
    m.update_facehandle({track_of(2, Rect{100, 100, 160, 160, 0.9f})}, frame.image(), frame.image(), out,
                        {grade(0.5f)}, 0, 2);
    EXPECT_EQ(out.size(), 1u);  // handed on as a first face again
}

TEST(FaceHandleManager, FailedCropAllocationReleasesTheFrame) {
    FaceHandleManager m;
    m.init(config(1, true, 125, 1));
    ChipFrame frame(640, 480);
    const uint64_t before = mpp_host_mmz_bytes_in_use();
    std::vector<FaceHandlePtr> out;
    m.enter_frame(1);
    mpp_host_mmz_fail_after(0);
    testing::internal::CaptureStdout();
    m.update_facehandle({track_of(1, Rect{60, 100, 120, 160, 0.9f}), track_of(2, Rect{300, 100, 360, 160, 0.9f})},
                        frame.image(), frame.image(), out, {grade(0.1f), grade(0.2f)}, 0, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    mpp_host_mmz_fail_after(-1);
    EXPECT_NE(printed.find("error at src/common/face_handle_manager:"), std::string::npos) << printed;
    EXPECT_NE(printed.find(" error code is ("), std::string::npos);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(mpp_host_mmz_bytes_in_use(), before);
    m.reduce_buffer_track_map(1);
    EXPECT_TRUE(m.get_buffer_frame().empty());
}

// Chip memory runs out after n allocations, for every n of a busy script:
// whatever is handed on or dropped, every frame leaves the held-frame table
// once its result and the results of its crops are taken, and no chip memory
// is left behind.
TEST(FaceHandleManager, AllocationFailureAtEveryPointKeepsTheBooks) {
    ChipFrame frame(640, 480);
    const uint64_t before = mpp_host_mmz_bytes_in_use();
    testing::internal::CaptureStdout();
    for (int n = 0; n < 40; ++n) {
        SCOPED_TRACE("allocations before the failure: " + std::to_string(n));
        {
            FaceHandleManager m;
            m.init(config(2, true, 2, 1));
            std::vector<FaceHandlePtr> alive;
            mpp_host_mmz_fail_after(n);
            for (uint64_t f = 1; f <= 12; ++f) {
                m.enter_frame(f);
                m.update_end_faces(f == 8 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{}, f);
                m.get_facehandle(alive);
                std::vector<IouTrackerResult> tracks;
                std::vector<PoseBlurResult> grades;
                for (int64_t t = (f < 8 ? 1 : 2); t <= 3; ++t) {
                    // Track 3 is large enough to need the 640 blob.
                    const Rect box = t == 3 ? Rect{100, 40, 400, 340, 0.9f}
                                            : Rect{float(20 + 150 * t), 100, float(80 + 150 * t), 160, 0.9f};
                    tracks.push_back(track_of(t, box));
                    grades.push_back(grade(float((f * 7 + t * 3) % 10) / 10));
                }
                m.update_facehandle(tracks, frame.image(), frame.image(), alive, grades, 0, f);
                m.adjust_face_buf_frame_num(alive);
                m.reduce_buffer_track_map(f);
            }
            mpp_host_mmz_fail_after(-1);
            m.update_end_faces({2, 3}, 13);
            m.update_end_faces({}, 18);
            m.get_facehandle(alive);
            for (auto &h : alive)
                m.reduce_buffer_track_map(h->frame_id);
            EXPECT_TRUE(m.get_buffer_frame().empty());
        }
        EXPECT_EQ(mpp_host_mmz_bytes_in_use(), before);
    }
    testing::internal::GetCapturedStdout();
}

TEST(FaceHandleManager, HeldFrameTable) {
    FaceHandleManager m;
    m.enter_frame(30);
    m.enter_frame(10);
    m.enter_frame(20);
    EXPECT_EQ(m.get_buffer_frame(), (std::vector<uint64_t>{10, 20, 30}));
    m.reduce_buffer_track_map(20);  // -1 -> -2: gone
    m.reduce_buffer_track_map(99);  // unknown: ignored
    EXPECT_EQ(m.get_buffer_frame(), (std::vector<uint64_t>{10, 30}));
    m.reset(config(1, false, 125, 1));
    EXPECT_TRUE(m.get_buffer_frame().empty());
}

TEST(FaceHandleManager, ResetDestroysKeptCrops) {
    ChipFrame frame(640, 480);
    const uint64_t before = mpp_host_mmz_bytes_in_use();
    FaceHandleManager m;
    m.init(config(2, false, 125, 1));
    std::vector<FaceHandlePtr> out;
    for (uint64_t f = 1; f <= 3; ++f)
        m.update_facehandle({track_of(1, Rect{60, 100, 120, 160, 0.9f}), track_of(2, Rect{300, 100, 360, 160, 0.9f})},
                            frame.image(), frame.image(), out, {grade(0.1f), grade(0.2f)}, 0, f);
    EXPECT_GT(mpp_host_mmz_bytes_in_use(), before);
    m.reset(config(2, false, 125, 1));
    EXPECT_EQ(mpp_host_mmz_bytes_in_use(), before);
    EXPECT_FALSE(m.has_best_face(1));
}

}  // namespace

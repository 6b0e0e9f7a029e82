// Video faces and attribute tasks through the whole pipeline: which faces of
// a moving track come back as face results under the face-handle settings,
// what a face result carries, faces before frames, attribute tasks in normal
// and manual mode, and the free face-record pool under drops.
#include "test_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <vector>

namespace {

using namespace pipeline_test;

constexpr uint64_t kLastFrame = 56;

// Track A: frames 1-40 moving right; track B: frames 20-40 moving down.
std::vector<Rect> boxes_at(uint64_t f) {
    std::vector<Rect> boxes;
    if (f >= 1 && f <= 40)
        boxes.push_back(Rect{40.0f + f, 60, 100.0f + f, 120, 0});
    if (f >= 20 && f <= 40)
        boxes.push_back(Rect{200, 100.0f + (f - 20), 260, 160.0f + (f - 20), 0});
    return boxes;
}

struct FaceSeen {
    uint64_t frame_id;
    Rect rect;
    uint64_t liveness_num, attr_num;
};

// Runs frames 1..kLastFrame on channel 0, one at a time, and returns the face
// results by track (A's id, B's id from their first frames).
struct MovingFaces {
    std::map<int64_t, std::vector<FaceSeen>> faces;
    int64_t a = -1, b = -1;
    std::vector<std::string> faults;

    explicit MovingFaces(Pipeline &p) {
        std::vector<std::unique_ptr<ChipFrame>> frames;
        auto on_face = [&](const ThreadPoolResult &r) {
            if (r.track_num != 1 || r.poseblur_num != 1 || r.feature_num != 1 || r.features[0] == nullptr ||
                r.feature_image_ids[0] != r.frame_id || r.tracks[0].has_face != 1) {
                faults.push_back("face result " + std::to_string(r.frame_id) + " incomplete");
                return;
            }
            if (r.features[0][0] == r.features[0][3])
                faults.push_back("not the feature network's output");
            for (uint64_t i = 1; i < r.held_frame_num; ++i)
                if (r.held_frame_ids[i] <= r.held_frame_ids[i - 1])
                    faults.push_back("held frame ids not ascending");
            faces[r.tracks[0].tracker_id].push_back({r.frame_id, r.tracks[0].rect, r.liveness_num, r.attr_num});
        };
        for (uint64_t f = 1; f <= kLastFrame; ++f) {
            frames.emplace_back(new ChipFrame(320, 240));
            frames.back()->set_boxes(boxes_at(f), uint16_t(f));
            EXPECT_EQ(add_threadpool_task(p.pool, &frames.back()->image(), 0, f), 0);
            take_frames(p.pool, 1,
                        [&](const ThreadPoolResult &r) {
                            if (r.frame_id != f)
                                faults.push_back("frame result " + std::to_string(r.frame_id));
                            if (f == 1 && r.track_num == 1)
                                a = r.tracks[0].tracker_id;
                            if (f == 20 && r.track_num == 2)
                                b = r.tracks[0].tracker_id == a ? r.tracks[1].tracker_id : r.tracks[0].tracker_id;
                        },
                        on_face);
        }
        EXPECT_TRUE(drain_faces(p.pool, on_face));
        // Every track ended and was finalised: no crop holds a frame.
        EXPECT_TRUE(p.pool->manager(0).get_buffer_frame().empty());
    }

    std::vector<uint64_t> frame_ids(int64_t track) const {
        std::vector<uint64_t> ids;
        auto it = faces.find(track);
        if (it != faces.end())
            for (const FaceSeen &s : it->second)
                ids.push_back(s.frame_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST(ThreadPoolFaces, VideoFacesFollowTheFaceHandleRules) {
    // Every face grades alike (the pose/blur network gives zeros), so a best
    // face is never replaced and a full top-k buffer keeps its earliest faces.
    struct Case {
        const char *name;
        uint64_t fast, face_sum, frame_interval, top_k;
        bool liveness, attr;
        std::vector<uint64_t> a, b;
    } cases[] = {
        {"first face only", 1, 0, 10, 0, false, false, {1}, {20}},
        {"first, interval best, buffered", 1, 1, 10, 1, false, false, {1, 2, 14}, {20, 21, 33}},
        {"interval best, two buffered", 0, 1, 10, 2, false, false, {1, 13, 14}, {20, 32, 33}},
        {"with liveness and attributes", 1, 1, 10, 1, true, true, {1, 2, 14}, {20, 21, 33}},
        {"interval longer than the track", 0, 1, 125, 3, false, false, {1}, {20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t mmz_before = mpp_host_mmz_bytes_in_use();
        {
            Configs configs = with_stages(channels(1), {c.liveness, c.attr});
            configs.glob.fast = c.fast;
            configs.glob.face_sum = c.face_sum;
            configs.glob.frame_interval = c.frame_interval;
            configs.glob.top_k = c.top_k;
            Pipeline p(configs);
            MovingFaces run(p);
            EXPECT_TRUE(run.faults.empty()) << run.faults.front();
            ASSERT_GE(run.a, 0);
            ASSERT_GE(run.b, 0);
            EXPECT_EQ(run.frame_ids(run.a), c.a);
            EXPECT_EQ(run.frame_ids(run.b), c.b);
            EXPECT_EQ(run.faces.size(), 2u);
            for (const auto &track : run.faces)
                for (const FaceSeen &s : track.second) {
                    // The box of the frame the crop was cut from.
                    const Rect want = boxes_at(s.frame_id)[track.first == run.a ? 0 : 1];
                    EXPECT_FLOAT_EQ(s.rect.x1, want.x1) << s.frame_id;
                    EXPECT_FLOAT_EQ(s.rect.y1, want.y1) << s.frame_id;
                    EXPECT_FLOAT_EQ(s.rect.x2, want.x2) << s.frame_id;
                    EXPECT_FLOAT_EQ(s.rect.y2, want.y2) << s.frame_id;
                    EXPECT_EQ(s.liveness_num, c.liveness ? 1u : 0u);
                    EXPECT_EQ(s.attr_num, c.attr ? 1u : 0u);
                }
            EXPECT_EQ(p.pool->in_flight(), 0);
        }
        EXPECT_EQ(mpp_host_mmz_bytes_in_use(), mmz_before);
    }
}

TEST(ThreadPoolFaces, FaceResultsGoBeforeFrameResults) {
    Configs configs = channels(1);
    configs.glob.fast = 1;
    Pipeline p(configs);
    ChipFrame first(320, 240), second(320, 240);
    first.set_boxes({{100, 80, 160, 140, 0}}, 1);
    second.set_boxes({}, 2);
    ASSERT_EQ(add_threadpool_task(p.pool, &first.image(), 0, 1), 0);
    ASSERT_EQ(add_threadpool_task(p.pool, &second.image(), 0, 2), 0);
    // Both frames and the first frame's fast face finished and waiting.
    ASSERT_TRUE(eventually([&] {
        return p.pool->faces_waiting() == 1 && p.pool->frames_waiting() && p.pool->in_flight() == 3;
    }));
    ThreadPoolResult r{};
    ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ(r.frame_id, 1u);
    // Both frames' results are still to be taken, so both stay held.
    EXPECT_EQ(std::vector<uint64_t>(r.held_frame_ids, r.held_frame_ids + r.held_frame_num),
              (std::vector<uint64_t>{1, 2}));
    std::set<uint64_t> frames;
    for (int n = 0; n < 2; ++n) {
        ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
        EXPECT_NE(r.kind, 2u);
        frames.insert(r.frame_id);
    }
    EXPECT_EQ(frames, (std::set<uint64_t>{1, 2}));
    EXPECT_EQ(r.held_frame_num, 0u);
    EXPECT_EQ(p.pool->in_flight(), 0);
}

int submit_attr(ThreadPool *pool, ChipFrame &image, uint64_t track, uint64_t frame, uint32_t tag) {
    Rect box{100, 60, 180, 140, 0.9f};
    return add_threadpool_attr_task(pool, &image.image(), &box, track, 0, frame, 0, tag);
}

bool take_attr(ThreadPool *pool, ThreadPoolAttrResult &out) {
    return eventually([&] { return get_threadpool_attr_result(pool, &out) == 0; });
}

TEST(ThreadPoolFaces, AttributeTasksComeBackWithWhatTheChannelAsks) {
    for (const StageFlags &c : kStageFlags) {
        SCOPED_TRACE(c.name());
        Pipeline p(with_stages(channels(1), c));
        ChipFrame image(320, 240);
        ThreadPoolAttrResult r{};
        EXPECT_EQ(get_threadpool_attr_result(p.pool, &r), -1);
        ASSERT_EQ(submit_attr(p.pool, image, 77, 9, 0xC0FFEEu), 0);
        ASSERT_TRUE(take_attr(p.pool, r));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.tag, 0xC0FFEEu);
        EXPECT_EQ(r.track_id, 77u);
        EXPECT_EQ(r.channel, 0u);
        EXPECT_EQ(r.frame_id, 9u);
        ASSERT_EQ(r.feature_num, 1u);
        EXPECT_NE(r.features[0][0], r.features[0][3]);
        EXPECT_EQ(r.feature_image_ids[0], 9u);
        EXPECT_EQ(r.liveness_num, c.liveness ? 1u : 0u);
        EXPECT_EQ(r.attr_num, c.attr ? 1u : 0u);
        EXPECT_EQ(p.pool->in_flight(), 0);
    }
}

TEST(ThreadPoolFaces, AttributeTaskThroughTheFaceResultCarriesItsOwnBox) {
    Pipeline p(channels(1));
    ChipFrame image(320, 240);
    ASSERT_EQ(submit_attr(p.pool, image, 5, 3, 1), 0);
    ThreadPoolResult r{};
    ASSERT_EQ(get_threadpool_result(p.pool, &r), 1);
    EXPECT_EQ(r.kind, 2u);
    ASSERT_EQ(r.track_num, 1u);
    EXPECT_FLOAT_EQ(r.tracks[0].rect.x1, 100.0f);
    EXPECT_FLOAT_EQ(r.tracks[0].rect.y2, 140.0f);
    EXPECT_EQ(r.feature_num, 1u);
    EXPECT_EQ(p.pool->in_flight(), 0);
}

TEST(ThreadPoolFaces, FaceRecordPoolEmptiesAndRefills) {
    Pipeline p(channels(1));
    ChipFrame image(320, 240);
    p.script.close(1);  // no frame traffic meanwhile
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(submit_attr(p.pool, image, i, 1, i), 0) << i;
    EXPECT_EQ(submit_attr(p.pool, image, 256, 1, 256), -1);
    ThreadPoolAttrResult r{};
    std::vector<bool> tags(256, false);
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(take_attr(p.pool, r));
        ASSERT_LT(r.tag, 256u);
        EXPECT_FALSE(tags[r.tag]);
        tags[r.tag] = true;
    }
    EXPECT_EQ(p.pool->in_flight(), 0);
    // Every record is back in the pool.
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(submit_attr(p.pool, image, i, 2, i), 0) << i;
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(take_attr(p.pool, r));
}

TEST(ThreadPoolFaces, DroppedAttributeTasksReturnTheirRecords) {
    // A channel threshold above the network's 0.75 drops every channel face.
    Configs configs = channels(1);
    configs.det.postfilter_threshold = 0.9f;
    Pipeline p(configs);
    ChipFrame image(320, 240);
    for (uint32_t round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < 256; ++i)
            ASSERT_EQ(submit_attr(p.pool, image, i, round, i), 0) << round << " " << i;
        ASSERT_TRUE(eventually([&] { return p.pool->in_flight() == 0; }));
    }
    EXPECT_EQ(threadpool_dynamic_empty(p.pool), 1);
}

TEST(ThreadPoolFaces, ManualAttributeTasksReportFeatureDoneOrRejected) {
    const struct {
        const char *name;
        const char *postfilter;
        int64_t status;
        uint64_t features;
    } cases[] = {
        {"passes 0.4", testnet::scoring_postfilter(), 0, 1},
        {"just under 0.4", testnet::weak_postfilter(), 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Configs configs = channels(1, 0, true);
        configs.det.postfilter_path = c.postfilter;
        configs.glob.do_attr = 1;
        Pipeline p(configs);
        ChipFrame image(320, 240);
        ASSERT_EQ(submit_attr(p.pool, image, 4, 8, 99), 0);
        ThreadPoolAttrResult r{};
        ASSERT_TRUE(take_attr(p.pool, r));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.tag, 99u);
        EXPECT_EQ(r.feature_num, c.features);
        // No attribute thread runs in manual mode.
        EXPECT_EQ(r.attr_num, 1u);
        EXPECT_EQ(p.pool->in_flight(), 0);
    }
}

}  // namespace

namespace {

// A post-filter network whose score is the centre pixel of its 64 x 64 input
// over 256.
const char *centre_pixel_postfilter() {
    static const std::string path = testnet::make_model_file(
        "centre_postfilter", "input u8 64 64 1\noutput s32 164 1 1\nop copy 0 0 0 32 32 0 0 1 1 1 1 16 0\n");
    return path.c_str();
}

// Paints the luma of a box (row 0, the detector script, is left alone).
void paint(ChipFrame &frame, const Rect &box, uint8_t value) {
    hiSVP_IMAGE_S &image = frame.image();
    uint8_t *luma = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(image.au64VirAddr[0]));
    for (uint32_t y = std::max<uint32_t>(1, uint32_t(box.y1)); y < uint32_t(box.y2); ++y)
        for (uint32_t x = uint32_t(box.x1); x < uint32_t(box.x2); ++x)
            luma[y * image.au32Stride[0] + x] = value;
    HI_MPI_SYS_MmzFlushCache(image.au64PhyAddr[0], luma, image.au32Stride[0] * image.u32Height);
}

TEST(ThreadPoolFaces, PostFilterScoresTheCropsPixels) {
    const struct {
        const char *name;
        uint8_t face_luma;
        bool kept;
    } cases[] = {{"bright face", 200, true}, {"black face", 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Configs configs = channels(1);
        configs.det.postfilter_path = centre_pixel_postfilter();
        configs.det.postfilter_threshold = 0.25f;
        configs.glob.fast = 1;
        configs.glob.face_sum = 0;
        configs.glob.top_k = 0;
        Pipeline p(configs);
        const Rect box{100, 60, 180, 140, 0};
        ChipFrame frame(320, 240), picture(320, 240);
        for (ChipFrame *f : {&frame, &picture}) {
            f->set_boxes({box}, 0);
            paint(*f, box, c.face_luma);
        }
        ASSERT_EQ(add_threadpool_task(p.pool, &frame.image(), 0, 1), 0);
        uint64_t faces = take_frames(p.pool, 1, nullptr);
        EXPECT_TRUE(drain_faces(p.pool, [&](const ThreadPoolResult &) { ++faces; }));
        EXPECT_EQ(faces, c.kept ? 1u : 0u);
        ASSERT_EQ(add_static_task(p.pool, &picture.image(), 2), 0);
        ThreadPoolResult r{};
        ASSERT_EQ(get_static_result(p.pool, &r), 0);
        EXPECT_EQ(r.track_num, c.kept ? 1u : 0u);
    }
}

}  // namespace

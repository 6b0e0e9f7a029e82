// Face-stage decisions on tables of boundary cases, and picture-face
// bookkeeping: completion order, status of the finishing face, and pictures
// of three faces finished by six threads at once.
#include "pipeline/face_handle.h"
#include "pipeline/face_stage_rules.h"
#include "hi_mpp_host.h"
#include "mpi_sys.h"
#include "test_pipeline_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

using namespace face_stages;

// The record holds roll, pitch, yaw and blur in that order, while the thresholds are passed as
// yaw, pitch, blur. The second number of a case is therefore held against 20 and the third against
// 30.
TEST(FaceStageRules, PoseBlurGate) {
    struct Case {
        PoseBlurResult grade;
        bool passes;
    };
    // Thresholds: yaw 30, pitch 20, blur 0.5.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 0}, true},
        {{0, 20, 30, 0.5f, 0}, true},     // equal to every threshold
        {{0, -20, -30, 0.5f, 0}, true},   // magnitudes compared
        {{0, 0, 30.01f, 0, 0}, false},
        {{0, 0, -30.01f, 0, 0}, false},
        {{0, -20.5f, 0, 0, 0}, false},
        {{0, 0, 0, 0.51f, 0}, false},
        {{3.0f, 0, 0, -5.0f, 0}, true},   // roll is not graded; negative blur passes
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(poseblur_passes(cases[i].grade, 30, 20, 0.5f), cases[i].passes) << "case " << i;
}

// A score equal to its threshold passes. Channel faces that pass the score are dropped only when
// they are over the limit and top_k is 0; a non-zero top_k keeps them.
TEST(FaceStageRules, PostFilterVerdicts) {
    struct Case {
        bool picture, manual;
        float score, threshold;
        bool over_limit;
        uint64_t top_k;
        Verdict verdict;
    };
    const std::vector<Case> cases = {
        // Pictures: 0.4 whatever the channel threshold says; no face limit.
        {true, false, 0.39f, 0.1f, false, 1, Verdict::DropScore},
        {true, false, 0.4f, 0.9f, false, 1, Verdict::Pass},
        {true, false, 0.9f, 0.1f, true, 0, Verdict::Pass},
        // Manual mode: the same fixed score.
        {false, true, 0.39f, 0.1f, false, 0, Verdict::DropScore},
        {false, true, 0.4f, 0.9f, true, 0, Verdict::Pass},
        // Channel faces: the threshold, then the face limit.
        {false, false, 0.69f, 0.7f, false, 1, Verdict::DropScore},
        {false, false, 0.7f, 0.7f, false, 1, Verdict::Pass},
        {false, false, 0.8f, 0.7f, true, 1, Verdict::Pass},
        {false, false, 0.8f, 0.7f, true, 0, Verdict::DropLimit},
        {false, false, 0.5f, 0.7f, true, 0, Verdict::DropScore},  // score failure counts first
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(postfilter_verdict(c.picture, c.manual, c.score, c.threshold, c.over_limit, c.top_k), c.verdict)
            << "case " << i;
    }
    EXPECT_EQ(limit_verdict(true, 0), Verdict::DropLimit);
    EXPECT_EQ(limit_verdict(true, 3), Verdict::Pass);
    EXPECT_EQ(limit_verdict(false, 0), Verdict::Pass);
}

// Manual mode goes straight to features whatever else is enabled. Otherwise liveness comes before
// attributes, and a face that needs both reaches attributes through after_liveness.
TEST(FaceStageRules, Routing) {
    struct Case {
        bool manual, liveness, attr;
        Route route;
    };
    const std::vector<Case> cases = {
        {false, true, true, Route::Liveness},   {false, true, false, Route::Liveness},
        {false, false, true, Route::Attributes}, {false, false, false, Route::Features},
        {true, true, true, Route::Features},     {true, false, false, Route::Features},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(after_fine_landmark(cases[i].manual, cases[i].liveness, cases[i].attr), cases[i].route)
            << "case " << i;
    EXPECT_EQ(after_liveness(true), Route::Attributes);
    EXPECT_EQ(after_liveness(false), Route::Features);
}

namespace {

std::unique_ptr<DqfTaskImage> picture_record(uint64_t sequence_id, size_t faces) {
    std::unique_ptr<DqfTaskImage> r(new DqfTaskImage(false, true));
    r->sequence_id = sequence_id;
    r->all_tracks.assign(faces, IouTrackerResult{});
    // Sets how many faces must still finish before the record is complete. It has to match the
    // size of all_tracks, or the record would complete too early or never.
    r->set_valid_face_num(static_cast<int32_t>(faces));
    return r;
}

}  // namespace

// The status depends only on the face that finishes last: 0 if it was kept, -1 if it was dropped.
// Earlier drops are just listed, in order of arrival and not of index, as in {0, 2, 1}.
TEST(PictureFaces, FinishingFaceSetsStatusAndTakesRecordOut) {
    struct Step {
        uint64_t index;
        bool dropped;
    };
    struct Case {
        std::vector<Step> steps;
        int32_t status;
        std::vector<uint64_t> dropped;
    };
    const std::vector<Case> cases = {
        {{{0, false}, {1, false}, {2, false}}, 0, {}},
        {{{0, true}, {1, false}, {2, false}}, 0, {0}},
        {{{2, false}, {0, false}, {1, true}}, -1, {1}},
        {{{0, true}, {2, true}, {1, true}}, -1, {0, 2, 1}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        RecordMap map;
        std::mutex mutex;
        map[7] = picture_record(7, 3);
        std::unique_ptr<DqfTaskImage> done;
        for (size_t s = 0; s < cases[i].steps.size(); ++s) {
            // Returns null while faces are outstanding. The last face moves the record out of the
            // map, so the caller owns it and can read it after the map is empty.
            done = finish_picture_face(map, mutex, 7, cases[i].steps[s].index, cases[i].steps[s].dropped, "test");
            EXPECT_EQ(done != nullptr, s + 1 == cases[i].steps.size()) << "case " << i << " step " << s;
        }
        ASSERT_TRUE(done);
        EXPECT_TRUE(map.empty());
        EXPECT_EQ(done->status, cases[i].status) << "case " << i;
        EXPECT_EQ(done->dropped, cases[i].dropped) << "case " << i;
    }
}

TEST(PictureFaces, ThreeFacePicturesCompleteExactlyOnceAcrossSixThreads) {
    constexpr uint64_t kPictures = 400;
    RecordMap map;
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> faces;
    for (uint64_t p = 1; p <= kPictures; ++p) {
        map[p] = picture_record(p, 3);
        for (uint64_t k = 0; k < 3; ++k)
            faces.emplace_back(p, k);
    }
    // Mixes the faces of different pictures so that several threads work on one record. The fixed
    // seed repeats the same order on each run.
    std::shuffle(faces.begin(), faces.end(), std::mt19937(5));
    std::atomic<size_t> next{0};
    std::mutex done_mutex;
    std::vector<uint64_t> completed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            // The atomic increment gives each index to one thread, so each of the 1200 faces is
            // finished once. Every thread stops on its first index past the end.
            for (size_t i; (i = next++) < faces.size();) {
                std::unique_ptr<DqfTaskImage> r =
                    finish_picture_face(map, mutex, faces[i].first, faces[i].second, false, "extra_feature_thread");
                if (r) {
                    EXPECT_EQ(r->get_unfinish_face_num(), 0);
                    // Guards only the completed list; the map has its own mutex, which is handed
                    // to finish_picture_face.
                    std::lock_guard<std::mutex> lock(done_mutex);
                    completed.push_back(r->sequence_id);
                }
            }
        });
    for (std::thread &t : threads)
        t.join();
    // Completion order depends on scheduling, so the ids are sorted first. The right count plus
    // ids 1 to 400 in sequence rules out both lost and repeated pictures.
    std::sort(completed.begin(), completed.end());
    ASSERT_EQ(completed.size(), kPictures);
    for (uint64_t p = 1; p <= kPictures; ++p)
        EXPECT_EQ(completed[p - 1], p);
    EXPECT_TRUE(map.empty());
}

TEST(PictureFacesDeathTest, UnknownRecordOrIndexIsFatal) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    RecordMap map;
    map[3] = picture_record(3, 2);
    // Sequence 4 is not in the map, and below, index 2 is one past the last face of a two-face
    // picture. The stage name passed in must appear in the message.
    EXPECT_DEATH(picture_entry(map, 4, 0, "postfilter_thread"), "error at src/common/threadpool:[0-9]+ postfilter_thread");
    EXPECT_DEATH(picture_entry(map, 3, 2, "liveness_thread"), "error at src/common/threadpool:[0-9]+ liveness_thread");
    EXPECT_EQ(&picture_entry(map, 3, 1, "x"), map[3].get());
}

// The CPU reads of the post filter and fine landmark see the copied crop:
// the copy has finished and the crop blob has been flushed.
TEST(CropForCpu, WaitsForTheCopyAndFlushesTheCrop) {
    ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
    ChipFrame full(1280, 720), detection(640, 360);
    FaceHandle handle(1);
    ASSERT_TRUE(handle.valid());
    ASSERT_TRUE(handle.dynamic_crop(full.image(), detection.image(), Rect{100, 100, 180, 180, 0}));
    // Read after the crop has been started, so that a flush made by dynamic_crop itself is not
    // credited to prepare_crop_for_cpu.
    const HI_S64 flushes = mpp_host_mmz_flush_count(handle.crop_blob.u64PhyAddr);
    // The test does not call wait_copy, so the pixel comparison below relies on this call to wait
    // for the copy.
    prepare_crop_for_cpu(handle);
    EXPECT_GT(mpp_host_mmz_flush_count(handle.crop_blob.u64PhyAddr), flushes);
    const uint32_t l = static_cast<uint32_t>(handle.crop_rect.x1), t = static_cast<uint32_t>(handle.crop_rect.y1);
    const uint8_t *luma = reinterpret_cast<const uint8_t *>(uintptr_t(handle.crop_image.au64VirAddr[0]));
    const uint32_t stride = handle.crop_image.au32Stride[0];
    int bad = 0;
    // This small face is cropped from the full image as 120 x 120 pixels at (80, 80), so a 100 x
    // 100 comparison stays inside it. The first source index is 80 * 1280 + 80 = 102480.
    for (uint32_t y = 0; y < 100; ++y)
        for (uint32_t x = 0; x < 100; ++x)
            bad += luma[y * stride + x] != full.luma()[(t + y) * 1280 + l + x];
    EXPECT_EQ(bad, 0);
    // A handle whose copy never started is only flushed.
    FaceHandle idle(1);
    // Must return instead of waiting for a copy that will never finish.
    prepare_crop_for_cpu(idle);
}

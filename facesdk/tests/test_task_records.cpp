// Task records: ratio and descriptors at init, the unfinished-face countdown,
// re-initialisation releasing face crops, and the three face-record forms.
#include "pipeline/task.h"
#include "test_pipeline_frames.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

hiSVP_IMAGE_S descriptor(uint32_t w, uint32_t h, uint64_t addr) {
    hiSVP_IMAGE_S d{};
    d.u32Width = w;
    d.u32Height = h;
    d.au64VirAddr[0] = addr;
    d.au64PhyAddr[0] = addr;
    d.au32Stride[0] = w;
    d.enType = SVP_IMAGE_TYPE_YUV420SP;
    return d;
}

TEST(TaskRecords, FrameRatioFromTheTwoImages) {
    struct Case {
        uint32_t fw, fh, dw, dh;
        float ratio;
    } cases[] = {
        {1920, 1080, 1920, 1080, 1.0f}, {1920, 1080, 960, 540, 2.0f}, {1920, 1080, 640, 480, 3.0f},
        {1280, 720, 640, 240, 3.0f},    {800, 600, 400, 400, 2.0f},
    };
    for (const Case &c : cases) {
        DqfTaskImage record(false, false);
        EXPECT_FLOAT_EQ(record.ratio, 1.0f);
        const hiSVP_IMAGE_S full = descriptor(c.fw, c.fh, 0x1000), det = descriptor(c.dw, c.dh, 0x2000);
        record.init(full, det, 3, 77, false, 5);
        EXPECT_FLOAT_EQ(record.ratio, c.ratio) << c.fw << "x" << c.fh << " over " << c.dw << "x" << c.dh;
        EXPECT_EQ(record.full_image.au64VirAddr[0], 0x1000u);
        EXPECT_EQ(record.detection_image.au64VirAddr[0], 0x2000u);
        EXPECT_EQ(record.channel, 3u);
        EXPECT_EQ(record.frame_id, 77u);
        EXPECT_EQ(record.sequence_id, 5u);
    }
}

TEST(TaskRecords, InitEmptiesListsButKeepsStatus) {
    DqfTaskImage record(false, false);
    const hiSVP_IMAGE_S img = descriptor(640, 480, 0x1000);
    record.init(img, img, 0, 1, false, 1);
    record.detections.resize(3);
    record.all_tracks.resize(2);
    record.selected_tracks.resize(2);
    record.all_poseblurs.resize(2);
    record.dropped = {1};
    record.end_track_ids = {9};
    record.features.resize(1);
    record.attrs.resize(2);
    record.status = -3;
    record.init(img, img, 0, 2, false, 2);
    EXPECT_FLOAT_EQ(record.ratio, 1.0f);
    EXPECT_TRUE(record.detections.empty());
    EXPECT_TRUE(record.all_tracks.empty());
    EXPECT_TRUE(record.selected_tracks.empty());
    EXPECT_TRUE(record.all_poseblurs.empty());
    EXPECT_TRUE(record.dropped.empty());
    EXPECT_TRUE(record.end_track_ids.empty());
    EXPECT_TRUE(record.features.empty());
    EXPECT_EQ(record.attrs.size(), 2u);
    EXPECT_EQ(record.status, -3);
}

TEST(TaskRecords, CountdownIsTrueExactlyOnceAcrossThreads) {
    for (int n : {1, 2, 7, 64}) {
        DqfTaskImage record(false, true);
        record.set_valid_face_num(n);
        std::atomic<int> finishers{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&] {
                if (record.decrease_unfinish_face_count())
                    ++finishers;
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(finishers.load(), 1) << n;
        EXPECT_EQ(record.get_unfinish_face_num(), 0);
    }
}

TEST(TaskRecords, DropFaceRecordsIndexAndCounts) {
    DqfTaskImage record(false, true);
    record.set_valid_face_num(2);
    EXPECT_FALSE(record.drop_face(1));
    EXPECT_TRUE(record.drop_face(0));
    EXPECT_EQ(record.dropped, (std::vector<uint64_t>{1, 0}));
}

TEST(TaskRecords, ReinitReleasesFaceCropsOfThePreviousUse) {
    const uint64_t before = mpp_host_mmz_bytes_in_use();
    DqfTaskImage record(false, false);
    const hiSVP_IMAGE_S img = descriptor(640, 480, 0x1000);
    record.init(img, img, 0, 1, false, 1);
    record.face_handles.emplace_back(new FaceHandle(1));
    record.face_handles.emplace_back(new FaceHandle(1));
    EXPECT_EQ(mpp_host_mmz_bytes_in_use(), before + 2 * 62208u);
    record.init(img, img, 0, 2, false, 2);
    EXPECT_TRUE(record.face_handles.empty());
    EXPECT_EQ(mpp_host_mmz_bytes_in_use(), before);
}

TEST(TaskRecords, FaceFromHandleBoxesFromTheCropRectangle) {
    struct Case {
        float w, h;
        Rect face, whole;
    } cases[] = {
        {96, 96, {16, 16, 80, 80, 1}, {0, 0, 95, 95, 1}},
        {144, 144, {24, 24, 120, 120, 1}, {0, 0, 143, 143, 1}},
        {100, 50, {16, 8, 83, 41, 1}, {0, 0, 99, 49, 1}},
    };
    for (const Case &c : cases) {
        std::unique_ptr<FaceHandle> handle(new FaceHandle(1));
        handle->crop_rect = Rect{10, 20, 10 + c.w, 20 + c.h, 0};
        handle->channel = 4;
        handle->frame_id = 400012;
        handle->track_id = 31;
        handle->poseblur = PoseBlurResult{0.1f, 0.2f, 0.3f, 0.4f, 0};
        const uint64_t crop_addr = handle->crop_image.au64VirAddr[0];
        TaskParameter task(false, false);
        task.feature = {1.0f};
        task.init(std::move(handle));
        ASSERT_TRUE(task.face_handle);
        EXPECT_EQ(task.image.au64VirAddr[0], crop_addr);
        EXPECT_EQ(task.second_image.au64VirAddr[0], crop_addr);
        EXPECT_EQ(task.channel, 4u);
        EXPECT_EQ(task.frame_id, 400012u);
        EXPECT_EQ(task.track_id, 31u);
        const Rect *got[] = {&task.detection.rect, &task.track.rect, &task.track.face_rect};
        for (const Rect *r : got) {
            EXPECT_FLOAT_EQ(r->x1, c.face.x1);
            EXPECT_FLOAT_EQ(r->y1, c.face.y1);
            EXPECT_FLOAT_EQ(r->x2, c.face.x2);
            EXPECT_FLOAT_EQ(r->y2, c.face.y2);
            EXPECT_FLOAT_EQ(r->score, 1.0f);
        }
        for (const Rect *r : {&task.detection.head_rect, &task.track.head_rect}) {
            EXPECT_FLOAT_EQ(r->x2, c.whole.x2);
            EXPECT_FLOAT_EQ(r->y2, c.whole.y2);
            EXPECT_FLOAT_EQ(r->x1, 0.0f);
        }
        EXPECT_EQ(task.track.has_face, 1);
        EXPECT_EQ(task.track.tracker_id, 31);
        EXPECT_FLOAT_EQ(task.poseblur.blurriness, 0.4f);
        EXPECT_TRUE(task.feature.empty());
    }
}

TEST(TaskRecords, PictureRecordRefusesAFaceHandle) {
    const uint64_t before = mpp_host_mmz_bytes_in_use();
    TaskParameter task(false, true);
    testing::internal::CaptureStderr();
    task.init(std::unique_ptr<FaceHandle>(new FaceHandle(1)));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("error at src/common/task:"), std::string::npos) << printed;
    EXPECT_FALSE(task.face_handle);
    EXPECT_EQ(mpp_host_mmz_bytes_in_use(), before);
}

TEST(TaskRecords, AttributeTaskForm) {
    TaskParameter task(false, true);
    task.liveness = {0.5f};
    task.feature = {1.0f, 2.0f};
    const hiSVP_IMAGE_S img = descriptor(320, 240, 0x3000);
    task.init(img, Rect{10, 20, 110, 140, 0.75f}, 12, 2, 99, 0xABCD1234u);
    EXPECT_FALSE(task.is_picture);
    EXPECT_EQ(task.image.au64VirAddr[0], 0x3000u);
    EXPECT_EQ(task.track_id, 12u);
    EXPECT_EQ(task.channel, 2u);
    EXPECT_EQ(task.frame_id, 99u);
    EXPECT_EQ(task.tag, 0xABCD1234u);
    for (const Rect *r : {&task.detection.rect, &task.detection.head_rect, &task.track.rect, &task.track.head_rect,
                          &task.track.face_rect}) {
        EXPECT_FLOAT_EQ(r->x1, 10);
        EXPECT_FLOAT_EQ(r->y2, 140);
        EXPECT_FLOAT_EQ(r->score, 0.75f);
    }
    EXPECT_EQ(task.track.has_face, 1);
    EXPECT_EQ(task.track.tracker_id, 12);
    EXPECT_TRUE(task.liveness.empty());
    EXPECT_TRUE(task.feature.empty());
}

}  // namespace

// Image hand-over rings: order, blocking at ten entries, the end marker after
// finished, index wrap-around, and shared pixels in the matrix ring.
#include "pipeline/image_rings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

ImageRingEntry entry(int n) {
    hiSVP_IMAGE_S a{}, b{};
    a.u32Width = 100 + n;
    b.u32Height = 200 + n;
    a.au64PhyAddr[0] = 0x1000u * n;
    return ImageRingEntry{n, a, b};
}

TEST(ImageRing, EleventhPutBlocksAndOrderIsKept) {
    image_buffer ring;
    for (int i = 0; i < 10; ++i)
        producer(&ring, entry(i));
    std::atomic<bool> done{false};
    std::thread late([&] {
        producer(&ring, entry(10));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done);
    for (int i = 0; i <= 10; ++i) {
        ImageRingEntry e = consumer(&ring);
        EXPECT_EQ(std::get<0>(e), i);
        EXPECT_EQ(std::get<1>(e).u32Width, 100u + i);
        EXPECT_EQ(std::get<2>(e).u32Height, 200u + i);
        EXPECT_EQ(std::get<1>(e).au64PhyAddr[0], 0x1000u * i);
        if (i == 0) {
            late.join();
            EXPECT_TRUE(done);
        }
    }
}

TEST(ImageRing, IndicesReturnToTheFirstSlot) {
    image_buffer ring;
    for (int i = 0; i < 10; ++i)
        producer(&ring, entry(i));
    for (int i = 0; i < 10; ++i)
        consumer(&ring);
    EXPECT_EQ(ring.write_index, 0);
    EXPECT_EQ(ring.read_index, 0);
    EXPECT_EQ(ring.count, 0);
}

TEST(ImageRing, FinishedRingDrainsThenEnds) {
    image_buffer ring;
    ring.active_consumers = 2;
    for (int i = 1; i <= 3; ++i)
        producer(&ring, entry(i));
    {
        std::lock_guard<std::mutex> lock(ring.lock);
        ring.finished = true;
    }
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(std::get<0>(consumer(&ring)), i);
    ImageRingEntry end = consumer(&ring);
    EXPECT_EQ(std::get<0>(end), -1);
    EXPECT_EQ(std::get<1>(end).u32Width, 0u);
    EXPECT_EQ(ring.active_consumers, 1);
}

TEST(ImageRing, WaitingConsumerSeesTheEnd) {
    image_buffer ring;
    ring.active_consumers = 1;
    std::thread waiting([&] { EXPECT_EQ(std::get<0>(consumer(&ring)), -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lock(ring.lock);
        ring.finished = true;
    }
    ring.not_empty.notify_all();
    waiting.join();
    EXPECT_EQ(ring.active_consumers, 0);
}

TEST(ImageRing, ManyThreadsPassEveryEntryOnce) {
    image_buffer ring;
    constexpr int kProducers = 3, kPer = 2000, kConsumers = 3;
    ring.active_consumers = kConsumers;
    std::vector<std::atomic<int>> seen(kProducers * kPer);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            for (;;) {
                int n = std::get<0>(consumer(&ring));
                if (n < 0)
                    return;
                ++seen[n];
            }
        });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPer; ++i)
                producer(&ring, entry(p * kPer + i));
        });
    for (auto &t : producers)
        t.join();
    {
        std::lock_guard<std::mutex> lock(ring.lock);
        ring.finished = true;
    }
    ring.not_empty.notify_all();
    for (auto &t : threads)
        t.join();
    for (auto &n : seen)
        ASSERT_EQ(n.load(), 1);
    EXPECT_EQ(ring.active_consumers, 0);
}

TEST(CvImageRing, PairsShareTheirPixelsAndKeepOrder) {
    cv_image_buffer ring;
    cv::Mat a(4, 4, CV_8UC1, cv::Scalar(1)), b(2, 2, CV_8UC3, cv::Scalar(2, 3, 4));
    cv_producer(&ring, a, b);
    cv::Mat c(3, 3, CV_8UC1, cv::Scalar(9));
    cv_producer(&ring, c, c);
    std::vector<cv::Mat> first = cv_consumer(&ring);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].data, a.data);
    EXPECT_EQ(first[1].data, b.data);
    EXPECT_EQ(first[1].at<cv::Vec3b>(1, 1), cv::Vec3b(2, 3, 4));
    EXPECT_EQ(cv_consumer(&ring)[0].at<uint8_t>(2, 2), 9);
    EXPECT_EQ(ring.count, 0);
}

TEST(CvImageRing, EleventhPutBlocks) {
    cv_image_buffer ring;
    for (int i = 0; i < 10; ++i)
        cv_producer(&ring, cv::Mat(1, 1, CV_32S, cv::Scalar(i)), cv::Mat());
    std::atomic<bool> done{false};
    std::thread late([&] {
        cv_producer(&ring, cv::Mat(1, 1, CV_32S, cv::Scalar(10)), cv::Mat());
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done);
    for (int i = 0; i <= 10; ++i)
        EXPECT_EQ(cv_consumer(&ring)[0].at<int>(0, 0), i);
    late.join();
}

TEST(ImageRings, NullRingsAreRefused) {
    testing::internal::CaptureStderr();
    producer(nullptr, entry(1));
    EXPECT_EQ(std::get<0>(consumer(nullptr)), -1);
    cv_producer(nullptr, cv::Mat(), cv::Mat());
    EXPECT_TRUE(cv_consumer(nullptr).empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error at src/common/common"), std::string::npos);
}

}  // namespace

// Frame objects and the bounded frame queue: limit and drop order,
// reference balance (every frame finalized exactly once), accessors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kvt_frame.h"
#include "kvt_tsan.h"

namespace {

std::atomic<int> g_finalized{0};

void count_finalize(gpointer, GObject *)
{
    g_finalized++;
}

KVT_FRAME *make_frame(uint32_t serial, int data_len = 16)
{
    KVT_FRAME_INFO info;
    memset(&info, 0, sizeof info);
    info.session_id = 7;
    info.track_type = KVT_TRACK_TYPE_VIDEO;
    info.codec_type = KVT_VIDEO_CODEC_H264;
    info.rtp_timestamp = serial;
    info.frame_data_len = data_len;
    unsigned char *data = static_cast<unsigned char *>(g_malloc(size_t(data_len)));
    memset(data, int(serial & 0xff), size_t(data_len));
    KVT_FRAME *frame = kvt_frame_create(info, data);
    g_object_weak_ref(G_OBJECT(frame), count_finalize, nullptr);
    return frame;
}

// A consumer's pop: takes the frame and, in sanitizer builds, the hand-off.
void *pop(GAsyncQueue *queue)
{
    void *frame = g_async_queue_try_pop(queue);
    if (frame)
        KVT_HANDOFF_ACQUIRE(queue);
    return frame;
}

void drain(GAsyncQueue *queue)
{
    while (void *frame = pop(queue))
        kvt_frame_unref(frame);
    g_async_queue_unref(queue);
}

class FrameQueue : public ::testing::Test {
protected:
    void SetUp() override { g_finalized = 0; }
};

TEST_F(FrameQueue, DropFlagDropsOldestAndHoldsTheLimit)
{
    GAsyncQueue *queue = g_async_queue_new();
    for (uint32_t i = 0; i < KVT_FRAME_QUEUE_MAX; i++)
        ASSERT_EQ(kvt_push_frame_queue(queue, make_frame(i), 1), 0);
    EXPECT_EQ(g_async_queue_length(queue), KVT_FRAME_QUEUE_MAX);
    EXPECT_EQ(g_finalized, 0);

    ASSERT_EQ(kvt_push_frame_queue(queue, make_frame(1000), 1), 0);
    EXPECT_EQ(g_async_queue_length(queue), KVT_FRAME_QUEUE_MAX);
    EXPECT_EQ(g_finalized, 1) << "the dropped frame is released";

    std::vector<uint32_t> order;
    while (void *frame = pop(queue)) {
        order.push_back(kvt_get_frame_info(frame)->rtp_timestamp);
        kvt_frame_unref(frame);
    }
    ASSERT_EQ(order.size(), size_t(KVT_FRAME_QUEUE_MAX));
    EXPECT_EQ(order.front(), 1u) << "frame 0 was the one dropped";
    EXPECT_EQ(order.back(), 1000u);
    for (size_t i = 1; i + 1 < order.size(); i++)
        ASSERT_EQ(order[i], order[i - 1] + 1);
    EXPECT_EQ(g_finalized, KVT_FRAME_QUEUE_MAX + 1);
    g_async_queue_unref(queue);
}

TEST_F(FrameQueue, ManyPushesKeepTheNewestFrames)
{
    GAsyncQueue *queue = g_async_queue_new();
    const uint32_t total = 1000;
    for (uint32_t i = 0; i < total; i++)
        kvt_push_frame_queue(queue, make_frame(i), 1);
    EXPECT_EQ(g_async_queue_length(queue), KVT_FRAME_QUEUE_MAX);
    EXPECT_EQ(g_finalized, int(total) - KVT_FRAME_QUEUE_MAX);
    void *first = pop(queue);
    EXPECT_EQ(kvt_get_frame_info(first)->rtp_timestamp, total - KVT_FRAME_QUEUE_MAX);
    kvt_frame_unref(first);
    drain(queue);
    EXPECT_EQ(g_finalized, int(total));
}

TEST_F(FrameQueue, WithoutFlagTheQueueGrows)
{
    GAsyncQueue *queue = g_async_queue_new();
    for (uint32_t i = 0; i < KVT_FRAME_QUEUE_MAX + 50; i++)
        kvt_push_frame_queue(queue, make_frame(i), 0);
    EXPECT_EQ(g_async_queue_length(queue), KVT_FRAME_QUEUE_MAX + 50);
    EXPECT_EQ(g_finalized, 0);
    drain(queue);
    EXPECT_EQ(g_finalized, KVT_FRAME_QUEUE_MAX + 50);
}

TEST_F(FrameQueue, NullQueueOrFrameIsRefusedWithoutTakingAReference)
{
    GAsyncQueue *queue = g_async_queue_new();
    KVT_FRAME *frame = make_frame(1);
    EXPECT_EQ(kvt_push_frame_queue(nullptr, frame, 1), -1);
    EXPECT_EQ(kvt_push_frame_queue(queue, nullptr, 1), -1);
    EXPECT_EQ(G_OBJECT(frame)->ref_count, 1u);
    EXPECT_EQ(g_async_queue_length(queue), 0);
    kvt_frame_unref(frame);
    EXPECT_EQ(g_finalized, 1);
    g_async_queue_unref(queue);
}

TEST_F(FrameQueue, PoppedFrameOutlivesItsQueue)
{
    GAsyncQueue *queue = g_async_queue_new();
    for (uint32_t i = 0; i < 5; i++)
        kvt_push_frame_queue(queue, make_frame(i + 40, 64), 1);
    void *held = pop(queue);
    drain(queue);  // what a session teardown does with the frames left
    EXPECT_EQ(g_finalized, 4);
    unsigned char *data = kvt_get_frame_data(held);
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(data[i], 40);
    kvt_frame_ref(held);
    kvt_frame_unref(held);
    EXPECT_EQ(g_finalized, 4);
    kvt_frame_unref(held);
    EXPECT_EQ(g_finalized, 5);
}

TEST_F(FrameQueue, ProducerAndConsumerThreadsBalanceReferences)
{
    GAsyncQueue *queue = g_async_queue_new();
    const int total = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> consumed{0};
    std::thread consumer([&] {
        while (!done || g_async_queue_length(queue) > 0) {
            if (void *frame = pop(queue)) {
                EXPECT_EQ(kvt_get_frame_info(frame)->session_id, 7u);
                kvt_frame_unref(frame);
                consumed++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (int i = 0; i < total; i++)
        kvt_push_frame_queue(queue, make_frame(uint32_t(i)), 1);
    done = true;
    consumer.join();
    drain(queue);
    EXPECT_EQ(g_finalized, total);
    EXPECT_LE(consumed, total);
}

TEST(FrameObject, TypeAccessorsAndNulls)
{
    EXPECT_STREQ(g_type_name(yq_kvt_frame_get_type()), "KVT_FRAME");
    EXPECT_TRUE(g_type_is_a(KVT_TYPE_FRAME, G_TYPE_OBJECT));
    KVT_FRAME *empty = kvt_frame_new();
    EXPECT_EQ(kvt_get_frame_data(empty), nullptr);
    EXPECT_EQ(kvt_get_frame_info(empty)->frame_data_len, 0);
    EXPECT_EQ(kvt_get_frame_info(empty)->track_type, 0);
    kvt_frame_unref_func(kvt_frame_ref_func(empty));
    EXPECT_EQ(G_OBJECT(empty)->ref_count, 1u);
    kvt_frame_unref(empty);
    EXPECT_EQ(kvt_get_frame_info(nullptr), nullptr);
    EXPECT_EQ(kvt_get_frame_data(nullptr), nullptr);
    kvt_frame_unref(nullptr);
    kvt_frame_ref(nullptr);
}

}  // namespace

// Stream utilities: order and bounds of arrays and queues, object lifetime,
// and each container under concurrent use.
#include "zuvutils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Exercises the arrays, objects, queues and clock, first alone and then with threads working on
// the same container or object. Objects wrap heap integers whose destructor raises this shared
// counter, so a test resets it before creating objects and compares it with the number that should
// be gone.
std::atomic<int> destroyed{0};
void count_destroy(void *data)
{
    destroyed++;
    delete static_cast<int *>(data);
}

TEST(KuArray, AppendGetRemoveKeepOrder)
{
    void *array = ku_array_alloc();
    int values[4] = {0, 1, 2, 3};
    for (int &v : values)
        ku_array_append(array, &v);
    EXPECT_EQ(ku_array_get_size(array), 4u);
    // Drops the second of four, so the later two move to indexes 1 and 2 and index 3 is past the
    // end.
    ku_array_remove_index(array, 1);
    ASSERT_EQ(ku_array_get_size(array), 3u);
    EXPECT_EQ(ku_array_get_index(array, 0), &values[0]);
    EXPECT_EQ(ku_array_get_index(array, 1), &values[2]);
    EXPECT_EQ(ku_array_get_index(array, 2), &values[3]);
    EXPECT_EQ(ku_array_get_index(array, 3), nullptr);
    ku_array_remove_index(array, 7); // past the end: nothing happens
    EXPECT_EQ(ku_array_get_size(array), 3u);
    ku_array_free(array);
}

TEST(KuObj, DestroyRunsOnceAtLastReference)
{
    destroyed = 0;
    void *obj = ku_obj_create(new int(7), count_destroy);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(*static_cast<int *>(ku_obj_get_data(obj)), 7);
    void *array = ku_array_alloc();
    ku_array_append(array, obj);
    // Raises the count from 1 to 2; the append before it and the removal after it leave the count
    // alone. The first unref thus brings it to 1 and the second destroys the object.
    void *held = ku_array_get_index_and_ref(array, 0);
    ASSERT_EQ(held, obj);
    ku_array_remove_index(array, 0);
    ku_obj_unref(obj);
    EXPECT_EQ(destroyed.load(), 0);
    ku_obj_unref(held);
    EXPECT_EQ(destroyed.load(), 1);
    ku_obj_unref(nullptr);
    ku_array_free(array);
}

TEST(KuObj, ReferencesFromManyThreads)
{
    destroyed = 0;
    void *obj = ku_obj_create(new int(1), count_destroy);
    std::vector<std::thread> threads;
    // Each thread pairs its calls, so the creating reference keeps the count at 1 or more until
    // the threads are joined.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([obj] {
            for (int i = 0; i < 100000; i++) {
                ku_obj_ref(obj);
                ku_obj_unref(obj);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(destroyed.load(), 0);
    ku_obj_unref(obj);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(KuQueue, FifoAcrossThreads)
{
    void *queue = ku_queue_alloc();
    EXPECT_EQ(ku_queue_pop(queue), nullptr);
    constexpr intptr_t kItems = 200000;
    std::thread producer([queue] {
        // Starts at 1 because item 0 would be a null pointer, which the consumer takes for an
        // empty queue.
        for (intptr_t i = 1; i <= kItems; i++)
            ku_queue_push(queue, reinterpret_cast<void *>(i));
    });
    intptr_t expected = 1;
    while (expected <= kItems) {
        void *item = ku_queue_pop(queue);
        if (item == nullptr) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(reinterpret_cast<intptr_t>(item), expected);
        expected++;
    }
    producer.join();
    EXPECT_EQ(ku_queue_get_length(queue), 0u);
    ku_queue_free(queue);
}

// The reader takes its own reference to each element while the main thread removes and releases
// elements, so the data must stay readable until the reader's unref.
TEST(KuArray, ReadersWhileAppendingAndRemoving)
{
    void *array = ku_array_alloc();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            for (unsigned int i = 0; i < ku_array_get_size(array); i++) {
                void *obj = ku_array_get_index_and_ref(array, i);
                // The array may have shrunk since the size was read, so a NULL here is expected.
                if (obj != nullptr) {
                    EXPECT_NE(ku_obj_get_data(obj), nullptr);
                    ku_obj_unref(obj);
                }
            }
        }
    });
    destroyed = 0;
    for (int i = 0; i < 20000; i++) {
        ku_array_append(array, ku_obj_create(new int(i), count_destroy));
        // Keeps 8 objects in the array between rounds, so removals begin with the ninth append.
        if (ku_array_get_size(array) > 8) {
            // No reference is added here: the main thread still holds the one from creation and
            // drops it after the removal.
            void *first = ku_array_get_index(array, 0);
            ku_array_remove_index(array, 0);
            ku_obj_unref(first);
        }
    }
    done = true;
    reader.join();
    // Releases the 8 left over. The reader has been joined and holds no references, so the count
    // can be compared exactly.
    while (ku_array_get_size(array) > 0) {
        void *first = ku_array_get_index(array, 0);
        ku_array_remove_index(array, 0);
        ku_obj_unref(first);
    }
    EXPECT_EQ(destroyed.load(), 20000);
    ku_array_free(array);
}

TEST(KuTime, DiffAndSleep)
{
    EXPECT_EQ(ku_get_milisec_diff(1000, 1250), 250);
    EXPECT_EQ(ku_get_milisec_diff(1250, 1000), -250);
    int64_t before = ku_get_milisec();
    ku_sleep(10);
    // Allows one millisecond less than requested and sets no upper limit, as a sleep may last
    // longer than asked.
    EXPECT_GE(ku_get_milisec_diff(before, ku_get_milisec()), 9);
}

} // namespace

// Image node managers, paste canvases and the node queue: full managers,
// keyed and numbered release, busy-id lists, clean failure of making, and
// 8 threads taking and giving back nodes without handing one out twice.
#include "sdk_layer0_image_node.h"

#include "hi_mpp_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Drives the pools of reusable image nodes, the canvas pool and the keyed queue through a full
// cycle of making, taking, releasing and freeing. Nodes are handed out by lowest free index and
// found again by key, image id or number, so tests can predict which node each call returns. The
// helper here builds the lookup key with all other fields zero, among them the paste pointer that
// a bind call reads.
SDK_LAYER0_IMAGE_KEY_ST key(uint32_t chn, uint32_t type, uint64_t id) {
    SDK_LAYER0_IMAGE_KEY_ST k{};
    k.chn = chn;
    k.type = type;
    k.image_id = id;
    return k;
}

// Gives each test its own manager of 150 SVP nodes of 64 x 64. Node counts and out-of-range
// numbers in the tests depend on the 150.
class NodeMgr : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sdk_layer0_make_image_node_mgr(&mgr_, 64, 64, 150, SDK_LAYER0_KIND_SVP), SDK_LAYER0_OK);
    }
    void TearDown() override {
        // Null when the making in SetUp failed; freeing such a manager returns a parameter error
        // and would add a second, misleading failure.
        if (mgr_.nodes != nullptr) {
            EXPECT_EQ(sdk_layer0_free_image_node_mgr(&mgr_), SDK_LAYER0_OK);
        }
    }
    SDK_LAYER0_IMAGE_NODE_MGR_ST mgr_{};
};

TEST_F(NodeMgr, FullManagerNumberedAndKeyedRelease) {
    std::vector<SDK_LAYER0_IMAGE_NODE_ST *> taken;
    for (uint64_t i = 0; i < 150; ++i) {
        // The first ten nodes go to channel 1 and the rest to channel 2, with image ids equal to
        // the index plus 1000.
        auto k = key(i < 10 ? 1 : 2, 0, 1000 + i);
        SDK_LAYER0_IMAGE_NODE_ST *n = sdk_layer0_get_free_image_node_ex(&mgr_, &k);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->node_no, i);
        EXPECT_NE(n->image, nullptr);
        // Set by the caller, so that the releases below can show whose time they return: node 7
        // gives 507.
        n->send_time = 500 + i;
        taken.push_back(n);
    }
    auto k = key(1, 0, 1);
    // The 151st request gets null at once, and the busy count stays at 150.
    EXPECT_EQ(sdk_layer0_get_free_image_node_ex(&mgr_, &k), nullptr);
    EXPECT_EQ(mgr_.busy_count, 150u);

    // Busy ids of channel 1 into a 4-entry array: 4 written.
    uint64_t ids[4] = {};
    // Ten nodes match but the array holds four: the result is the number written, not the number
    // found.
    EXPECT_EQ(sdk_layer0_get_busy_image_node_id_ex(&mgr_, 1, 0, ids, 4), 4);
    EXPECT_EQ(ids[3], 1003u);
    EXPECT_EQ(sdk_layer0_get_busy_image_node_id_ex(&mgr_, 3, 0, ids, 4), 0);

    // Numbers run from 0 to 149, so 150 is the first one out of range.
    EXPECT_EQ(sdk_layer0_set_free_image_node_byid(&mgr_, 150, nullptr, nullptr), SDK_LAYER0_ERR_FAIL);
    SDK_LAYER0_IMAGE_KEY_ST out{};
    uint64_t sent = 0;
    ASSERT_EQ(sdk_layer0_set_free_image_node_byid(&mgr_, 7, &out, &sent), SDK_LAYER0_OK);
    EXPECT_EQ(out.image_id, 1007u);
    EXPECT_EQ(out.chn, 1u);
    EXPECT_EQ(sent, 507u);
    EXPECT_EQ(sdk_layer0_set_free_image_node_byid(&mgr_, 7, &out, &sent), SDK_LAYER0_ERR_FAIL);  // not taken

    auto missing = key(2, 0, 5);
    // Channel 2 has busy nodes, but none with image id 5; a partly matching key releases nothing.
    EXPECT_EQ(sdk_layer0_set_free_image_node_ex(&mgr_, &missing, nullptr), SDK_LAYER0_ERR_FAIL);
    auto k20 = key(2, 0, 1020);
    ASSERT_EQ(sdk_layer0_set_free_image_node_ex(&mgr_, &k20, &sent), SDK_LAYER0_OK);
    EXPECT_EQ(sent, 520u);
    // Two of the six release calls succeeded, and the refused ones must not lower the count.
    EXPECT_EQ(mgr_.busy_count, 148u);
    // Freed nodes are taken again in index order.
    auto again = key(9, 9, 9);
    // Nodes 7 and 20 are free, and the lower one is taken. The others stay busy, so TearDown also
    // covers freeing a manager in use.
    EXPECT_EQ(sdk_layer0_get_free_image_node_ex(&mgr_, &again)->node_no, 7u);
}

// Keys need not be unique. Bind and keyed release both act on the first match only, while a
// release by image id takes all matches.
TEST_F(NodeMgr, SameKeyReleasesFirstInIndexOrderAndBindsPaste) {
    auto k = key(3, 1, 42);
    SDK_LAYER0_IMAGE_NODE_ST *a = sdk_layer0_get_free_image_node_ex(&mgr_, &k);
    SDK_LAYER0_IMAGE_NODE_ST *b = sdk_layer0_get_free_image_node_ex(&mgr_, &k);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SDK_LAYER0_PASTE_IMAGE_NODE_ST paste{};
    // The pointer travels in the key but is no part of the match: a was taken with it null and is
    // still found.
    k.paste_image = &paste;
    ASSERT_EQ(sdk_layer0_bind_paste_image_node(&mgr_, &k), SDK_LAYER0_OK);
    EXPECT_EQ(a->paste_image, &paste);
    EXPECT_EQ(b->paste_image, nullptr);
    ASSERT_EQ(sdk_layer0_set_free_image_node_ex(&mgr_, &k, nullptr), SDK_LAYER0_OK);
    EXPECT_EQ(a->used, 0u);
    // The link is cleared on release, so the next user of the node does not inherit an old canvas.
    EXPECT_EQ(a->paste_image, nullptr);
    EXPECT_EQ(b->used, 1u);
    // Image-id variants: release every node of the id.
    SDK_LAYER0_IMAGE_NODE_ST *c = sdk_layer0_get_free_image_node(&mgr_, 42);
    ASSERT_NE(c, nullptr);
    uint64_t ids[8];
    // Nodes b and c both carry id 42, and the list reports the id once for each node.
    EXPECT_EQ(sdk_layer0_get_busy_node_image_id(&mgr_, ids, 8), 2);
    EXPECT_EQ(sdk_layer0_set_free_image_node(&mgr_, 42, nullptr), SDK_LAYER0_OK);
    EXPECT_EQ(mgr_.busy_count, 0u);
    EXPECT_EQ(sdk_layer0_set_free_image_node_ex(&mgr_, &k, nullptr), SDK_LAYER0_ERR_FAIL);
    int no = -1;
    ASSERT_NE(sdk_layer0_get_free_static_image_node(&mgr_, 77, &no), nullptr);
    uint64_t id = 0;
    // Static nodes are given back by the number from the get call, and the release returns the
    // stored image id.
    EXPECT_EQ(sdk_layer0_set_free_static_image_node(&mgr_, static_cast<uint32_t>(no), &id), SDK_LAYER0_OK);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(sdk_layer0_set_free_static_image_node(&mgr_, 200, &id), SDK_LAYER0_ERR_FAIL);
}

TEST_F(NodeMgr, EightThreadsNeverShareANode) {
    // One marker for each node, set while a thread holds it; finding it already set means that two
    // threads got the same node.
    std::vector<std::atomic<int>> holder(150);
    for (auto &h : holder)
        h = 0;
    std::atomic<long> doubles{0}, gets{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread holds at most one node, so no more than 8 of the 150 are busy and no
            // request should fail.
            for (uint64_t i = 0; i < 100000; ++i) {
                // Thread number and loop index make each key unique, so the keyed release can only
                // hit the thread's own node.
                auto k = key(t, 0, i);
                SDK_LAYER0_IMAGE_NODE_ST *n = sdk_layer0_get_free_image_node_ex(&mgr_, &k);
                if (n == nullptr)
                    continue;
                gets.fetch_add(1, std::memory_order_relaxed);
                if (holder[n->node_no].exchange(1) != 0)
                    doubles.fetch_add(1);
                // Must come before the release. Afterwards another thread may already own the
                // node, and clearing its marker then would corrupt the check.
                holder[n->node_no].store(0);
                if (sdk_layer0_set_free_image_node_ex(&mgr_, &k, nullptr) != SDK_LAYER0_OK)
                    doubles.fetch_add(1);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(doubles.load(), 0);
    // 8 threads times 100000 rounds; a lower total would mean that a request returned null.
    EXPECT_EQ(gets.load(), 800000);
    EXPECT_EQ(mgr_.busy_count, 0u);
}

TEST(NodeMgrMake, FailureLeavesNothingAllocated) {
    const HI_U32 blocks = mpp_host_mmz_block_count();
    SDK_LAYER0_IMAGE_NODE_MGR_ST mgr{};
    // NV21 chip images need sizes that are multiples of 32.
    EXPECT_EQ(sdk_layer0_make_image_node_mgr(&mgr, 64, 48, 4, SDK_LAYER0_KIND_NV21), SDK_LAYER0_ERR_NOMEM);
    EXPECT_EQ(mgr.nodes, nullptr);
    // Chip memory running out part-way.
    mpp_host_mmz_fail_after(3);
    // Images made before the failure must be given back, which the block count below confirms.
    EXPECT_EQ(sdk_layer0_make_image_node_mgr(&mgr, 64, 64, 8, SDK_LAYER0_KIND_NV21), SDK_LAYER0_ERR_NOMEM);
    mpp_host_mmz_fail_after(-1);
    EXPECT_EQ(mpp_host_mmz_block_count(), blocks);
    EXPECT_EQ(sdk_layer0_make_image_node_mgr(nullptr, 64, 64, 8, 0), SDK_LAYER0_ERR_PARAM);
    // After a failed making there are no nodes, and free answers with a parameter error.
    EXPECT_EQ(sdk_layer0_free_image_node_mgr(&mgr), SDK_LAYER0_ERR_PARAM);
}

TEST(PasteMgr, CanvasesStartBlackAndCycle) {
    SDK_LAYER0_PASTE_IMAGE_MGR_ST mgr{};
    ASSERT_EQ(sdk_layer0_make_paste_image_mgr(&mgr, 64, 64, 8, SDK_LAYER0_KIND_NV21), SDK_LAYER0_OK);
    std::vector<SDK_LAYER0_PASTE_IMAGE_NODE_ST *> taken;
    for (int i = 0; i < 8; ++i) {
        SDK_LAYER0_PASTE_IMAGE_NODE_ST *n = sdk_layer0_get_free_paste_image(&mgr);
        ASSERT_NE(n, nullptr);
        const auto *luma = static_cast<const uint8_t *>(n->image->body.nv21.vir_addr[0]);
        const auto *chroma = static_cast<const uint8_t *>(n->image->body.nv21.vir_addr[1]);
        // The last byte of each plane is checked, so a fill that covers only part of the canvas is
        // noticed.
        EXPECT_EQ(luma[64 * 64 - 1], 0);
        EXPECT_EQ(chroma[64 * 32 - 1], 128);
        taken.push_back(n);
    }
    EXPECT_EQ(sdk_layer0_get_free_paste_image(&mgr), nullptr);
    EXPECT_EQ(sdk_layer0_set_free_paste_image(&mgr, 5), SDK_LAYER0_OK);
    // A second release of the same canvas is refused, so it cannot enter the pool twice.
    EXPECT_EQ(sdk_layer0_set_free_paste_image(&mgr, 5), SDK_LAYER0_ERR_FAIL);
    // Canvas 5 is the only free one and must come back as the same node.
    EXPECT_EQ(sdk_layer0_get_free_paste_image(&mgr), taken[5]);
    EXPECT_EQ(sdk_layer0_free_paste_image_mgr(&mgr), SDK_LAYER0_OK);
}

TEST(NodeQueue, EnqueueDequeueOldestFirstAndByKey) {
    SDK_LAYER0_NODE_MGR_ST q{};
    EXPECT_EQ(sdk_layer0_node_mgr_init(&q, 0), SDK_LAYER0_ERR_PARAM);
    // The call tells whether there is room, not whether the queue is empty: it gives the full code
    // with three of three entries and OK further down with one still queued.
    EXPECT_EQ(sdk_layer0_node_mgr_empty(&q), SDK_LAYER0_ERR_FAIL);  // not initialised
    ASSERT_EQ(sdk_layer0_node_mgr_init(&q, 3), SDK_LAYER0_OK);
    SVP_IMAGE_S img{};
    for (uint64_t i = 0; i < 3; ++i) {
        SDK_LAYER0_NODE_INFO_ST info{};
        info.word0 = static_cast<uint32_t>(i);
        info.type = 1;
        info.frame_id = 100 + i;
        info.track_id = 7;
        // The one descriptor is reused with widths 10, 11 and 12. Reading 10 back later shows that
        // the queue stored a copy.
        img.u32Width = static_cast<uint32_t>(10 + i);
        ASSERT_EQ(sdk_layer0_node_mgr_enqueue(&q, &img, &info), SDK_LAYER0_OK);
    }
    EXPECT_EQ(sdk_layer0_node_mgr_empty(&q), SDK_LAYER0_ERR_FULL);
    SDK_LAYER0_NODE_INFO_ST info{};
    EXPECT_EQ(sdk_layer0_node_mgr_enqueue(&q, &img, &info), SDK_LAYER0_ERR_FAIL);
    SDK_LAYER0_NODE_INFO_ST k{};
    k.type = 1;
    k.track_id = 7;
    k.frame_id = 100;  // the oldest
    SDK_LAYER0_NODE_ENTRY_ST out{};
    ASSERT_EQ(sdk_layer0_node_mgr_dequeue(&q, &k, &out), SDK_LAYER0_OK);
    EXPECT_EQ(out.image.u32Width, 10u);
    // Takes the newest entry while frame 101 is still waiting: entries leave by key, not strictly
    // in order of arrival.
    k.frame_id = 102;
    k.word0 = 2;
    ASSERT_EQ(sdk_layer0_node_mgr_dequeue(&q, &k, &out), SDK_LAYER0_OK);
    EXPECT_EQ(out.info.frame_id, 102u);
    // The entry is gone after its dequeue, so the same key finds nothing and frame 101 remains.
    EXPECT_EQ(sdk_layer0_node_mgr_dequeue(&q, &k, &out), SDK_LAYER0_ERR_FAIL);
    EXPECT_EQ(q.busy_count, 1u);
    EXPECT_EQ(sdk_layer0_node_mgr_empty(&q), SDK_LAYER0_OK);
    EXPECT_EQ(sdk_layer0_node_mgr_deinit(&q), SDK_LAYER0_OK);
    // After deinit the queue refuses entries until it is initialised again.
    EXPECT_EQ(sdk_layer0_node_mgr_enqueue(&q, &img, &info), SDK_LAYER0_ERR_FAIL);
}

}  // namespace

// Capture engine parts on their own: frame ids, frame-buffer slots and their
// release rules, result containers (with a two-thread stress), result
// filling, and the track-node pool.
#include "hi3559_capture.h"
#include "hi3559_capture_ctx.h"
#include "iva_tnode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The counters start at zero for the whole process, so this test expects to be the first to ask
// for ids on channels 0, 3 and 48. An earlier test that takes an id from one of them would shift
// every number here.
TEST(FrameIds, WrapAndChannels) {
    // Channel 0: 1 .. 99999, then 0, then 1.
    for (uint32_t want = 1; want <= 99999; ++want)
        ASSERT_EQ(hi3559_frame_id_new(0), want);
    EXPECT_EQ(hi3559_frame_id_new(0), 0u);
    EXPECT_EQ(hi3559_frame_id_new(0), 1u);
    // The id is the channel times 100000 plus the counter, so channel 48 gives 48 * 100000 + 1.
    // Each of these channels counts on its own, untouched by the wrap of channel 0.
    EXPECT_EQ(hi3559_frame_id_new(48), 4800001u);
    EXPECT_EQ(hi3559_frame_id_new(3), 300001u);
    // Channel 52 lies 49 above 3 and gets the prefix of channel 3 as well, so the id maps back to
    // 3 and never to 52.
    EXPECT_EQ(hi3559_frame_id_new(52), 300002u);  // channels 3 and 52 share a counter
    struct Case {
        uint32_t id;
        // The channel is id / 100000 where that is at most 48. 4900000 gives 49 and 0xFFFFFFFF
        // gives 42949, and both fall back to channel 0.
        int channel;
    } cases[] = {{4899999, 48}, {4900000, 0}, {0xFFFFFFFF, 0}, {300001, 3}, {99999, 0}, {100000, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(hi3559_frame_id_to_channel(c.id), c.channel) << c.id;
}

// Each test gets a newly built fixture, so the slots start empty and no state passes from one test
// to the next.
struct FrameBuffers : ::testing::Test {
    void SetUp() override { ASSERT_EQ(hi3559_frame_buff_mgr_init(mgr.get()), 0); }
    void TearDown() override { hi3559_frame_buff_mgr_deinit(mgr.get()); }
    // The slot is made first and then found again by its image id to set its state. With
    // HI3559_FRAME_SENT the second step is skipped and the slot stays as it was created. A failed
    // ASSERT leaves only this helper, and the calling test runs on.
    void feed(uint64_t frame_id, uint64_t algol, uint32_t state = HI3559_FRAME_DELIVERED) {
        HI3559_FRAME_NODE_ST tmpl{};
        tmpl.frame_id = frame_id;
        tmpl.algol_frame_id = algol;
        ASSERT_EQ(hi3559_frame_buff_new_ex(mgr.get(), &tmpl), 0);
        if (state != HI3559_FRAME_SENT) {
            ASSERT_EQ(hi3559_frame_buff_set_state(mgr.get(), algol, static_cast<int>(state)), 0);
        }
    }
    std::unique_ptr<HI3559_FRAME_BUFF_MGR_ST> mgr{new HI3559_FRAME_BUFF_MGR_ST()};
    // SetUp and TearDown do not touch this pool; a test that needs it must init and deinit it
    // itself.
    IVA_TNODE_MGR_ST tnodes{};
};

TEST_F(FrameBuffers, FullTransformAndDeleteFromTail) {
    // Frame ids run from 1001 to 1128 and image ids from 1 to 128, so the two kinds of id cannot
    // be mistaken for each other in the checks below.
    for (uint64_t i = 1; i <= 128; ++i)
        feed(1000 + i, i, HI3559_FRAME_SENT);
    HI3559_FRAME_NODE_ST tmpl{};
    EXPECT_EQ(hi3559_frame_buff_new_ex(mgr.get(), &tmpl), -1);  // the 129th
    EXPECT_EQ(hi3559_frame_buff_check_busy(mgr.get()), 128);
    uint64_t ids[3] = {5, 999, 7};
    // An unknown id does not stop the conversion. The array is rewritten in place: 5 becomes 1005,
    // 999 matches no image and becomes 0, and 7 still becomes 1007. A return of -1 therefore does
    // not mean that the array is unchanged.
    EXPECT_EQ(hi3559_frame_buff_transform_frameid(mgr.get(), ids, 3, 1), -1);
    EXPECT_EQ(ids[0], 1005u);
    EXPECT_EQ(ids[1], 0u);
    EXPECT_EQ(ids[2], 1007u);
    EXPECT_EQ(hi3559_frame_buff_check_busy(mgr.get()), 126);  // two marked as answered
    // An empty list counts as success and leaves the ids alone.
    EXPECT_EQ(hi3559_frame_buff_transform_frameid(mgr.get(), ids, 0, 1), 0);
    // This call goes by frame id, here that of the newest slot. The second call fails because the
    // slot is already gone.
    EXPECT_EQ(hi3559_frame_buff_deleteframe_fromtail(mgr.get(), 1128), 0);
    EXPECT_EQ(hi3559_frame_buff_deleteframe_fromtail(mgr.get(), 1128), -1);
    // busy_count drops only by the deleted slot, 128 - 1. The two answered slots still count here
    // although hi3559_frame_buff_check_busy no longer reports them.
    EXPECT_EQ(mgr->busy_count, 127u);
    HI3559_FRAME_NODE_ST *n = nullptr;
    EXPECT_EQ(hi3559_frame_buff_get(mgr.get(), 1001, &n), 0);
    EXPECT_EQ(n->algol_frame_id, 1u);
    EXPECT_EQ(hi3559_frame_buff_get(mgr.get(), 1128, &n), -1);
}

TEST_F(FrameBuffers, ReleaseTable) {
    // No track node is ever put into this pool, so the rows differ only in their slots, limits and
    // held ids.
    ASSERT_EQ(iva_tnode_mgr_init(&tnodes, 4, 16, [](void *, uint64_t) {}), 0);
    struct Case {
        const char *name;
        int busy;           // delivered slots, frame ids 1..busy, image ids 101..
        // HI3559_ID_NONE means that no frame was delivered. In the last row it keeps all five
        // slots, although the limit of 200 is above their image ids 101..105.
        uint64_t frame_id;  // delivered frame id
        // The limit is compared with image ids, not frame ids. With 105, image ids 101..105 are
        // released, which are frames 1..5, and frames 6..10 stay.
        uint64_t algol_limit;
        // With 30 slots and a hold limit of 10, only frames 21..30 are listed. The 20 older ones
        // can no longer be found by frame id, yet busy_count stays at 30.
        int keep;
        std::vector<uint64_t> held;
        int left_busy;
        std::vector<uint64_t> listed;
    } cases[] = {
        {"all released up to the limit", 10, 10, 110, 0, {}, 0, {}},
        {"held ids keep their slots", 10, 10, 110, 0, {3, 7}, 2, {3, 7}},
        {"newer than the limit stay", 10, 10, 105, 0, {}, 5, {6, 7, 8, 9, 10}},
        {"hold limit drops the oldest", 30, 30, 0, 10, {}, 30,
         {21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
        {"a full buffer frees delivered slots", 128, 128, 0, 100, {}, 126, {}},
        {"nothing delivered yet", 5, HI3559_ID_NONE, 200, 0, {}, 5, {1, 2, 3, 4, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Slots that the previous row left busy must go first, or they would be counted and listed
        // in this row too.
        ASSERT_EQ(hi3559_frame_buff_mgr_reset(mgr.get()), 0);
        for (int i = 1; i <= c.busy; ++i)
            feed(static_cast<uint64_t>(i), 100 + static_cast<uint64_t>(i));
        HI3559_FRAME_ID_LIST_ST held{}, out{};
        for (uint64_t h : c.held) {
            // The value and the frame id of one entry share an index, so the value has to be
            // stored before the next line raises the count.
            held.values[held.count] = 77;
            held.frame_ids[held.count++] = h;
        }
        ASSERT_EQ(hi3559_frame_buff_clear_ex(mgr.get(), &tnodes, c.frame_id, c.algol_limit, c.keep, &held, &out, 0),
                  0);
        EXPECT_EQ(static_cast<int>(mgr->busy_count), c.left_busy);
        // This picks out the full-buffer row. The first row also starts with 'a' but has only 10
        // slots. The empty list in the full-buffer row is no expectation, so the row must skip the
        // comparison below.
        if (c.name[0] == 'a' && c.busy == 128) {
            EXPECT_EQ(out.count, 100);  // the 100 newest; the oldest were dropped
            continue;
        }
        std::vector<uint64_t> listed(out.frame_ids, out.frame_ids + out.count);
        EXPECT_EQ(listed, c.listed);
        // A row with held ids must hold frame 3, since that is the slot looked up here. Its one
        // list entry gives a held_count of 1, and the 77 stored above comes back as the holder.
        if (!c.held.empty()) {
            HI3559_FRAME_NODE_ST *n = nullptr;
            ASSERT_EQ(hi3559_frame_buff_get(mgr.get(), 3, &n), 0);
            EXPECT_EQ(n->held_count, 1u);
            EXPECT_EQ(n->held_ids[0], 77u);
        }
        // Of 30 frames with 10 kept, 20 is the newest one dropped and 21 the oldest one kept, so
        // these two lookups pin the exact border.
        if (c.keep == 10) {
            HI3559_FRAME_NODE_ST *n = nullptr;
            EXPECT_EQ(hi3559_frame_buff_get(mgr.get(), 20, &n), -1);  // dropped ones are not found
            EXPECT_EQ(hi3559_frame_buff_get(mgr.get(), 21, &n), 0);
        }
    }
    iva_tnode_mgr_deinit(&tnodes);
}

// A node goes from free to state 1 when it is taken, to 2 when its result is ready, to 3 when a
// reader gets it, and then back to free. The test walks nodes through this cycle and tries the
// steps that must be refused.
TEST(ResultContainer, RulesOfTheNodeCycle) {
    HI3559_RESULT_CONTAINER_ST c{};
    EXPECT_EQ(hi3559_result_container_init(&c, 0, 512), -1);
    ASSERT_EQ(hi3559_result_container_init(&c, 20, 512), 0);
    HI3559_RESULT_NODE_ST *first = c.nodes;
    // A second init succeeds without doing anything: the node array stays the same, and the loop
    // below can still take 20 nodes, not 5.
    EXPECT_EQ(hi3559_result_container_init(&c, 5, 512), 0);
    EXPECT_EQ(c.nodes, first);
    std::vector<HI3559_RESULT_NODE_ST *> nodes;
    for (int i = 0; i < 20; ++i) {
        HI3559_RESULT_NODE_ST *n = nullptr;
        ASSERT_EQ(hi3559_result_container_getfree(&c, &n, 1), 0);
        n->info.id = static_cast<uint64_t>(i);
        nodes.push_back(n);
    }
    // The pointer starts as a non-null dummy so that the check proves the failed call itself
    // writes null.
    HI3559_RESULT_NODE_ST *none = reinterpret_cast<HI3559_RESULT_NODE_ST *>(1);
    EXPECT_EQ(hi3559_result_container_getfree(&c, &none, 1), -5);
    EXPECT_EQ(none, nullptr);
    // Node 3 is made ready before node 1, yet node 1 is returned below. Results come out in the
    // order the nodes were taken, not the order they became ready, and node 0, still in state 1,
    // is passed over.
    hi3559_result_container_setstatus(&c, nodes[3], 2);
    hi3559_result_container_setstatus(&c, nodes[1], 2);
    HI3559_RESULT_NODE_ST *r = nullptr;
    ASSERT_EQ(hi3559_result_container_getresult(&c, &r, 2), 0);
    EXPECT_EQ(r, nodes[1]);  // busy first
    EXPECT_EQ(hi3559_result_container_tofree(&c, nodes[3], 3), -1);  // it is in state 2
    EXPECT_EQ(hi3559_result_container_tofree(&c, nodes[1], 3), 0);
    HI3559_CAPTURE_INFO_ST info{};
    info.id = 3;
    // Node 3 is still busy and carries id 3, so its content is replaced in place. Otherwise the
    // call would have used up the single free node that the next check looks for.
    EXPECT_EQ(hi3559_result_container_enqueue_byid(&c, 3, &info), 0);  // overwrites, takes no node
    EXPECT_EQ(hi3559_result_container_free_empty(&c), 0);  // the freed node is still free
    // Reset also takes back nodes that are still in use, here 19 of the 20, so node pointers held
    // from before must not be used afterwards.
    EXPECT_EQ(hi3559_result_container_reset(&c), 0);
    EXPECT_EQ(hi3559_result_container_busy_empty(&c), -5);
    EXPECT_EQ(hi3559_result_container_deinit(&c), 0);
    EXPECT_EQ(hi3559_result_container_deinit(&c), 0);
}

TEST(ResultContainer, TwoThreadsMillionResultsOldestFirst) {
    HI3559_RESULT_CONTAINER_ST c{};
    ASSERT_EQ(hi3559_result_container_init(&c, 20, 512), 0);
#if defined(__SANITIZE_THREAD__)
    const uint64_t total = 200000;  // the race detector makes each step many times slower
#else
    const uint64_t total = 1000000;
#endif
    std::atomic<bool> bad{false};
    std::thread writer([&] {
        // The id goes up only after its result is handed over, so a try that finds no free node
        // repeats with the same id and leaves no gap.
        for (uint64_t id = 1; id <= total;) {
            HI3559_RESULT_NODE_ST *n = nullptr;
            if (hi3559_result_container_getfree(&c, &n, 1) != 0) {
                std::this_thread::yield();
                continue;
            }
            // Both fields must be filled before the state becomes 2, because from then on the
            // reader may take the node.
            n->info.id = id;
            // A second value derived from the id shows a half-written node: id 300 must arrive
            // with 300 % 128 = 44.
            n->info.item_size = static_cast<int32_t>(id % 128);
            hi3559_result_container_setstatus(&c, n, 2);
            ++id;
        }
    });
    uint64_t expect = 1;
    while (expect <= total) {
        HI3559_RESULT_NODE_ST *n = nullptr;
        if (hi3559_result_container_getresult(&c, &n, 2) != 0) {
            std::this_thread::yield();
            continue;
        }
        // A lost, repeated or reordered result breaks the exact count. It only sets a flag, so the
        // reader goes on emptying nodes and the writer can finish. Leaving the test early would
        // destroy a running std::thread, which ends the process.
        if (n->info.id != expect || n->info.item_size != static_cast<int32_t>(expect % 128))
            bad = true;
        ++expect;
        // The node goes back only after its fields are read, since the writer may fill it again at
        // once.
        if (hi3559_result_container_tofree(&c, n, 3) != 0)
            bad = true;
    }
    writer.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(hi3559_result_container_busy_empty(&c), -5);
    hi3559_result_container_deinit(&c);
}

TEST(FillResult, MergesByTrackerIdAndCapsAt128) {
    // The result struct takes plain pointers into these vectors, so they must keep their size and
    // outlive every fill call below.
    std::vector<SDK_LAYER0_TRACK_ITEM_ST> tracks(130);
    std::vector<SDK_LAYER0_POSEBLUR_ST> poses(130);
    std::vector<uint8_t> feats(130 * 512, 5);
    std::vector<uint8_t *> feat_ptrs(130);
    std::vector<uint64_t> feat_ids(130);
    std::vector<float> live(130, 0.75f);
    auto res = std::make_unique<SDK_LAYER0_RESULT_ST>();
    for (int i = 0; i < 130; ++i) {
        tracks[i].tracker_id = 500 + i;
        tracks[i].detection_result.face_rect.x1 = static_cast<float>(i);
        poses[i].yaw = static_cast<float>(i) / 10;
        feat_ptrs[i] = &feats[i * 512];
        feat_ids[i] = 9000 + i;
    }
    res->track_result.items = tracks.data();
    res->track_result.n_item = 130;
    res->poseblur_result.items = poses.data();
    res->poseblur_result.n_item = 130;
    res->feat_result.items = feat_ptrs.data();
    res->feat_result.image_id = feat_ids.data();
    // Only 4 features, 2 liveness values and 1 attribute set go with the 130 tracks. Item 0
    // therefore has every part, while item 5 must show feat_valid 0.
    res->feat_result.n_item = 4;
    res->feat_result.feature_byte_size = 512;
    res->liveness_result.items = live.data();
    res->liveness_result.n_item = 2;
    res->attr_result.face_size = 1;
    res->attr_result.items[0]._age = 31;
    // This differs from the feature's own image id 9000, so the check on it.frame_id shows which
    // of the two is used.
    res->image_id = 77;
    res->det_status = 1;
    auto info = std::make_unique<HI3559_CAPTURE_INFO_ST>();
    ASSERT_EQ(hi3559_layer0_fill_result(res.get(), info.get()), 0);
    EXPECT_EQ(info->item_size, 128);  // 130 tracks: the last two dropped
    EXPECT_EQ(info->state, 1);
    const HI3559_CAPTURE_ITEM_ST &it = info->item[0];
    EXPECT_EQ(it.track_id, 500u);
    EXPECT_EQ(it.det_valid, 1);
    EXPECT_EQ(it.attr_valid, 1);
    EXPECT_EQ(it.feat_valid, 1);
    EXPECT_EQ(it.frame_id, 9000u);  // the frame the feature came from
    EXPECT_EQ(it.quality_state, 1);
    EXPECT_EQ(it.liveness_valid, 1);
    EXPECT_EQ(it.faceattr_result.values[0], 31.0f);
    EXPECT_EQ(info->item[5].feat_valid, 0);
    EXPECT_FLOAT_EQ(info->item[127].attr_result.yaw, 12.7f);
    EXPECT_EQ(info->item[127].item_type, 0);
    // A face result keeps the SDK's order with item type 1; status 7 gives 0.
    res->det_status = 2;
    res->track_result.n_item = 3;
    res->poseblur_result.n_item = 3;
    res->feat_result.n_item = 3;
    // A new, zeroed struct for each call keeps values of the previous fill from passing the
    // checks.
    info = std::make_unique<HI3559_CAPTURE_INFO_ST>();
    ASSERT_EQ(hi3559_layer0_fill_result(res.get(), info.get()), 0);
    EXPECT_EQ(info->item_size, 3);
    EXPECT_EQ(info->item[2].item_type, 1);
    EXPECT_EQ(info->item[2].track_id, 502u);
    res->det_status = 7;
    info = std::make_unique<HI3559_CAPTURE_INFO_ST>();
    ASSERT_EQ(hi3559_layer0_fill_result(res.get(), info.get()), 0);
    EXPECT_EQ(info->state, 0);
    EXPECT_EQ(hi3559_layer0_fill_result(nullptr, info.get()), -1);

    // Still answers: 2 tracks and 1 feature.
    res->det_status = 2;
    res->track_result.n_item = 2;
    res->feat_result.n_item = 1;
    auto out = std::make_unique<HI3559_CAPTURE_RESULT_S>();
    ASSERT_EQ(fill_feature_result(out.get(), res.get()), 0);
    EXPECT_EQ(out->track_list.count, 2);
    EXPECT_EQ(out->track_list.items[0].feature_state, 0);
    EXPECT_EQ(out->track_list.items[0].feature_size, 512);
    // A track without a feature stays in the list with state 1000 and a null pointer, so readers
    // must look at the state before they use the feature.
    EXPECT_EQ(out->track_list.items[1].feature_state, 1000);
    EXPECT_EQ(out->track_list.items[1].feature, nullptr);
    // The features in the filled result belong to the caller and must be released before the
    // struct is used again.
    hi3559_free_result_features(out.get());
    // More features than tracks, 3 against 2, is refused as a whole.
    res->feat_result.n_item = 3;
    EXPECT_EQ(fill_feature_result(out.get(), res.get()), -1);
}

int g_callbacks = 0;

TEST(TrackNodes, PoolRules) {
    IVA_TNODE_MGR_ST pool{};
    auto cb = [](void *, uint64_t) { ++g_callbacks; };
    ASSERT_EQ(iva_tnode_mgr_init(&pool, 256, 336, cb), 0);
    uint8_t *first = pool.nodes;
    EXPECT_EQ(iva_tnode_mgr_init(&pool, 8, 336, cb), 0);
    EXPECT_EQ(pool.nodes, first);
    // node_size is known only after init, so the buffer cannot be sized earlier. The get and put
    // calls copy one node of this size.
    std::vector<uint8_t> buf(static_cast<size_t>(pool.node_size), 0);
    for (int i = 0; i < 256; ++i) {
        std::string key = "trackid" + std::to_string(i);
        ASSERT_EQ(iva_tnode_put_new_hash_node(&pool, key.c_str(), buf.data()), 0);
    }
    EXPECT_EQ(iva_tnode_put_new_hash_node(&pool, "trackid999", buf.data()), -1);  // pool empty
    EXPECT_EQ(iva_tnode_put_new_hash_node(&pool, "trackid3", buf.data()), -1);    // key exists
    // Copy out, change, write back.
    ASSERT_EQ(iva_tnode_get_hash_node(&pool, "trackid3", buf.data()), 0);
    reinterpret_cast<IVA_TNODE_ST *>(buf.data())->track_stat.info.exist_pts = 1234;
    ASSERT_EQ(iva_tnode_put_hash_node(&pool, "trackid3", buf.data()), 0);
    // A second buffer makes sure that the 1234 read back comes from the pool and not from the
    // edited copy.
    std::vector<uint8_t> again(buf.size());
    ASSERT_EQ(iva_tnode_get_hash_node(&pool, "trackid3", again.data()), 0);
    EXPECT_EQ(reinterpret_cast<IVA_TNODE_ST *>(again.data())->track_stat.info.exist_pts, 1234u);
    EXPECT_EQ(iva_tnode_get_hash_node(&pool, "trackid999", again.data()), -1);
    // Pointers that are no node start.
    EXPECT_EQ(iva_tnode_put_free_node(&pool, reinterpret_cast<IVA_TNODE_ST *>(pool.nodes + 8)), -1);
    EXPECT_EQ(iva_tnode_put_free_node(&pool, reinterpret_cast<IVA_TNODE_ST *>(buf.data())), -1);
    // The two refused pointers changed nothing: all 256 nodes still count as used.
    EXPECT_EQ(iva_tnode_used_count(&pool), 256);
    // The _nolock call leaves locking to its caller, so the hash mutex must be held around it.
    pthread_mutex_lock(&pool.hash->mutex);
    EXPECT_EQ(iva_tnode_rm_hash_node_nolock(&pool, "trackid3"), 0);
    pthread_mutex_unlock(&pool.hash->mutex);
    EXPECT_EQ(g_callbacks, 1);
    // Cleared so that the next count covers the reset alone: 256 nodes less the one removed gives
    // 255 callbacks.
    g_callbacks = 0;
    ASSERT_EQ(iva_tnode_mgr_reset(&pool), 0);
    EXPECT_EQ(g_callbacks, 255);
    EXPECT_EQ(iva_tnode_used_count(&pool), 0);
    EXPECT_EQ(iva_tnode_get_hash_node(&pool, "trackid4", again.data()), -1);
    EXPECT_EQ(iva_tnode_mgr_deinit(&pool), 0);
    EXPECT_EQ(iva_tnode_mgr_deinit(&pool), 0);
    EXPECT_EQ(iva_tnode_get_hash_node(&pool, "trackid4", again.data()), -1);  // not initialised
}

TEST(Units, AnglesAndNames) {
    EXPECT_FLOAT_EQ(hi3559_degree_to_radian(90.0f), 1.570796f);
    // 1.570796 is a rounded pi / 2 and converts to about 89.99998 degrees, hence the tolerance.
    EXPECT_NEAR(hi3559_radian_to_degree(1.570796f), 90.0f, 1e-4);
}

}  // namespace

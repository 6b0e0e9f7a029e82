// The post-filter stage inside the pipeline, with a post-filter network that
// scores every face 1638/4096 (just under 0.4): picture faces are dropped
// whatever the channel threshold says, and the picture comes back without
// faces, exactly once, with nothing left in flight.
#include "pipeline/threadpool.h"
#include "facesdk.h"
#include "model_network_fixture.h"
#include "test_pipeline_frames.h"

#include <gtest/gtest.h>

TEST(ThreadPoolPostFilter, PictureFacesJustBelowPointFourAreDroppedWhateverTheThreshold) {
    ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
    DetectorConfig det{};
    FeatureConfig feat{};
    FaceAttributeConfig attr{};
    IouTrackerParams params{0.3f, 0.7f, 0, 0, 1, 10, 0.0f};
    GlobConfig glob{};
    LivenessConfig liveness{};
    det.detect_threshold = 0.5f;
    det.postfilter_threshold = 0.0f;  // not used for pictures
    det.dev_type = feat.dev_type = attr.dev_type = liveness.dev_type = 1;
    det.postfilter_path = testnet::weak_postfilter();
    feat.model_path = testnet::constant_feature();
    glob.min_face = 20;
    glob.yaw_th = glob.pitch_th = glob.blur_th = 1.0f;
    glob.channel_num = 1;
    glob.top_k = 1;
    glob.frame_interval = 125;
    glob.face_sum = 1;
    DetectorScript script;
    ThreadPool *pool = new ThreadPool(det, feat, attr, params, glob, liveness, scripted_factory(script));
    for (uint64_t id = 900; id < 903; ++id) {
        ChipFrame picture(320, 240);
        picture.set_boxes({{40, 40, 120, 120, 0}, {160, 40, 240, 120, 0}}, 1);
        ASSERT_EQ(add_static_task(pool, &picture.image(), id), 0);
        ThreadPoolResult r{};
        ASSERT_EQ(get_static_result(pool, &r), 0);
        EXPECT_EQ(r.frame_id, id);
        EXPECT_EQ(r.kind, 0u);
        EXPECT_EQ(r.track_num, 0u);
        EXPECT_EQ(pool->in_flight(), 0);
    }
    EXPECT_EQ(threadpool_static_empty(pool), 1);
    script.open(0);
    script.open(1);
    free_threadpool(pool);
}

// Still-picture detection over the scripted pipeline: input codes, the
// asynchronous pair's slot limit and order with user values, eight threads
// on the blocking call, the filter-code table and the liveness mask.
#include "dqvl1_detect.h"

#include "../../sdk_layer0/tests/fake_pipeline.h"
#include "hi3559_capture.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sends still pictures to a scripted pipeline and checks the codes, faces and slot use that come
// back. The fixture starts the SDK and opens still handles; a test then scripts or holds
// fake::last, the pipeline object they share, and submits Picture frames through the blocking call
// or through the put and wait pair. A result that was handed out goes back through dqvl1_delete,
// and TearDown releases the handles before it stops the SDK. The filter table at the end calls
// dqvl1_still_filter_code directly and needs none of this set-up.
constexpr uint32_t kW = 1024, kH = 576;

// Owns the pixels its frame points to, so a Picture has to live until its request is answered. A
// copy would still point at the pixels of the Picture it was made from; the tests copy just the
// frame, or keep the Picture on the heap.
struct Picture {
    // NV21 takes one byte of brightness per pixel and half as much again for colour: 1024 * 576 =
    // 589824, plus 294912, gives 884736 bytes.
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kW * kH * 3 / 2, 90);
    DQVL1_FRAME_ST frame{};
    Picture(uint64_t id, uint64_t user) {
        // Address type 1 means one buffer given in u.data. Type 0 means separate planes, which
        // InputCodes uses without addresses to get a refusal.
        frame.addr_type = 1;
        frame.u.data = reinterpret_cast<uint64_t>(pixels.data());
        frame.width = kW;
        frame.height = kH;
        frame.image_type = DQVL1_IMAGE_NV21;
        frame.frame_id = id;
        frame.user = user;
    }
};

class Detect : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::write_file(model_, "model");
        DQVL1_SDK_PARAM_ST p{0, 1, 0, 1};
        ASSERT_EQ(dqvl1_init_sdk(&p), 0);
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT can leave the pipeline holding its answers. They
        // are let go here, before the handles they belong to are released. The pointer is null
        // when no pipeline has been created.
        if (fake::last != nullptr)
            fake::release_held(fake::last);
        for (auto *h : handles_)
            dqvl1_release_handle(h);
        EXPECT_EQ(dqvl1_deinit_sdk(), 0);
    }
    // Opens a still handle (mode 2) and notes it for TearDown. The angle limits of 90 and the blur
    // limit of 1 are wide, so the tests steer the filter through min_face: the scripted 40-pixel
    // box passes at the default 20 and fails at 50. Failures are reported with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    DQVL1_HANDLE_INFO *open(int32_t min_face = 20, const uint64_t *mask = nullptr) {
        DQVL1_DETECT_CFG_ST c{};
        c.min_face = min_face;
        c.roll_th = c.pitch_th = c.yaw_th = 90;
        c.blur_th = 1;
        c.model_path = model_.c_str();
        c.attr_mask = mask;
        int32_t mode = 2;
        DQVL1_HANDLE_INFO *h = nullptr;
        EXPECT_EQ(dqvl1_init_handle(&mode, &c, &h), 0);
        handles_.push_back(h);
        return h;
    }
    // Must stay above model_, whose initialiser asks this directory for a path; members are built
    // in the order they are declared.
    testsupport::TempDir dir_{"dqvl1_detect"};
    std::string model_ = dir_.file("feature.model");
    std::vector<DQVL1_HANDLE_INFO *> handles_;
};

// Sends each refused picture through the blocking call and through the put call, which have to
// agree on the code.
TEST_F(Detect, InputCodes) {
    DQVL1_HANDLE_INFO *h = open();
    DQVL1_IMAGE_SIZE_ST sz{};
    ASSERT_EQ(dqvl1_get_input_image_size(&sz), 0);
    Picture pic(1, 0);
    // Each row spoils one thing in a valid frame. Malformed input gives -4 and a picture beyond
    // the still limits gives -1021. The limits are read from the SDK, so that one pixel more is
    // just outside.
    struct Case {
        const char *what;
        void (*change)(DQVL1_FRAME_ST &, const DQVL1_IMAGE_SIZE_ST &);
        int code;
    } cases[] = {
        {"grey", [](DQVL1_FRAME_ST &f, const DQVL1_IMAGE_SIZE_ST &) { f.image_type = DQVL1_IMAGE_GRAY; }, -4},
        {"width 0 before the size check", [](DQVL1_FRAME_ST &f, const DQVL1_IMAGE_SIZE_ST &) { f.width = 0; }, -4},
        {"height above the still limit",
         [](DQVL1_FRAME_ST &f, const DQVL1_IMAGE_SIZE_ST &s) { f.height = s.static_max_height + 1; }, -1021},
        {"width above the still limit",
         [](DQVL1_FRAME_ST &f, const DQVL1_IMAGE_SIZE_ST &s) { f.width = s.static_max_width + 1; }, -1021},
        {"one buffer without data", [](DQVL1_FRAME_ST &f, const DQVL1_IMAGE_SIZE_ST &) { f.u.data = 0; }, -4},
        {"planes without addresses", [](DQVL1_FRAME_ST &f, const DQVL1_IMAGE_SIZE_ST &) { f.addr_type = 0; }, -4},
        {"unknown address type", [](DQVL1_FRAME_ST &f, const DQVL1_IMAGE_SIZE_ST &) { f.addr_type = 2; }, -4},
    };
    for (const Case &c : cases) {
        // A fresh copy per row keeps one row's damage out of the next.
        DQVL1_FRAME_ST f = pic.frame;
        c.change(f, sz);
        // Starts as a non-null dummy, so the null found after the call shows that a refusal clears
        // the caller's pointer.
        DQVL1_DETECT_RESULT_ST *r = reinterpret_cast<DQVL1_DETECT_RESULT_ST *>(1);
        EXPECT_EQ(dqvl1_detect_face(h, &f, &r), c.code) << c.what;
        EXPECT_EQ(r, nullptr) << c.what;
        EXPECT_EQ(dqvl1_detect_face_put_frame(h, &f), c.code) << c.what;
    }
    EXPECT_EQ(fake::last->still_tasks.load(), 0);  // nothing refused reached the pipeline
    DQVL1_DETECT_RESULT_ST *r = nullptr;
    EXPECT_EQ(dqvl1_detect_face(nullptr, &pic.frame, &r), -4);
    EXPECT_EQ(dqvl1_detect_face(h, &pic.frame, nullptr), -4);
    EXPECT_EQ(dqvl1_detect_face_wait_result(h, nullptr), -4);
    // This also shows that the refused put calls above booked no slot: a booked one would have a
    // result to wait for or to fetch.
    EXPECT_EQ(dqvl1_detect_face_wait_result(h, &r), -11);  // nothing submitted
    // A video handle is not a still handle.
    DQVL1_CAPTURE_CFG_ST vc{};
    // The video settings are complete so that the handle opens. The -4 answers below then come
    // from the kind of handle and not from a bad configuration.
    vc.min_face = 20;
    vc.yaw_th = vc.pitch_th = 90;
    vc.blur_th = 1;
    vc.crop_scale = 1;
    vc.model_path = model_.c_str();
    vc.frame_width = kW;
    vc.frame_height = kH;
    int32_t vmode = 1;
    DQVL1_HANDLE_INFO *video = nullptr;
    ASSERT_EQ(dqvl1_init_handle(&vmode, &vc, &video), 0);
    handles_.push_back(video);
    EXPECT_EQ(dqvl1_detect_face(video, &pic.frame, &r), -4);
    EXPECT_EQ(dqvl1_detect_face_wait_result(video, &r), -4);
}

// Holds the answers back so that eight requests stay booked at once, then lets them go and
// collects them.
TEST_F(Detect, AsyncSlotsOrderAndUserValues) {
    DQVL1_HANDLE_INFO *h = open();
    {
        // The pipeline's own threads may look at this flag, so it is changed under the pipeline's
        // mutex.
        std::lock_guard<std::mutex> lock(fake::last->mutex);
        fake::last->hold = true;
    }
    // Each picture has its own heap block, so the addresses of frame and pixels stay put while the
    // vector grows and requests are pending.
    std::vector<std::unique_ptr<Picture>> pics;
    for (uint64_t i = 1; i <= 9; ++i)
        pics.push_back(std::make_unique<Picture>(700 + i, 900 + i));
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(dqvl1_detect_face_put_frame(h, &pics[i]->frame), 0);
    // Eight requests are held, so the ninth finds no slot and is refused with -10. The same
    // picture is sent again at the end.
    EXPECT_EQ(dqvl1_detect_face_put_frame(h, &pics[8]->frame), -10);
    fake::release_held(fake::last);
    std::vector<uint64_t> ids;
    // The code -11 means that no result is ready yet, so the loop asks again. The bound of 2000
    // tries turns a lost answer into a failed comparison of ids instead of an endless loop.
    for (int tries = 0; ids.size() < 8 && tries < 2000; ++tries) {
        DQVL1_DETECT_RESULT_ST *r = nullptr;
        int ret = dqvl1_detect_face_wait_result(h, &r);
        if (ret == -11)
            continue;
        ASSERT_EQ(ret, 0);
        ids.push_back(r->frame_id);
        // Pictures were made with ids 700 + i and user values 900 + i, so 701 must come back with
        // 901. A user value taken from another slot would break the difference of 200.
        EXPECT_EQ(r->user_value, r->frame_id + 200);
        ASSERT_EQ(r->count, 1);
        EXPECT_EQ(r->faces[0].frame_id, r->frame_id);
        EXPECT_EQ(r->faces[0].filter_code, DQVL1_FILTER_KEPT);
        EXPECT_EQ(r->faces[0].feature_len, g_dqvl1_handle_mgr.feature_size);
        // Without this check a feature size of 0 on both sides would pass the comparison above.
        EXPECT_GT(r->faces[0].feature_len, 0);
        EXPECT_NE(r->faces[0].feature, nullptr);
        EXPECT_EQ(*r->faces[0].liveness, 0.0f);  // no attribute mask
        EXPECT_NE(r->faces[0].attr_v2, nullptr);
        EXPECT_EQ(dqvl1_delete(r), 0);
    }
    // Requests were booked in slots 0..7 in turn and answered in that order.
    EXPECT_EQ(ids, (std::vector<uint64_t>{701, 702, 703, 704, 705, 706, 707, 708}));
    // Every slot is free again.
    ASSERT_EQ(dqvl1_detect_face_put_frame(h, &pics[8]->frame), 0);
    DQVL1_DETECT_RESULT_ST *r = nullptr;
    // Starting from -11 lets the loop make its first call.
    int ret = -11;
    for (int i = 0; i < 2000 && ret == -11; ++i)
        ret = dqvl1_detect_face_wait_result(h, &r);
    ASSERT_EQ(ret, 0);
    // 909 belongs to the ninth picture, so the slot used again carries the new request's user
    // value and not the one it held before.
    EXPECT_EQ(r->user_value, 909u);
    EXPECT_EQ(dqvl1_delete(r), 0);
}

// Still detection of the engine's answers: no face, two faces (each with
// its feature and box), a 300-pixel box (kept: the enrolment limit does not
// apply), and a fractional box just below min_face.
TEST_F(Detect, ScriptedAnswers) {
    // With min_face 40 the plain box from 100 to 140 lies exactly on the limit and is still kept.
    DQVL1_HANDLE_INFO *h = open(40);
    // The box describes the first face. In the last row 50.2 - 10.5 = 39.7 is below 40, so the
    // face is still reported, but with the small code. The code of the row without a face is not
    // compared, as its result has no faces.
    struct Case {
        const char *what;
        int faces;
        Rect box;
        int code;
    } cases[] = {
        {"no face", 0, {100, 100, 140, 140, 0.9f}, 0},
        {"two faces", 2, {100, 100, 140, 140, 0.9f}, DQVL1_FILTER_KEPT},
        {"300-pixel box", 1, {100, 100, 400, 400, 0.9f}, DQVL1_FILTER_KEPT},
        {"39.7 wide", 1, {10.5f, 10.0f, 50.2f, 60.0f, 0.9f}, DQVL1_FILTER_SMALL},
    };
    uint64_t id = 300;
    for (const Case &c : cases) {
        fake::StillAnswer answer;
        answer.faces = c.faces;
        answer.face = c.box;
        // The script has to be in place before the call, since the next picture is answered from
        // it.
        fake::last->still = answer;
        Picture pic(++id, 5);
        DQVL1_DETECT_RESULT_ST *r = nullptr;
        ASSERT_EQ(dqvl1_detect_face(h, &pic.frame, &r), 0) << c.what;
        ASSERT_EQ(r->count, c.faces) << c.what;
        // A picture without a face is a success with count 0 and a null list. The result block
        // itself exists and still has to be deleted.
        EXPECT_EQ(r->faces == nullptr, c.faces == 0) << c.what;
        const float w = c.box.x2 - c.box.x1;
        for (int i = 0; i < r->count; ++i) {
            EXPECT_EQ(r->faces[i].filter_code, c.code) << c.what;
            // The pipeline puts each further face one box width to the right: with two faces the
            // first spans 100 to 140 and the second 140 to 180. Corners come back cut to integers,
            // so 10.5 becomes 10.
            EXPECT_EQ(r->faces[i].left, static_cast<int32_t>(c.box.x1 + w * i)) << c.what;
            EXPECT_EQ(r->faces[i].right, static_cast<int32_t>(c.box.x2 + w * i)) << c.what;
            EXPECT_EQ(r->faces[i].top, static_cast<int32_t>(c.box.y1)) << c.what;
            EXPECT_EQ(r->faces[i].feature_len, g_dqvl1_handle_mgr.feature_size) << c.what;
            EXPECT_NE(r->faces[i].feature, nullptr) << c.what;
        }
        EXPECT_EQ(dqvl1_delete(r), 0);
    }
    fake::last->still = fake::StillAnswer{};
}

// Runs eight callers on one handle and checks that each gets the answer to its own picture.
TEST_F(Detect, EightThreadsOnTheBlockingCall) {
    const uint64_t mask = 4;  // liveness on
    DQVL1_HANDLE_INFO *h = open(50, &mask);  // the scripted 40-pixel box is too small
    std::mutex m;
    std::set<uint64_t> seen;
    std::vector<std::thread> threads;
    // The thread number is captured by value, because the loop changes t while the threads run;
    // the rest is shared by reference and outlives the joins.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // Ids cannot meet between threads, as i stays below 100: thread 3 in round 2 uses
                // 10302 and expects the user value 30906.
                const uint64_t id = 10000 + t * 100 + i;
                Picture pic(id, id * 3);
                DQVL1_DETECT_RESULT_ST *r = nullptr;
                int ret = dqvl1_detect_face(h, &pic.frame, &r);
                if (ret == -10) {  // all eight slots in use by the others
                    // Cancels the loop's own step, so the same id is tried again and no round is
                    // lost.
                    --i;
                    std::this_thread::yield();
                    continue;
                }
                // A failed ASSERT leaves just this lambda. The other threads go on, and the total
                // at the end then falls short of 48.
                ASSERT_EQ(ret, 0);
                EXPECT_EQ(r->frame_id, id);
                EXPECT_EQ(r->user_value, id * 3);
                ASSERT_EQ(r->count, 1);
                EXPECT_EQ(r->faces[0].filter_code, DQVL1_FILTER_SMALL);
                EXPECT_NE(r->faces[0].feature, nullptr);  // filtered faces keep their feature
                EXPECT_EQ(r->faces[0].right - r->faces[0].left, 40);
                {
                    // The set is shared by the threads, hence the lock. An id that was already
                    // present makes insert report false.
                    std::lock_guard<std::mutex> lock(m);
                    EXPECT_TRUE(seen.insert(id).second);
                }
                EXPECT_EQ(dqvl1_delete(r), 0);
            }
        });
    for (auto &t : threads)
        t.join();
    // Eight threads with six rounds each make 48 different ids.
    EXPECT_EQ(seen.size(), 48u);
}

TEST(StillFilter, CodeTable) {
    // Thresholds are given in degrees and the angles of a face in radians. No row has an angle
    // exactly on its limit, so the shortened pi cannot tip a result.
    const float rad = 3.141592f / 180.0f;
    DQVL1_DETECT_CFG_ST cfg{};
    cfg.min_face = 40;
    cfg.roll_th = 20;
    cfg.yaw_th = 30;
    cfg.pitch_th = -25;  // thresholds are compared by magnitude
    cfg.blur_th = 0.5f;
    // Codes 1 to 5 stand for roll, yaw, pitch, blur and size, and a later test overwrites an
    // earlier one: roll 25 over 20 sets 1, then yaw 35 over 30 makes it 2. The first row shows
    // that a blur of 0.5 and a side of 40, both exactly on their limits, pass.
    struct Case {
        const char *what;
        float roll, yaw, pitch, blur;
        float w, h;
        int code;
    } cases[] = {
        {"within every limit", 10, -29, 24, 0.5f, 40, 40, 0},
        {"roll", -21, 0, 0, 0, 60, 60, 1},
        {"yaw 40 against 30", 0, 40, 0, 0, 60, 60, 2},
        {"pitch against a negative threshold", 0, 0, -26, 0, 60, 60, 3},
        {"blur", 0, 0, 0, 0.51f, 60, 60, 4},
        {"narrow", 0, 0, 0, 0, 39.9f, 60, 5},
        {"low", 0, 0, 0, 0, 60, 39, 5},
        {"blurred and small: the later test wins", 0, 0, 0, 0.9f, 30, 30, 5},
        {"roll and yaw: yaw wins", 25, 35, 0, 0, 60, 60, 2},
        {"roll, yaw, pitch: pitch wins", 25, 35, 30, 0, 60, 60, 3},
    };
    for (const Case &c : cases) {
        HI3559_FACE_ITEM_ST f{};
        f.attr_result.roll = c.roll * rad;
        f.attr_result.yaw = c.yaw * rad;
        f.attr_result.pitch = c.pitch * rad;
        f.attr_result.blurriness = c.blur;
        f.det_result.face_rect.left = 100;
        f.det_result.face_rect.top = 200;
        // The corner away from zero makes the test depend on the difference: a width of 39.9 puts
        // the right edge at 139.9, which alone would look large enough.
        f.det_result.face_rect.right = 100 + c.w;
        f.det_result.face_rect.bottom = 200 + c.h;
        EXPECT_EQ(dqvl1_still_filter_code(&f, &cfg), c.code) << c.what;
    }
    // The float box's width and height count, not those of its corners cut
    // to integers: 10.5 to 50.2 is 39.7 wide although 10 and 50 are 40 apart.
    struct Box {
        float left, top, right, bottom;
        int code;
    } boxes[] = {
        {10.5f, 10.0f, 50.2f, 60.0f, 5},
        {10.0f, 10.5f, 60.0f, 50.2f, 5},
        {10.5f, 10.5f, 50.5f, 50.5f, 0},
        {10.9f, 10.0f, 50.0f, 60.0f, 5},
    };
    // The third box is exactly 40 by 40 and passes. The fourth runs from 10.9 to 50.0, which is
    // 39.1 wide, and fails although its cut corners are 40 apart. The angles and the blur stay
    // zero, so size alone decides.
    for (const Box &b : boxes) {
        HI3559_FACE_ITEM_ST f{};
        f.det_result.face_rect.left = b.left;
        f.det_result.face_rect.top = b.top;
        f.det_result.face_rect.right = b.right;
        f.det_result.face_rect.bottom = b.bottom;
        EXPECT_EQ(dqvl1_still_filter_code(&f, &cfg), b.code) << b.left << "," << b.top << "-" << b.right << ","
                                                             << b.bottom;
    }
}

}  // namespace

// Frame buffer and its readers: set-up checks, frame limits, dropping by
// count and by memory, reader queues that fall behind, clearing, the
// frame-list commands and time-stamp queries over I-frames, a writer with
// readers on three streams running in parallel, and tear-down beside
// callers (held inside the ring memory and the queues by interposed calls).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bl_circle_mem.h"
#include "bl_debug.h"
#include "bl_queue.h"
#include "bl_thread_info.h"
#include "ml_avbuf_api_ex.h"
#include "testsupport/testsupport.h"

namespace {

// A caller held inside the frame buffer by one of the interposed calls
// below: it announces that it is inside and waits until released.
struct Pause {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
    void hold()
    {
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    void wait_inside()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return inside; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Armed per thread: the next commit of a saved frame (the writer holds a
// reservation in the ring memory) or the next take from a queue pauses.
thread_local Pause *t_pause_in_confirm = nullptr;
thread_local Pause *t_pause_in_receive = nullptr;

template <typename Fn> Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int32_t bl_circle_mem_confirm(uint32_t id, void *ptr, uint32_t size)
{
    static auto next = next_definition<int32_t (*)(uint32_t, void *, uint32_t)>("bl_circle_mem_confirm");
    if (Pause *pause = t_pause_in_confirm) {
        t_pause_in_confirm = nullptr;
        pause->hold();
    }
    return next(id, ptr, size);
}

extern "C" int32_t bl_queue_precheck_qreceive(bl_queue *q, bl_queue_msg *out, int32_t flag)
{
    static auto next =
        next_definition<int32_t (*)(bl_queue *, bl_queue_msg *, int32_t)>("bl_queue_precheck_qreceive");
    if (Pause *pause = t_pause_in_receive) {
        t_pause_in_receive = nullptr;
        pause->hold();
    }
    return next(q, out, flag);
}

namespace {

struct Frame {
    avfrmin_header hdr{};
    std::vector<uint8_t> data;
};

Frame frame(int chn, uint32_t seq, int type, uint64_t pts, uint32_t len)
{
    Frame f;
    f.hdr.chn = chn;
    f.hdr.seq = seq;
    f.hdr.type = type;
    f.hdr.pts = pts;
    f.hdr.len = len;
    f.data.resize(len);
    for (uint32_t i = 0; i < len; i++)
        f.data[i] = static_cast<uint8_t>(seq * 31 + i);
    f.hdr.data = f.data.data();
    return f;
}

int save(int chn, uint32_t seq, int type, uint64_t pts, uint32_t len = 100)
{
    Frame f = frame(chn, seq, type, pts, len);
    return ml_avbuf_save_frmdata(&f.hdr, nullptr);
}

class Avbuf : public ::testing::Test {
protected:
    void SetUp() override { bl_dbg_thr_init(nullptr); }
    void TearDown() override { ml_avbuf_deinit_circlemem_ex(); }
    // One indexed stream of one channel.
    void init(chn_param p)
    {
        param_ = p;
        stream_ = {0, 1, &param_};
        ASSERT_EQ(ml_avbuf_init_circlemem_ex(&stream_, 1), 0);
    }
    // pts of the frames reader r's frame list holds from its cursor on
    // (from the oldest when it has none), read with command 0.
    std::vector<uint64_t> list_pts(int r)
    {
        std::vector<uint64_t> out;
        frm_msg m{};
        while (ml_avbuf_get_frminfo_ex(0, 0, r, AVBUF_GET_NEXT, &m) == 0)
            out.push_back(m.pts);
        return out;
    }
    chn_param param_{};
    stream_param stream_{};
};

TEST_F(Avbuf, SetUpIsCheckedAndLeavesNothingOnFailure)
{
    chn_param good{1 << 16, 8, 8, 2, 4096};
    chn_param bad{1 << 16, 0, 8, 2, 4096};
    stream_param streams[4] = {{0, 1, &good}, {1, 1, &good}, {1, 1, &good}, {1, 1, &good}};
    EXPECT_EQ(ml_avbuf_init_circlemem_ex(streams, 4), -1);
    EXPECT_EQ(ml_avbuf_init_circlemem_ex(streams, 0), -1);
    EXPECT_EQ(ml_avbuf_init_circlemem_ex(nullptr, 1), -1);
    stream_param with_bad[2] = {{0, 1, &good}, {1, 1, &bad}};
    EXPECT_EQ(ml_avbuf_init_circlemem_ex(with_bad, 2), -1);
    stream_param missing[1] = {{0, 1, nullptr}};
    EXPECT_EQ(ml_avbuf_init_circlemem_ex(missing, 1), -1);
    EXPECT_EQ(save(0, 1, 1, 10), -1) << "not initialised";
    ASSERT_EQ(ml_avbuf_init_circlemem_ex(streams, 1), 0);
    EXPECT_EQ(ml_avbuf_init_circlemem_ex(with_bad, 2), 0) << "second init changes nothing";
    EXPECT_EQ(save(0, 1, 1, 10), 0);
    EXPECT_EQ(save(1, 1, 1, 10), -1) << "no such channel";
    EXPECT_EQ(save(0, 1, 4, 10), -1) << "no stream 2";
}

TEST_F(Avbuf, FrameLimitsAndCountDropping)
{
    init({1 << 16, 3, 8, 2, 1024});
    testsupport::StdoutCapture capture;
    EXPECT_EQ(save(0, 1, 1, 10, 0), -1) << "len 0";
    EXPECT_EQ(save(0, 1, 1, 10, 1024 - 256 + 1), -1) << "len + 256 above video_size";
    EXPECT_NE(capture.stop().find("avfrmin_header->len is too big"), std::string::npos);
    EXPECT_EQ(ml_avbuf_get_newfrm_pts(0, 0, 0), 0u) << "nothing stored";
    for (uint32_t i = 1; i <= 4; i++)
        ASSERT_EQ(save(0, i, i == 1 ? 1 : 2, 100 * i, 1024 - 256), 0);
    EXPECT_EQ(list_pts(0), (std::vector<uint64_t>{200, 300, 400}));
    EXPECT_EQ(list_pts(1), (std::vector<uint64_t>{200, 300, 400}));
    // The chain holds the same three frames: reader 0 finds them in its queue
    // (the first message's block was dropped and is skipped).
    std::vector<uint8_t> buf(2048);
    std::vector<uint64_t> read;
    int waiting;
    while ((waiting = ml_avbuf_get_frmdata(0, 0, 0, 0, buf.data(), static_cast<int>(buf.size()))) > 0) {
        avfrmin_header h;
        std::memcpy(&h, buf.data(), sizeof h);
        read.push_back(h.pts);
        Frame expected = frame(0, h.seq, 2, 0, h.len);
        EXPECT_EQ(std::memcmp(buf.data() + AVBUF_HEADER_SIZE, expected.data.data(), h.len), 0);
    }
    EXPECT_EQ(read, (std::vector<uint64_t>{200, 300, 400}));
}

TEST_F(Avbuf, OneFrameChannelKeepsTwoAndReadersFallBehind)
{
    init({1 << 16, 1, 4, 1, 4096});
    for (uint32_t i = 1; i <= 6; i++)
        ASSERT_EQ(save(0, i, 2, i), 0);
    // frm_count 1 keeps two frames: the chain drops only when it holds one
    // or more before the new one, and the newest is never dropped.
    std::vector<uint64_t> pts = list_pts(0);
    EXPECT_LE(pts.size(), 2u);
    EXPECT_EQ(pts.back(), 6u);
    // msg_count 4: the full queue holds the four newest messages.
    frm_msg m{};
    int first = ml_avbuf_get_frminfo(0, 0, 0, &m);
    EXPECT_EQ(first, 4);
}

TEST_F(Avbuf, QueueHoldsTheNewestMessages)
{
    init({1 << 16, 16, 4, 1, 4096});
    for (uint32_t i = 1; i <= 6; i++)
        ASSERT_EQ(save(0, i, 2, i), 0);
    std::vector<uint64_t> got;
    frm_msg m{};
    int expected_waiting = 4;
    for (int w; m.pts = 0, (w = ml_avbuf_get_frminfo(0, 0, 0, &m)) > 0; expected_waiting--) {
        EXPECT_EQ(w, expected_waiting);
        EXPECT_EQ(ml_avbuf_get_frminfo_check(&m), 0);
        got.push_back(m.pts);
    }
    EXPECT_EQ(got, (std::vector<uint64_t>{3, 4, 5, 6}));
    EXPECT_EQ(ml_avbuf_get_frminfo(0, 0, 0, &m), -1) << "empty queue, no waiting";

    // A wanted time stamp skips older messages.
    for (uint32_t i = 7; i <= 9; i++)
        ASSERT_EQ(save(0, i, 2, i), 0);
    m.pts = 9;
    EXPECT_EQ(ml_avbuf_get_frminfo(0, 0, 0, &m), 1) << "the count of the last take";
    EXPECT_EQ(m.pts, 9u);

    frm_msg forged = m;
    forged.pts = 1234;
    EXPECT_EQ(ml_avbuf_get_frminfo_check(&forged), -1);
    forged.addr = nullptr;
    EXPECT_EQ(ml_avbuf_get_frminfo_check(&forged), -1);
    EXPECT_EQ(ml_avbuf_get_frminfo_check(nullptr), -1);
}

TEST_F(Avbuf, MessagesWhoseBlocksWereReusedAreSkipped)
{
    // Room for about five frames, two kept: the queue of eight messages
    // outlives the blocks it names, which later frames overwrite.
    init({1024, 2, 8, 1, 4096});
    for (uint32_t i = 1; i <= 10; i++)
        ASSERT_EQ(save(0, i, 2, i), 0);
    bl_dbg_level_set(BL_MOD_AVBUF, 3);
    testsupport::StdoutCapture capture;
    std::vector<uint64_t> got;
    frm_msg m{};
    while (m.pts = 0, ml_avbuf_get_frminfo(0, 0, 0, &m) > 0)
        got.push_back(m.pts);
    std::string out = capture.stop();
    EXPECT_NE(out.find("ml_avbuf_get_frminfo_check error"), std::string::npos) << "no reused block met";
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 10u);
    EXPECT_LT(got.size(), 8u);
    for (size_t i = 1; i < got.size(); i++)
        EXPECT_GT(got[i], got[i - 1]);
}

TEST_F(Avbuf, FullMemoryDropsOldestFramesAndTooLargeGivesMinusTwo)
{
    // 4096 bytes of memory, frames of 600 + 256 reserve: a handful fit.
    init({4096, 64, 64, 1, 4096});
    for (uint32_t i = 1; i <= 40; i++)
        ASSERT_EQ(save(0, i, 2, i, 600), 0) << i;
    std::vector<uint64_t> pts = list_pts(0);
    ASSERT_FALSE(pts.empty());
    EXPECT_EQ(pts.back(), 40u);
    EXPECT_LT(pts.size(), 7u);
    for (size_t i = 1; i < pts.size(); i++)
        EXPECT_EQ(pts[i], pts[i - 1] + 1);
    // A frame that cannot fit beside the newest one even alone.
    testsupport::StdoutCapture capture;
    EXPECT_EQ(save(0, 41, 2, 41, 3800), -2);
    EXPECT_NE(capture.stop().find("linear_buf_reserve fail"), std::string::npos);
    EXPECT_EQ(ml_avbuf_get_newfrm_pts(0, 0, 0), 40u);
}

TEST_F(Avbuf, FrameCopyRefusesAShortBufferAndConsumesTheMessage)
{
    init({1 << 16, 8, 8, 1, 4096});
    ASSERT_EQ(save(0, 1, 1, 10, 200), 0);
    ASSERT_EQ(save(0, 2, 2, 20, 200), 0);
    std::vector<uint8_t> buf(AVBUF_HEADER_SIZE + 200);
    EXPECT_EQ(ml_avbuf_get_frmdata(0, 0, 0, 0, buf.data(), static_cast<int>(buf.size()) - 1), -1);
    EXPECT_EQ(ml_avbuf_get_frmdata(0, 0, 0, 0, buf.data(), static_cast<int>(buf.size())), 1);
    avfrmin_header h;
    std::memcpy(&h, buf.data(), sizeof h);
    EXPECT_EQ(h.pts, 20u) << "the first message is gone";
    EXPECT_EQ(h.data, nullptr);
    EXPECT_EQ(ml_avbuf_get_frmdata(0, 0, 0, 0, nullptr, 10), -1);
}

TEST_F(Avbuf, ClearingLeavesOnlyTheNewestFrame)
{
    init({1 << 16, 16, 16, 2, 4096});
    for (uint32_t i = 1; i <= 10; i++)
        ASSERT_EQ(save(0, i, i % 3 == 1 ? 1 : 2, 10 * i), 0);
    ml_avbuf_clear_buf(0, 0);
    frm_msg m{};
    for (uint32_t cmd = 0; cmd <= 4; cmd++)
        EXPECT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, cmd, &m), -1) << cmd;
    EXPECT_EQ(ml_avbuf_get_frminfo(0, 0, 1, &m), -1);
    EXPECT_EQ(ml_avbuf_get_newfrm_pts(0, 0, 0), 0u);
    ASSERT_EQ(save(0, 11, 2, 110), 0);
    m.pts = 0;
    ASSERT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT, &m), 0);
    EXPECT_EQ(m.pts, 110u) << "the cursor starts again from the oldest";
    // The queue of reader 1 sees only the new frame; the newest old frame
    // is still stored (the chain keeps it) and reaches no reader.
    m.pts = 0;
    EXPECT_EQ(ml_avbuf_get_frminfo(0, 0, 1, &m), 1);
    EXPECT_EQ(m.pts, 110u);
}

TEST_F(Avbuf, FrameListCommandsOverIFrames)
{
    init({1 << 16, 32, 32, 1, 4096});
    // I-frames at 100, 200, 300 with P-frames between.
    const uint64_t frames[][2] = {{100, 1}, {150, 2}, {200, 1}, {250, 2}, {300, 1}, {350, 2}};
    uint32_t seq = 0;
    for (const auto &f : frames)
        ASSERT_EQ(save(0, ++seq, static_cast<int>(f[1]), f[0]), 0);
    struct Case {
        uint32_t cmd;
        uint64_t want;
        int64_t expected; // -1: refused
    } cases[] = {
        {AVBUF_GET_NEXT_I_BEFORE, 250, 200}, {AVBUF_GET_NEXT_I_BEFORE, 200, 100}, {AVBUF_GET_NEXT_I_BEFORE, 50, 100},
        {AVBUF_GET_NEXT_I_BEFORE, 350, -1},  {AVBUF_GET_NEXT_I_BEFORE, 0, 100},   {AVBUF_GET_NEXT_I, 250, 300},
        {AVBUF_GET_NEXT_I, 200, 200},        {AVBUF_GET_NEXT_I, 350, -1},         {AVBUF_GET_NEXT, 240, 250},
        {AVBUF_GET_NEXT, 0, 100},            {AVBUF_GET_NEWEST_I, 0, 300},        {AVBUF_GET_OLDEST_I, 999, 100},
        {9, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmd << " want " << c.want);
        ml_avbuf_clear_buf(0, 0); // fresh cursor: re-save the frames
        seq = 0;
        for (const auto &f : frames)
            ASSERT_EQ(save(0, ++seq, static_cast<int>(f[1]), f[0]), 0);
        frm_msg m{};
        m.pts = c.want;
        int rc = ml_avbuf_get_frminfo_ex(0, 0, 0, c.cmd, &m);
        if (c.expected < 0) {
            EXPECT_EQ(rc, -1);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(m.pts, static_cast<uint64_t>(c.expected));
        }
    }
    struct Special {
        uint64_t want, expected;
    } specials[] = {{250, 200}, {200, 100}, {50, 100}, {350, 0}};
    for (const Special &s : specials)
        EXPECT_EQ(ml_avbuf_get_special_iframe_pts(0, 0, 0, s.want), s.expected) << s.want;
    EXPECT_EQ(ml_avbuf_get_oldfrm_pts(0, 0, 0), 100u);
    EXPECT_EQ(ml_avbuf_get_newfrm_pts(0, 0, 0), 350u);
    EXPECT_EQ(ml_avbuf_get_oldfrm_pts(0, 0, 5), static_cast<uint64_t>(-1)) << "no such reader";

    // With a cursor: command 2 walks the I-frames, command 0 every frame,
    // and stops after the newest until a new frame comes.
    frm_msg m{};
    m.pts = 0;
    ASSERT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT_I, &m), 0);
    ASSERT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT_I, &m), 0);
    EXPECT_EQ(m.pts, 200u);
    ASSERT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT, &m), 0);
    EXPECT_EQ(m.pts, 250u);
    // A cursor on a P-frame is not an I-frame of the list: oldest I-frame.
    ASSERT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT_I, &m), 0);
    EXPECT_EQ(m.pts, 100u);
    for (uint64_t expected : {150u, 200u, 250u, 300u, 350u}) {
        ASSERT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT, &m), 0);
        EXPECT_EQ(m.pts, expected);
    }
    EXPECT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT, &m), -1);
    EXPECT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT, &m), -1);
    ASSERT_EQ(save(0, 99, 2, 400), 0);
    ASSERT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT, &m), 0);
    EXPECT_EQ(m.pts, 400u);
}

TEST_F(Avbuf, FrameListReadsOnQueueOnlyStreamsAreRefused)
{
    chn_param p{1 << 16, 8, 8, 1, 4096};
    stream_param streams[3] = {{0, 1, &p}, {1, 1, &p}, {1, 1, &p}};
    ASSERT_EQ(ml_avbuf_init_circlemem_ex(streams, 3), 0);
    ASSERT_EQ(save(0, 1, 0, 10), 0) << "type 0 goes to stream 1";
    ASSERT_EQ(save(0, 2, 4, 20), 0) << "type 4 goes to stream 2";
    frm_msg m{};
    for (uint32_t stream : {1u, 2u}) {
        EXPECT_EQ(ml_avbuf_get_frminfo_ex(0, stream, 0, AVBUF_GET_NEXT, &m), -1);
        EXPECT_EQ(ml_avbuf_get_oldfrm_pts(0, stream, 0), 0u);
        EXPECT_EQ(ml_avbuf_get_newfrm_pts(0, stream, 0), 0u);
        EXPECT_EQ(ml_avbuf_get_special_iframe_pts(0, stream, 0, 5), 0u);
        m.pts = 0;
        EXPECT_EQ(ml_avbuf_get_frminfo(0, stream, 0, &m), 1);
        EXPECT_EQ(m.pts, stream * 10);
    }
    EXPECT_EQ(ml_avbuf_get_newfrm_pts(0, 0, 0), 0u) << "stream 0 got neither frame";
}

// Stream 0 may be set up without frame lists: the frame-list reads and the
// time-stamp queries then fail (all ones for the queries), the queue reads
// work.
TEST_F(Avbuf, FrameListReadsOnAStreamZeroWithoutListsFail)
{
    chn_param p{1 << 16, 8, 8, 2, 4096};
    stream_param stream{1, 1, &p};
    ASSERT_EQ(ml_avbuf_init_circlemem_ex(&stream, 1), 0);
    ASSERT_EQ(save(0, 1, AVBUF_FRAME_I, 10), 0);
    frm_msg m{};
    for (uint32_t cmd = AVBUF_GET_NEXT; cmd <= AVBUF_GET_OLDEST_I; cmd++)
        EXPECT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 1, cmd, &m), -1) << cmd;
    EXPECT_EQ(ml_avbuf_get_oldfrm_pts(0, 0, 0), UINT64_MAX);
    EXPECT_EQ(ml_avbuf_get_newfrm_pts(0, 0, 1), UINT64_MAX);
    EXPECT_EQ(ml_avbuf_get_special_iframe_pts(0, 0, 0, 5), UINT64_MAX);
    m.pts = 0;
    EXPECT_EQ(ml_avbuf_get_frminfo(0, 0, 0, &m), 1);
    EXPECT_EQ(m.pts, 10u);
    ml_avbuf_clear_buf(0, 0);
}

// One writer saves into three streams while two readers per stream copy
// frames out: every frame a reader gets is intact and comes after the one
// before it; the memory is small enough that frames are dropped.
TEST_F(Avbuf, WriterAndReadersRunInParallel)
{
    chn_param p{16 * 1024, 12, 6, 2, 2048};
    stream_param streams[3] = {{0, 1, &p}, {1, 1, &p}, {1, 1, &p}};
    ASSERT_EQ(ml_avbuf_init_circlemem_ex(streams, 3), 0);
    constexpr uint32_t kFrames = 3000;
    const int types[3] = {2, 0, 4};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<uint32_t> got[3][2] = {};
    std::vector<std::thread> readers;
    for (uint32_t s = 0; s < 3; s++)
        for (int r = 0; r < 2; r++)
            readers.emplace_back([&, s, r] {
                std::vector<uint8_t> buf(4096);
                uint32_t last = 0;
                for (;;) {
                    bool finished = done.load();
                    int w = ml_avbuf_get_frmdata(0, s, r, 0, buf.data(), static_cast<int>(buf.size()));
                    if (w < 0) {
                        if (finished)
                            return;
                        std::this_thread::yield();
                        continue;
                    }
                    avfrmin_header h;
                    std::memcpy(&h, buf.data(), sizeof h);
                    Frame expected = frame(0, h.seq, types[s], h.pts, h.len);
                    if (h.seq <= last || h.pts != h.seq * 10ull ||
                        std::memcmp(buf.data() + AVBUF_HEADER_SIZE, expected.data.data(), h.len) != 0)
                        bad++;
                    last = h.seq;
                    got[s][r]++;
                }
            });
    for (uint32_t i = 1; i <= kFrames; i++)
        for (uint32_t s = 0; s < 3; s++) {
            Frame f = frame(0, i, types[s], i * 10ull, 100 + (i * 7) % 900);
            if (s == 0 && i % 10 == 1)
                f.hdr.type = AVBUF_FRAME_I; // same payload as a P-frame
            ASSERT_EQ(ml_avbuf_save_frmdata(&f.hdr, nullptr), 0);
        }
    done = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    for (uint32_t s = 0; s < 3; s++)
        for (int r = 0; r < 2; r++) {
            EXPECT_GT(got[s][r].load(), 0u);
            EXPECT_LE(got[s][r].load(), kFrames);
        }
    // The frame list follows too: its frames are the newest, in order.
    std::vector<uint64_t> pts = list_pts(0);
    ASSERT_FALSE(pts.empty());
    EXPECT_EQ(pts.back(), kFrames * 10ull);
}

// Tear-down while a caller is inside: the writer holding a reservation in
// the ring memory, a reader copying a frame under the chain mutex. The
// tear-down waits until the caller has left; the caller finishes normally.
TEST_F(Avbuf, DeinitWaitsForCallersInside)
{
    struct Case {
        const char *name;
        bool writer;
    } cases[] = {{"writer in save", true}, {"reader in frame copy", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        init({1 << 16, 8, 8, 1, 4096});
        ASSERT_EQ(save(0, 1, 1, 10), 0);
        Pause pause;
        std::atomic<bool> deinit_started{false}, deinit_done{false};
        bool done_while_inside = true;
        int caller_result = -100;
        std::vector<uint8_t> buf(4096);
        std::thread caller([&] {
            if (c.writer)
                t_pause_in_confirm = &pause;
            else
                t_pause_in_receive = &pause;
            caller_result = c.writer ? save(0, 2, 2, 20)
                                     : ml_avbuf_get_frmdata(0, 0, 0, 0, buf.data(), static_cast<int>(buf.size()));
        });
        pause.wait_inside();
        std::thread teardown([&] {
            deinit_started = true;
            EXPECT_EQ(ml_avbuf_deinit_circlemem_ex(), 0);
            deinit_done = true;
        });
        while (!deinit_started)
            std::this_thread::yield();
        // Give the tear-down every chance to run ahead; it must not finish.
        for (int i = 0; i < 1000 && !deinit_done; i++)
            std::this_thread::yield();
        done_while_inside = deinit_done;
        pause.release();
        caller.join();
        teardown.join();
        EXPECT_FALSE(done_while_inside);
        EXPECT_EQ(caller_result, c.writer ? 0 : 1);
        if (!c.writer) {
            avfrmin_header h;
            std::memcpy(&h, buf.data(), sizeof h);
            EXPECT_EQ(h.pts, 10u);
        }
        EXPECT_EQ(save(0, 3, 2, 30), -1) << "torn down";
    }
}

// A message taken before a tear-down names memory of a ring that no longer
// exists: the check refuses it without reading it, also once a new buffer
// is set up (whose fresh ring may sit at the same address).
TEST_F(Avbuf, CheckRefusesMessagesOfATornDownBuffer)
{
    init({1 << 16, 8, 8, 1, 4096});
    for (uint32_t i = 1; i <= 3; i++)
        ASSERT_EQ(save(0, i, 2, 10 * i), 0);
    frm_msg queued{}, listed{};
    ASSERT_GT(ml_avbuf_get_frminfo(0, 0, 0, &queued), 0);
    ASSERT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT, &listed), 0);
    EXPECT_EQ(ml_avbuf_get_frminfo_check(&queued), 0);
    EXPECT_EQ(ml_avbuf_get_frminfo_check(&listed), 0);
    ASSERT_EQ(ml_avbuf_deinit_circlemem_ex(), 0);
    EXPECT_EQ(ml_avbuf_get_frminfo_check(&queued), -1) << "no buffer";
    for (chn_param p : {chn_param{1 << 16, 8, 8, 1, 4096}, chn_param{1 << 12, 4, 4, 1, 2048}}) {
        init(p);
        EXPECT_EQ(ml_avbuf_get_frminfo_check(&queued), -1);
        EXPECT_EQ(ml_avbuf_get_frminfo_check(&listed), -1);
        ASSERT_EQ(save(0, 9, 2, 90), 0);
        EXPECT_EQ(ml_avbuf_get_frminfo_check(&queued), -1) << "a new frame, not the old one";
        frm_msg fresh{};
        ASSERT_EQ(ml_avbuf_get_frminfo(0, 0, 0, &fresh), 1);
        EXPECT_EQ(ml_avbuf_get_frminfo_check(&fresh), 0);
        // Inside the live ring but off a block boundary, or named for a
        // channel the buffer does not have: refused unread.
        frm_msg off = fresh;
        off.addr = reinterpret_cast<avbuf_node *>(reinterpret_cast<uint8_t *>(fresh.addr) + 8);
        EXPECT_EQ(ml_avbuf_get_frminfo_check(&off), -1);
        off = fresh;
        off.chn = 1;
        EXPECT_EQ(ml_avbuf_get_frminfo_check(&off), -1);
        ASSERT_EQ(ml_avbuf_deinit_circlemem_ex(), 0);
    }
}

// Every operation before set-up and after tear-down fails with its failure
// value; a second tear-down is harmless.
TEST_F(Avbuf, CallsOutsideTheBuffersLifeFail)
{
    auto expect_all_fail = [] {
        frm_msg m{};
        std::vector<uint8_t> buf(256);
        EXPECT_EQ(save(0, 1, 1, 10), -1);
        EXPECT_EQ(ml_avbuf_get_frminfo(0, 0, 0, &m), -1);
        EXPECT_EQ(ml_avbuf_get_frmdata(0, 0, 0, 0, buf.data(), static_cast<int>(buf.size())), -1);
        EXPECT_EQ(ml_avbuf_get_frminfo_ex(0, 0, 0, AVBUF_GET_NEXT, &m), -1);
        EXPECT_EQ(ml_avbuf_get_oldfrm_pts(0, 0, 0), UINT64_MAX);
        EXPECT_EQ(ml_avbuf_get_newfrm_pts(0, 0, 0), UINT64_MAX);
        EXPECT_EQ(ml_avbuf_get_special_iframe_pts(0, 0, 0, 5), UINT64_MAX);
        ml_avbuf_clear_buf(0, 0);
    };
    expect_all_fail();
    EXPECT_EQ(ml_avbuf_deinit_circlemem_ex(), 0);
    init({1 << 16, 8, 8, 1, 4096});
    ASSERT_EQ(save(0, 1, 1, 10), 0);
    EXPECT_EQ(ml_avbuf_deinit_circlemem_ex(), 0);
    EXPECT_EQ(ml_avbuf_deinit_circlemem_ex(), 0) << "twice";
    expect_all_fail();
}

// Two threads set up and tear down the buffer in a loop while a third uses
// every operation, keeping messages across tear-downs: nothing crashes or
// hangs, every result is one its operation may give, and frame copies are
// intact.
TEST_F(Avbuf, InitAndDeinitInALoopBesideACaller)
{
    chn_param p{8 * 1024, 6, 6, 2, 2048};
    stream_param streams[2] = {{0, 1, &p}, {1, 1, &p}};
    constexpr int kCycles = 300;
    bl_dbg_level_set(BL_MOD_AVBUF, 0); // refusals while torn down are expected
    std::atomic<int> cyclers_left{2};
    std::vector<std::thread> cyclers;
    for (int t = 0; t < 2; t++)
        cyclers.emplace_back([&] {
            for (int i = 0; i < kCycles; i++) {
                EXPECT_EQ(ml_avbuf_init_circlemem_ex(streams, 2), 0);
                EXPECT_EQ(ml_avbuf_deinit_circlemem_ex(), 0);
            }
            cyclers_left--;
        });
    std::vector<uint8_t> buf(4096);
    std::vector<frm_msg> kept;
    int bad = 0;
    for (uint32_t seq = 1; cyclers_left > 0 || seq < 100; seq++) {
        Frame f = frame(0, seq, seq % 5 == 1 ? AVBUF_FRAME_I : (seq % 3 == 0 ? 0 : 2), seq * 10ull, 100 + seq % 500);
        int rc = ml_avbuf_save_frmdata(&f.hdr, nullptr);
        bad += rc != 0 && rc != -1;
        frm_msg m{};
        rc = ml_avbuf_get_frminfo(0, seq % 2, 0, &m);
        bad += rc < -1 || rc == 0;
        if (rc > 0)
            kept.push_back(m);
        rc = ml_avbuf_get_frminfo_ex(0, 0, 1, seq % 5, &m);
        bad += rc != 0 && rc != -1;
        if (rc == 0)
            kept.push_back(m);
        for (const frm_msg &k : kept) {
            rc = ml_avbuf_get_frminfo_check(&k);
            bad += rc != 0 && rc != -1;
        }
        if (kept.size() > 8)
            kept.erase(kept.begin(), kept.begin() + 4);
        rc = ml_avbuf_get_frmdata(0, 1, 1, 0, buf.data(), static_cast<int>(buf.size()));
        if (rc > 0) {
            avfrmin_header h;
            std::memcpy(&h, buf.data(), sizeof h);
            Frame expected = frame(0, h.seq, 0, h.pts, h.len);
            bad += h.pts != h.seq * 10ull ||
                   std::memcmp(buf.data() + AVBUF_HEADER_SIZE, expected.data.data(), h.len) != 0;
        } else {
            bad += rc != -1;
        }
        uint64_t pts = ml_avbuf_get_newfrm_pts(0, 0, 1);
        bad += pts != 0 && pts != UINT64_MAX && pts % 10 != 0;
        if (seq % 7 == 0)
            ml_avbuf_clear_buf(0, seq % 2);
    }
    for (std::thread &t : cyclers)
        t.join();
    bl_dbg_level_set(BL_MOD_AVBUF, 2);
    EXPECT_EQ(bad, 0);
    for (const frm_msg &k : kept)
        EXPECT_EQ(ml_avbuf_get_frminfo_check(&k), -1) << "the buffer is gone";
}

} // namespace

// NNIE models and sessions: calibration, core choice by the queue-time
// counters, instant and non-instant passes, the query time-out retry, batch
// 0, the model-file fatal lines, and many threads on two cores.
#include "chip/chip.h"
#include "models/nnie_model.h"
#include "models/nnie_session.h"
#include "hi_mpp_host.h"
#include "hi_mpp_host_engines.h"
#include "test_nnie_images.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

struct Counters {
    uint64_t core0, core1;
};
// Reads both counters under one lock, so the pair belongs to the same moment. The mutex is not
// recursive: a test that locks it itself may call this only before taking the lock or after
// letting it go.
Counters counters() {
    std::lock_guard<std::mutex> lock(NNIESession::m_nnie_queue_mutex);
    return {NNIESession::m_nnie0_queue_time, NNIESession::m_nnie1_queue_time};
}

// A session with its own input and output blobs.
struct Runner {
    // Shared because the session gets a bare pointer from model.get(). Holding a reference here
    // keeps the model alive as long as the session, also when several Runners use one model.
    std::shared_ptr<NNIEModel> model;
    hiSVP_BLOB_S in, out;
    std::unique_ptr<NNIESession> session;
    // The body must use the member, since m has been moved from. The batch size comes from the
    // model, so a timed session matches the length of the model's time table; a different batch
    // stops the process, as the death tests show.
    Runner(std::shared_ptr<NNIEModel> m, bool timed = true) : model(std::move(m)) {
        in = create_blob(model->model.astSeg[0].astSrcNode[0], model->batch_size);
        out = create_blob(model->model.astSeg[0].astDstNode[0], model->batch_size);
        session = std::make_unique<NNIESession>(model.get(), model->batch_size, timed);
        session->src_blobs = {in};
        session->dst_blobs = {out};
    }
    // The session goes first because it was given both blobs; their memory is freed once nothing
    // can run on it.
    ~Runner() {
        session.reset();
        destroy_blob(out);
        destroy_blob(in);
    }
    // Reads just the first 32-bit value of the output blob.
    int32_t output() const { return *reinterpret_cast<const int32_t *>(static_cast<uintptr_t>(out.u64VirAddr)); }
    // Sets just the first input byte. The tests expect 4096 times that byte as the first output
    // value, for example 77 gives 315392.
    void set_input(uint8_t v) { *reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(in.u64VirAddr)) = v; }
};

TEST(NnieModel, CalibrationMeasuresEveryBatchCount) {
    auto model = load_test_network(tiny_network(), 4);
    EXPECT_EQ(model->src_num, 1u);
    EXPECT_EQ(model->dst_num, 1u);
    ASSERT_EQ(model->query_times.size(), 4u);
    // Times are in nanoseconds: 1000 is one microsecond, and a remainder of 0 modulo 1000 means
    // whole microseconds.
    for (uint64_t t : model->query_times) {
        EXPECT_GE(t, 1000u) << "every pass takes at least a microsecond";
        EXPECT_EQ(t % 1000, 0u) << "whole microseconds";
    }
    // The lookup counts batches from 1 while the table starts at 0, so a batch of 2 reads entry 1.
    // Batches 0 and 5 lie outside the four entries and answer 0.
    EXPECT_EQ(model->query_used_time(0), 0u);
    EXPECT_EQ(model->query_used_time(5), 0u);
    EXPECT_EQ(model->query_used_time(2), model->query_times[1]);
    // The passes run for calibration must leave no time booked, or the first real session would
    // see a core as busy.
    EXPECT_EQ(counters().core0, 0u);
    EXPECT_EQ(counters().core1, 0u);
}

TEST(NnieModel, DestructionUnloadsAndFreesTheImage) {
    // Baselines are taken first, so the test does not depend on what else is loaded or allocated
    // in the process. The inner scope drops the last reference to the model before the second
    // comparison.
    const uint32_t live = mpp_host_nnie_live_models();
    const uint32_t blocks = mpp_host_mmz_block_count();
    {
        auto model = load_test_network(tiny_network(), 1);
        EXPECT_EQ(mpp_host_nnie_live_models(), live + 1);
    }
    EXPECT_EQ(mpp_host_nnie_live_models(), live);
    EXPECT_EQ(mpp_host_mmz_block_count(), blocks);
}

TEST(NnieSession, ForwardPassComputesTheNetwork) {
    Runner r(load_test_network(tiny_network(), 1));
    r.set_input(77);
    // The input byte was written by the CPU and has to be flushed before the pass reads it; the
    // output is flushed likewise before the CPU reads it.
    mmz_flush_blob(r.in);
    // The first argument is the batch count looked up in the time table, the second the core to
    // use when execute does not choose one itself.
    r.session->set_nnie_id(1, SVP_NNIE_ID_0);
    ASSERT_EQ(r.session->execute(true, true), 0);
    r.session->sync();
    mmz_flush_blob(r.out);
    EXPECT_EQ(r.output(), 77 * 4096);
}

TEST(NnieSession, EqualCountersSendAnAutoChoosingSessionToCore1) {
    Runner r(load_test_network(tiny_network(), 1));
    ASSERT_EQ(counters().core0, counters().core1);
    r.session->set_nnie_id(1, SVP_NNIE_ID_0);
    // Books the time without starting a pass. With both counters equal, core 1 is taken although
    // core 0 was set; core 1 then holds the larger sum, so the next session goes to core 0
    // although core 1 was set.
    r.session->inner_record_nnie_time(true);
    EXPECT_EQ(r.session->nnie_id, SVP_NNIE_ID_1);
    EXPECT_EQ(counters().core1, r.session->m_cur_session_time);
    // The smaller counter wins next.
    Runner other(r.model);
    other.session->set_nnie_id(1, SVP_NNIE_ID_1);
    other.session->inner_record_nnie_time(true);
    EXPECT_EQ(other.session->nnie_id, SVP_NNIE_ID_0);
    // No sync follows the two bookings, so they are cleared by hand. The lock is declared after
    // both Runners and is therefore released before their sessions are destroyed.
    std::lock_guard<std::mutex> lock(NNIESession::m_nnie_queue_mutex);
    NNIESession::m_nnie0_queue_time = NNIESession::m_nnie1_queue_time = 0;
}

TEST(NnieSession, WithoutAutoChoiceTheSetCoreIsBookedWhateverTheCounters) {
    Runner r(load_test_network(tiny_network(), 1));
    {
        std::lock_guard<std::mutex> lock(NNIESession::m_nnie_queue_mutex);
        // With automatic choice this load would send the pass to core 0. The test turns the choice
        // off through the second argument of execute and expects the time on top of the 1000000.
        NNIESession::m_nnie1_queue_time = 1000000;  // core 1 looks busy
    }
    r.session->set_nnie_id(1, SVP_NNIE_ID_1);
    r.session->execute(true, false);
    EXPECT_EQ(r.session->nnie_id, SVP_NNIE_ID_1);
    EXPECT_EQ(counters().core1, 1000000 + r.session->m_cur_session_time);
    r.session->sync();
    // Sync takes off exactly what this session booked and leaves the earlier 1000000 in place.
    EXPECT_EQ(counters().core1, 1000000u);
    std::lock_guard<std::mutex> lock(NNIESession::m_nnie_queue_mutex);
    NNIESession::m_nnie1_queue_time = 0;
}

TEST(NnieSession, NonInstantPassIsNotQueriedButReleasesItsBooking) {
    auto model = load_test_network(tiny_network(), 1);
    Runner first(model), last(model);
    first.set_input(5);
    last.set_input(9);
    // Counted from here, so queries made during calibration do not matter.
    const uint64_t queries = mpp_host_nnie_query_count();
    first.session->set_nnie_id(1, SVP_NNIE_ID_0);
    last.session->set_nnie_id(1, SVP_NNIE_ID_0);
    // The first argument of execute says whether the pass is instant. Both passes go to core 0, so
    // their times add up in one counter until each session syncs.
    first.session->execute(false, false);
    last.session->execute(true, false);
    EXPECT_EQ(counters().core0, first.session->m_cur_session_time + last.session->m_cur_session_time);
    first.session->sync();
    EXPECT_EQ(mpp_host_nnie_query_count(), queries) << "a non-instant pass is not queried";
    EXPECT_EQ(counters().core0, last.session->m_cur_session_time);
    last.session->sync();
    EXPECT_EQ(mpp_host_nnie_query_count(), queries + 1);
    EXPECT_EQ(counters().core0, 0u);
    // The instant pass ended last on the core, so both outputs are there.
    EXPECT_EQ(first.output(), 5 * 4096);
    EXPECT_EQ(last.output(), 9 * 4096);
}

TEST(NnieSession, QueryTimeoutsAreRetriedUntilThePassEnds) {
    Runner r(load_test_network(tiny_network(), 1));
    r.set_input(3);
    r.session->set_nnie_id(1, SVP_NNIE_ID_0);
    r.session->execute(true, true);
    // Read after execute, so the difference covers sync alone: five injected time-outs plus the
    // query that succeeds make six.
    const uint64_t queries = mpp_host_nnie_query_count();
    mpp_host_nnie_inject_query_timeouts(5);
    r.session->sync();
    EXPECT_EQ(mpp_host_nnie_query_count(), queries + 6);
    EXPECT_EQ(r.output(), 3 * 4096);
    // Automatic choice may have taken either core, so the sum is checked rather than one counter.
    EXPECT_EQ(counters().core0 + counters().core1, 0u);
}

TEST(NnieSession, ReleaseLargerThanTheBookingEmptiesTheCounterInsteadOfWrapping) {
    Runner r(load_test_network(tiny_network(), 1));
    {
        std::lock_guard<std::mutex> lock(NNIESession::m_nnie_queue_mutex);
        NNIESession::m_nnie1_queue_time = 5;
    }
    // Builds by hand the state of a session that booked 1000 on core 0, whose counter is 0. A
    // plain unsigned subtraction would wrap to 2^64 - 1000 and make the core look busy for good.
    // Instant is false so that sync has no pass to query.
    r.session->nnie_id = SVP_NNIE_ID_0;
    r.session->instant = false;
    r.session->m_cur_session_time = 1000;
    testing::internal::CaptureStdout();
    r.session->sync();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("UNKNOW ERR NNIE TIME LESS THAN ZERO"), std::string::npos);
    EXPECT_EQ(counters().core0, 0u);
    // The other core's 5 must survive, as the correction concerns the session's own core.
    EXPECT_EQ(counters().core1, 5u);
    std::lock_guard<std::mutex> lock(NNIESession::m_nnie_queue_mutex);
    NNIESession::m_nnie1_queue_time = 0;
}

TEST(NnieSession, TwelveThreadsOnTwoCoresLeaveBothCountersAtZero) {
    auto model = load_test_network(tiny_network(), 1);
    // Twelve threads with 100000 passes make 1.2 million bookings and releases. One lost update,
    // or one release on the wrong core, would leave a remainder in a counter.
    constexpr int kThreads = 12, kPasses = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Runner r(model);
            r.set_input(static_cast<uint8_t>(t));
            for (int k = 0; k < kPasses; ++k) {
                // Set again before each pass because automatic choice overwrites the session's
                // core.
                r.session->set_nnie_id(1, SVP_NNIE_ID_0);
                r.session->execute(true, true);
                r.session->sync();
            }
        });
    // Joined before the counters are read, so no booking is still open.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(counters().core0, 0u);
    EXPECT_EQ(counters().core1, 0u);
}

// The NNIE workers are running: fork-based death tests re-execute instead.
class NnieDeathTest : public ::testing::Test {
protected:
    // In this style the child starts the test again from its beginning, so the set-up lines ahead
    // of a death statement run in the child as well.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NnieDeathTest, BatchZeroModelHasAnEmptyTableAndItsTimedSessionStopsInSetNnieId) {
    auto model = load_test_network(tiny_network(), 0);
    EXPECT_TRUE(model->query_times.empty());
    // Building the session works because batch 0 equals the table's length of 0. The stop comes
    // from the lookup of batch 1, for which there is no entry.
    NNIESession session(model.get(), 0, true);
    EXPECT_DEATH(session.set_nnie_id(1, SVP_NNIE_ID_0), "error at src/common/nnie_session:48 set_nnie_id");
}

TEST_F(NnieDeathTest, TimedSessionWhoseBatchDiffersFromTheTableStops) {
    auto model = load_test_network(tiny_network(), 2);
    // The constructor compares the batch with the table's length, here 3 against 2. The session
    // below is built correctly and stops later, when a batch of 3 is looked up.
    EXPECT_DEATH(NNIESession(model.get(), 3, true), "error at src/common/nnie_session:23 NNIESession");
    NNIESession session(model.get(), 2, true);
    EXPECT_DEATH(session.set_nnie_id(3, SVP_NNIE_ID_0), "error at src/common/nnie_session:48 set_nnie_id");
}

TEST_F(NnieDeathTest, PlainModelFilesThatCannotBeReadWholeStop) {
    // A path that cannot be opened stops at a different place than a short read, which the number
    // in the message tells apart.
    EXPECT_DEATH(NNIEModel::make_from_file("/nonexistent/model.bin", 1, false),
                 "error at src/common/nnie_model:40 make_from_file");
    // Files whose read comes up short of the size found by seeking.
    EXPECT_DEATH(NNIEModel::make_from_file("/proc/self/cmdline", 1, false),
                 "error at src/common/nnie_model:45 make_from_file");
    EXPECT_DEATH(NNIEModel::make_from_file("/", 1, false), "error at src/common/nnie_model:45 make_from_file");
}

TEST_F(NnieDeathTest, PlainModelFileLoadsAndAMalformedOneIsRefusedByTheLoader) {
    // The process id keeps the re-executed child's file apart from the parent's. The unnamed
    // streams below close at the end of their statements, so the file is complete before it is
    // loaded.
    const std::string path = testing::TempDir() + std::to_string(::getpid()) + "_plain_model.bin";
    std::vector<unsigned char> bytes = mpp_host::write_nnie_image(tiny_network());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    auto model = NNIEModel::make_from_file(path.c_str(), 1, false);
    EXPECT_EQ(model->dst_num, 1u);
    // Changes the content but not the length, so the whole file is read and the refusal comes from
    // the loader. The expected text is a regular expression, hence the escaped brackets.
    bytes[0] ^= 0xFF;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(bytes.data()),
                                                                   bytes.size());
    EXPECT_DEATH(NNIEModel::make_from_file(path.c_str(), 1, false),
                 "error at src/common/nnie_model:67 init\n error code is \\(a0338003\\)");
    std::remove(path.c_str());
}

}  // namespace

// NNIE sessions: buffers of one execution context, core choice by the
// process-wide queue-time counters, starting a forward pass and waiting for
// it with the query time-out retried.
#include "models/nnie_session.h"

#include "chip/chip.h"
#include "support/fatal.h"
#include "mpi_nnie.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// Runs forward passes of a loaded model and spreads them over two NNIE cores by expected time. The
// constructor reserves the work buffers, set_nnie_id selects the time for an image count, execute
// books that time on a core and starts the pass, and sync waits and releases the booking. The two
// counters are shared by all sessions under one mutex. Pair each execute with one sync before
// calling set_nnie_id again, because sync releases whatever time is current at that moment.
constexpr const char *kSource = "src/common/nnie_session";

void sleep_100us() {
    timespec left{0, 100000};
    // nanosleep writes the unslept time back into left, so a sleep interrupted by a signal resumes
    // with the remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

uint64_t NNIESession::m_nnie0_queue_time = 0;
uint64_t NNIESession::m_nnie1_queue_time = 0;
std::mutex NNIESession::m_nnie_queue_mutex;

NNIESession::NNIESession(NNIEModel *model_in, unsigned long batch, bool timed_in)
    : model(model_in), timed(timed_in), batch_size(batch) {
    src_blobs.assign(model->src_num, hiSVP_BLOB_S{});
    dst_blobs.assign(model->dst_num, hiSVP_BLOB_S{});
    if (timed) {
        session_times = model->query_times;
        m_cur_session_time = session_times.empty() ? 0 : session_times[0];
        if (batch != session_times.size())
            dqf::fatal(kSource, 23, "NNIESession");
    }
    tmp_buf = mmz_alloc(model->model.u32TmpBufSize);
    HI_U32 sizes[SVP_NNIE_MAX_NET_SEG_NUM] = {};
    HI_S32 ret = HI_MPI_SVP_NNIE_GetTskBufSize(static_cast<HI_U32>(batch), 0, &model->model, sizes, 1);
    if (ret != HI_SUCCESS) {
        // Freed by hand because the destructor does not run for an object whose constructor has
        // not finished.
        mmz_free(tmp_buf);
        dqf::fatal_code(kSource, 33, "NNIESession", static_cast<uint32_t>(ret));
    }
    task_buf = mmz_alloc(sizes[0]);
}

NNIESession::~NNIESession() {
    mmz_free(task_buf);
    mmz_free(tmp_buf);
}

void NNIESession::set_nnie_id(unsigned long n, SVP_NNIE_ID_E core) {
    nnie_id = core;
    cur_batch = n;
    if (!timed)
        return;
    // Checked before indexing with n - 1, which would wrap round for n = 0.
    if (n == 0 || n > session_times.size())
        dqf::fatal(kSource, 48, "set_nnie_id");
    m_cur_session_time = session_times[n - 1];
    // A time of 0 would book nothing, leaving the pass invisible to the choice of core.
    if (m_cur_session_time == 0) {
        std::printf("UNKNOW FATAL ERROR !!! UNKNOW ERR NNIE TIME m_cur_session_time <= 0 %d, %lld !!!",
                    static_cast<int>(n), static_cast<long long>(m_cur_session_time));
        dqf::fatal(kSource, 52, "set_nnie_id");
    }
}

void NNIESession::inner_record_nnie_time(bool auto_choose) {
    // Comparing the counters and adding the booking happen under one lock, so that two threads
    // cannot choose from the same stale values.
    std::lock_guard<std::mutex> lock(m_nnie_queue_mutex);
    if (auto_choose) {
        // A tie goes to core 1. Starting from 0 and 0, a pass of 3000 is booked on core 1; the
        // next one finds 0 < 3000 and takes core 0.
        if (m_nnie0_queue_time < m_nnie1_queue_time) {
            nnie_id = SVP_NNIE_ID_0;
            m_nnie0_queue_time += m_cur_session_time;
        } else {
            nnie_id = SVP_NNIE_ID_1;
            m_nnie1_queue_time += m_cur_session_time;
        }
        return;
    }
    (nnie_id == SVP_NNIE_ID_0 ? m_nnie0_queue_time : m_nnie1_queue_time) += m_cur_session_time;
}

int NNIESession::execute(bool instant_in, bool auto_choose) {
    instant = instant_in;
    // Has to come before forward_ctrl is filled, because automatic choice may change nnie_id.
    inner_record_nnie_time(auto_choose);
    forward_ctrl = SVP_NNIE_FORWARD_CTRL_S{};
    forward_ctrl.u32SrcNum = static_cast<HI_U32>(src_blobs.size());
    forward_ctrl.u32DstNum = static_cast<HI_U32>(dst_blobs.size());
    forward_ctrl.u32NetSegId = 0;
    forward_ctrl.enNnieId = nnie_id;
    forward_ctrl.stTmpBuf = tmp_buf;
    forward_ctrl.stTskBuf = task_buf;
    HI_S32 ret = HI_MPI_SVP_NNIE_Forward(&handle, src_blobs.data(), &model->model, dst_blobs.data(), &forward_ctrl,
                                         instant ? HI_TRUE : HI_FALSE);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kSource, 96, "execute", static_cast<uint32_t>(ret));
    return 0;
}

void NNIESession::sync() {
    // Polls only if execute asked for an instant result. The query itself blocks, and only its
    // time-out code leads to another try.
    if (instant) {
        HI_BOOL finished = HI_FALSE;
        while (HI_MPI_SVP_NNIE_Query(nnie_id, handle, &finished, HI_TRUE) == HI_ERR_SVP_NNIE_QUERY_TIMEOUT)
            sleep_100us();
    }
    std::lock_guard<std::mutex> lock(m_nnie_queue_mutex);
    uint64_t &counter = nnie_id == SVP_NNIE_ID_0 ? m_nnie0_queue_time : m_nnie1_queue_time;
    const bool both_empty = m_nnie0_queue_time == 0 && m_nnie1_queue_time == 0;
    // The counters are unsigned, so releasing 3000 from a counter of 2000 must not reach the
    // subtraction below.
    if (both_empty || counter < m_cur_session_time) {
        std::printf("A FATAL ERROR !!! UNKNOW ERR NNIE TIME LESS THAN ZERO %lld %lld %lld %d!!!",
                    static_cast<long long>(m_nnie0_queue_time), static_cast<long long>(m_nnie1_queue_time),
                    static_cast<long long>(m_cur_session_time), static_cast<int>(nnie_id));
        // A release larger than the core's booking empties the counter
        // instead of wrapping it round to a huge value.
        if (!both_empty)
            counter = 0;
        return;
    }
    counter -= m_cur_session_time;
}

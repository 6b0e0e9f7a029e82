// One execution context of an NNIEModel: blob descriptors, temporary and task
// buffers, the core of the pass and its booking in the process-wide
// per-core queue-time counters. Used by one thread at a time; destroyed
// before its model.
#pragma once

#include "models/nnie_model.h"

#include <cstdint>
#include <mutex>
#include <vector>

class NNIESession {
public:
    NNIEModel *model;
    std::vector<hiSVP_BLOB_S> src_blobs;
    std::vector<hiSVP_BLOB_S> dst_blobs;
    SVP_NNIE_ID_E nnie_id = SVP_NNIE_ID_0;
    hiSVP_MEM_INFO_S tmp_buf{};
    hiSVP_MEM_INFO_S task_buf{};
    SVP_NNIE_HANDLE handle = 0;
    SVP_NNIE_FORWARD_CTRL_S forward_ctrl{};
    bool timed;
    std::vector<uint64_t> session_times;
    uint64_t m_cur_session_time = 1;
    uint64_t cur_batch = 1;
    bool instant = true;
    uint64_t batch_size;

    // Expected time of the passes booked on each core and not yet released.
    static uint64_t m_nnie0_queue_time;
    static uint64_t m_nnie1_queue_time;
    static std::mutex m_nnie_queue_mutex;

    NNIESession(NNIEModel *model, unsigned long batch, bool timed);
    NNIESession(const NNIESession &) = delete;
    NNIESession &operator=(const NNIESession &) = delete;
    ~NNIESession();

    void set_nnie_id(unsigned long n, SVP_NNIE_ID_E core);
    void inner_record_nnie_time(bool auto_choose);
    int execute(bool instant, bool auto_choose);
    void sync();
};

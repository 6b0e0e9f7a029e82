// NNIE engine on the host: loaded network registry, one FIFO worker thread
// per core running each queued pass's CPU program, blocking queries with an
// injectable time-out, and the task-buffer size.
#include "hi_mpp_host.h"
#include "hi_mpp_host_engines.h"
#include "mpi_nnie.h"
#include "nnie_program.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr HI_U32 kCoreCount = 2;
constexpr HI_U32 kTaskBufBase = 4096;
constexpr HI_U32 kTaskBufPerInput = 256;

// Blob memory is resolved when the pass is queued; like the chip's DMA, the
// pass then works on that memory, which the caller keeps until the pass ends.
struct Pass {
    HI_U64 seq;
    std::shared_ptr<const mpp_nnie::Program> program;
    std::vector<SVP_BLOB_S> src, dst;
    std::vector<HI_U8 *> src_mem, dst_mem;
};

struct Core {
    std::mutex mutex;
    std::condition_variable queued, done;
    std::deque<Pass> queue;
    std::atomic<HI_U64> issued{0};    // last sequence number handed out (set under mutex)
    std::atomic<HI_U64> finished{0};  // every pass up to this one has ended
    std::atomic<int> waiters{0};      // queries blocked on `done`
    std::atomic<HI_U64> forwards{0};
    bool started = false;
    bool worker_idle = false;
};

// A blocking query yields this long before it sleeps: most passes end
// sooner, and a sleep and wake-up per pass would cost far more than the pass.
constexpr auto kQuerySpin = std::chrono::microseconds(200);

struct Engine {
    std::mutex models_mutex;
    std::map<HI_U32, std::shared_ptr<const mpp_nnie::Program>> models;
    HI_U32 next_model_id = 1;
    std::atomic<HI_U64> total_loads{0};
    std::atomic<HI_U32> pending_timeouts{0};
    std::atomic<HI_U64> queries{0};
    Core cores[kCoreCount];
};

// Never destroyed: workers and late unloads may outlive static destructors.
Engine &engine() {
    static Engine *e = new Engine;
    return *e;
}

HI_U32 element_size(SVP_BLOB_TYPE_E type) { return type == SVP_BLOB_TYPE_U8 ? 1 : 4; }

// Bytes a blob of this node shape spans, or 0 when its descriptor does not
// match the node.
HI_U64 blob_span(const SVP_BLOB_S &blob, const SVP_NNIE_NODE_S &node) {
    const auto &n = node.unShape.stWhc;
    const auto &b = blob.unShape.stWhc;
    if (blob.enType != node.enType || b.u32Width != n.u32Width || b.u32Height != n.u32Height ||
        b.u32Chn != n.u32Chn || blob.u32Num == 0)
        return 0;
    if (static_cast<HI_U64>(blob.u32Stride) < static_cast<HI_U64>(n.u32Width) * element_size(node.enType))
        return 0;
    return static_cast<HI_U64>(blob.u32Stride) * blob.u32Num * n.u32Height * n.u32Chn;
}

HI_U8 *resolve(HI_U64 phys, HI_U64 span) {
    if (span == 0 || span > 0xFFFFFFFFull)
        return nullptr;
    return static_cast<HI_U8 *>(mpp_host_mmz_phys_to_virt(phys, static_cast<HI_U32>(span)));
}

bool mem_ok(const SVP_MEM_INFO_S &mem, HI_U32 need) {
    return mem.u32Size >= need && resolve(mem.u64PhyAddr, mem.u32Size) != nullptr;
}

void run_pass(const Pass &pass) {
    const auto &p = *pass.program;
    const HI_U32 images = pass.src[0].u32Num;
    const std::vector<HI_U8 *> &src = pass.src_mem, &dst = pass.dst_mem;
    std::vector<mpp_nnie::NodeView> in(src.size()), out(dst.size());
    for (HI_U32 n = 0; n < images; ++n) {
        for (size_t k = 0; k < src.size(); ++k) {
            const auto &s = p.inputs[k].unShape.stWhc;
            in[k] = {src[k] + static_cast<HI_U64>(n) * s.u32Chn * s.u32Height * pass.src[k].u32Stride,
                     pass.src[k].u32Stride};
        }
        for (size_t k = 0; k < dst.size(); ++k) {
            const auto &s = p.outputs[k].unShape.stWhc;
            out[k] = {dst[k] + static_cast<HI_U64>(n) * s.u32Chn * s.u32Height * pass.dst[k].u32Stride,
                      pass.dst[k].u32Stride};
        }
        mpp_nnie::run_program(p, in.data(), out.data());
    }
}

// Takes every queued pass at once and runs them in order; waiters are woken
// once per batch, after the last pass of it has ended.
void worker(Core *core) {
    std::deque<Pass> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(core->mutex);
            while (core->queue.empty()) {
                core->worker_idle = true;
                core->queued.wait(lock);
                core->worker_idle = false;
            }
            batch.swap(core->queue);
        }
        for (const Pass &pass : batch) {
            const auto start = Clock::now();
            run_pass(pass);
            // Every pass takes measurable time, so calibration never reads 0.
            while (Clock::now() - start < std::chrono::nanoseconds(MPP_HOST_NNIE_MIN_PASS_NS)) {
            }
            core->finished.store(pass.seq);
        }
        batch.clear();
        if (core->waiters.load() > 0) {
            // Taking the mutex orders this wake-up after a waiter's last check.
            { std::lock_guard<std::mutex> lock(core->mutex); }
            core->done.notify_all();
        }
    }
}

// 31-bit handle back to the sequence number it stands for (the latest one
// issued with those low bits).
HI_U64 handle_to_seq(HI_U64 issued, SVP_NNIE_HANDLE handle) {
    HI_U64 seq = (issued & ~0x7FFFFFFFull) | static_cast<HI_U64>(handle);
    if (seq > issued)
        seq -= 0x80000000ull;
    return seq;
}

bool take_timeout(Engine &e) {
    HI_U32 n = e.pending_timeouts.load();
    while (n > 0)
        if (e.pending_timeouts.compare_exchange_weak(n, n - 1))
            return true;
    return false;
}

std::shared_ptr<const mpp_nnie::Program> find_model(const SVP_NNIE_MODEL_S *model) {
    Engine &e = engine();
    std::lock_guard<std::mutex> lock(e.models_mutex);
    auto it = e.models.find(model->u32HostModelId);
    return it == e.models.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

HI_S32 HI_MPI_SVP_NNIE_LoadModel(const SVP_SRC_MEM_INFO_S *pstModelBuf, SVP_NNIE_MODEL_S *pstModel) {
    if (pstModelBuf == nullptr || pstModel == nullptr)
        return HI_ERR_SVP_NNIE_NULL_PTR;
    std::memset(pstModel, 0, sizeof(*pstModel));
    const HI_U8 *data = resolve(pstModelBuf->u64PhyAddr, pstModelBuf->u32Size);
    if (data == nullptr)
        return HI_ERR_SVP_NNIE_BADADDR;
    auto program = std::make_shared<mpp_nnie::Program>();
    if (!mpp_nnie::parse_image(data, pstModelBuf->u32Size, *program))
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    Engine &e = engine();
    HI_U32 id;
    {
        std::lock_guard<std::mutex> lock(e.models_mutex);
        id = e.next_model_id++;
        e.models.emplace(id, program);
    }
    e.total_loads.fetch_add(1);
    pstModel->u32TmpBufSize = program->tmp_buf_size;
    pstModel->u32NetSegNum = 1;
    SVP_NNIE_SEG_S &seg = pstModel->astSeg[0];
    seg.enNetType = SVP_NNIE_NET_TYPE_CNN;
    seg.u16SrcNum = static_cast<HI_U16>(program->inputs.size());
    seg.u16DstNum = static_cast<HI_U16>(program->outputs.size());
    seg.u16MaxStep = 1;
    std::copy(program->inputs.begin(), program->inputs.end(), seg.astSrcNode);
    std::copy(program->outputs.begin(), program->outputs.end(), seg.astDstNode);
    pstModel->stBase = *pstModelBuf;
    pstModel->u32HostModelId = id;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_UnloadModel(SVP_NNIE_MODEL_S *pstModel) {
    if (pstModel == nullptr)
        return HI_ERR_SVP_NNIE_NULL_PTR;
    Engine &e = engine();
    std::lock_guard<std::mutex> lock(e.models_mutex);
    // Passes still queued keep their own reference to the program.
    if (e.models.erase(pstModel->u32HostModelId) == 0)
        return HI_ERR_SVP_NNIE_UNEXIST;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_GetTskBufSize(HI_U32 u32MaxInputNum, HI_U32, const SVP_NNIE_MODEL_S *pstModel,
                                     HI_U32 au32TskBufSize[], HI_U32 u32NetSegNum) {
    if (pstModel == nullptr || au32TskBufSize == nullptr)
        return HI_ERR_SVP_NNIE_NULL_PTR;
    if (u32NetSegNum != pstModel->u32NetSegNum || find_model(pstModel) == nullptr || u32MaxInputNum > 65536)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    for (HI_U32 s = 0; s < u32NetSegNum; ++s)
        au32TskBufSize[s] = kTaskBufBase + kTaskBufPerInput * u32MaxInputNum;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_Forward(SVP_NNIE_HANDLE *phSvpNnieHandle, const SVP_SRC_BLOB_S astSrc[],
                               const SVP_NNIE_MODEL_S *pstModel, const SVP_DST_BLOB_S astDst[],
                               const SVP_NNIE_FORWARD_CTRL_S *pstForwardCtrl, HI_BOOL) {
    if (phSvpNnieHandle == nullptr || astSrc == nullptr || pstModel == nullptr || astDst == nullptr ||
        pstForwardCtrl == nullptr)
        return HI_ERR_SVP_NNIE_NULL_PTR;
    if (pstForwardCtrl->enNnieId >= kCoreCount)
        return HI_ERR_SVP_NNIE_INVALID_DEVID;
    auto program = find_model(pstModel);
    if (program == nullptr)
        return HI_ERR_SVP_NNIE_UNEXIST;
    if (pstForwardCtrl->u32NetSegId != 0 || pstForwardCtrl->u32SrcNum != program->inputs.size() ||
        pstForwardCtrl->u32DstNum != program->outputs.size())
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    if (!mem_ok(pstForwardCtrl->stTmpBuf, program->tmp_buf_size) || !mem_ok(pstForwardCtrl->stTskBuf, kTaskBufBase))
        return HI_ERR_SVP_NNIE_BADADDR;
    Pass pass;
    pass.program = program;
    pass.src.assign(astSrc, astSrc + program->inputs.size());
    pass.dst.assign(astDst, astDst + program->outputs.size());
    const HI_U32 images = pass.src[0].u32Num;
    // Every blob must match its node, hold as many images as the first input
    // and lie in chip memory.
    auto check = [images](const std::vector<SVP_BLOB_S> &blobs, const std::vector<SVP_NNIE_NODE_S> &nodes,
                          std::vector<HI_U8 *> &memory) -> HI_S32 {
        for (size_t k = 0; k < blobs.size(); ++k) {
            const HI_U64 span = blob_span(blobs[k], nodes[k]);
            if (span == 0 || blobs[k].u32Num != images)
                return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
            memory.push_back(resolve(blobs[k].u64PhyAddr, span));
            if (memory.back() == nullptr)
                return HI_ERR_SVP_NNIE_BADADDR;
        }
        return HI_SUCCESS;
    };
    HI_S32 ret = check(pass.src, program->inputs, pass.src_mem);
    if (ret == HI_SUCCESS)
        ret = check(pass.dst, program->outputs, pass.dst_mem);
    if (ret != HI_SUCCESS)
        return ret;
    Core &core = engine().cores[pstForwardCtrl->enNnieId];
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        if (!core.started) {
            std::thread(worker, &core).detach();
            core.started = true;
        }
        pass.seq = core.issued.load() + 1;
        core.issued.store(pass.seq);
        *phSvpNnieHandle = static_cast<SVP_NNIE_HANDLE>(pass.seq & 0x7FFFFFFFull);
        core.queue.push_back(std::move(pass));
        wake = core.worker_idle;
    }
    core.forwards.fetch_add(1);
    if (wake)
        core.queued.notify_one();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_E enNnieId, SVP_NNIE_HANDLE hSvpNnieHandle, HI_BOOL *pbFinish,
                             HI_BOOL bBlock) {
    if (pbFinish == nullptr)
        return HI_ERR_SVP_NNIE_NULL_PTR;
    if (enNnieId >= kCoreCount)
        return HI_ERR_SVP_NNIE_INVALID_DEVID;
    if (hSvpNnieHandle < 0)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    Engine &e = engine();
    e.queries.fetch_add(1);
    Core &core = e.cores[enNnieId];
    const HI_U64 issued = core.issued.load();
    if (issued == 0)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    const HI_U64 seq = handle_to_seq(issued, hSvpNnieHandle);
    if (take_timeout(e)) {
        *pbFinish = HI_FALSE;
        return HI_ERR_SVP_NNIE_QUERY_TIMEOUT;
    }
    if (bBlock && core.finished.load() < seq) {
        const auto spin_until = Clock::now() + kQuerySpin;
        while (core.finished.load() < seq && Clock::now() < spin_until)
            std::this_thread::yield();
        if (core.finished.load() < seq) {
            core.waiters.fetch_add(1);
            std::unique_lock<std::mutex> lock(core.mutex);
            core.done.wait(lock, [&] { return core.finished.load() >= seq; });
            lock.unlock();
            core.waiters.fetch_sub(1);
        }
    }
    *pbFinish = core.finished.load() >= seq ? HI_TRUE : HI_FALSE;
    return HI_SUCCESS;
}

HI_VOID mpp_host_nnie_inject_query_timeouts(HI_U32 n) { engine().pending_timeouts.store(n); }
HI_U64 mpp_host_nnie_query_count(HI_VOID) { return engine().queries.load(); }
HI_U64 mpp_host_nnie_forward_count(HI_U32 core) {
    return core < kCoreCount ? engine().cores[core].forwards.load() : 0;
}
HI_U32 mpp_host_nnie_live_models(HI_VOID) {
    Engine &e = engine();
    std::lock_guard<std::mutex> lock(e.models_mutex);
    return static_cast<HI_U32>(e.models.size());
}
HI_U64 mpp_host_nnie_total_loads(HI_VOID) { return engine().total_loads.load(); }

}  // extern "C"

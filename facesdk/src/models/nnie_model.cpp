// Loading networks into chip memory (built-in scrambled images and model
// files, enciphered or plain), handing them to the NNIE and calibrating the
// time of one forward pass per image count.
#include "models/nnie_model.h"

#include "chip/chip.h"
#include "support/fatal.h"
#include "models/network_scramble.h"
#include "models/nnie_session.h"
#include "models/rc4.h"
#include "mpi_nnie.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Brings a network image into chip memory, loads it on the NNIE and measures a forward pass for
// each image count up to the batch size. Both factories fill and flush model_mem before calling
// init, which loads the model, reads the node counts of segment 0 and starts the calibration. The
// measured query_times are what timed NNIESession objects later book on the cores.
constexpr const char *kSource = "src/common/nnie_model";

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::shared_ptr<NNIEModel> new_model(unsigned long batch) {
    auto model = std::make_shared<NNIEModel>();
    model->batch_size = batch;
    return model;
}

void copy_in(NNIEModel &m, const unsigned char *bytes, uint64_t size) {
    m.model_mem = mmz_alloc(size);
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(m.model_mem.u64VirAddr)), bytes, size);
    mmz_flush(m.model_mem);
}

}  // namespace

std::shared_ptr<NNIEModel> NNIEModel::make_from_binary_stream(const unsigned char *data, unsigned long size,
                                                              unsigned long batch) {
    auto model = new_model(batch);
    model->model_mem = mmz_alloc(size);
    auto *dst = reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(model->model_mem.u64VirAddr));
    // XOR with the same key undoes the packer's XOR. The key depends on the offset, so k has to
    // count from the start of the image; byte 0, for example, is XORed with 0xA5.
    for (unsigned long k = 0; k < size; ++k)
        dst[k] = data[k] ^ dqf::network_scramble_key(k);
    mmz_flush(model->model_mem);
    model->init();
    return model;
}

std::shared_ptr<NNIEModel> NNIEModel::make_from_file(const char *path, unsigned long batch, bool enciphered) {
    auto model = new_model(batch);
    if (enciphered) {
        RC4 cipher;
        cipher.set_key(dqf::model_file_key(), dqf::kModelFileKeyLength);
        std::vector<unsigned char> plain;
        // An unreadable or empty enciphered file stops like a plain one.
        if (!cipher.decryption(path, plain))
            dqf::fatal(kSource, 40, "make_from_file");
        if (plain.empty())
            dqf::fatal(kSource, 45, "make_from_file");
        copy_in(*model, plain.data(), plain.size());
        model->init();
        return model;
    }
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        dqf::fatal(kSource, 40, "make_from_file");
    std::fseek(file, 0, SEEK_END);
    long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    // Catches both an empty file and the -1 that ftell returns on failure, before the size is cast
    // to an unsigned type.
    if (size <= 0) {
        std::fclose(file);
        dqf::fatal(kSource, 45, "make_from_file");
    }
    model->model_mem = mmz_alloc(static_cast<uint64_t>(size));
    size_t got = std::fread(reinterpret_cast<void *>(static_cast<uintptr_t>(model->model_mem.u64VirAddr)), 1,
                            static_cast<size_t>(size), file);
    // A short read counts as a failure, so that a partly filled image is not passed to init.
    if (got != static_cast<size_t>(size)) {
        std::fclose(file);
        dqf::fatal(kSource, 45, "make_from_file");
    }
    mmz_flush(model->model_mem);
    std::fclose(file);
    model->init();
    return model;
}

void NNIEModel::init() {
    HI_S32 ret = HI_MPI_SVP_NNIE_LoadModel(&model_mem, &model);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kSource, 67, "init", static_cast<uint32_t>(ret));
    // Set only once the load has succeeded; the destructor relies on it to unload nothing that was
    // never loaded.
    loaded_ = true;
    src_num = model.astSeg[0].u16SrcNum;
    dst_num = model.astSeg[0].u16DstNum;
    auto_calculate_query_time();
}

void NNIEModel::auto_calculate_query_time() {
    // The table gets one entry per image count, because a timed NNIESession requires its batch to
    // equal the table's length.
    query_times.resize(batch_size, 0);
    if (batch_size == 0)
        return;  // nothing to measure; chip memory of 0 bytes cannot be had
    // The blobs are created once for the full batch, and each pass only lowers u32Num: a batch of
    // 4 runs passes of 1, 2, 3 and 4 images in the same buffers.
    std::vector<hiSVP_BLOB_S> inputs, outputs;
    for (uint64_t k = 0; k < src_num; ++k)
        inputs.push_back(create_blob(model.astSeg[0].astSrcNode[k], batch_size));
    for (uint64_t k = 0; k < dst_num; ++k)
        outputs.push_back(create_blob(model.astSeg[0].astDstNode[k], batch_size));
    {
        // Untimed, since the times do not exist yet: each pass books the default session time of 1
        // and sync releases it again. The inner scope ends the session before its blobs are
        // destroyed.
        NNIESession session(this, batch_size, false);
        for (uint64_t n = 1; n <= batch_size; ++n) {
            for (auto &b : inputs) {
                b.u32Num = static_cast<HI_U32>(n);
                mmz_flush_blob(b);
            }
            for (auto &b : outputs)
                b.u32Num = static_cast<HI_U32>(n);
            session.src_blobs = inputs;
            session.dst_blobs = outputs;
            session.set_nnie_id(n, SVP_NNIE_ID_0);
            const uint64_t start = monotonic_ns();
            session.execute(true, true);
            session.sync();
            // The integer division drops fractions of a microsecond before scaling back to
            // nanoseconds: 2,345,678 ns becomes 2345 and is stored as 2,345,000.
            const float elapsed = static_cast<float>((monotonic_ns() - start) / 1000);
            query_times[n - 1] = static_cast<uint64_t>((elapsed + 0) * 1000);
        }
    }
    for (auto &b : outputs)
        destroy_blob(b);
    for (auto &b : inputs)
        destroy_blob(b);
}

// Returns 0 for a count that was not calibrated. Testing n >= 1 first keeps a negative n from
// turning into a huge index.
uint64_t NNIEModel::query_used_time(int n) const {
    if (n >= 1 && static_cast<uint64_t>(n) <= query_times.size())
        return query_times[static_cast<size_t>(n) - 1];
    return 0;
}

// Unloads the network before freeing the chip memory that holds its image. A physical address of 0
// is the initial state of model_mem, with nothing to free.
NNIEModel::~NNIEModel() {
    if (loaded_) {
        HI_S32 ret = HI_MPI_SVP_NNIE_UnloadModel(&model);
        if (ret != HI_SUCCESS)
            dqf::fatal_code(kSource, 78, "~NNIEModel", static_cast<uint32_t>(ret));
    }
    if (model_mem.u64PhyAddr != 0)
        mmz_free(model_mem);
}

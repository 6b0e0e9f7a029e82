// A network loaded on the NNIE: its image in chip memory, the platform's
// description of segment 0 and the calibrated time of one forward pass per
// image count. Always owned through std::shared_ptr.
#pragma once

#include "hi_nnie.h"

#include <cstdint>
#include <memory>
#include <vector>

class NNIEModel {
public:
    hiSVP_MEM_INFO_S model_mem{};
    SVP_NNIE_MODEL_S model{};
    uint64_t src_num = 0;
    uint64_t dst_num = 0;
    std::vector<uint64_t> query_times;  // entry n-1: ns of one pass of n images
    uint64_t batch_size = 1;

    // A built-in image of `size` bytes, stored scrambled.
    static std::shared_ptr<NNIEModel> make_from_binary_stream(const unsigned char *data, unsigned long size,
                                                              unsigned long batch);
    // A model file, RC4-enciphered or plain as the caller says.
    static std::shared_ptr<NNIEModel> make_from_file(const char *path, unsigned long batch, bool enciphered);

    void init();
    void auto_calculate_query_time();
    uint64_t query_used_time(int n) const;
    void print_model_info() const {}

    NNIEModel() = default;
    NNIEModel(const NNIEModel &) = delete;
    NNIEModel &operator=(const NNIEModel &) = delete;
    ~NNIEModel();

private:
    bool loaded_ = false;
};

// Fuzz target: a network description, then (after a NUL byte) a weight file;
// the network is built in both number formats, its weights loaded and, when
// small, run forward once on a fixed input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platenet/network.h"

namespace {

// A file in memory reachable by path.
class MemoryFile {
public:
    MemoryFile(const uint8_t *data, size_t size) : fd_(memfd_create("platenet_fuzz", 0))
    {
        if (fd_ >= 0 && size > 0 && write(fd_, data, size) != static_cast<ssize_t>(size)) {
            close(fd_);
            fd_ = -1;
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    const char *path() const { return path_.c_str(); }

private:
    int fd_;
    std::string path_;
};

// Keeps one pass to a few milliseconds.
constexpr int64_t kMaxElements = 1 << 16;

bool small_enough(const network *net)
{
    int64_t total = net->inputs + net->workspace_size / 4;
    for (int i = 0; i < net->n; ++i)
        total += net->layers[i].outputs;
    return total <= kMaxElements;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    gpu_index = -1;
    const uint8_t *split = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t cfg_size = split ? static_cast<size_t>(split - data) : size;
    MemoryFile cfg(data, cfg_size);
    if (!cfg.ok())
        return 0;
    for (int ffmt : {FFMT_FLT32, FFMT_FIX16}) {
        network *net = parse_network_cfg(cfg.path(), ffmt, 0);
        if (!net)
            continue;
        bool loaded = true;
        if (split) {
            MemoryFile weights(split + 1, size - cfg_size - 1);
            loaded = weights.ok() && load_weights(net, weights.path()) == 0;
        }
        if (loaded && small_enough(net)) {
            std::vector<float> input(static_cast<size_t>(net->inputs));
            for (size_t i = 0; i < input.size(); ++i)
                input[i] = static_cast<float>(i % 17) / 16.0f - 0.25f;
            network_predict(net, input.data());
        }
        network_release(net);
    }
    return 0;
}

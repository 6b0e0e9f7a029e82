// Fuzz target: the plate runtime's picture loader. Three leading bytes choose
// the requested size, channel count and preparation; the rest is the file.
#include <stb/stb_image.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platenet/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int w = data[0] % 33, h = data[1] % 33;
    const int c = data[2] % 6;  // 5 is out of range on purpose
    const int type = data[2] / 6 % 4;
    data += 3;
    size -= 3;
    // Pictures declared larger than a megapixel only cost memory here.
    int pw = 0, ph = 0, pc = 0;
    if (stbi_info_from_memory(data, static_cast<int>(size), &pw, &ph, &pc) &&
        static_cast<int64_t>(pw) * ph > (1 << 20))
        return 0;
    int fd = memfd_create("platenet_image", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        image im = load_image(path.c_str(), w, h, c);
        if (im.data && (im.w <= 0 || im.h <= 0 || im.c <= 0))
            __builtin_trap();
        free_image(im);
        image orig{}, out{};
        load_args args{};
        args.path = const_cast<char *>(path.c_str());
        args.w = w ? w : 1;
        args.h = h ? h : 1;
        args.orig = &orig;
        args.out = &out;
        args.type = type;
        load_data_blocking(args);
        free_image(orig);
        free_image(out);
    }
    close(fd);
    return 0;
}

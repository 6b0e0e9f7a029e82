// Face library benchmark: enrolments per second into a library growing to
// N faces (default 10,000), beside writing the same picture and crop bytes
// as plain files; then the open time of that library beside a plain copy
// of its main database. Usage: facemw_group_bench [faces] [folder].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "iva_group.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never jumps when the system time is set, so the differences stay valid.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A picture of about the size of an enrolment JPEG, distinct per index.
std::vector<uint8_t> picture(int index, size_t size)
{
    // The same index and size give the same bytes, so the plain-file pass can write what the
    // library received without keeping it in memory. The size must be at least 2 for the marker
    // below.
    std::vector<uint8_t> bytes(size);
    uint32_t state = 2166136261u ^ static_cast<uint32_t>(index);
    for (auto &b : bytes) {
        // The unsigned arithmetic wraps on purpose. The top byte is used because the low bits of
        // such a generator repeat after few steps.
        state = state * 16777619u + 0x9E3779B9u;
        b = static_cast<uint8_t>(state >> 24);
    }
    // FF D8 is the marker that starts a JPEG file; the rest is no real picture.
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    return bytes;
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file) {
        fwrite(data.data(), 1, data.size(), file);
        fclose(file);
    }
}

} // namespace

int main(int argc, char **argv)
{
    int faces = argc > 1 ? atoi(argv[1]) : 10000;
    const char *tmp = getenv("TMPDIR");
    std::string folder = argc > 2 ? argv[2] : std::string(tmp && *tmp ? tmp : "/tmp") + "/group_bench_XXXXXX";
    // mkdtemp replaces the six X characters in place, so folder then holds the real name. A folder
    // given by the user is taken as it is.
    if (argc <= 2 && mkdtemp(&folder[0]) == nullptr)
        return 1;
    const size_t picture_size = 20000, crop_size = 6000, feature_size = 512;
    std::vector<uint8_t> feature(feature_size, 7);
    char version[] = "bench-model";

    if (iva_group_interface_init(folder.c_str()) != 0) {
        fprintf(stderr, "init failed\n");
        return 1;
    }
    // The clock starts after init, so only the enrolments are timed, along with making their test
    // bytes, which the plain pass does as well.
    Clock::time_point start = Clock::now();
    for (int i = 0; i < faces; i++) {
        // Crops use the indices -1, -2 and so on, so none shares its start value with a picture.
        std::vector<uint8_t> pic = picture(i, picture_size), crop = picture(-i - 1, crop_size);
        // The item only points to the picture, crop, feature and version, so all of them must live
        // until the enrolment call returns.
        IVA_GROUP_FACE_ITEM_ST head, item{};
        iva_group_face_list_init(&head);
        item.image_in_mem = 1;
        item.image.len = static_cast<uint32_t>(pic.size());
        item.image_data = pic.data();
        item.crop_in_mem = 1;
        item.crop.len = static_cast<uint32_t>(crop.size());
        item.crop_data = crop.data();
        item.model = {0.5f, -2.0f, version};
        item.feature_len = static_cast<uint32_t>(feature.size());
        item.feature = feature.data();
        iva_group_face_list_add(&head, &item);
        IVA_GROUP_ONE_FACE_ST one;
        if (iva_group_interface_add_one_face(&head, &one) != 0) {
            fprintf(stderr, "enrolment %d failed\n", i);
            return 1;
        }
    }
    double enrol_s = seconds_since(start);
    // The library has to be closed here, so that the open test below starts from a closed one.
    iva_group_interface_deinit();

    // Reference: the same bytes written as plain files.
    std::string plain = folder + "/plain";
    mkdir(plain.c_str(), 0700);
    start = Clock::now();
    for (int i = 0; i < faces; i++) {
        write_file(plain + "/p" + std::to_string(i), picture(i, picture_size));
        std::vector<uint8_t> crop = picture(-i - 1, crop_size);
        // The feature is added to the crop file, so each face writes 20000 + 6512 bytes in two
        // files.
        crop.insert(crop.end(), feature.begin(), feature.end());
        write_file(plain + "/c" + std::to_string(i), crop);
    }
    double plain_s = seconds_since(start);

    const int opens = 5;
    start = Clock::now();
    for (int i = 0; i < opens; i++) {
        if (iva_group_interface_init(folder.c_str()) != 0)
            return 1;
        // Closing is part of the measured time, averaged over five rounds.
        iva_group_interface_deinit();
    }
    double open_s = seconds_since(start) / opens;
    start = Clock::now();
    // The time for the copy includes starting a shell and cp.
    for (int i = 0; i < opens; i++)
        std::system(("cp '" + folder + "/face.db' '" + folder + "/copy.db'").c_str());
    double copy_s = seconds_since(start) / opens;

    printf("faces                 %d\n", faces);
    printf("enrolments per second %.1f\n", faces / enrol_s);
    // A ratio of 2.0 means that the library took twice as long as the plain files.
    printf("plain writes per face per second %.1f (library/plain time ratio %.1f)\n", faces / plain_s,
           enrol_s / plain_s);
    printf("library open          %.1f ms\n", open_s * 1000);
    printf("plain copy of face.db %.1f ms (open/copy ratio %.1f)\n", copy_s * 1000, open_s / copy_s);
    // Only the temporary folder made above is removed; a folder named by the user keeps the
    // library and the copies.
    if (argc <= 2)
        std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
}

// Fuzz target of the face library's file readers: the data record appended
// to a face crop (found from the end of the file) with its info JSON, and
// the start-up check of a database file, both on the same bytes. The same
// readers must refuse the bytes behind a link and a FIFO at once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_memory.h"
#include "iva_group_stor.h"

namespace {

const std::string &scratch_path()
{
    static std::string path = [] {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/group_record_XXXXXX";
        int fd = mkstemp(&pattern[0]);
        if (fd >= 0)
            close(fd);
        return pattern;
    }();
    return path;
}

// A link to the scratch file and a FIFO beside it.
struct Planted {
    std::string link, fifo;
};

const Planted &planted()
{
    static Planted p = [] {
        Planted made{scratch_path() + ".link", scratch_path() + ".fifo"};
        unlink(made.link.c_str());
        unlink(made.fifo.c_str());
        if (symlink(scratch_path().c_str(), made.link.c_str()) != 0 || mkfifo(made.fifo.c_str(), 0600) != 0)
            abort();
        atexit([] {
            unlink((scratch_path() + ".link").c_str());
            unlink((scratch_path() + ".fifo").c_str());
        });
        return made;
    }();
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = scratch_path();
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    fwrite(data, 1, size, file);
    fclose(file);

    uint32_t value = 0;
    iva_group_file_get_dq_data_size(path.c_str(), &value);
    iva_group_jpeg_get_real_jpeg_size(path.c_str(), &value);
    uint8_t feature[512];
    iva_group_file_get_feature(path.c_str(), feature, sizeof(feature), &value);
    iva_group_dq_data *rec = nullptr;
    if (iva_group_file_get_dq_data(path.c_str(), &rec) == 0) {
        char version[256] = "";
        IVA_GROUP_FEATURE_INFO_ST model = {0, 0, version};
        iva_gorup_trans_json_to_info(rec->json, &model, sizeof(version));
        bl_free(rec);
    }
    iva_group_db_check_face_db(path.c_str());
    unlink((path + "-journal").c_str());

    for (const std::string *other : {&planted().link, &planted().fifo}) {
        if (iva_group_file_get_feature(other->c_str(), feature, sizeof(feature), &value) == 0 ||
            iva_group_file_get_dq_data_size(other->c_str(), &value) == 0 ||
            iva_group_file_read(other->c_str(), feature, sizeof(feature), &value) == 0 ||
            iva_group_db_check_face_db(other->c_str()) == 0)
            __builtin_trap();
    }
    return 0;
}

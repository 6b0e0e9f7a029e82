// Fuzz target: a sector store's index file. The input becomes ".mfs.config"
// of a fresh store folder holding one data file and planted entries (a link
// to an outside folder "l", a link to an outside file "d/ln", a FIFO "d/p",
// a link to an empty outside folder "e"), and the store is checked; the
// check must never change anything outside the store folder nor wait.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_debug.h"
#include "ml_mfs.h"

namespace {

std::string make_root()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mfs_fuzz_XXXXXX";
    char *made = mkdtemp(&pattern[0]);
    if (made == nullptr)
        abort();
    return pattern;
}

void write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    if (size > 0)
        fwrite(data, 1, size, f);
    fclose(f);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string root = [] {
        bl_dbg_level_set(BL_MOD_MFS, 0);
        std::string made = make_root();
        static std::string cleanup;
        cleanup = made;
        atexit([] {
            unlink((cleanup + "/outside").c_str());
            unlink((cleanup + "/outdir/v").c_str());
            rmdir((cleanup + "/outdir").c_str());
            rmdir((cleanup + "/outempty").c_str());
            rmdir((cleanup + "/s").c_str());
            rmdir(cleanup.c_str());
        });
        return made;
    }();
    // root/outside is a sibling of the store root/s, named as "../outside".
    std::string store = root + "/s";
    std::string outside = root + "/outside";
    mkdir(store.c_str(), 0700);
    mkdir((store + "/d").c_str(), 0700);
    mkdir((root + "/outdir").c_str(), 0700);
    mkdir((root + "/outempty").c_str(), 0700);
    write_file(outside, "x", 1);
    write_file(root + "/outdir/v", "z", 1);
    write_file(store + "/d/f", "y", 1);
    symlink((root + "/outdir").c_str(), (store + "/l").c_str());
    symlink(outside.c_str(), (store + "/d/ln").c_str());
    symlink((root + "/outempty").c_str(), (store + "/e").c_str());
    mkfifo((store + "/d/p").c_str(), 0600);
    write_file(store + "/" + MFS_CONFIG_NAME, data, size > (1 << 20) ? (1 << 20) : size);
    mfs_store s{};
    std::strncpy(s.path, store.c_str(), sizeof s.path - 1);
    ml_mfs_check(&s);
    if (!exists(outside) || !exists(root) || !exists(root + "/outdir/v") || !exists(root + "/outempty"))
        __builtin_trap();
    for (const char *name : {"/d/f", "/d/ln", "/d/p", "/l", "/e"})
        unlink((store + name).c_str());
    rmdir((store + "/d").c_str());
    unlink((store + "/" + MFS_CONFIG_NAME).c_str());
    return 0;
}

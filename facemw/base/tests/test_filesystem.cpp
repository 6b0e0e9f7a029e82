// File wrappers: file-system sizes against stat -f, the durable flush, file
// sizes, the one-level removal and the two-level size sum.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bl_filesystem.h"
#include "bl_thread_info.h"
#include "testsupport/testsupport.h"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

class FileWrappers : public ::testing::Test {
protected:
    void SetUp() override { bl_dbg_thr_init(nullptr); }
    TempDir dir_;
};

// The zero defaults matter: if the command prints nothing usable, block_size stays 0 and the
// caller's check stops the test before it compares meaningless figures.
struct StatFs {
    uint64_t block_size = 0, blocks = 0, free_blocks = 0;
};

// Figures of coreutils' stat -f: fundamental block size, total and free blocks.
StatFs stat_f(const std::string &path)
{
    std::istringstream in(testsupport::command_output("stat -f -c '%S %b %f' '" + path + "'"));
    StatFs fs;
    in >> fs.block_size >> fs.blocks >> fs.free_blocks;
    return fs;
}

TEST_F(FileWrappers, DiskSizesEqualStatF)
{
    // Totals do not move: every kind of file system the wrappers meet.
    for (const std::string &path : {dir_.path(), std::string("/"), std::string("/dev/shm"), std::string("/proc")}) {
        StatFs fs = stat_f(path);
        ASSERT_GT(fs.block_size, 0u) << path;
        uint64_t total = 0, free_bytes = 0;
        ASSERT_EQ(bl_disk_size(path.c_str(), &total), 0) << path;
        EXPECT_EQ(total, fs.blocks * fs.block_size) << path;
        ASSERT_EQ(bl_disk_free_size(path.c_str(), &free_bytes), 0) << path;
        // Between the two calls other programs may write to these file systems, so only facts that
        // hold at any moment are checked here: free is at most the total and a whole number of
        // blocks.
        EXPECT_LE(free_bytes, total) << path;
        EXPECT_EQ(free_bytes % fs.block_size, 0u) << path;
    }
    testsupport::StdoutCapture capture;
    uint64_t out = 0;
    EXPECT_EQ(bl_disk_size("/no/such/path", &out), -1);
    EXPECT_EQ(bl_disk_free_size("/no/such/path", &out), -1);
    std::string log = capture.stop();
    EXPECT_NE(log.find("[sdm]:stor_fs_size fail\n"), std::string::npos);
    EXPECT_NE(log.find("[sdm]:stor_fs_free_size fail\n"), std::string::npos);
    // Free space moves with every writer of a shared file system, so it is
    // compared on a file system of the test's own: a tmpfs mounted in a mount
    // namespace of a child, before and after a write of 1 MiB.
    const std::string mnt = dir_.file("own");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // The mount lives in the child's namespace and goes away with the child, so nothing has to be
    // unmounted even when a check returns early.
    int status = testsupport::run_in_child([&] {
        // The order counts: first a mount namespace of its own, then every mount marked private,
        // then the tmpfs. Without the private step the new mount could spread back to the
        // namespace the child came from. Any failure gives 77, which the parent turns into a skip.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0)
            return 77;
        // Round 0 measures the empty file system and round 1 measures it again after 1 MiB has
        // been written.
        for (int round = 0; round < 2; round++) {
            if (round == 1)
                write_file(mnt + "/filler", std::string(1 << 20, 'x'));
            StatFs fs = stat_f(mnt);
            uint64_t total = 0, free_bytes = 0;
            if (bl_disk_size(mnt.c_str(), &total) != 0 || bl_disk_free_size(mnt.c_str(), &free_bytes) != 0)
                return 1;
            // The shift binds tighter than the comparison, so the total must be 8388608 bytes, the
            // size=8m of the mount.
            if (total != 8u << 20 || total != fs.blocks * fs.block_size)
                return 2;
            // round << 20 is 0 and then 1048576, so the free size must be 8388608 and then
            // 7340032. The return value 3 + round tells which round failed.
            if (free_bytes != fs.free_blocks * fs.block_size || free_bytes != total - (round << 20))
                return 3 + round;
        }
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "no mount namespace of the test's own (needs root)";
    EXPECT_EQ(status, 0) << "1 call failed, 2 total, 3 free, 4 free after the write";
}

TEST_F(FileWrappers, FsyncFlushesToTheFileAndReportsFailures)
{
    std::string path = dir_.file("durable.bin");
    FILE *file = bl_fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(bl_fwrite("0123456789", 1, 10, file), 10u);
    // The ten bytes sit in the stdio buffer and the size is read by path, so it is still 0. A
    // bl_fsync that synchronised the descriptor without flushing the stream first would leave it 0
    // below as well.
    EXPECT_EQ(bl_get_file_size(path.c_str()), 0) << "still in the stream's buffer";
    EXPECT_EQ(bl_fsync(file), 0);
    EXPECT_EQ(bl_get_file_size(path.c_str()), 10);
    EXPECT_EQ(bl_fclose(file), 0);

    // A pipe cannot be synchronised to a device: the failure is reported.
    FILE *pipe = popen("cat > /dev/null", "w");
    ASSERT_NE(pipe, nullptr);
    // fsync works on files and refuses a pipe with an error; the wrapper has to pass that on
    // although flushing the stream succeeds.
    EXPECT_EQ(bl_fsync(pipe), -1);
    pclose(pipe);
    EXPECT_EQ(bl_fsync(nullptr), -1);
}

TEST_F(FileWrappers, FileSizesAndStreamPosition)
{
    std::string path = dir_.file("sized.bin");
    write_file(path, std::string(1234, 'x'));
    EXPECT_EQ(bl_get_file_size(path.c_str()), 1234);
    EXPECT_NE(bl_get_file_size(dir_.file("absent").c_str()), 0);
    // A missing file gives a negative value, so callers can tell it from an empty one, whose size
    // is 0.
    EXPECT_LT(bl_get_file_size(dir_.file("absent").c_str()), 0);
    FILE *file = bl_fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(bl_fseek(file, 100, SEEK_SET), 0);
    // The size is that of the whole file, not of what follows position 100, and the caller's
    // position must survive the measurement.
    EXPECT_EQ(bl_get_file_size1(file), 1234);
    EXPECT_EQ(bl_ftell(file), 100) << "the position is restored";
    char buf[2000];
    // From position 100 there are 1234 - 100 = 1134 bytes left. Asking for 2000 gives a short
    // count and sets the end-of-file flag but not the error flag.
    EXPECT_EQ(bl_fread(buf, 1, sizeof buf, file), 1134u);
    EXPECT_NE(bl_feof(file), 0);
    EXPECT_EQ(bl_ferror(file), 0);
    bl_fclose(file);
}

TEST_F(FileWrappers, AccessChecksAndMkdir)
{
    std::string file = dir_.file("plain");
    write_file(file, "x");
    EXPECT_EQ(bl_access_file(file.c_str()), 0);
    // Both checks look at the kind of entry and not just at its existence: a file fails the folder
    // check and a folder fails the file check.
    EXPECT_EQ(bl_access_dir(file.c_str()), -1);
    EXPECT_EQ(bl_access_file(dir_.path().c_str()), -1);
    EXPECT_EQ(bl_access_dir(dir_.path().c_str()), 0);
    EXPECT_EQ(bl_access_dir(dir_.file("absent").c_str()), -1);

    std::string sub = dir_.file("sub");
    EXPECT_EQ(bl_mkdir(sub.c_str()), 0);
    struct stat st;
    ASSERT_EQ(bl_stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // This sets a known mode, so a second bl_mkdir that reset the permissions would show.
    ASSERT_EQ(chmod(sub.c_str(), 0700), 0);
    EXPECT_EQ(bl_mkdir(sub.c_str()), 0);
    ASSERT_EQ(bl_stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing path is left alone";
    // An existing regular file also gives 0, so success does not prove that the path is a folder;
    // bl_access_dir tells that.
    EXPECT_EQ(bl_mkdir(file.c_str()), 0);
    EXPECT_EQ(bl_access(sub.c_str(), F_OK), 0);
    EXPECT_EQ(bl_rename(file.c_str(), (file + "2").c_str()), 0);
    EXPECT_EQ(bl_move((file + "2").c_str(), file.c_str()), 0);
    EXPECT_EQ(bl_remove(file.c_str()), 0);
    EXPECT_NE(bl_access(file.c_str(), F_OK), 0);
    // The error must be fetched straight after the failed access, since another library call in
    // between could replace it.
    EXPECT_EQ(bl_get_error(), ENOENT);
}

TEST_F(FileWrappers, RmdirRemovesOneLevel)
{
    std::string top = dir_.file("faces");
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    write_file(top + "/a.jpg", "a");
    write_file(top + "/b.jpg", "b");
    // An empty subfolder can go in a single step, so it does not stop the removal of its parent.
    ASSERT_EQ(mkdir((top + "/empty").c_str(), 0755), 0);
    EXPECT_EQ(bl_rmdir(top.c_str()), 0);
    EXPECT_NE(access(top.c_str(), F_OK), 0);

    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/full").c_str(), 0755), 0);
    write_file(top + "/full/keep.jpg", "k");
    testsupport::StdoutCapture capture;
    // The removal does not descend, so a subfolder that still holds a file makes the call fail and
    // the file survives.
    EXPECT_NE(bl_rmdir(top.c_str()), 0);
    EXPECT_EQ(bl_rmdir(nullptr), -1);
    std::string log = capture.stop();
    EXPECT_EQ(testsupport::read_file(top + "/full/keep.jpg"), "k");
    EXPECT_NE(log.find("bl_rmdir bl_remove err " + top + "/full, Directory not empty !!!\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("input param is NULL\n"), std::string::npos);
}

TEST_F(FileWrappers, RmdirNeverActsOnACutName)
{
    // A folder whose path is longer than the 511 characters of an entry
    // name: cutting "folder/entry" would name a sibling of the folder.
    std::string parent = dir_.path();
    // Each round adds a slash and at most 100 characters, well within the limit for a single name.
    // Starting at 30, the length goes 131, 232, 333, 434, and the last round adds 17 to reach 451.
    while (parent.size() < 450)
        parent += "/" + std::string(std::min<size_t>(100, 450 - parent.size()), 'p');
    std::string deep = parent + "/" + std::string(100, 'd');
    // mkdir -p makes the whole chain of folders, and "ok" is printed only if that succeeded.
    ASSERT_EQ(testsupport::command_output("mkdir -p '" + deep + "' && echo ok"), "ok\n");
    write_file(deep + "/entry", "e");
    // With a parent of 451 characters, the first 511 characters are the parent, a slash and 59 of
    // the 100 letters d. That is a valid name beside deep, and the next check confirms where it
    // lies.
    std::string sibling = (deep + "/entry").substr(0, 511);
    ASSERT_EQ(sibling.rfind(parent + "/d", 0), 0u);
    write_file(sibling, "bystander");
    testsupport::StdoutCapture capture;
    EXPECT_NE(bl_rmdir(deep.c_str()), 0);
    capture.stop();
    // The call has to fail without touching either file: not the one whose name equals the cut
    // path, and not the real entry.
    EXPECT_EQ(testsupport::read_file(sibling), "bystander");
    EXPECT_EQ(testsupport::read_file(deep + "/entry"), "e");
}

TEST_F(FileWrappers, PathDuSumsTheSecondLevelOnly)
{
    std::string top = dir_.file("store");
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    // These ten bytes lie directly in the top folder and must not be counted; the sum is 5 + 7 =
    // 12 from the files in sub.
    write_file(top + "/first_level.bin", std::string(10, 'x'));
    ASSERT_EQ(mkdir((top + "/sub").c_str(), 0755), 0);
    write_file(top + "/sub/five", std::string(5, 'x'));
    write_file(top + "/sub/seven", std::string(7, 'x'));
    uint64_t total = 0;
    EXPECT_EQ(bl_path_du(top.c_str(), &total), 0);
    EXPECT_EQ(total, 12u);

    // A folder at the second level counts with its own size; nothing below it.
    ASSERT_EQ(mkdir((top + "/sub/deeper").c_str(), 0755), 0);
    write_file(top + "/sub/deeper/ignored", std::string(1000, 'x'));
    struct stat st;
    // The size of a folder differs between file systems, so it is read here and not written as a
    // constant. The 1000 bytes inside it stay out of the sum.
    ASSERT_EQ(stat((top + "/sub/deeper").c_str(), &st), 0);
    EXPECT_EQ(bl_path_du(top.c_str(), &total), 0);
    EXPECT_EQ(total, 12u + static_cast<uint64_t>(st.st_size));

    EXPECT_EQ(bl_path_du(dir_.file("absent").c_str(), &total), 0);
    // total held a positive sum before this call, so the 0 shows that the output is written even
    // when there is no folder to read.
    EXPECT_EQ(total, 0u);
    testsupport::StdoutCapture capture;
    EXPECT_EQ(bl_path_du(nullptr, &total), -1);
    EXPECT_EQ(bl_path_du(top.c_str(), nullptr), -1);
    capture.stop();
}

TEST_F(FileWrappers, DirectoryWalk)
{
    write_file(dir_.file("one"), "1");
    DIR *dir = bl_opendir(dir_.path().c_str());
    ASSERT_NE(dir, nullptr);
    // The position is taken before the first read, so seeking back to it makes the entries
    // readable again after the walk has reached its end.
    long start = bl_telldir(dir);
    int names = 0;
    while (bl_readdir(dir, nullptr) != nullptr)
        names++;
    // The walk includes "." and ".." besides the one file.
    EXPECT_EQ(names, 3);
    EXPECT_EQ(bl_seekdir(dir, start), 0);
    EXPECT_NE(bl_readdir(dir, nullptr), nullptr);
    EXPECT_EQ(bl_rewinddir(dir), 0);
    EXPECT_EQ(bl_closedir(dir), 0);
    EXPECT_EQ(bl_sync(), 0);
    // The bitwise or calls all five without stopping early, and the result is 0 only if each of
    // them returned 0.
    EXPECT_EQ(bl_mount_check() | bl_mount() | bl_umount() | bl_umount2() | bl_format(), 0);
}

} // namespace

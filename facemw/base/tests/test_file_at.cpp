// Folder-relative file doors and the folder removal against links, FIFOs,
// devices and folders planted where a file is expected: each is refused
// (or, when removed, removed itself) and nothing outside the folder changes.
// Calls that could wait on a FIFO run in a child under a time limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bl_file_at.h"
#include "bl_filesystem.h"
#include "testsupport/testsupport.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

// lstat looks at the entry itself, so a link counts as present even when its target is gone, and a
// removed link counts as absent while its target lives on.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs body in a child that is killed after a few seconds: body's result,
// or -1 when it hung.
int bounded(const std::function<int()> &body)
{
    return testsupport::run_in_child([&] {
        // The alarm is set in the child, where SIGALRM ends the process by default. A call stuck
        // on a FIFO therefore costs one failed check after ten seconds and not a hung test run.
        alarm(10);
        return body();
    });
}

// Each test starts with a folder holding one entry of each kind (file, link to a file, link to a
// folder, FIFO, subfolder with a file) next to a folder called outside. The links lead there, so a
// call that follows one has something to damage.
class FileAt : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
        write_file(outside_ + "/victim", "outside");
        write_file(folder_ + "/plain", "plain");
        ASSERT_EQ(symlink((outside_ + "/victim").c_str(), (folder_ + "/link").c_str()), 0);
        ASSERT_EQ(symlink(outside_.c_str(), (folder_ + "/linked_dir").c_str()), 0);
        ASSERT_EQ(mkfifo((folder_ + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((folder_ + "/sub").c_str(), 0700), 0);
        write_file(folder_ + "/sub/inner", "inner");
    }
    // This runs after every test of the fixture, so a call that wrote or deleted through a link
    // fails its test even if the test body did not look.
    void TearDown() override { EXPECT_EQ(read_file(outside_ + "/victim"), "outside"); }
    // The caller owns the descriptor and closes it.
    int folder_fd() const { return open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    // dir_ has to stay above the two paths: members are initialised in the order they are
    // declared, and both initialisers call dir_.file.
    testsupport::TempDir dir_{"file_at"};
    std::string folder_ = dir_.file("folder"), outside_ = dir_.file("outside");
};

TEST_F(FileAt, OnlyRegularFilesOpenAndNothingWaits)
{
    // An ordinary read-only open of a FIFO waits for a writer, so the EINVAL rows also show that
    // the open does not block. O_WRONLY is refused even for the plain file.
    struct Case {
        std::string path;
        int mode, error; // error 0: opens
    } cases[] = {
        {folder_ + "/plain", O_RDONLY, 0},
        {folder_ + "/plain", O_RDWR, 0},
        {folder_ + "/link", O_RDONLY, ELOOP},
        {folder_ + "/link", O_RDWR, ELOOP},
        {folder_ + "/fifo", O_RDONLY, EINVAL},
        {folder_ + "/fifo", O_RDWR, EINVAL},
        {folder_ + "/sub", O_RDONLY, EINVAL},
        {"/dev/null", O_RDONLY, EINVAL},
        {folder_ + "/linked_dir/victim", O_RDONLY, ELOOP}, // a link at the folder's name
        {folder_ + "/sub/inner", O_RDONLY, 0},
        {folder_ + "/", O_RDONLY, EINVAL},
        {folder_ + "/missing", O_RDONLY, ENOENT},
        {folder_ + "/plain", O_WRONLY, EINVAL},
    };
    for (const Case &c : cases) {
        int status = bounded([&] {
            int fd = bl_open_regular(c.path.c_str(), c.mode);
            // errno has a meaning only after a failure; a successful open may leave an older value
            // in it.
            int error = fd < 0 ? errno : 0;
            if (fd >= 0)
                close(fd);
            // A mismatch gives 1 and a hang gives -1 from bounded, so comparing with 0 catches
            // both.
            return error == c.error ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << c.path << " mode " << c.mode;
    }
}

TEST_F(FileAt, RelativePathsResolveNameByNameInsideTheFolder)
{
    int dir = folder_fd();
    ASSERT_GE(dir, 0);
    // The call returns a descriptor for the last folder and points leaf at the final name: for
    // ./sub//inner that is sub and "inner", with the dot and the doubled slash skipped. A path
    // with .. is refused even when it would end inside the folder, as sub/../plain would.
    struct Case {
        const char *rel;
        int error;
        const char *leaf;
    } cases[] = {
        {"plain", 0, "plain"},     {"sub/inner", 0, "inner"},   {"./sub//inner", 0, "inner"},
        {"linked_dir/victim", ELOOP, ""}, {"plain/x", ENOTDIR, ""}, {"../outside/victim", EINVAL, ""},
        {"sub/../plain", EINVAL, ""}, {"/etc/passwd", EINVAL, ""},  {"", EINVAL, ""},
        {"sub/", EINVAL, ""},      {"missing/x", ENOENT, ""},
    };
    for (const Case &c : cases) {
        const char *leaf = nullptr;
        int fd = bl_open_parent_at(dir, c.rel, &leaf);
        EXPECT_EQ(fd < 0 ? errno : 0, c.error) << c.rel;
        // leaf is looked at only on success; the error rows carry an empty string as a filler.
        if (fd >= 0) {
            EXPECT_STREQ(leaf, c.leaf) << c.rel;
            close(fd);
        }
    }
    close(dir);
}

TEST_F(FileAt, ReplacementRefusesPlantedEntriesAndRenamesOverFiles)
{
    int dir = folder_fd();
    ASSERT_GE(dir, 0);
    // A replacement checks what stands at the target name before it creates anything, and the
    // error tells a link (ELOOP) from other entries that are not regular files (EINVAL).
    const std::pair<const char *, int> refused[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"sub", EINVAL}};
    for (const auto &r : refused) {
        // bl_replace_begin writes the temporary name here, and the same buffer must go to
        // bl_replace_end, which finds the file by it.
        char tmp[BL_TMP_NAME_SIZE];
        EXPECT_EQ(bl_replace_begin(dir, r.first, 0600, tmp), -1) << r.first;
        EXPECT_EQ(errno, r.second) << r.first;
    }
    // The first name exists and the second does not, so both replacing and creating are covered.
    for (const char *name : {"plain", "new"}) {
        char tmp[BL_TMP_NAME_SIZE];
        int fd = bl_replace_begin(dir, name, 0600, tmp);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, "fresh", 5), 5);
        close(fd);
        if (std::string(name) == "plain") {
            EXPECT_EQ(read_file(folder_ + "/plain"), "plain") << "untouched until the rename";
        }
        // The last argument decides the outcome: 1 renames the temporary file over the target, 0
        // deletes it and leaves the target alone.
        ASSERT_EQ(bl_replace_end(dir, tmp, name, 1), 0);
        EXPECT_EQ(read_file(folder_ + "/" + name), "fresh");
        EXPECT_FALSE(exists(folder_ + "/" + tmp));
        struct stat st;
        ASSERT_EQ(stat((folder_ + "/" + name).c_str(), &st), 0);
        // The mode is the one passed to bl_replace_begin, also for plain, which existed before
        // with a mode of its own.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // A temporary file given up goes, the target stays.
    char tmp[BL_TMP_NAME_SIZE];
    int fd = bl_replace_begin(dir, "plain", 0600, tmp);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(bl_replace_end(dir, tmp, "plain", 0), 0);
    EXPECT_FALSE(exists(folder_ + "/" + tmp));
    // "fresh" comes from the loop above; the abandoned replacement has not touched it.
    EXPECT_EQ(read_file(folder_ + "/plain"), "fresh");
    // Removal takes a link itself.
    EXPECT_EQ(bl_remove_at(dir, "link"), 0);
    EXPECT_FALSE(exists(folder_ + "/link"));
    EXPECT_EQ(bl_remove_at(dir, "../outside/victim"), -1);
    // Here the link stands in the folder part of the path, not at the last name, and that is
    // refused with ELOOP instead of being followed.
    EXPECT_EQ(bl_remove_confined((folder_ + "/linked_dir/victim").c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
    close(dir);
}

TEST_F(FileAt, SweepRemovesOnlyTemporaryFilesOfEndedProcesses)
{
    pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        _exit(0);
    // Waiting for the child frees its process id. An exited child that nobody has waited for still
    // holds its id and could pass for a running process.
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    char stale[64], own[64];
    // The name carries the process id in hexadecimal: id 300 gives .bltmp.12c.3.
    snprintf(stale, sizeof(stale), ".bltmp.%x.3", unsigned(ended));
    snprintf(own, sizeof(own), ".bltmp.%x.3", unsigned(getpid()));
    // A temporary database's journal files go with it; other suffixes stay.
    const std::string stale_s = stale, own_s = own;
    const std::vector<std::string> gone = {stale_s, stale_s + "-journal", stale_s + "-wal", stale_s + "-shm"};
    // Two reasons keep a file: its process is still running (this test's own id), or its name does
    // not fit the pattern exactly. The stale name with .jpg or -journalx added stays although its
    // process has ended.
    const std::vector<std::string> kept = {own_s, own_s + "-journal", stale_s + "-journalx", stale_s + ".jpg",
                                           ".bltmp.x", ".bltmp.1.2.jpg"};
    for (const auto *names : {&gone, &kept})
        for (const std::string &name : *names)
            write_file(folder_ + "/" + name, "t");
    int dir = folder_fd();
    ASSERT_GE(dir, 0);
    EXPECT_EQ(bl_replace_sweep(dir), 0);
    close(dir);
    for (const std::string &name : gone)
        EXPECT_FALSE(exists(folder_ + "/" + name)) << name;
    for (const std::string &name : kept)
        EXPECT_TRUE(exists(folder_ + "/" + name)) << name;
    // Entries without the temporary prefix are untouched, whatever their kind.
    for (const char *name : {"plain", "link", "fifo"})
        EXPECT_TRUE(exists(folder_ + "/" + name)) << name;
}

TEST_F(FileAt, RmdirRemovesLinksItselfAndNeverLeavesTheFolder)
{
    ASSERT_EQ(unlink((folder_ + "/sub/inner").c_str()), 0); // one level only: sub must be empty
    write_file(outside_ + "/second", "outside too");
    // The folder still holds the FIFO, so the removal runs under the time limit. The child's
    // deletions are on disk and the parent sees them afterwards.
    int status = bounded([&] { return bl_rmdir(folder_.c_str()); });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists(folder_));
    // linked_dir points at outside, so a removal that went through it would have deleted this
    // file. The victim next to it is checked in TearDown.
    EXPECT_EQ(read_file(outside_ + "/second"), "outside too");

    // A link given as the folder: the link goes, the folder it names stays.
    std::string linked = dir_.file("linked");
    ASSERT_EQ(symlink(outside_.c_str(), linked.c_str()), 0);
    EXPECT_EQ(bl_rmdir(linked.c_str()), 0);
    EXPECT_FALSE(exists(linked));
    EXPECT_EQ(read_file(outside_ + "/second"), "outside too");
}

} // namespace

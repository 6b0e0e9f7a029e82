// Files planted in a library folder by anyone who can write to the storage:
// a link at every file the library writes, linked crop and picture folders,
// a FIFO at every file it reads. Each case runs in a child under a time
// limit, so that a call waiting on a FIFO fails the case instead of hanging
// the suite; the files outside the folder stay as they were and the library
// is usable again once the planted entry is gone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "group_test_support.h"
#include "iva_group_stor.h"

using grouptest::Enrolment;
using testsupport::Bytes;
using testsupport::TempDir;

namespace {

// Each child gives itself this many seconds through alarm(). SIGALRM keeps its default action, so
// a call still blocked by then ends the whole child and run() sees a status of -1.
constexpr unsigned kLimitSeconds = 30;
// Marks a case whose result is left open: run() skips the comparison and judges the case by the
// state outside the folder and by whether the library opens again. The largest int is used so that
// it stays apart from the 0, -1 and library codes the other cases expect.
constexpr int kAnyResult = 0x7FFFFFFF;

// The gtest ASSERT macros return void and record their failure in the memory of the process they
// run in, so a child needs another way to report. This one prints the condition and makes the
// enclosing function or lambda return 1, which is why it fits only where an int is returned.
#define STEP(cond)                                                                                               \
    do {                                                                                                         \
        if (!(cond)) {                                                                                           \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond);                                    \
            return 1;                                                                                            \
        }                                                                                                        \
    } while (0)

// lstat looks at the entry itself, so a link counts as existing even when its target is missing.
// With stat, a dangling link left in the folder would look as if it had been removed.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Hands back the library's own result unchanged, so a case can expect 0 or -1 directly. Different
// seeds stand for different faces: prepare() uses 1, the cases 2, 3 and 5, and usable_after() 7.
int enrol(int seed)
{
    Enrolment e(seed);
    IVA_GROUP_ONE_FACE_ST one{};
    return iva_group_interface_add_one_face(e.list(), &one);
}

// Works out the token from the picture bytes alone, without the library being open. A case can
// therefore plant an entry at face_jpg/<token>.jpg before the enrolment that is going to write
// that name.
std::string image_token_of(int seed)
{
    Bytes picture = grouptest::make_jpeg(seed);
    char token[32] = "";
    iva_group_stor_make_image_token(picture.data(), uint32_t(picture.size()), token, sizeof(token));
    return token;
}

// One planted entry: made before the call (with the library open or
// closed), the call that meets it and its expected result, then removed.
struct Case {
    const char *name;
    // True plants under an open library, so the call meets the entry in the middle of a session.
    // False plants after prepare() has closed it, so the open inside call is what meets the entry.
    bool open_while_planting;
    std::function<void()> plant;
    std::function<int()> call;
    // Compared with the value returned by call, unless it is kAnyResult. A STEP that fails inside
    // call returns 1, which no case here expects, so it is reported as a wrong result.
    int expect;
    // Must leave the folder in a state that opens again, since usable_after() runs right after it.
    // It is empty where the call itself is expected to have replaced or removed the entry.
    std::function<void()> unplant;
};

class PlantedLibrary : public ::testing::Test {
protected:
    // The outside folder gets the same file names the library uses, 1.jpg for a crop and the token
    // of seed 1 for a picture. A library working through a linked folder would thus find real
    // files there to change or delete, and the comparison in run() would show it.
    void SetUp() override
    {
        ASSERT_EQ(mkdir(lib_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(outside_dir_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(err_dir_.c_str(), 0700), 0);
        testsupport::write_file(victim_, "outside file\n");
        token1_ = image_token_of(1);
        testsupport::write_file(outside_dir_ + "/" + token1_ + ".jpg", "outside picture\n");
        testsupport::write_file(outside_dir_ + "/1.jpg", "outside crop\n");
        // A valid database without faces. A library that opened it through a link would count 0
        // faces where restored() wants 1.
        ASSERT_EQ(iva_group_db_create_face_db(outside_db_.c_str()), 0);
    }
    std::string lib(const std::string &name) const { return lib_ + "/" + name; }
    int open() const { return iva_group_interface_init(lib_.c_str()); }

    // A library with face 1 and a model version, closed again.
    int prepare() const
    {
        // Face 1 is the first row of a new library, so its crop is face_data/1.jpg and its picture
        // is named by token1_. The cases build their paths on both names.
        STEP(open() == 0);
        STEP(enrol(1) == 0);
        // The size passed includes the terminating zero: 7 characters and the zero make 8 bytes,
        // which is also the size of the buffer in usable_after() and of the "model-2" text in the
        // cases.
        static const uint8_t version[] = "model-1";
        STEP(iva_group_interface_set_model_version(version, sizeof(version)) == 0);
        iva_group_interface_deinit();
        return 0;
    }

    // Usable again once the plant is gone: opens and enrols another face.
    static int usable_after(const std::string &folder)
    {
        // A case may end with the library open or closed, so it is closed first. The init below is
        // then a real open of the folder and not a call on a running library.
        iva_group_interface_deinit();
        STEP(iva_group_interface_init(folder.c_str()) == 0);
        STEP(enrol(7) == 0);
        uint8_t version[8] = {};
        // The model version has to be readable only while its file exists. After a case that
        // planted at model_ver and then unlinked it there is no file left, and the second half of
        // the condition lets that pass.
        STEP(iva_group_interface_get_model_version(version, sizeof(version)) == 0 ||
             !exists(folder + "/model_ver"));
        return 0;
    }

    // Opens the library, whose copy at path was a planted link: 0 when the
    // open succeeded with face 1 and path is a regular file again.
    int restored(const std::string &path) const
    {
        // The count of 1 shows that the contents came from the good copy, and lstat shows that the
        // entry at path is no longer a link, since S_ISREG is false for one. The library stays
        // open on return, so a caller can go on to enrol.
        int64_t faces = 0;
        struct stat st;
        STEP(open() == 0);
        STEP(iva_group_interface_get_face_count(&faces) == 0 && faces == 1);
        STEP(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        return 0;
    }

    // Everything outside the library folder, as bytes and kinds.
    std::string outside_state() const
    {
        // Lists the names below the temporary folder and skips lib, where changes are expected.
        // The list is sorted because find gives no fixed order, and two snapshots are compared as
        // plain text. A file created in the errors folder or at a dangling target shows up as an
        // extra line.
        std::string listing = testsupport::command_output("cd '" + dir_.path() +
                                                          "' && find . -path ./lib -prune -o -print | sort");
        // Names alone would miss a file overwritten in place, so the contents of the four outside
        // files are hashed too. Both snapshots are taken in the parent, so the hashes are
        // comparable.
        for (const std::string &name :
             {victim_, outside_db_, outside_dir_ + "/" + token1_ + ".jpg", outside_dir_ + "/1.jpg"})
            listing += exists(name) ? " " + std::to_string(std::hash<std::string>()(testsupport::read_file(name)))
                                    : " missing " + name;
        return listing;
    }

    // Takes one case through its whole course and resets the folder for the next. The child's exit
    // status tells where it stopped: 1 for a failed step, 2 for an unexpected result, 3 for a
    // library that was not usable afterwards.
    void run(const Case &c)
    {
        std::string before = outside_state();
        int status = testsupport::run_in_child([&] {
            // Set before the first library call, so preparation and the final reopening count
            // against the limit as well as the call under test.
            alarm(kLimitSeconds);
            STEP(prepare() == 0);
            // prepare() leaves the library closed, so cases that plant into a running session need
            // this second open before the plant.
            if (c.open_while_planting)
                STEP(open() == 0);
            c.plant();
            int got = c.call();
            if (c.expect != kAnyResult && got != c.expect) {
                fprintf(stderr, "%s: result %d (0x%X), expected %d (0x%X)\n", c.name, got, got, c.expect, c.expect);
                return 2;
            }
            // The entry has to go before the reopening. Many plants make an open or a write fail
            // by design, and usable_after() would then fail for that reason alone.
            c.unplant();
            int usable = usable_after(lib_);
            iva_group_interface_deinit();
            return usable == 0 ? 0 : 3;
        });
        // The checks from here on run in the parent, so they are made even when the child was
        // killed halfway and never reached its own cleanup.
        EXPECT_EQ(status, 0) << c.name << (status == -1 ? ": killed (hung past the time limit)" : "");
        EXPECT_EQ(outside_state(), before) << c.name;
        EXPECT_FALSE(exists(dir_.file("created"))) << c.name << ": a dangling link was followed";
        // Removed even when the expectation above failed. Otherwise the file would still be there
        // for the next case, which would then fail without having followed a link.
        unlink(dir_.file("created").c_str());
        // Starts the next case from an empty folder. This also clears what a killed child left
        // behind, such as a planted entry or a folder still renamed to its .real name.
        testsupport::run_command("rm -rf '" + lib_ + "' && mkdir '" + lib_ + "'");
    }

    // Has to stay the first member: the paths below are built from it by their initialisers, which
    // run in order of declaration.
    TempDir dir_{"group_planted"};
    // token1_ starts empty here and is filled in SetUp(), as are the folders and files behind
    // these paths.
    std::string lib_ = dir_.file("lib"), victim_ = dir_.file("victim.txt"), outside_dir_ = dir_.file("outside"),
                err_dir_ = dir_.file("errors"), outside_db_ = dir_.file("outside.db"), token1_;
};

// symlink() fails when the name is taken, so the present entry is removed first. The target need
// not exist, which is how the dangling cases are made.
void link_to(const std::string &target, const std::string &at)
{
    unlink(at.c_str());
    if (symlink(target.c_str(), at.c_str()) != 0)
        perror("symlink");
}

// No process opens the other end, so a plain blocking open of this entry would wait until the
// alarm. A failure to create it is printed but does not end the case.
void fifo_at(const std::string &at)
{
    unlink(at.c_str());
    if (mkfifo(at.c_str(), 0600) != 0)
        perror("mkfifo");
}

// Two outcomes are expected. A link at one of the database names is replaced from the copy beside
// it, so the open gives 0; a link where a crop, picture, version or marker is to be written makes
// the call fail with -1. Deleting a face is the exception, as it removes the link itself.
TEST_F(PlantedLibrary, LinksAtFilesTheLibraryWritesAreNeverFollowed)
{
    // Builds the cleanup for one name inside the library folder. The pointer is kept, not the
    // text, so it has to be given string literals, which outlive the cases.
    auto remove = [this](const char *name) { return [this, name] { unlink(lib(name).c_str()); }; };
    const Case cases[] = {
        {"face_bak.db linked, open: the main copy replaces the link", false,
         [this] { link_to(victim_, lib("face_bak.db")); }, [this] { return restored(lib("face_bak.db")); }, 0,
         remove("face_bak.db")},
        {"face.db linked with a good backup, open: the backup replaces the link", false,
         [this] { link_to(victim_, lib("face.db")); }, [this] { return restored(lib("face.db")); }, 0,
         remove("face.db")},
        {"face.db linked to an outside database, open and enrol", false,
         [this] { link_to(outside_db_, lib("face.db")); },
         [this] {
             // Checks reading and writing in turn. The outside database has no face, so a count of
             // 1 rules out that it was read; the enrolment then writes, and the hash of outside.db
             // in run() shows whether it landed there.
             int ret = restored(lib("face.db"));
             return ret == 0 && enrol(5) == 0 ? 0 : -1;
         },
         0, remove("face.db")},
        // The main database is restored from the backup, and the link at its
        // journal's name goes with the file replaced.
        {"face.db-journal linked, open and enrol", false, [this] { link_to(victim_, lib("face.db-journal")); },
         [this] {
             // The link is looked for between the open and the enrolment, so its removal is
             // credited to the open. The separate value -2 tells a surviving link from a failed
             // open in the printed result.
             int ret = open();
             struct stat st;
             if (lstat(lib("face.db-journal").c_str(), &st) == 0)
                 return -2;
             return ret == 0 ? enrol(5) : ret;
         },
         0, remove("face.db-journal")},
        {"dangling face.db linked with a good backup, open", false,
         [this] { link_to(dir_.file("created"), lib("face.db")); }, [this] { return restored(lib("face.db")); }, 0,
         remove("face.db")},
        {"next crop face_data/2.jpg linked, enrol", true, [this] { link_to(victim_, lib("face_data/2.jpg")); },
         [] { return enrol(2); }, -1, remove("face_data/2.jpg")},
        {"next picture linked to nothing, enrol", true,
         [this] { link_to(dir_.file("created"), lib("face_jpg/" + image_token_of(3) + ".jpg")); },
         [] { return enrol(3); }, -1, [this] { unlink(lib("face_jpg/" + image_token_of(3) + ".jpg").c_str()); }},
        {"next picture linked to an outside file, enrol", true,
         [this] { link_to(victim_, lib("face_jpg/" + image_token_of(3) + ".jpg")); }, [] { return enrol(3); },
         -1, [this] { unlink(lib("face_jpg/" + image_token_of(3) + ".jpg").c_str()); }},
        {"model_ver linked, set model version", true, [this] { link_to(victim_, lib("model_ver")); },
         [] { return iva_group_interface_set_model_version(reinterpret_cast<const uint8_t *>("model-2"), 8); },
         -1, remove("model_ver")},
        {"model_ver.bak linked, set model version", true, [this] { link_to(victim_, lib("model_ver.bak")); },
         [] { return iva_group_interface_set_model_version(reinterpret_cast<const uint8_t *>("model-2"), 8); },
         -1, remove("model_ver.bak")},
        {"doing_extract linked, extraction start", true, [this] { link_to(victim_, lib("doing_extract")); },
         [] { return iva_group_interface_extract_start(); }, -1, remove("doing_extract")},
        {"crop face_data/1.jpg linked, crop update", true, [this] { link_to(victim_, lib("face_data/1.jpg")); },
         [] {
             // The update is addressed by face token, so the token is first read back through face
             // id 1. The same seed rebuilds the feature and crop that prepare() enrolled.
             IVA_GROUP_FACE_INFO_ST face{};
             int count = 0;
             iva_group_interface_get_face_by_faceid(1, &face, &count);
             Enrolment e(1);
             return iva_group_interface_update_feature_and_crop_by_facetoken(
                 face.face_token, e.feature.data(), uint32_t(e.feature.size()), e.crop.data(),
                 uint32_t(e.crop.size()), &e.item.model);
         },
         -1, remove("face_data/1.jpg")},
        {"crop face_data/1.jpg linked, delete the face: the link goes", true,
         [this] { link_to(victim_, lib("face_data/1.jpg")); },
         [this] {
             // A successful delete is not enough: the name must be gone as well, and exists()
             // would still see the link. The victim file is compared by run(), and there is
             // nothing left to unplant.
             int ret = iva_group_interface_delete_face_by_image_token(token1_.c_str());
             return ret == 0 && !exists(lib("face_data/1.jpg")) ? 0 : -1;
         },
         0, [] {}},
    };
    for (const Case &c : cases)
        run(c);
}

TEST_F(PlantedLibrary, LinkedFoldersAreNeitherEmptiedNorLeft)
{
    // Moves the real folder aside under a .real name before linking, so its contents survive the
    // case. link_to() could not clear the name itself, because unlink() does not remove a folder.
    auto swap_in = [this](const char *name) {
        return [this, name] {
            rename(lib(name).c_str(), lib(std::string(name) + ".real").c_str());
            link_to(outside_dir_, lib(name));
        };
    };
    // The link has to go first: a folder cannot be renamed onto an entry that is not a folder.
    // unlink() takes away the link and leaves the outside folder as it is.
    auto swap_back = [this](const char *name) {
        return [this, name] {
            unlink(lib(name).c_str());
            rename(lib(std::string(name) + ".real").c_str(), lib(name).c_str());
        };
    };
    const Case cases[] = {
        {"face_data linked, delete all faces", true, swap_in("face_data"),
         [] { return iva_group_interface_delete_all_face(0); }, 0, swap_back("face_data")},
        {"face_data linked, delete all files: the link goes", true, swap_in("face_data"),
         [this] {
             // Both folder names must be gone, the link at face_data included. The real crops were
             // moved aside and are not reached by the call, so the unplant step deletes them
             // instead of moving them back.
             int ret = iva_group_interface_delete_all_file();
             return ret == 0 && !exists(lib("face_data")) && !exists(lib("face_jpg")) ? 0 : -1;
         },
         0, [this] { testsupport::run_command("rm -rf '" + lib("face_data.real") + "'"); }},
        {"face_data linked, open", false, swap_in("face_data"), [this] { return open(); }, -1,
         swap_back("face_data")},
        {"face_jpg linked, open", false, swap_in("face_jpg"), [this] { return open(); }, -1, swap_back("face_jpg")},
        {"face_data linked, read a feature", true, swap_in("face_data"),
         [] {
             // The linked folder does hold a 1.jpg, so the path leads to an existing file and a
             // plain open of it would succeed.
             uint8_t buf[64];
             IVA_GROUP_FACE_FEATURE_ST feature{1, {}, buf};
             return iva_group_interface_get_feature_by_face_id(1, &feature, sizeof(buf));
         },
         -1, swap_back("face_data")},
        {"face_jpg linked, set a failed picture aside", true, swap_in("face_jpg"),
         [this] { return iva_group_interface_handle_extract_err_jpg(token1_.c_str(), err_dir_.c_str()); },
         kAnyResult, [this, swap_back] {
             // The call may add err_record.txt to the errors folder, which is part of the outside
             // listing, so it is removed before the comparison. A picture moved there through the
             // link would stay and make the case fail.
             swap_back("face_jpg")();
             unlink((err_dir_ + "/err_record.txt").c_str());
         }},
        {"face_jpg linked, delete the face", true, swap_in("face_jpg"),
         [this] { return iva_group_interface_delete_face_by_image_token(token1_.c_str()); }, kAnyResult,
         swap_back("face_jpg")},
    };
    for (const Case &c : cases)
        run(c);
}

// The calls that read a planted crop, version or picture must return -1, while an open gets past a
// bad crop or database copy. The two database cases clean up nothing, since restored() already
// requires a regular file at the name.
TEST_F(PlantedLibrary, FifosAtFilesTheLibraryReadsFailAtOnce)
{
    auto remove = [this](const std::string &name) { return [this, name] { unlink(lib(name).c_str()); }; };
    const Case cases[] = {
        {"face_data/1.jpg a FIFO, open", false, [this] { fifo_at(lib("face_data/1.jpg")); },
         [this] {
             // An unreadable crop does not stop the library from opening. It was the one crop in
             // the library, so the feature size is expected to read as 0.
             int ret = open();
             return ret == 0 && iva_group_interface_get_feature_size() == 0 ? 0 : -1;
         },
         0, remove("face_data/1.jpg")},
        {"face_data/1.jpg a FIFO, read the feature", true, [this] { fifo_at(lib("face_data/1.jpg")); },
         [] {
             uint8_t buf[64];
             IVA_GROUP_FACE_FEATURE_ST feature{1, {}, buf};
             return iva_group_interface_get_feature_by_face_id(1, &feature, sizeof(buf));
         },
         -1, remove("face_data/1.jpg")},
        {"model_ver and model_ver.bak FIFOs, get model version", true,
         [this] {
             // Both copies are planted, so neither can stand in for the other and the read has to
             // fail.
             fifo_at(lib("model_ver"));
             fifo_at(lib("model_ver.bak"));
         },
         [] {
             uint8_t buf[8];
             return iva_group_interface_get_model_version(buf, sizeof(buf));
         },
         -1,
         [this] {
             unlink(lib("model_ver").c_str());
             unlink(lib("model_ver.bak").c_str());
         }},
        {"picture a FIFO, read the picture", true, [this] { fifo_at(lib("face_jpg/" + token1_ + ".jpg")); },
         [this] {
             uint8_t buf[64];
             return iva_group_interface_read_face_image_to_mem(token1_.c_str(), buf, sizeof(buf));
         },
         -1, [this] { unlink(lib("face_jpg/" + token1_ + ".jpg").c_str()); }},
        {"face.db a FIFO, open: the backup replaces it", false, [this] { fifo_at(lib("face.db")); },
         [this] { return restored(lib("face.db")); }, 0, [] {}},
        {"face_bak.db a FIFO, open: the main copy replaces it", false, [this] { fifo_at(lib("face_bak.db")); },
         [this] { return restored(lib("face_bak.db")); }, 0, [] {}},
        {"doing_extract a FIFO, extraction start", true, [this] { fifo_at(lib("doing_extract")); },
         [] { return iva_group_interface_extract_start(); }, -1, remove("doing_extract")},
    };
    for (const Case &c : cases)
        run(c);
}

// Entries that are not files at the names of the database pair: a FIFO or
// a socket beside a good copy is replaced from it (never opened), both
// copies unusable leave the library lost until it is recreated, and a
// folder, which may hold someone's files, is refused and left as it was.
TEST_F(PlantedLibrary, EntriesThatAreNotFilesAtTheDatabaseNames)
{
    // bind() is what creates the entry in the file system. The path has to fit into sun_path,
    // since snprintf cuts a longer one and the socket would appear under another name.
    auto socket_at = [](const std::string &at) {
        unlink(at.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", at.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            perror("bind");
        // Closing the descriptor does not remove the entry, so the library meets a socket file
        // with nobody listening behind it.
        close(fd);
    };
    // The file inside makes the folder worth keeping: emptying or replacing the folder would lose
    // keep.txt, which refused() reads back.
    auto folder_at = [](const std::string &at) {
        unlink(at.c_str());
        mkdir(at.c_str(), 0700);
        testsupport::write_file(at + "/keep.txt", "kept\n");
    };
    // The planted folder is still there with its file, the other copy intact.
    auto refused = [this](const char *name) {
        // Returns the result of the open for comparison with -1, after checking the kept file. If
        // the file is gone, STEP returns 1 instead and the case fails on that value.
        return [this, name] {
            int ret = open();
            STEP(testsupport::read_file(lib(name) + "/keep.txt") == "kept\n");
            return ret;
        };
    };
    auto remove_folder = [this](const char *name) {
        return [this, name] { testsupport::run_command("rm -rf '" + lib(name) + "'"); };
    };
    const Case cases[] = {
        {"face.db a socket, open", false, [&] { socket_at(lib("face.db")); },
         [this] { return restored(lib("face.db")); }, 0, [] {}},
        {"face_bak.db a socket, open", false, [&] { socket_at(lib("face_bak.db")); },
         [this] { return restored(lib("face_bak.db")); }, 0, [] {}},
        {"face_bak.db a FIFO while open, recreate the pair", true, [this] { fifo_at(lib("face_bak.db")); },
         [this] {
             struct stat st;
             // Recreating starts an empty pair, so face 1 is expected to be gone. The count starts
             // at -1 to make sure that the 0 was written by the call.
             STEP(iva_group_interface_recreate_face_db() == 0);
             STEP(lstat(lib("face_bak.db").c_str(), &st) == 0 && S_ISREG(st.st_mode));
             int64_t faces = -1;
             STEP(iva_group_interface_get_face_count(&faces) == 0 && faces == 0);
             return 0;
         },
         0, [] {}},
        {"both FIFOs, open, then recreate", false,
         [this] {
             fifo_at(lib("face.db"));
             fifo_at(lib("face_bak.db"));
         },
         [this] {
             // The result of the failed open is kept and returned at the end. The steps between
             // show that the pair can be recreated without a successful open before it.
             int ret = open();
             STEP(iva_group_interface_recreate_face_db() == 0);
             for (const char *name : {"face.db", "face_bak.db"}) {
                 struct stat st;
                 STEP(lstat(lib(name).c_str(), &st) == 0 && S_ISREG(st.st_mode));
             }
             return ret;
         },
         IVA_GROUP_ERR_DB_LOST, [] {}},
        {"face_bak.db a folder, open", false, [&] { folder_at(lib("face_bak.db")); }, refused("face_bak.db"), -1,
         remove_folder("face_bak.db")},
        {"face.db a folder, open", false, [&] { folder_at(lib("face.db")); }, refused("face.db"), -1,
         remove_folder("face.db")},
    };
    for (const Case &c : cases)
        run(c);
}

TEST_F(PlantedLibrary, FolderNamedThroughALinkByTheHostStillWorks)
{
    // Only links inside the folder are refused; the host may name the
    // folder itself through one.
    std::string via = dir_.file("via");
    // The link sits beside the library folder, not in it, and lib_ already exists from SetUp(), so
    // it resolves.
    ASSERT_EQ(symlink(lib_.c_str(), via.c_str()), 0);
    int status = testsupport::run_in_child([&] {
        alarm(kLimitSeconds);
        STEP(iva_group_interface_init(via.c_str()) == 0);
        STEP(enrol(1) == 0);
        static const uint8_t version[] = "model-1";
        STEP(iva_group_interface_set_model_version(version, sizeof(version)) == 0);
        STEP(iva_group_interface_extract_start() == 0 && iva_group_interface_extract_finish() == 0);
        char folder[IVA_GROUP_PATH_SIZE];
        // The path is expected to come back as the host named the folder, through the link, and
        // not resolved to the real one.
        STEP(iva_group_interface_get_face_jpg_path(folder, sizeof(folder)) == 0 && via + "/face_jpg" == folder);
        iva_group_interface_deinit();
        STEP(usable_after(via) == 0);
        iva_group_interface_deinit();
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Looks through the real path, which shows that the files written by way of the link arrived
    // in the folder behind it.
    EXPECT_TRUE(exists(lib("face_data/1.jpg")) && exists(lib("model_ver")));
}

} // namespace

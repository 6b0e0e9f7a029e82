// Face-library repairs over the scripted pipeline and real JPEGs made by
// cjpeg: a re-extraction pass over 250 faces with three unusable pictures
// on the first page, lasting and passing failures of single pictures,
// planted pictures and faces the store refuses, a pass killed in a child
// process and completed on the next run, and recovery of both lost
// databases from the kept pictures.
#include "dqvl1_group.h"
#include "dqvl1_repair.h"
#include "iva_group.h"

#include "../../sdk_layer0/tests/fake_pipeline.h"
#include "library_config.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

std::string quote(const std::string &s) { return "'" + s + "'"; }

using RepairCall = int (*)(DQVL1_HANDLE_INFO *, int32_t *, const char *, DQVL1_GROUP_PROGRESS_CB);

std::vector<DQVL1_GROUP_PROGRESS_ST> g_seen;
void remember(DQVL1_GROUP_PROGRESS_ST *p) { g_seen.push_back(*p); }

// A progress callback that uses the descriptors up, but g_spare, at its
// first call: the pass runs short from its second face on.
int g_spare = -1;
void short_from_now(DQVL1_GROUP_PROGRESS_ST *) {
    if (g_spare >= 0 && !testsupport::leave_spare_descriptors(g_spare))
        _exit(5);
    g_spare = -1;
}

class Repair : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::write_file(model_, "model");
        ASSERT_EQ(testsupport::run_command("mkdir -p " + quote(folder_) + " " + quote(errors_)), 0);
        start();
        g_seen.clear();
    }
    void TearDown() override {
        if (handle_ != nullptr)
            dqvl1_release_group_handle(handle_);
        EXPECT_EQ(dqvl1_deinit_sdk(), 0);
    }
    void start() {
        DQVL1_SDK_PARAM_ST p{0, 1, 1, 1};
        ASSERT_EQ(dqvl1_init_sdk(&p), 0);
    }
    int open() {
        DQVL1_DETECT_CFG_ST c = library_config(model_, folder_);
        return dqvl1_init_group_handle(&c, &handle_);
    }
    void close() {
        ASSERT_EQ(dqvl1_release_group_handle(handle_), 0);
        handle_ = nullptr;
    }
    // Enrols n distinct JPEGs made by cjpeg; their image tokens in order.
    std::vector<std::string> enrol(int n) {
        std::string script;
        for (int i = 0; i < n; ++i) {
            std::string ppm = dir_.file("p" + std::to_string(i) + ".ppm");
            std::string data = "P6\n160 120\n255\n";
            for (int k = 0; k < 160 * 120; ++k) {
                data.push_back(static_cast<char>((k * 3 + i * 17) & 255));
                data.push_back(static_cast<char>((k / 160 * 5 + i) & 255));
                data.push_back(static_cast<char>(i & 255));
            }
            testsupport::write_file(ppm, data);
            script += "cjpeg -quality 80 -outfile " + quote(dir_.file("p" + std::to_string(i) + ".jpg")) + " " +
                      quote(ppm) + " && ";
        }
        EXPECT_EQ(testsupport::run_command(script + "true"), 0);
        std::vector<std::string> tokens;
        for (int i = 0; i < n; ++i) {
            testsupport::Bytes jpeg = testsupport::read_bytes(dir_.file("p" + std::to_string(i) + ".jpg"));
            DQVL1_JPEG_ST pic{0, jpeg.data(), static_cast<uint32_t>(jpeg.size())};
            DQVL1_ADD_FACE_RESULT_ST *res = nullptr;
            EXPECT_EQ(dqvl1_add_face(handle_, &pic, &res), 0) << i;
            if (res != nullptr) {
                tokens.push_back(res->image_token);
                dqvl1_delete(res);
            }
        }
        return tokens;
    }
    std::string picture_path(const std::string &token) {
        char path[1024];
        EXPECT_EQ(iva_group_interface_get_jpg_path_by_image_token(token.c_str(), path, sizeof(path)), 0);
        return path;
    }
    int64_t face_count() {
        int64_t n = -1;
        EXPECT_EQ(iva_group_interface_get_face_count(&n), 0);
        return n;
    }
    // Runs body in a child under a time limit, the library stopped in this
    // process meanwhile: a call waiting on a FIFO fails the case (-1)
    // instead of hanging the suite.
    int in_child(const std::function<int()> &body) {
        if (handle_ != nullptr)
            close();
        EXPECT_EQ(dqvl1_deinit_sdk(), 0);
        const int status = testsupport::run_in_child([&] {
            alarm(kLimitSeconds);
            start();
            return body();
        });
        start();
        return status;
    }
    // The kind of the entry at path (S_IFREG, S_IFIFO, S_IFLNK ...), or 0.
    static mode_t kind(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
    }
    void sql(const std::string &statement) {
        for (const char *db : {"/face.db", "/face_bak.db"})
            ASSERT_EQ(testsupport::run_command("sqlite3 " + quote(folder_ + db) + " \"" + statement + "\""), 0);
    }
    static constexpr unsigned kLimitSeconds = 30;
    testsupport::TempDir dir_{"dqvl1_repair"};
    std::string model_ = dir_.file("feature.model");
    std::string folder_ = dir_.file("lib");
    std::string errors_ = dir_.file("errors");
    DQVL1_HANDLE_INFO *handle_ = nullptr;
};

TEST_F(Repair, EntryChecks) {
    ASSERT_EQ(open(), 0);
    int32_t summary[2] = {-1, -1};
    const std::string missing = dir_.file("no_errors");
    EXPECT_EQ(dqvl1_extract_face_group_feature(handle_, summary, missing.c_str(), nullptr), -1023);
    EXPECT_EQ(dqvl1_recover_group_feature(handle_, summary, missing.c_str(), nullptr), -1023);
    EXPECT_NE(access((folder_ + "/doing_extract").c_str(), F_OK), 0);  // nothing touched
    EXPECT_EQ(dqvl1_extract_face_group_feature(handle_, nullptr, errors_.c_str(), nullptr), -1);
    EXPECT_EQ(dqvl1_extract_face_group_feature(reinterpret_cast<DQVL1_HANDLE_INFO *>(summary), summary,
                                               errors_.c_str(), nullptr),
              -1);
    EXPECT_EQ(dqvl1_delete_group_not_recover(nullptr), -1);
    // An empty library: nothing to do, no progress call.
    EXPECT_EQ(dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), remember), 0);
    EXPECT_EQ(summary[0], 0);
    EXPECT_EQ(summary[1], 0);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(Repair, ExtractionProcessesEveryFaceOnce) {
    ASSERT_EQ(open(), 0);
    std::vector<std::string> tokens = enrol(250);
    ASSERT_EQ(tokens.size(), 250u);
    // Three pictures of the first page no longer hold a picture; a fourth
    // is above the size limit.
    const std::set<std::string> bad = {tokens[3], tokens[40], tokens[99], tokens[180]};
    for (int i : {3, 40, 99})
        testsupport::write_file(picture_path(tokens[i]), "not a picture");
    testsupport::write_file(picture_path(tokens[180]), std::string(DQVL1_REPAIR_PICTURE_MAX + 1, 'x'));
    const int before = fake::last->still_tasks.load();
    int32_t summary[2] = {-1, -1};
    ASSERT_EQ(dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), remember), 0);
    EXPECT_EQ(summary[0], 250);
    EXPECT_EQ(summary[1], 4);
    // Every good picture went through the engine exactly once.
    EXPECT_EQ(fake::last->still_tasks.load() - before, 246);
    ASSERT_EQ(g_seen.size(), 246u);
    for (size_t i = 0; i < g_seen.size(); ++i)
        EXPECT_EQ(g_seen[i].done, static_cast<int>(i) + 1);
    EXPECT_EQ(g_seen.back().failed, 4);
    EXPECT_EQ(face_count(), 246);
    for (const std::string &t : bad)
        EXPECT_EQ(access((errors_ + "/" + t + ".jpg").c_str(), F_OK), 0) << t;
    EXPECT_EQ(testsupport::split_lines(testsupport::read_file(errors_ + "/err_record.txt")).size(), 4u);
    EXPECT_NE(access((folder_ + "/doing_extract").c_str(), F_OK), 0);
}

// Every picture that cannot yield a feature for a lasting reason leaves the
// library for the error folder with its record line: a grey JPEG, a
// picture that cannot be read (a folder in its place), a missing one, and
// the engine's answers of two faces, no face and a 300-pixel box.
TEST_F(Repair, LastingFailuresLeaveTheLibrary) {
    ASSERT_EQ(open(), 0);
    std::vector<std::string> tokens = enrol(8);
    ASSERT_EQ(tokens.size(), 8u);
    ASSERT_EQ(testsupport::run_command("cjpeg -grayscale -outfile " + quote(picture_path(tokens[1])) + " " +
                                       quote(dir_.file("p1.ppm"))),
              0);
    ASSERT_EQ(testsupport::run_command("rm " + quote(picture_path(tokens[2])) + " && mkdir " +
                                       quote(picture_path(tokens[2])) + " && rm " + quote(picture_path(tokens[3]))),
              0);
    // Faces 0 and 4 to 7 reach the engine, in face-id order.
    fake::StillAnswer ok, two, none, wide;
    two.faces = 2;
    none.faces = 0;
    wide.face = Rect{0, 0, 300, 100, 0.9f};
    fake::last->still_next = {ok, two, none, wide, ok};
    int32_t summary[2] = {-1, -1};
    ASSERT_EQ(dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), remember), 0);
    EXPECT_TRUE(fake::last->still_next.empty());
    EXPECT_EQ(summary[0], 8);
    EXPECT_EQ(summary[1], 6);
    EXPECT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(face_count(), 2);
    for (int i = 1; i <= 6; ++i) {
        if (i != 3) {
            EXPECT_EQ(access((errors_ + "/" + tokens[i] + ".jpg").c_str(), F_OK), 0) << i;
        }
        EXPECT_EQ(access(picture_path(tokens[i]).c_str(), F_OK), -1) << i;
    }
    const std::vector<std::string> lines =
        testsupport::split_lines(testsupport::read_file(errors_ + "/err_record.txt"));
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(lines[i - 1].substr(0, 24), tokens[i]);
    // The library opens again with what stayed.
    close();
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 2);
}

// A failure that may pass (the engine answers a face without its feature)
// stops the pass with nothing removed and its marker kept; the next open
// asks for a rerun, which finishes.
TEST_F(Repair, PassingFailureStopsThePass) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(enrol(5).size(), 5u);
    fake::StillAnswer ok, featureless;
    featureless.feature = false;
    fake::last->still_next = {ok, ok, featureless};
    int32_t summary[2] = {-1, -1};
    EXPECT_EQ(dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), remember), -1);
    EXPECT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(face_count(), 5);
    EXPECT_NE(access((errors_ + "/err_record.txt").c_str(), F_OK), 0);
    EXPECT_EQ(testsupport::command_output("ls " + quote(errors_)), "");
    EXPECT_EQ(access((folder_ + "/doing_extract").c_str(), F_OK), 0);
    close();
    EXPECT_EQ(open(), -1004);
    ASSERT_EQ(dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), nullptr), 0);
    EXPECT_EQ(summary[0], 5);
    EXPECT_EQ(summary[1], 0);
    close();
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 5);
}

// Planted in place of stored pictures: a FIFO and a link to a JPEG outside
// the library. Neither is waited on or followed; both are lasting failures
// of their faces and go to the error folder as they are (the outside
// picture stays where and as it was).
TEST_F(Repair, PlantedPicturesAreRefusedByBothRepairs) {
    ASSERT_EQ(open(), 0);
    std::vector<std::string> tokens = enrol(5);
    ASSERT_EQ(tokens.size(), 5u);
    const std::string outside = dir_.file("outside.jpg");
    ASSERT_EQ(testsupport::run_command("cp " + quote(picture_path(tokens[4])) + " " + quote(outside)), 0);
    const std::string before = testsupport::read_file(outside);
    const std::string fifo = picture_path(tokens[1]), link = picture_path(tokens[3]);
    const std::string jpg_dir = fifo.substr(0, fifo.rfind('/'));
    auto plant = [&] {
        ASSERT_EQ(unlink(fifo.c_str()), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(unlink(link.c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    };
    auto set_aside = [&](const std::string &what) {
        EXPECT_EQ(kind(errors_ + "/" + tokens[1] + ".jpg"), S_IFIFO) << what;
        EXPECT_EQ(kind(errors_ + "/" + tokens[3] + ".jpg"), S_IFLNK) << what;
        EXPECT_EQ(kind(fifo), 0u) << what;
        EXPECT_EQ(kind(link), 0u) << what;
        EXPECT_EQ(testsupport::read_file(outside), before) << what;
        ASSERT_EQ(testsupport::run_command("rm -f " + quote(errors_) + "/*"), 0);
    };
    // In a child: the open's code, then the repair, which finishes with two
    // of five pictures failed.
    auto repair = [&](int open_code, RepairCall call) {
        return in_child([&] {
            if (open() != open_code)
                return 2;
            int32_t summary[2] = {-1, -1};
            if (call(handle_, summary, errors_.c_str(), nullptr) != 0)
                return 3;
            return summary[0] == 5 && summary[1] == 2 ? 0 : 4;
        });
    };
    plant();
    EXPECT_EQ(repair(0, dqvl1_extract_face_group_feature), 0);
    EXPECT_EQ(testsupport::split_lines(testsupport::read_file(errors_ + "/err_record.txt")).size(), 2u);
    set_aside("re-extraction");
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 3);
    // Recovery of lost databases from the pictures kept.
    close();
    ASSERT_EQ(testsupport::run_command("cp " + quote(outside) + " " + quote(fifo) + " && cp " + quote(outside) + " " +
                                       quote(link)),
              0);
    plant();
    ASSERT_EQ(testsupport::run_command("rm -f " + quote(folder_ + "/face.db") + " " + quote(folder_ + "/face_bak.db")),
              0);
    EXPECT_EQ(repair(-1000, dqvl1_recover_group_feature), 0);
    set_aside("recovery");
    EXPECT_EQ(testsupport::command_output("ls " + quote(jpg_dir) + " | wc -l"), "3\n");
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 3);
}

// Planted in the error folder's place or at its record: a FIFO (with and
// without a reader), a link to a FIFO and a link to a file outside. None
// is waited on, followed or written; a folder that is not a folder is
// refused before anything changes, and a record that cannot be written
// stops the pass with the face, its picture and the marker kept. A link
// to a folder is the host's own name for it and is followed.
TEST_F(Repair, PlantedErrorFolderEntriesNeverHangTheRepairs) {
    ASSERT_EQ(open(), 0);
    std::vector<std::string> tokens = enrol(3);
    ASSERT_EQ(tokens.size(), 3u);
    const std::string broken = picture_path(tokens[1]);
    testsupport::write_file(broken, "not a picture");
    close();
    const std::string record = errors_ + "/err_record.txt", fifo = dir_.file("fifo"),
                      outside = dir_.file("outside.txt"), real_errors = dir_.file("real_errors"),
                      folder_arg = dir_.file("error_folder");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(real_errors.c_str(), 0700), 0);
    testsupport::write_file(outside, "outside\n");
    enum Expect { kRefused, kStopped, kSetAside };
    struct Case {
        const char *name;
        std::function<void()> plant;
        bool reader;  // the child holds the FIFO open for reading
        Expect expect;
    };
    const Case cases[] = {
        {"record a FIFO", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0600), 0); }, false, kStopped},
        {"record a FIFO with a reader", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0600), 0); }, true, kStopped},
        {"record a link to a FIFO", [&] { ASSERT_EQ(symlink(fifo.c_str(), record.c_str()), 0); }, false, kStopped},
        {"record a link to a file outside", [&] { ASSERT_EQ(symlink(outside.c_str(), record.c_str()), 0); }, false,
         kStopped},
        {"error folder a FIFO", [&] { ASSERT_EQ(mkfifo(folder_arg.c_str(), 0600), 0); }, false, kRefused},
        {"error folder a link to a FIFO", [&] { ASSERT_EQ(symlink(fifo.c_str(), folder_arg.c_str()), 0); }, false,
         kRefused},
        {"error folder a link to a folder", [&] { ASSERT_EQ(symlink(real_errors.c_str(), folder_arg.c_str()), 0); },
         false, kSetAside},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(testsupport::run_command("rm -rf " + quote(errors_) + " " + quote(folder_arg) + " && mkdir " +
                                           quote(errors_) + " && rm -f " + quote(real_errors) + "/*"),
                  0);
        c.plant();
        const bool folder_planted = c.expect != kStopped;
        const std::string error_folder = folder_planted ? folder_arg : errors_;
        for (RepairCall call : {dqvl1_extract_face_group_feature, dqvl1_recover_group_feature}) {
            if (call == dqvl1_recover_group_feature && c.expect != kRefused)
                continue;  // recovery writes no record
            const int status = in_child([&] {
                if (open() != 0)
                    return 2;
                const int reader = c.reader ? ::open(record.c_str(), O_RDONLY | O_NONBLOCK) : -1;
                int32_t summary[2] = {-1, -1};
                const int ret = call(handle_, summary, error_folder.c_str(), nullptr);
                if (reader >= 0)
                    ::close(reader);
                if (ret == 0)
                    return summary[0] == 3 && summary[1] == 1 ? 10 : 4;
                return ret == -1 ? 11 : 5;
            });
            EXPECT_EQ(status, c.expect == kSetAside ? 10 : 11);
        }
        EXPECT_EQ(kind(fifo), S_IFIFO);
        EXPECT_EQ(testsupport::read_file(outside), "outside\n");
        if (c.expect == kSetAside) {
            EXPECT_EQ(kind(real_errors + "/" + tokens[1] + ".jpg"), S_IFREG);
            EXPECT_EQ(testsupport::split_lines(testsupport::read_file(real_errors + "/err_record.txt")).size(), 1u);
            EXPECT_NE(access((folder_ + "/doing_extract").c_str(), F_OK), 0);
            break;  // the last case: the face has left
        }
        // Nothing moved or removed; the marker stays only for a pass that
        // started.
        EXPECT_EQ(kind(broken), S_IFREG);
        EXPECT_EQ(testsupport::command_output("ls " + quote(errors_)), folder_planted ? "" : "err_record.txt\n");
        EXPECT_EQ(access((folder_ + "/doing_extract").c_str(), F_OK) == 0, c.expect == kStopped);
        EXPECT_EQ(open(), c.expect == kStopped ? -1004 : 0);
        EXPECT_EQ(face_count(), 3);
        close();
        unlink((folder_ + "/doing_extract").c_str());
        unlink(record.c_str());
    }
}

// Failures that belong to one face and repeat on every run are lasting: an
// image token the store refuses to turn into a path, and a crop update the
// store refuses (a link planted at the face's crop). An interrupted pass
// over a library holding both is rerun to its end, and the library opens.
TEST_F(Repair, FacesTheStoreRefusesDoNotStopTheRerun) {
    ASSERT_EQ(open(), 0);
    std::vector<std::string> tokens = enrol(6);
    ASSERT_EQ(tokens.size(), 6u);
    close();
    const std::string refused = "../evil/AAAAAAAAAAAAAA==";
    sql("UPDATE image_db_table SET image_token='" + refused + "' WHERE image_token='" + tokens[1] + "';");
    const std::string victim = dir_.file("victim.txt");
    testsupport::write_file(victim, "outside\n");
    ASSERT_EQ(unlink((folder_ + "/face_data/4.jpg").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (folder_ + "/face_data/4.jpg").c_str()), 0);
    testsupport::write_file(folder_ + "/doing_extract", "");
    ASSERT_EQ(open(), -1004);
    int32_t summary[2] = {-1, -1};
    ASSERT_EQ(dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), remember), 0);
    EXPECT_EQ(summary[0], 6);
    EXPECT_EQ(summary[1], 2);
    EXPECT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(face_count(), 4);
    const std::vector<std::string> lines =
        testsupport::split_lines(testsupport::read_file(errors_ + "/err_record.txt"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 24), refused);
    EXPECT_EQ(lines[1].substr(0, 24), tokens[3]);
    EXPECT_EQ(kind(errors_ + "/" + tokens[3] + ".jpg"), S_IFREG);
    EXPECT_EQ(kind(folder_ + "/face_data/4.jpg"), 0u) << "the planted link goes with its face";
    EXPECT_EQ(testsupport::read_file(victim), "outside\n");
    EXPECT_EQ(kind(dir_.file("evil")), 0u);
    close();
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 4);
}

// A crop that cannot be written for want of room (here the process's file
// size limit) is the machine's failure, not the face's: the pass stops with
// nothing removed, and the rerun finishes.
TEST_F(Repair, FileSizeLimitStopsThePass) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(enrol(5).size(), 5u);
    EXPECT_EQ(in_child([&] {
                  if (open() != 0)
                      return 2;
                  signal(SIGXFSZ, SIG_IGN);
                  const struct rlimit limit = {64, 64};
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                      return 3;
                  int32_t summary[2] = {-1, -1};
                  return dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), nullptr) == -1 ? 0 : 4;
              }),
              0);
    EXPECT_EQ(testsupport::command_output("ls " + quote(errors_)), "");
    EXPECT_EQ(access((folder_ + "/doing_extract").c_str(), F_OK), 0);
    ASSERT_EQ(open(), -1004);
    EXPECT_EQ(face_count(), 5);
    int32_t summary[2] = {-1, -1};
    ASSERT_EQ(dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), nullptr), 0);
    EXPECT_EQ(summary[0], 5);
    EXPECT_EQ(summary[1], 0);
    close();
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 5);
}

// Short of descriptors (none to six spare, from the start or from the
// second face on), a re-extraction or recovery either completes or stops
// with -1: no face is removed, no picture moved out of the library, and
// when the pass changed anything, or an earlier one had been interrupted,
// its marker stays so that the next open asks for the rerun, which
// completes.
struct RepairKind {
    const char *name, *marker;
    RepairCall call;
    int lost_code, rerun_code;  // open's answer before and after an unfinished pass
};
const RepairKind kRepairKinds[] = {
    {"Extraction", "/doing_extract", dqvl1_extract_face_group_feature, 0, -1004},
    {"Recovery", "/doing_recover", dqvl1_recover_group_feature, -1000, -1005},
};

// Which repair, whether an earlier one had been interrupted, and whether
// the descriptors run short from the start or from the second face on.
class ShortOfDescriptors : public Repair, public ::testing::WithParamInterface<std::tuple<int, bool, bool>> {};

TEST_P(ShortOfDescriptors, NothingIsLost) {
    const RepairKind &k = kRepairKinds[std::get<0>(GetParam())];
    const bool interrupted = std::get<1>(GetParam()), later = std::get<2>(GetParam());
    ASSERT_EQ(open(), 0);
    std::vector<std::string> tokens = enrol(3);
    ASSERT_EQ(tokens.size(), 3u);
    const std::string jpg_dir = picture_path(tokens[0]).substr(0, picture_path(tokens[0]).rfind('/'));
    close();
    enum { kStopped = 10, kCompleted = 11 };
    for (int spare = 0; spare <= 6; ++spare) {
        const std::string what = "spare " + std::to_string(spare);
        // An interrupted recovery left rebuilt databases; a first one
        // meets both lost.
        if (interrupted) {
            testsupport::write_file(folder_ + k.marker, "");
        } else if (k.lost_code != 0) {
            ASSERT_EQ(testsupport::run_command("rm -f " + quote(folder_ + "/face.db") + " " +
                                               quote(folder_ + "/face_bak.db")),
                      0);
        }
        const int status = in_child([&] {
            const int opened = open();
            if (opened != (interrupted ? k.rerun_code : k.lost_code))
                return 2;
            g_spare = spare;
            if (!later && !testsupport::leave_spare_descriptors(spare))
                return 3;
            const std::set<int> before = testsupport::open_descriptors();
            int32_t summary[2] = {-1, -1};
            const int ret = k.call(handle_, summary, errors_.c_str(), later ? short_from_now : nullptr);
            // Closed, the library holds no descriptor the pass opened
            // (those the callback took up are its own).
            if (dqvl1_release_group_handle(handle_) != 0)
                return 6;
            handle_ = nullptr;
            for (int fd : testsupport::open_descriptors())
                if (!later && before.count(fd) == 0)
                    return 5;
            if (ret == -1)
                return int(kStopped);
            return ret == 0 && summary[0] == 3 && summary[1] == 0 ? int(kCompleted) : 4;
        });
        ASSERT_TRUE(status == kStopped || status == kCompleted) << what << ": " << status;
        EXPECT_EQ(testsupport::command_output("ls " + quote(errors_)), "") << what;
        EXPECT_EQ(testsupport::command_output("ls " + quote(jpg_dir) + " | wc -l"), "3\n") << what;
        const bool marked = access((folder_ + k.marker).c_str(), F_OK) == 0;
        if (status == kCompleted || interrupted) {
            EXPECT_EQ(marked, status == kStopped) << what;
        }
        // The next open tells what is left; a rerun completes it.
        const int opened = open();
        if (marked) {
            EXPECT_EQ(opened, k.rerun_code) << what;
        } else {
            EXPECT_EQ(opened, status == kCompleted ? 0 : k.lost_code) << what;
        }
        if (opened != 0) {
            int32_t summary[2] = {-1, -1};
            ASSERT_EQ(k.call(handle_, summary, errors_.c_str(), nullptr), 0) << what;
            EXPECT_EQ(summary[0], 3) << what;
            EXPECT_EQ(summary[1], 0) << what;
            close();
            ASSERT_EQ(open(), 0) << what;
        }
        EXPECT_EQ(face_count(), 3) << what;
        close();
    }
}

INSTANTIATE_TEST_SUITE_P(Repair, ShortOfDescriptors,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool, bool>> &info) {
                             return std::string(kRepairKinds[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "Rerun" : "First") +
                                    (std::get<2>(info.param) ? "ShortFromTheSecondFace" : "ShortFromTheStart");
                         });

// Stopping the library while its face-library handle is open is refused
// and changes nothing, also from a progress callback in the middle of a
// pass, which then runs to its end.
int g_stop_result = 1;
void stop_library(DQVL1_GROUP_PROGRESS_ST *) { g_stop_result = dqvl1_deinit_sdk(); }

TEST_F(Repair, StopRefusedWhileTheLibraryHandleIsOpen) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(enrol(3).size(), 3u);
    EXPECT_EQ(dqvl1_deinit_sdk(), -1);
    EXPECT_EQ(face_count(), 3) << "the face library stays open";
    g_stop_result = 1;
    int32_t summary[2] = {-1, -1};
    ASSERT_EQ(dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), stop_library), 0);
    EXPECT_EQ(g_stop_result, -1);
    EXPECT_EQ(summary[0], 3);
    EXPECT_EQ(summary[1], 0);
    EXPECT_EQ(face_count(), 3);
    close();
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 3);
}

// The library's start and stop calls made from a progress callback in the
// middle of either repair: closing the library, giving up the repairs or a
// second repair is refused with -1 (they closed or replaced the library
// under the pass, which then reported success), the other stop and the
// second open are refused as outside a pass, and the start completes. The
// pass ends, nothing is lost, and the library opens and repairs again.
enum class FromProgress { InitSdk, DeinitSdk, OpenLibrary, CloseLibrary, GiveUpRepairs, Extract, Recover };
struct ProgressCall {
    FromProgress call;
    const char *name;
};
const ProgressCall kProgressCalls[] = {
    {FromProgress::InitSdk, "InitSdk"},          {FromProgress::DeinitSdk, "DeinitSdk"},
    {FromProgress::OpenLibrary, "OpenLibrary"},  {FromProgress::CloseLibrary, "CloseLibrary"},
    {FromProgress::GiveUpRepairs, "GiveUpRepairs"}, {FromProgress::Extract, "Extract"},
    {FromProgress::Recover, "Recover"},
};

struct ProgressProbe {
    FromProgress call;
    DQVL1_HANDLE_INFO *handle;
    const char *errors;
    const DQVL1_DETECT_CFG_ST *config;
    int calls = 0;
    int result = 1;
};
ProgressProbe *g_probe;

void call_from_progress(DQVL1_GROUP_PROGRESS_ST *) {
    ProgressProbe &p = *g_probe;
    if (p.calls++ != 1)
        return;
    int32_t summary[2];
    DQVL1_SDK_PARAM_ST sdk{0, 1, 1, 1};
    DQVL1_HANDLE_INFO *second = nullptr;
    switch (p.call) {
    case FromProgress::InitSdk: p.result = dqvl1_init_sdk(&sdk); break;
    case FromProgress::DeinitSdk: p.result = dqvl1_deinit_sdk(); break;
    case FromProgress::OpenLibrary: p.result = dqvl1_init_group_handle(p.config, &second); break;
    case FromProgress::CloseLibrary: p.result = dqvl1_release_group_handle(p.handle); break;
    case FromProgress::GiveUpRepairs: p.result = dqvl1_delete_group_not_recover(p.handle); break;
    case FromProgress::Extract:
        p.result = dqvl1_extract_face_group_feature(p.handle, summary, p.errors, nullptr);
        break;
    case FromProgress::Recover: p.result = dqvl1_recover_group_feature(p.handle, summary, p.errors, nullptr); break;
    }
}

class RepairProgressCalls : public Repair, public ::testing::WithParamInterface<std::tuple<int, ProgressCall>> {};

TEST_P(RepairProgressCalls, EndWithoutLoss) {
    const bool recover = std::get<0>(GetParam()) == 1;
    const ProgressCall call = std::get<1>(GetParam());
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(enrol(4).size(), 4u);
    if (recover) {  // both databases lost: the open asks for recovery
        close();
        ASSERT_EQ(testsupport::run_command("rm -f " + quote(folder_ + "/face.db") + " " +
                                           quote(folder_ + "/face_bak.db")),
                  0);
        ASSERT_EQ(open(), -1000);
    }
    DQVL1_DETECT_CFG_ST config = library_config(model_, folder_);
    ProgressProbe probe{call.call, handle_, errors_.c_str(), &config};
    g_probe = &probe;
    int32_t summary[2] = {-1, -1};
    const int rc = recover ? dqvl1_recover_group_feature(handle_, summary, errors_.c_str(), call_from_progress)
                           : dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), call_from_progress);
    // Only the start, which finds the library started, completes (and
    // changes nothing); every other call is refused.
    EXPECT_EQ(probe.result, call.call == FromProgress::InitSdk ? 0 : -1);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(summary[0], 4);
    EXPECT_EQ(summary[1], 0);
    EXPECT_EQ(face_count(), 4);
    EXPECT_NE(access((folder_ + (recover ? "/doing_recover" : "/doing_extract")).c_str(), F_OK), 0);
    close();
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 4);
    ASSERT_EQ(dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), nullptr), 0);
    EXPECT_EQ(summary[0], 4);
}

INSTANTIATE_TEST_SUITE_P(Repair, RepairProgressCalls,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(kProgressCalls)),
                         [](const ::testing::TestParamInfo<std::tuple<int, ProgressCall>> &info) {
                             return std::string(std::get<0>(info.param) ? "Recovery" : "Extraction") +
                                    std::get<1>(info.param).name;
                         });

TEST_F(Repair, KilledPassIsReportedAndCompletes) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(enrol(12).size(), 12u);
    close();
    ASSERT_EQ(dqvl1_deinit_sdk(), 0);
    // A child runs the pass and dies in its fifth progress call.
    const int status = testsupport::run_in_child([&] {
        start();
        if (open() != 0)
            return 2;
        int32_t summary[2];
        dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), [](DQVL1_GROUP_PROGRESS_ST *p) {
            if (p->done == 5)
                _exit(7);
        });
        return 3;
    });
    EXPECT_EQ(status, 7);
    start();
    EXPECT_EQ(open(), -1004);
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(g_dqvl1_handle_mgr.group_mode, 0u);
    int32_t summary[2] = {-1, -1};
    ASSERT_EQ(dqvl1_extract_face_group_feature(handle_, summary, errors_.c_str(), nullptr), 0);
    EXPECT_EQ(summary[0], 12);
    EXPECT_EQ(summary[1], 0);
    close();
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 12);
}

TEST_F(Repair, RecoveryRebuildsBothDatabases) {
    ASSERT_EQ(open(), 0);
    std::vector<std::string> tokens = enrol(6);
    ASSERT_EQ(tokens.size(), 6u);
    const std::string jpg_dir = picture_path(tokens[0]).substr(0, picture_path(tokens[0]).rfind('/'));
    const std::string second = picture_path(tokens[1]);
    close();
    ASSERT_EQ(testsupport::run_command("rm -f " + quote(folder_ + "/face.db") + " " + quote(folder_ + "/face_bak.db")),
              0);
    // A picture whose name is one character short of a token.
    const std::string short_name = tokens[0].substr(1) + ".jpg";
    ASSERT_EQ(testsupport::run_command("cp " + quote(second) + " " + quote(jpg_dir + "/" + short_name)),
              0);
    EXPECT_EQ(open(), -1000);
    ASSERT_NE(handle_, nullptr);
    int32_t summary[2] = {-1, -1};
    ASSERT_EQ(dqvl1_recover_group_feature(handle_, summary, errors_.c_str(), remember), 0);
    EXPECT_EQ(summary[0], 7);
    EXPECT_EQ(summary[1], 1);
    EXPECT_EQ(g_seen.size(), 7u);  // once per picture, the failed one too
    EXPECT_EQ(access((errors_ + "/" + short_name).c_str(), F_OK), 0);
    EXPECT_NE(access((jpg_dir + "/" + short_name).c_str(), F_OK), 0);
    EXPECT_NE(access((folder_ + "/doing_recover").c_str(), F_OK), 0);
    close();
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 6);
    // Giving the library up leaves an empty one for the next open.
    EXPECT_EQ(dqvl1_delete_group_not_recover(handle_), 0);
    close();
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(face_count(), 0);
}

}  // namespace

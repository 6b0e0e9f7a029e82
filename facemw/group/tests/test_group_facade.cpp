// Face library facade with real files: settling the database pair, the
// folder limit, enrolment with failure injection and kill -9 followed by
// the invariant checker, deletions, the recovery drill and token checks.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include "group_test_support.h"
#include "iva_group_stor.h"

using grouptest::check_library;
using grouptest::Enrolment;
using grouptest::sqlite;
using testsupport::TempDir;

namespace {

using Problems = std::vector<std::string>;

// make_db turns each value into files: Missing is no file, Damaged is plain text, and OtherVersion
// is a valid database that differs from a Good one only in its user_version of 3.
enum State { Missing, Good, Damaged, OtherVersion };

// The facade's calls take no handle, so the open library is shared by the whole process. Each test
// therefore works in its own folder, and TearDown closes the library before dir_ is destroyed,
// also when an ASSERT has ended the test early.
class GroupFacade : public ::testing::Test {
protected:
    // A copy of the pair in the given state, holding one group of that name.
    void make_db(const std::string &path, State state, const char *group)
    {
        // Cases reuse the same paths, so whatever the previous case left goes first. For Missing
        // this is all that happens, and a failing unlink of an absent file is ignored.
        unlink(path.c_str());
        if (state == Damaged)
            testsupport::write_file(path, "this is not a database, just some text\n");
        if (state == Good || state == OtherVersion) {
            // A failing ASSERT here returns from make_db only. The calling test is marked as
            // failed but goes on.
            ASSERT_EQ(iva_group_db_create_face_db(path.c_str()), 0);
            sqlite(path, std::string("INSERT INTO group_db_table(group_name) VALUES('") + group + "');");
        }
        if (state == OtherVersion)
            sqlite(path, "PRAGMA user_version=3;");
    }
    void picture(bool present)
    {
        // The folder may exist from an earlier case, so the result of mkdir is ignored. The tables
        // use this one file to tell a folder that has held a library from a new one.
        mkdir(file("face_jpg").c_str(), 0700);
        if (present)
            testsupport::write_bytes(file("face_jpg/AAAAAAAAAAAAAAAAAAAAAA==.jpg"), grouptest::make_jpeg(1));
        else
            unlink(file("face_jpg/AAAAAAAAAAAAAAAAAAAAAA==.jpg").c_str());
    }
    // Many tests have already closed the library by now, so deinit has to accept being called on a
    // closed one.
    void TearDown() override { iva_group_interface_deinit(); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    int open() { return iva_group_interface_init(dir_.path().c_str()); }
    int enrol(Enrolment &e, IVA_GROUP_ONE_FACE_ST *out = nullptr)
    {
        // Callers that don't need the ids and tokens pass no out, and the facade then fills this
        // local record, which is dropped.
        IVA_GROUP_ONE_FACE_ST one{};
        return iva_group_interface_add_one_face(e.list(), out ? out : &one);
    }
    int64_t faces()
    {
        // Starting at -1 keeps a failed count from passing for an empty library.
        int64_t count = -1;
        EXPECT_EQ(iva_group_interface_get_face_count(&count), 0);
        return count;
    }
    TempDir dir_{"group_facade"};
};

bool exists(const std::string &path)
{
    // Folders count as well as files, and a failing stat for whatever reason reads as absent.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST_F(GroupFacade, EmptyFolderGetsAnEmptyPair)
{
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(exists(file("face.db")) && exists(file("face_bak.db")));
    EXPECT_TRUE(exists(file("face_data")) && exists(file("face_jpg")));
    // An open library without faces answers 0, as no feature length is settled yet, while a closed
    // one answers -1 below. Callers can tell the two apart.
    EXPECT_EQ(iva_group_interface_get_feature_size(), 0);
    EXPECT_EQ(open(), 0) << "already open";
    EXPECT_EQ(iva_group_db_check_face_db(file("face_bak.db").c_str()), 0);
    iva_group_interface_deinit();
    EXPECT_EQ(iva_group_interface_get_feature_size(), -1) << "closed";
}

TEST_F(GroupFacade, FolderOfAtMost97Characters)
{
    // The limit covers the whole path with its slash. If the test folder's path has 20 characters,
    // folder starts at 21 and gets 76 letters to reach 97. The subtraction is unsigned, so the
    // test folder's own path has to be shorter than that.
    for (size_t length : {97u, 98u}) {
        std::string folder = dir_.path() + "/";
        folder += std::string(length - folder.size(), 'f');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        EXPECT_EQ(iva_group_interface_init(folder.c_str()), length == 97 ? 0 : -1) << length;
        // An init on an open library can return 0 without judging the new path, so the library is
        // closed before the next length is tried.
        iva_group_interface_deinit();
    }
    // Init makes the files and subfolders of a library but not the library folder itself.
    EXPECT_EQ(iva_group_interface_init(file("absent").c_str()), -1);
}

TEST_F(GroupFacade, SettlingTheDatabasePair)
{
    // The two copies hold different group names, "main" and "bak", so the group found after the
    // open tells which copy was kept. A null survivor means that no group is looked up.
    struct Case {
        State main, bak;
        bool picture;
        int result;
        const char *survivor; // group the main database then holds
    };
    // Two missing databases are a new library only if no picture is there. With a picture the same
    // pair is a lost library and gives 0xD013. A damaged main gives way to a good backup, but a
    // main of another version is refused with 0xD011 and not replaced, even with a good backup
    // beside it.
    const Case cases[] = {
        {Missing, Missing, false, 0, nullptr},
        {Missing, Missing, true, 0xD013, nullptr},
        {Missing, Good, false, 0, "bak"},
        {Missing, Damaged, false, 0xD013, nullptr},
        {OtherVersion, Good, false, 0xD011, nullptr},
        {Damaged, Good, false, 0, "bak"},
        {Damaged, Damaged, false, 0xD013, nullptr},
        {Damaged, Missing, true, 0xD013, nullptr},
        {Good, Missing, false, 0, "main"},
        {Good, Damaged, false, 0, "main"},
        {Good, Good, false, 0, "main"},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(index++);
        make_db(file("face.db"), c.main, "main");
        make_db(file("face_bak.db"), c.bak, "bak");
        picture(c.picture);
        EXPECT_EQ(open(), c.result);
        if (c.survivor) {
            int found = 0;
            ASSERT_EQ(iva_group_interface_detect_group_name(c.survivor, &found), 0);
            EXPECT_EQ(found, 1);
            // The whole table is compared, so the losing copy's group must be gone. In the last
            // row the backup starts with "bak" and has to read "main" after the open.
            EXPECT_EQ(sqlite(file("face_bak.db"), "SELECT group_name FROM group_db_table;"),
                      std::string(c.survivor) + "\n")
                << "the backup follows the main database";
        }
        if (c.main == OtherVersion) {
            EXPECT_EQ(sqlite(file("face.db"), "PRAGMA user_version;"), "3\n") << "left untouched";
        }
        if (c.result == 0xD013) {
            // An open that ends in 0xD013 still leaves the facade knowing its folder: recreate
            // takes no path and is called without another init. Both copies must pass the check
            // afterwards, even where a damaged file was in the way.
            EXPECT_EQ(iva_group_interface_recreate_face_db(), 0);
            EXPECT_EQ(iva_group_db_check_face_db(file("face.db").c_str()), 0);
            EXPECT_EQ(iva_group_db_check_face_db(file("face_bak.db").c_str()), 0);
        }
        // Without this the next open would meet a library that is already open and would not
        // settle the new pair of files.
        iva_group_interface_deinit();
    }
}

// Leaves db_path's journal hot, as a process that died inside a commit does:
// the journal synced with db_path's pages as they were, some pages of the
// change already written (a cache of two pages spills).
void leave_hot_journal(const std::string &db_path)
{
    // The change runs in a child because the connection has to vanish without being closed.
    // Closing it in an orderly way would roll the transaction back and remove the journal.
    int status = testsupport::run_in_child([&] {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return 1;
        // Each name is about 129 characters, 120 of them from the hex text, so 400 rows come to
        // some 50 KB. That is far more than two cached pages, so SQLite has to sync the journal
        // and write changed pages into the database before the commit.
        const char *change = "PRAGMA cache_size=2; BEGIN;"
                             "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400) "
                             "INSERT INTO group_db_table(group_name) SELECT 'filler' || x || hex(randomblob(60)) FROM n;";
        if (sqlite3_exec(db, change, nullptr, nullptr, nullptr) != SQLITE_OK)
            return 2;
        _exit(0); // no rollback: the journal stays
    });
    ASSERT_EQ(status, 0);
    const std::string journal = testsupport::read_file(db_path + "-journal");
    // The length is checked first because the next line reads the first byte. A rollback journal
    // begins with an eight-byte magic that starts with 0xd9. With a zeroed header SQLite would
    // ignore the journal, and the tests that use it would prove nothing.
    ASSERT_GE(journal.size(), 8u);
    ASSERT_EQ(static_cast<unsigned char>(journal[0]), 0xd9u) << "the journal is not hot";
}

// A database copied over another one at open never meets the journal of the
// file it replaces: that journal would be rolled back into the copy by the
// first write. The copy of a good main over a backup whose commit died, the
// backup over a missing main beside an old journal, and a new pair beside
// one: the later write reaches both copies and no journal stays.
TEST_F(GroupFacade, ReplacedDatabasesNeverKeepTheOldJournal)
{
    struct Case {
        const char *name;
        State main, bak;
        const char *journal_of; // the file whose journal is left, beside the replaced one
        const char *replaced;
        const char *groups; // of both databases after the later write
    };
    // No list contains "old" or a filler name. An old journal rolled back into the new file would
    // bring back earlier pages, which shows as wrong groups or as a failing integrity check.
    const Case cases[] = {
        {"backup's commit died", Good, Good, "face_bak.db", "face_bak.db", "c\nmain\nmain2\n"},
        {"main missing beside its old journal", Missing, Good, "old.db", "face.db", "bak\nc\n"},
        {"new pair beside an old journal", Missing, Missing, "old.db", "face.db", "c\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_db(file("face.db"), c.main, "main");
        make_db(file("face_bak.db"), c.bak, "main");
        // With main missing the backup is made again with the group "bak", so the expected list
        // shows that face.db was filled from it.
        if (c.bak == Good && c.main == Missing)
            make_db(file("face_bak.db"), c.bak, "bak");
        if (std::string(c.journal_of) == "old.db")
            make_db(file("old.db"), Good, "old");
        leave_hot_journal(file(c.journal_of));
        // SQLite finds a journal by its name alone, so renaming attaches the one made with old.db
        // to a face.db that doesn't exist at this point. A journal can't be produced without a
        // database, hence the detour through old.db.
        if (std::string(c.journal_of) != c.replaced) {
            ASSERT_EQ(rename(file(std::string(c.journal_of) + "-journal").c_str(),
                             file(std::string(c.replaced) + "-journal").c_str()),
                      0);
            unlink(file(c.journal_of).c_str());
        }
        // The extra group makes the copies differ. "main2" in the backup afterwards proves that it
        // was really replaced from main.
        if (c.main == Good) // main moves on after the backup's journal was left
            sqlite(file("face.db"), "INSERT INTO group_db_table(group_name) VALUES('main2');");
        ASSERT_EQ(open(), 0);
        // This has to hold before the add_group below, because that is the first write that could
        // roll the old journal back.
        EXPECT_FALSE(exists(file(std::string(c.replaced) + "-journal")));
        EXPECT_EQ(iva_group_interface_add_group("c"), 0);
        // The library is closed before the files are looked at, so what is read is the state it
        // leaves on disk.
        iva_group_interface_deinit();
        for (const char *db : {"face.db", "face_bak.db"}) {
            EXPECT_EQ(sqlite(file(db), "PRAGMA integrity_check;"), "ok\n") << db;
            EXPECT_EQ(sqlite(file(db), "SELECT group_name FROM group_db_table ORDER BY group_name;"), c.groups)
                << db;
            EXPECT_FALSE(exists(file(std::string(db) + "-journal"))) << db;
        }
        for (const char *name : {"face.db", "face_bak.db", "old.db"})
            unlink(file(name).c_str());
    }
}

// Opened short of descriptors (none to eight spare), the pair is settled as
// usual or the open fails with -1: a copy that could not be opened is not
// taken for a damaged one, so a good pair is never reported lost or
// overwritten, and pictures that could not be listed are never hidden
// behind a new empty pair. Opened normally afterwards, the library is as
// it was.
TEST_F(GroupFacade, OpeningShortOfDescriptors)
{
    struct Case {
        State main, bak;
        bool picture;
        int result;           // of an ordinary open
        const char *survivor; // group the main database then holds
    };
    const Case cases[] = {
        {Good, Good, false, 0, "main"},       {Missing, Good, false, 0, "bak"},
        {Damaged, Good, false, 0, "bak"},     {Good, Damaged, false, 0, "main"},
        {Missing, Missing, true, 0xD013, nullptr},
    };
    for (const Case &c : cases) {
        // With no spare descriptor nothing can be opened. Each further one lets the open get a
        // step further before it fails, so the shortage strikes at different points of the
        // settling.
        for (int spare = 0; spare <= 8; ++spare) {
            SCOPED_TRACE(std::to_string(&c - cases) + ", spare " + std::to_string(spare));
            // The files are made anew for each count because both opens of the previous round may
            // have changed them.
            make_db(file("face.db"), c.main, "main");
            make_db(file("face_bak.db"), c.bak, "bak");
            picture(c.picture);
            // The shortage stays with the process that causes it, so it is confined to a child.
            // Expectations failing there would not reach this process, so the outcome travels as
            // the exit status: 0 for the usual result, 1 for -1, 2 for another result and 3 if the
            // shortage could not be set up.
            const int status = testsupport::run_in_child([&] {
                if (!testsupport::leave_spare_descriptors(spare))
                    return 3;
                const int ret = open();
                iva_group_interface_deinit();
                return ret == c.result ? 0 : ret == -1 ? 1 : 2;
            });
            EXPECT_TRUE(status == 0 || status == 1) << status;
            // This open shows whether the child did harm. If it had taken a good main for damaged
            // in the first case and copied the backup over it, "main" would no longer be found
            // here.
            EXPECT_EQ(open(), c.result);
            if (c.survivor) {
                int found = 0;
                ASSERT_EQ(iva_group_interface_detect_group_name(c.survivor, &found), 0);
                EXPECT_EQ(found, 1);
            } else {
                EXPECT_TRUE(exists(file("face_jpg/AAAAAAAAAAAAAAAAAAAAAA==.jpg")));
            }
            iva_group_interface_deinit();
        }
    }
}

TEST_F(GroupFacade, EnrolmentWritesEverythingOnce)
{
    ASSERT_EQ(open(), 0);
    Enrolment e(1);
    IVA_GROUP_ONE_FACE_ST one{};
    ASSERT_EQ(enrol(e, &one), 0);
    EXPECT_EQ(one.face_id, 1);
    EXPECT_EQ(iva_group_token_valid(one.face_token), 1);
    char expect[32];
    // The image token depends on nothing but the picture's bytes, so it can be computed again
    // here. It is also the name of the picture's file.
    iva_group_stor_make_image_token(e.picture.data(), uint32_t(e.picture.size()), expect, sizeof(expect));
    EXPECT_STREQ(one.image_token, expect);
    EXPECT_EQ(testsupport::read_bytes(file("face_jpg/") + one.image_token + ".jpg"), e.picture);
    // Comparing with an empty list, not just testing for emptiness, makes a failure print the
    // problems found.
    EXPECT_EQ(check_library(dir_.path()), Problems{});
    EXPECT_EQ(iva_group_interface_get_feature_size(), 64);
    // The backup gets its rows with the enrolment itself and not at close, as the library is still
    // open here.
    EXPECT_EQ(grouptest::row_count(file("face_bak.db"), "img_face_bundle_db_table"), 1);

    // The same picture again: refused, its face row rolled back, its crop gone.
    Enrolment again(1);
    EXPECT_EQ(enrol(again), 0xD012);
    EXPECT_EQ(faces(), 1);
    EXPECT_EQ(check_library(dir_.path()), Problems{});

    IVA_GROUP_ORIG_IMAGE_INFO_ST info{};
    ASSERT_EQ(iva_group_interface_get_face_image_info_by_face_token(one.face_token, &info), 0);
    EXPECT_EQ(info.size, e.picture.size());
    EXPECT_STREQ(info.description, "face 1");
    uint8_t feature[64];
    // The feature goes into the caller's buffer, which the record only points to. The last
    // argument of the call is that buffer's size.
    IVA_GROUP_FACE_FEATURE_ST feat{1, {}, feature};
    ASSERT_EQ(iva_group_interface_get_feature_by_face_id(1, &feat, sizeof(feature)), 0);
    EXPECT_EQ(testsupport::Bytes(feature, feature + 64), e.feature);

    // A feature of another length is refused until an extraction resets the size.
    Enrolment other(2, 32);
    EXPECT_EQ(enrol(other), -1);
    // The refusal must come without traces: a row or file left by it would show up in this check.
    EXPECT_EQ(check_library(dir_.path()), Problems{});
    ASSERT_EQ(iva_group_interface_extract_start(), 0);
    // After extract_start the next accepted feature sets the length anew, here from 64 to 32.
    EXPECT_EQ(enrol(other), 0);
    EXPECT_EQ(iva_group_interface_get_feature_size(), 32);
    ASSERT_EQ(iva_group_interface_extract_finish(), 0);
}

TEST_F(GroupFacade, FailuresLeaveNothingHalfMade)
{
    // Each heal has to undo its inject exactly, as the library stays open across all injections
    // and is used again straight after.
    struct Injection {
        const char *name;
        std::function<void()> inject, heal;
    };
    std::string db = file("face.db");
    auto swap_for_file = [&](const char *folder) {
        // Both steps run after this lambda has returned, so they capture by value. A reference to
        // the parameter folder would dangle by then.
        return Injection{folder,
                         [=] {
                             // With a plain file in the folder's place, creating anything below
                             // that path fails whatever the user's rights. Taking away permissions
                             // would not stop root.
                             testsupport::run_command("mv '" + file(folder) + "' '" + file("saved") + "'");
                             testsupport::write_file(file(folder), "a file where a folder belongs");
                         },
                         [=] {
                             unlink(file(folder).c_str());
                             testsupport::run_command("mv '" + file("saved") + "' '" + file(folder) + "'");
                         }};
    };
    auto trigger = [&](const char *name, const char *table) {
        return Injection{name,
                         [=] {
                             // The trigger goes into the main database only, through a second
                             // connection while the library is open. It aborts the insert into one
                             // table, so the three triggers break the enrolment at different
                             // points and leave different work to undo.
                             sqlite(db, std::string("CREATE TRIGGER fail BEFORE INSERT ON ") + table +
                                            " BEGIN SELECT RAISE(ABORT, 'injected'); END;");
                         },
                         [=] { sqlite(db, "DROP TRIGGER fail;"); }};
    };
    const Injection injections[] = {
        swap_for_file("face_jpg"),
        swap_for_file("face_data"),
        trigger("failing face insert", "face_db_table"),
        trigger("failing image insert", "image_db_table"),
        trigger("failing picture binding", "img_face_bundle_db_table"),
    };
    ASSERT_EQ(open(), 0);
    // Seed 100 lies outside the seeds 0 to 4 used below, so its picture is not refused as a
    // duplicate. It also gives the failures existing data that they could spoil.
    Enrolment first(100);
    ASSERT_EQ(enrol(first), 0);
    int seed = 0;
    for (const Injection &injection : injections) {
        SCOPED_TRACE(injection.name);
        Enrolment e(seed++);
        injection.inject();
        EXPECT_NE(enrol(e), 0);
        injection.heal();
        // The check follows the heal because it needs the real folders back.
        EXPECT_EQ(check_library(dir_.path()), Problems{});
        // A picture row left by the failed attempt would make this one end in 0xD012, as for a
        // duplicate.
        EXPECT_EQ(enrol(e), 0) << "the same picture enrols once healed";
        EXPECT_EQ(check_library(dir_.path()), Problems{});
    }
    // One face from before the loop and one for each of the five injections make six, so no failed
    // attempt has added a face.
    EXPECT_EQ(faces(), 1 + int64_t(std::size(injections)));
    EXPECT_EQ(iva_group_interface_get_backup_failures(), 0u);
}

TEST_F(GroupFacade, FailingBackupIsReportedAndRepairedAtOpen)
{
    ASSERT_EQ(open(), 0);
    // The trigger sits in the backup alone, so the commit to main works and only the second copy
    // falls behind.
    sqlite(file("face_bak.db"), "CREATE TRIGGER fail BEFORE INSERT ON image_db_table "
                                "BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
    Enrolment e(7);
    EXPECT_EQ(enrol(e), 0) << "the main database stands";
    EXPECT_EQ(iva_group_interface_get_backup_failures(), 1u);
    // The checker reports nothing although the backup lacks the face. Whether the copies agree has
    // to be tested by counting rows in face_bak.db, as below.
    EXPECT_EQ(check_library(dir_.path()), Problems{});
    EXPECT_EQ(grouptest::row_count(file("face_bak.db"), "face_db_table"), 0) << "rolled back as a whole";
    iva_group_interface_deinit();
    ASSERT_EQ(open(), 0);
    // The open copies main over the backup. The trigger lived inside the old backup file and goes
    // with it, and the failure counter starts again at 0.
    EXPECT_EQ(grouptest::row_count(file("face_bak.db"), "img_face_bundle_db_table"), 1);
    EXPECT_EQ(iva_group_interface_get_backup_failures(), 0u);
}

TEST_F(GroupFacade, KillDuringEnrolmentLoopThenReopen)
{
    constexpr int kPictures = 60;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The library is opened after the fork and only in the child, since SQLite connections must
    // not be carried across one. The child leaves through _exit on each path, so it doesn't run
    // the fixture's destructors on the folder that the parent still needs.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        if (open() != 0)
            _exit(2);
        for (int i = 0; i < kPictures; i++) {
            Enrolment e(i);
            if (enrol(e) != 0)
                _exit(3);
            char done = 1;
            // The byte is sent after the enrolment has returned, so the parent counts only
            // pictures whose commit is done.
            if (write(fds[1], &done, 1) != 1)
                _exit(4);
        }
        _exit(0);
    }
    // While the parent held this end open, a child that died early would leave the read below
    // waiting for ever. Closed, it ends the loop with fewer than 25.
    close(fds[1]);
    char done;
    int enrolled = 0;
    while (enrolled < 25 && read(fds[0], &done, 1) == 1)
        enrolled++;
    // The child doesn't wait for the parent, so the signal hits at an arbitrary point of some
    // later enrolment. With 35 pictures still to go the loop should not have ended.
    kill(child, SIGKILL);
    int status = 0;
    // Waiting makes sure that the child's file locks are gone and that it writes nothing more
    // before the library is opened here.
    waitpid(child, &status, 0);
    close(fds[0]);
    ASSERT_EQ(enrolled, 25);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the loop was still running";

    ASSERT_EQ(open(), 0);
    EXPECT_EQ(check_library(dir_.path(), false), Problems{});
    int64_t before = faces();
    // The child may have committed more than the 25 pictures that were counted. If it dies inside
    // the 28th before the commit, 27 are stored, the loop below sees 27 refusals and 33 new
    // enrolments, and the total is 60.
    EXPECT_GE(before, 25);
    int refused = 0;
    for (int i = 0; i < kPictures; i++) {
        Enrolment e(i);
        int ret = enrol(e);
        EXPECT_TRUE(ret == 0 || ret == 0xD012) << i << " " << ret;
        refused += ret == 0xD012;
    }
    EXPECT_EQ(refused, before) << "exactly the committed pictures are in the library";
    EXPECT_EQ(faces(), kPictures);
    EXPECT_EQ(check_library(dir_.path()), Problems{});
}

TEST_F(GroupFacade, DeletionsRemoveFilesAfterTheCommit)
{
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(iva_group_interface_add_group("g"), 0);
    std::vector<IVA_GROUP_ONE_FACE_ST> ones(4);
    for (int i = 0; i < 4; i++) {
        Enrolment e(i);
        ASSERT_EQ(enrol(e, &ones[i]), 0);
        ASSERT_EQ(iva_group_interface_bind_face("g", ones[i].face_token), 0);
    }
    // Only the first count conditions are filled in. Face ids start at 1, so id 2 belongs to
    // ones[1].
    IVA_GROUP_DB_SEARCH_ST by_id{};
    by_id.count = 1;
    snprintf(by_id.cond[0].col_name, sizeof(by_id.cond[0].col_name), "face_id");
    by_id.cond[0].value.int_value = 2;
    ASSERT_EQ(iva_group_interface_delete_face(&by_id, 0), 0);
    // The crop is named after the face id and the picture after its image token. Mode 0 removes
    // both.
    EXPECT_FALSE(exists(file("face_data/2.jpg")));
    EXPECT_FALSE(exists(file("face_jpg/") + ones[1].image_token + ".jpg"));
    EXPECT_EQ(check_library(dir_.path()), Problems{});
    EXPECT_EQ(grouptest::row_count(file("face_bak.db"), "face_db_table"), 3);

    // In a batch, files go only once the commit has worked.
    ASSERT_EQ(iva_group_interface_begin(), 0);
    ASSERT_EQ(iva_group_interface_delete_face_by_image_token(ones[0].image_token), 0);
    // A removed file can't be brought back by a rollback, so inside the batch it has to be still
    // there.
    EXPECT_TRUE(exists(file("face_data/1.jpg")));
    ASSERT_EQ(iva_group_interface_commit(), 0);
    EXPECT_FALSE(exists(file("face_data/1.jpg")));
    EXPECT_EQ(check_library(dir_.path()), Problems{});

    // Mode 1 keeps pictures and their rows.
    ASSERT_EQ(iva_group_interface_delete_all_face(1), 0);
    EXPECT_EQ(faces(), 0);
    EXPECT_TRUE(exists(file("face_jpg/") + ones[3].image_token + ".jpg"));
    int lone = 0;
    ASSERT_EQ(iva_group_interface_get_all_no_feature_token_num(&lone), 0);
    // Of the four pictures, those of faces 1 and 2 went with their faces. The other two stay
    // without a face.
    EXPECT_EQ(lone, 2);
    // A caller that starts at 3 gives room for 3 + limit records.
    std::vector<IVA_GROUP_IMAGE_BASE_INFO_ST> tokens(3 + 4);
    // The count is both input and output: it says where to start writing and comes back increased.
    // From 3 with two pictures it becomes 5, and records 3 and 4 are filled. The zeroed records
    // before and after them show that nothing else was written.
    int count = 3;
    ASSERT_EQ(iva_group_interface_get_no_feature_token(tokens.data(), 4, 0, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(tokens[0].image_token[0], '\0');
    EXPECT_STRNE(tokens[3].image_token, "");
    EXPECT_STRNE(tokens[4].image_token, "");
    EXPECT_EQ(tokens[5].image_token[0], '\0');
    EXPECT_EQ(check_library(dir_.path()), Problems{});
}

TEST_F(GroupFacade, CallerTokensNeverFormAPath)
{
    ASSERT_EQ(open(), 0);
    char path[256];
    EXPECT_EQ(iva_group_interface_get_jpg_path_by_image_token("../../etc/passwd", path, sizeof(path)), -1);
    // Only the form of the token is looked at here. No such picture is stored, yet the path is
    // built.
    EXPECT_EQ(iva_group_interface_get_jpg_path_by_image_token("AAAAAAAAAAAAAAAAAAAAAA==", path, sizeof(path)), 0);
    // A picture file whose token is not stored is never removed.
    std::string stray = file("face_jpg/BBBBBBBBBBBBBBBBBBBBBB==.jpg");
    testsupport::write_file(stray, "x");
    EXPECT_EQ(iva_group_interface_delete_face_by_image_token("BBBBBBBBBBBBBBBBBBBBBB=="), 0);
    EXPECT_TRUE(exists(stray));
    uint32_t size = 0;
    // The file exists, but the answer depends on the stored row, so the picture counts as unknown.
    EXPECT_EQ(iva_group_interface_get_image_size("BBBBBBBBBBBBBBBBBBBBBB==", &size), 0xD018);
    uint8_t buf[8];
    // A malformed token gets -1, which differs from the 0xD018 for a well-formed one that isn't
    // stored.
    EXPECT_EQ(iva_group_interface_read_face_image_to_mem("../face.db", buf, sizeof(buf)), -1);
    EXPECT_EQ(iva_group_interface_handle_extract_err_jpg("../face.db", dir_.path().c_str()), -1);
}

TEST_F(GroupFacade, GroupsAndBindings)
{
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(iva_group_interface_add_group(std::string(31, 'a').c_str()), 0);
    EXPECT_EQ(iva_group_interface_add_group(std::string(32, 'b').c_str()), -1);
    EXPECT_EQ(iva_group_interface_add_group("g"), 0);
    EXPECT_EQ(iva_group_interface_add_group("g"), 0xD019);
    // Both names are unknown here, and the answer is the one for the group, so the group is looked
    // up before the face. The next line, with a known group, gets the code for the face.
    EXPECT_EQ(iva_group_interface_bind_face("nogroup", "noface"), 0xD010);
    EXPECT_EQ(iva_group_interface_bind_face("g", "noface"), 0xD017);
    Enrolment e(1);
    IVA_GROUP_ONE_FACE_ST one{};
    ASSERT_EQ(enrol(e, &one), 0);
    EXPECT_EQ(iva_group_interface_bind_face("g", one.face_token), 0);
    EXPECT_EQ(iva_group_interface_bind_face("g", one.face_token), 0xD020);
    int count = 0;
    EXPECT_EQ(iva_group_interface_get_group_face_cnt("g", &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(iva_group_interface_get_group_face_cnt("nogroup", &count), 0xD010);
    EXPECT_EQ(iva_group_interface_change_group_name("g", "h"), 0);
    uint8_t feature[64];
    IVA_GROUP_FACE_FEATURE_ST feat{0, {}, feature};
    // Finding the feature under "h" shows that the binding survived the renaming. The arguments
    // give room for one record of 64 bytes.
    ASSERT_EQ(iva_group_interface_get_group_feature("h", &feat, 1, 64), 0);
    EXPECT_EQ(feat.face_id, 1u);
    EXPECT_EQ(testsupport::Bytes(feature, feature + 64), e.feature);
    EXPECT_EQ(iva_group_interface_delete_group("h"), 0);
    EXPECT_EQ(iva_group_interface_delete_group("h"), 0xD010);
    // Deleting a group drops its bindings but not the faces bound to it. The group still counted
    // in the backup is the one with the 31-letter name.
    EXPECT_EQ(faces(), 1);
    EXPECT_EQ(grouptest::row_count(file("face_bak.db"), "group_db_table"), 1);
}

struct Found {
    std::vector<std::pair<std::string, std::string>> pictures; // path, name
};

int collect(const char *path, const char *name, void *arg)
{
    // The strings are copied, so nothing here depends on the walk's pointers after the callback
    // returns.
    static_cast<Found *>(arg)->pictures.emplace_back(path, name);
    return 0;
}

TEST_F(GroupFacade, RecoveryDrillAfterLosingBothDatabases)
{
    ASSERT_EQ(open(), 0);
    for (int i = 0; i < 3; i++) {
        Enrolment e(i);
        ASSERT_EQ(enrol(e), 0);
    }
    iva_group_interface_deinit();
    unlink(file("face.db").c_str());
    unlink(file("face_bak.db").c_str());
    EXPECT_EQ(open(), 0xD013);
    // The rebuild keeps an order: mark it as started, make an empty pair, add each picture found
    // on disk, then mark it as finished.
    ASSERT_EQ(iva_group_interface_recover_start(), 0);
    int pictures = 0;
    ASSERT_EQ(iva_group_interface_get_face_jpg_cnt(&pictures), 0);
    EXPECT_EQ(pictures, 3);
    ASSERT_EQ(iva_group_interface_recreate_face_db(), 0);
    Found found;
    ASSERT_EQ(iva_group_interface_traverse_face_jpg(collect, &found), 0);
    ASSERT_EQ(found.pictures.size(), 3u);
    // Crops are named after the ids of the lost database and would belong to no row of the new
    // one. The pictures stay, as they are what the library is rebuilt from.
    testsupport::run_command("rm -f '" + file("face_data") + "'/*");
    int seed = 0;
    for (auto &[path, name] : found.pictures) {
        // The walk need not follow the order of enrolment, so this feature and crop may go with
        // another picture than before. The test needs them only to be consistent.
        Enrolment e(seed++);
        IVA_GROUP_RECOVER_FACE_ST rec{};
        // The name is the token followed by ".jpg", and the precision of 24 keeps just the token.
        snprintf(rec.image_token, sizeof(rec.image_token), "%.24s", name.c_str());
        rec.model = e.item.model;
        rec.feature_len = uint32_t(e.feature.size());
        rec.feature = e.feature.data();
        rec.crop_len = uint32_t(e.crop.size());
        rec.crop = e.crop.data();
        rec.image_path = &path[0];
        ASSERT_EQ(iva_group_interface_recover_one_face(&rec), 0);
    }
    // Without this the next open would answer 0xD014, as for an interrupted rebuild, and not the 0
    // expected below.
    ASSERT_EQ(iva_group_interface_recover_finish(), 0);
    EXPECT_EQ(faces(), 3);
    EXPECT_EQ(check_library(dir_.path()), Problems{});
    iva_group_interface_deinit();
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(grouptest::row_count(file("face_bak.db"), "face_db_table"), 3);
}

// The picture walk's callback may call the facade, closing the library and
// opening it again (the same folder or another one), or leaving it closed:
// the walk still visits every picture of the folder it started on once.
TEST_F(GroupFacade, PictureWalkOutlivesCallbacksThatReopenTheLibrary)
{
    const std::string other = file("other");
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(open(), 0);
    for (int i = 0; i < 5; i++) {
        Enrolment e(i);
        ASSERT_EQ(enrol(e), 0);
    }
    struct Walk {
        const char *name;
        const char *reopen; // folder opened by the callback, or none
        std::string folder;
        Found found;
    };
    Walk walks[] = {{"same folder", "", dir_.path(), {}},
                    {"other folder", "", other, {}},
                    {"left closed", nullptr, "", {}}};
    for (Walk &w : walks) {
        SCOPED_TRACE(w.name);
        // The pointer is set here because folder now has its final place in the array. Taken
        // earlier, it could point into a string that was moved.
        w.reopen = w.reopen ? w.folder.c_str() : nullptr;
        // The lambda captures nothing so that it converts to a plain function pointer. Its state
        // comes in through arg.
        auto reopen = [](const char *path, const char *name, void *arg) {
            Walk *walk = static_cast<Walk *>(arg);
            walk->found.pictures.emplace_back(path, name);
            iva_group_interface_deinit();
            if (walk->reopen && iva_group_interface_init(walk->reopen) != 0)
                return -1;
            return 0;
        };
        EXPECT_EQ(iva_group_interface_traverse_face_jpg(reopen, &w), 0);
        ASSERT_EQ(w.found.pictures.size(), 5u);
        // After the first callback the library may be open on another folder or closed. A walk
        // that asked it for the folder each time would give other paths here or stop early.
        for (auto &[path, name] : w.found.pictures)
            EXPECT_EQ(path, file("face_jpg/" + name));
        // The callbacks may leave the library closed or on the other folder, so it is brought back
        // to this one for the next walk.
        iva_group_interface_deinit();
        ASSERT_EQ(open(), 0);
    }
    EXPECT_EQ(faces(), 5);
}

TEST_F(GroupFacade, InterruptedRebuildsShowAtOpen)
{
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(iva_group_interface_recover_start(), 0);
    iva_group_interface_deinit();
    // The marker outlives the close, so it is kept on disk. The library is usable despite this
    // result, as the calls that follow work without another init.
    EXPECT_EQ(open(), 0xD014);
    ASSERT_EQ(iva_group_interface_extract_start(), 0);
    iva_group_interface_deinit();
    EXPECT_EQ(open(), 0xD015) << "the extraction marker is looked at first";
    ASSERT_EQ(iva_group_interface_extract_finish(), 0);
    // Both markers are set by now, and each is cleared only by its own finish call. An open gives
    // 0 once both are gone.
    ASSERT_EQ(iva_group_interface_recover_finish(), 0);
    iva_group_interface_deinit();
    EXPECT_EQ(open(), 0);
}

} // namespace

namespace {

TEST_F(GroupFacade, ConcurrentCallersAreSerialised)
{
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(iva_group_interface_add_group("g"), 0);
    constexpr int kThreads = 4, kEach = 6;
    std::vector<std::thread> threads;
    // The threads only count their failures, and the main thread checks the sum after joining
    // them.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; i++) {
                // The seeds of different threads don't overlap, for example 200 to 205 for the
                // third thread, so no enrolment is refused as a duplicate.
                Enrolment e(t * 100 + i);
                IVA_GROUP_ONE_FACE_ST one{};
                if (iva_group_interface_add_one_face(e.list(), &one) != 0 ||
                    iva_group_interface_bind_face("g", one.face_token) != 0)
                    failures++;
                int count = 0;
                // The thread's own face has just been bound, and other threads delete only their
                // own faces, so the group holds at least one.
                if (iva_group_interface_get_group_face_cnt("g", &count) != 0 || count < 1)
                    failures++;
                if (i % 3 == 2 && iva_group_interface_delete_face_by_image_token(one.image_token) != 0)
                    failures++;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread deletes the faces for i = 2 and i = 5 and keeps four of six, which leaves 16.
    EXPECT_EQ(faces(), kThreads * (kEach - kEach / 3));
    EXPECT_EQ(check_library(dir_.path()), Problems{});
}

} // namespace

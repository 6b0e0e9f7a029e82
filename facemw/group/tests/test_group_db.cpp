// Face library database files: schema and user version seen by the sqlite3
// shell, the start-up check on crafted files, connections, foreign keys,
// transactions and the temporary table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "group_test_support.h"
#include "iva_group_db.h"

using grouptest::sqlite;
using testsupport::TempDir;

namespace {

// Compared character by character with the shell's .schema output, so table order, line ends and
// even the double space in "group_name text  unique" matter. The unique columns of
// img_face_bundle_db_table tie one image to one face, while bundle_db_table only forbids repeating
// the same group and face pair.
const char *const kSchema =
    "CREATE TABLE face_db_table(face_id integer primary key not null,face_token text unique not null,"
    "time timestamp NOT NULL DEFAULT (DATETIME('now','localtime')));\n"
    "CREATE TABLE group_db_table(group_id integer primary key not null,group_name text  unique not null,"
    "time timestamp NOT NULL DEFAULT (DATETIME('now','localtime')));\n"
    "CREATE TABLE image_db_table(image_id integer primary key not null,image_token text unique not null,"
    "image_name text,description text,time timestamp NOT NULL DEFAULT (DATETIME('now','localtime')));\n"
    "CREATE TABLE img_face_bundle_db_table(image_id integer unique not null,face_id integer unique not null,"
    "time timestamp NOT NULL DEFAULT (DATETIME('now','localtime')),constraint if_bundle primary key "
    "(image_id,face_id),foreign key(image_id) references image_db_table(image_id),foreign key(face_id) "
    "references face_db_table(face_id));\n"
    "CREATE TABLE bundle_db_table(group_id integer not null,face_id integer not null,time timestamp NOT NULL "
    "DEFAULT (DATETIME('now','localtime')),constraint gf_bundle primary key (group_id,face_id),foreign "
    "key(group_id) references group_db_table(group_id),foreign key(face_id) references face_db_table(face_id));\n";

class GroupDb : public ::testing::Test {
protected:
    // dir_ has to stay declared before db_, whose initialiser uses it. Only the path is made here;
    // each test creates the file itself, or leaves it missing on purpose.
    TempDir dir_{"group_db"};
    std::string db_ = dir_.file("face.db");
};

TEST_F(GroupDb, NewFileHasTheSchemaAndUserVersion)
{
    // Starting from a file that is no database shows that creation does not depend on what was
    // there.
    testsupport::write_file(db_, "old content that is replaced");
    ASSERT_EQ(iva_group_db_create_face_db(db_.c_str()), 0);
    EXPECT_EQ(sqlite(db_, ".schema"), kSchema);
    // 65536 is 0x10000, the number that iva_group_db_get_user_version reports in a later test.
    EXPECT_EQ(sqlite(db_, "PRAGMA user_version;"), "65536\n");
    EXPECT_EQ(iva_group_db_check_face_db(db_.c_str()), 0);
}

// A new file replaces the old one whole: the old file's journal never meets
// the new one, and a creation that cannot finish leaves the old file as it
// was and no temporary file.
TEST_F(GroupDb, NewFileReplacesTheOldOneWhole)
{
    ASSERT_EQ(iva_group_db_create_face_db(db_.c_str()), 0);
    sqlite(db_, "INSERT INTO group_db_table(group_name) VALUES('old');");
    // SQLite looks for side files under exactly these names when it opens face.db, so leftovers of
    // the old database could be taken for those of the new one.
    testsupport::write_file(db_ + "-journal", std::string(512, 'j'));
    testsupport::write_file(db_ + "-wal", "w");
    ASSERT_EQ(iva_group_db_create_face_db(db_.c_str()), 0);
    EXPECT_EQ(sqlite(db_, "SELECT count(*) FROM group_db_table;"), "0\n");
    EXPECT_EQ(iva_group_db_check_face_db(db_.c_str()), 0);
    struct stat st;
    // lstat also finds a dangling link, so these checks hold only if nothing at all is left under
    // the names.
    EXPECT_NE(lstat((db_ + "-journal").c_str(), &st), 0);
    EXPECT_NE(lstat((db_ + "-wal").c_str(), &st), 0);

    sqlite(db_, "INSERT INTO group_db_table(group_name) VALUES('kept');");
    // A directory under the journal's name makes the creation fail while face.db itself stays
    // readable for the comparison below.
    ASSERT_EQ(mkdir((db_ + "-journal").c_str(), 0700), 0); // cannot be removed
    EXPECT_EQ(iva_group_db_create_face_db(db_.c_str()), -1);
    // The -A option lists hidden names too, so a temporary file left behind would show up whatever
    // it is called.
    EXPECT_EQ(testsupport::command_output("ls -A '" + dir_.path() + "'"), "face.db\nface.db-journal\n");
    ASSERT_EQ(rmdir((db_ + "-journal").c_str()), 0);
    EXPECT_EQ(sqlite(db_, "SELECT group_name FROM group_db_table;"), "kept\n");
}

TEST_F(GroupDb, CheckCodesOfCraftedFiles)
{
    // make prepares the file at the given path, or leaves it missing, and code is what the
    // start-up check must then return.
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        int code;
    };
    // ASSERT_EQ needs a function returning void and leaves only this lambda on failure, so the
    // case that called it still goes on.
    auto fresh = [](const std::string &path) { ASSERT_EQ(iva_group_db_create_face_db(path.c_str()), 0); };
    // An empty file is a valid SQLite database without tables and with user version 0. That it
    // gives 0xE004 and not 0xE007 shows that missing tables are reported ahead of a wrong version.
    const Case cases[] = {
        {"missing", [](const std::string &) {}, 0xE001},
        {"empty file", [](const std::string &p) { testsupport::write_file(p, ""); }, 0xE004},
        {"text file", [](const std::string &p) { testsupport::write_file(p, std::string(4096, 'x')); }, 0xE003},
        {"user version 0",
         [&](const std::string &p) {
             fresh(p);
             sqlite(p, "PRAGMA user_version=0;");
         },
         0xE007},
        {"user version 65537",
         [&](const std::string &p) {
             fresh(p);
             // One above the accepted 65536, so the version has to match exactly and a newer one
             // is refused as well.
             sqlite(p, "PRAGMA user_version=65537;");
         },
         0xE007},
        {"no bundle table",
         [&](const std::string &p) {
             fresh(p);
             sqlite(p, "DROP TABLE bundle_db_table;");
         },
         0xE004},
        {"no image-face table",
         [&](const std::string &p) {
             fresh(p);
             sqlite(p, "DROP TABLE img_face_bundle_db_table;");
         },
         0xE004},
        {"foreign table of the same name as a view",
         [&](const std::string &p) {
             fresh(p);
             // The name is still present in the schema, but as a view, so looking for the name
             // without its type would not be enough.
             sqlite(p, "DROP TABLE group_db_table; CREATE VIEW group_db_table AS SELECT 1;");
         },
         0xE004},
        {"good", fresh, 0},
    };
    int index = 0;
    for (const Case &c : cases) {
        // Each case gets its own path, so no file or journal of an earlier case can affect the
        // next one.
        std::string path = dir_.file("case" + std::to_string(index++) + ".db");
        c.make(path);
        EXPECT_EQ(iva_group_db_check_face_db(path.c_str()), c.code) << c.name;
    }
}

TEST_F(GroupDb, DamagedPagesFailTheIntegrityCheck)
{
    ASSERT_EQ(iva_group_db_create_face_db(db_.c_str()), 0);
    // The recursive query counts from 1 to 400 and adds token0001 to token0400, which fills the
    // table and the index behind its unique column.
    sqlite(db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 400) "
                "INSERT INTO face_db_table(face_token) SELECT printf('token%04d', i) FROM n;");
    testsupport::Bytes data = testsupport::read_bytes(db_);
    // With pages of 4096 bytes, the third page covers offsets 8192 to 12287. A file larger than
    // 12288 bytes contains it whole, so the overwrite stays inside the data.
    ASSERT_GT(data.size(), 3 * 4096u);
    // The b-tree page header of the third page: type byte and cell count.
    for (size_t i = 2 * 4096; i < 2 * 4096 + 8; i++)
        data[i] = 0xFF;
    testsupport::write_bytes(db_, data);
    int code = iva_group_db_check_face_db(db_.c_str());
    // Two codes are accepted, so the test does not fix which step of the check meets the damage
    // first; a result of 0 or any other code fails.
    EXPECT_TRUE(code == 0xE003 || code == 0xE005) << std::hex << code;
}

TEST_F(GroupDb, ConnectionsNeedAnExistingFile)
{
    // SQLite's plain open call creates a missing file, so the stat below has to come after this
    // attempt to prove that nothing was made.
    EXPECT_EQ(iva_group_db_create_connection(db_.c_str()), nullptr);
    struct stat st;
    EXPECT_NE(stat(db_.c_str(), &st), 0) << "opening must not create the file";
    EXPECT_EQ(iva_group_db_close_connection(nullptr), -1);
}

TEST_F(GroupDb, ForeignKeysProtectBoundRowsWhenOn)
{
    ASSERT_EQ(iva_group_db_create_face_db(db_.c_str()), 0);
    // The parent rows come first, and in fresh tables both get id 1, which is what the bundle row
    // (1, 1) refers to.
    sqlite(db_, "INSERT INTO face_db_table(face_token) VALUES('t1');"
                "INSERT INTO group_db_table(group_name) VALUES('g');"
                "INSERT INTO bundle_db_table(group_id, face_id) VALUES(1, 1);");
    sqlite3 *db = iva_group_db_create_connection(db_.c_str());
    ASSERT_NE(db, nullptr);
    IVA_GROUP_DB_COL_VALUE_ST cond{};
    snprintf(cond.col_name, sizeof(cond.col_name), "face_id");
    cond.value.int_value = 1;
    // SQLite keeps foreign key enforcement per connection and ignores the switch inside a
    // transaction, so it is set here while none is open.
    ASSERT_EQ(iva_group_db_set_foreign_key(db, 1), 0);
    EXPECT_EQ(iva_group_db_delete_face(&cond, 1, db), -1);
    EXPECT_EQ(iva_group_db_bind_image(db, 77, 1), -1) << "binding to a missing image row";
    ASSERT_EQ(iva_group_db_set_foreign_key(db, 0), 0);
    // The same condition that was refused above now succeeds, which shows that the refusal came
    // from the bundle row's key and not from the condition.
    EXPECT_EQ(iva_group_db_delete_face(&cond, 1, db), 0);
    EXPECT_EQ(iva_group_db_close_connection(db), 0);
}

TEST_F(GroupDb, TransactionsReportTheirOutcome)
{
    ASSERT_EQ(iva_group_db_create_face_db(db_.c_str()), 0);
    sqlite3 *db = iva_group_db_create_connection(db_.c_str());
    ASSERT_NE(db, nullptr);
    // With no transaction open the two commit calls differ: this one treats it as success, while
    // iva_group_db_transaction_commit reports -1.
    EXPECT_EQ(iva_group_db_commit(db), 0) << "nothing to commit";
    EXPECT_EQ(iva_group_db_transaction_commit(db), -1);
    ASSERT_EQ(iva_group_db_transaction_begin(db), 0);
    // The refused begin leaves the outer transaction open, so the insert and the rollback that
    // follow still belong to it.
    EXPECT_EQ(iva_group_db_begin(db), -1) << "a nested begin is reported";
    ASSERT_EQ(iva_group_db_add_one_face(db, "tok", 5), 0);
    ASSERT_EQ(iva_group_db_transaction_rollback(db), 0);
    ASSERT_EQ(iva_group_db_begin(db), 0);
    ASSERT_EQ(iva_group_db_add_one_face(db, "tok2", 9), 0);
    int64_t rowid = 0;
    ASSERT_EQ(iva_group_db_get_last_insert_rowid(db, &rowid), 0);
    // face_id is an integer primary key, which SQLite uses as the rowid, so the id passed in comes
    // back.
    EXPECT_EQ(rowid, 9);
    ASSERT_EQ(iva_group_db_commit(db), 0);
    // The shell reads through a connection of its own and sees committed data only. Face 5 is gone
    // with the rollback, so a single row remains.
    EXPECT_EQ(sqlite(db_, "SELECT face_id, face_token FROM face_db_table;"), "9|tok2\n");
    int32_t version = 0;
    ASSERT_EQ(iva_group_db_get_user_version(db, &version), 0);
    EXPECT_EQ(version, 0x10000);
    // A commit the engine refuses (a foreign key checked at commit) is
    // reported, and the transaction stays open.
    ASSERT_EQ(iva_group_db_set_foreign_key(db, 1), 0);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA defer_foreign_keys=ON;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(iva_group_db_begin(db), 0);
    // Face 9 exists from the commit above but image 77 does not. With the key check deferred, the
    // bind itself succeeds and the violation surfaces at the commit.
    ASSERT_EQ(iva_group_db_bind_image(db, 77, 9), 0);
    EXPECT_EQ(iva_group_db_commit(db), -1);
    // Zero means that autocommit is off, so the transaction is still open and has to be rolled
    // back before closing.
    EXPECT_EQ(sqlite3_get_autocommit(db), 0);
    ASSERT_EQ(iva_group_db_transaction_rollback(db), 0);
    iva_group_db_close_connection(db);
}

TEST_F(GroupDb, TemporaryTableLivesWithItsConnection)
{
    ASSERT_EQ(iva_group_db_create_face_db(db_.c_str()), 0);
    // The second round opens a new connection to the same file; rows or a table surviving from the
    // first would break its create or its count of 0.
    for (int round = 0; round < 2; round++) {
        sqlite3 *db = iva_group_db_create_connection(db_.c_str());
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(iva_group_db_tmp_create_table(db), 0);
        // The start value 7 makes sure that the 0 expected below was written by the call and not
        // left over.
        int32_t count = 7;
        ASSERT_EQ(iva_group_db_tmp_get_active_cnt(db, 42, &count), 0);
        EXPECT_EQ(count, 0) << "empty on every new connection";
        IVA_GROUP_ACTIVE_INFO_ST info{42, 3};
        ASSERT_EQ(iva_group_db_tmp_insert_active_info(db, &info), 0);
        // A second insert for the same id is refused and does not overwrite; changing the count
        // takes the update call below.
        EXPECT_EQ(iva_group_db_tmp_insert_active_info(db, &info), -1);
        info.active_cnt = 8;
        ASSERT_EQ(iva_group_db_tmp_update_active_info(db, &info), 0);
        ASSERT_EQ(iva_group_db_tmp_get_active_cnt(db, 42, &count), 0);
        EXPECT_EQ(count, 8);
        ASSERT_EQ(iva_group_db_tmp_delete_active_info(db, 42), 0);
        // Deleting an id that has no row any more still counts as success.
        ASSERT_EQ(iva_group_db_tmp_delete_active_info(db, 42), 0);
        iva_group_db_close_connection(db);
    }
    // SQLite lists temporary tables in a separate schema table, so a hit in sqlite_master would
    // mean that the table was written into the library file.
    EXPECT_EQ(sqlite(db_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'tmp_table_active';"), "0\n");
}

} // namespace

// Face library queries: texts holding SQL round-trip through bound
// parameters, exact where clauses and tails, engine constraint codes mapped
// to library codes, bindings, the growing group list and paging.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "group_test_support.h"
#include "bl_memory.h"
#include "iva_group_stor.h"

using grouptest::sqlite;
using testsupport::TempDir;

namespace {

// Each text would change a statement if pasted into it: by closing a quote and adding a command,
// by a double quote, or by wildcards, a backslash and a single quote. Two are longer than 24
// characters, so they also show how tokens are cut on reading.
const char *const kHostile[] = {
    "x');DROP TABLE face_db_table;--",
    "a\" OR \"1\"=\"1",
    "%_\\'",
    "R'); DELETE FROM bundle_db_tab",
};

// Works on the database layer directly through its own sqlite3 handle, with a new file for each
// test, so row ids start at 1 and the tests can name them.
class GroupQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(iva_group_db_create_face_db(path_.c_str()), 0);
        ASSERT_EQ(iva_group_stor_init(path_.c_str(), &db_), 0);
    }
    void TearDown() override { iva_group_stor_close(db_); }

    // A face row with its picture row and binding; returns the face id.
    int64_t add_face(const std::string &token, const std::string &image_token)
    {
        // The face id is chosen here as the last id plus one, so the first call gives 1 and the
        // third gives 3. The picture's id is instead assigned by the insert and has to be fetched
        // before another insert on this connection replaces it.
        int64_t face_id = 0, image_id = 0;
        uint64_t last = 0;
        iva_group_db_get_last_id(db_, &last);
        face_id = static_cast<int64_t>(last) + 1;
        EXPECT_EQ(iva_group_db_add_one_face(db_, token.c_str(), face_id), 0);
        IVA_GROUP_IMAGE_INFO_ST image{};
        snprintf(image.image_token, sizeof(image.image_token), "%s", image_token.c_str());
        snprintf(image.image_name, sizeof(image.image_name), "/x/%s.jpg", image_token.c_str());
        EXPECT_EQ(iva_group_db_add_one_image(db_, &image), 0);
        iva_group_db_get_last_insert_rowid(db_, &image_id);
        EXPECT_EQ(iva_group_db_bind_image(db_, image_id, static_cast<uint64_t>(face_id)), 0);
        return face_id;
    }

    TempDir dir_{"group_queries"};
    std::string path_ = dir_.file("face.db");
    // Opened in SetUp() and closed in TearDown(), which gtest runs before the members are
    // destroyed, so the file is closed before its folder goes.
    sqlite3 *db_ = nullptr;
};

TEST_F(GroupQueries, HostileNamesAndTokensRoundTrip)
{
    for (const char *text : kHostile) {
        ASSERT_EQ(iva_group_db_add_group(db_, text), 0) << text;
        int present = 0;
        ASSERT_EQ(iva_group_db_detect_group_name(db_, text, &present), 0);
        EXPECT_EQ(present, 1) << text;
        int64_t face_id = add_face(text, std::string("img ") + text);
        ASSERT_EQ(iva_group_db_bind_face(db_, text, text), 0) << text;
        IVA_GROUP_FACE_INFO_ST info{};
        // The array holds one record, and the last argument says so.
        ASSERT_EQ(iva_group_db_get_group_face_info(db_, text, &info, 1), 0);
        EXPECT_EQ(info.face_id, static_cast<uint64_t>(face_id));
        // The token comes back cut to 24 characters. The first text has 31, so it reads as
        // "x');DROP TABLE face_db_t", while the binding above still found the row by the full
        // text.
        EXPECT_STREQ(info.face_token, std::string(text).substr(0, 24).c_str());
    }
    const char *renamed = "renamed'; --";
    ASSERT_EQ(iva_group_db_change_group_name(db_, kHostile[0], renamed), 0);
    char names[8][IVA_GROUP_NAME_SIZE] = {};
    ASSERT_EQ(iva_group_db_get_group_name(db_, names, 8), 0);
    // Compared as sets, so the order in which the names are returned does not matter. Four of the
    // eight slots are read, and the row count of the group table below rules out a fifth name.
    std::set<std::string> got(names, names + 4), want = {renamed, kHostile[1], kHostile[2], kHostile[3]};
    EXPECT_EQ(got, want);
    // Counted through the file path and not through db_. Four rows in each table show that no DROP
    // or DELETE inside the texts was carried out.
    EXPECT_EQ(grouptest::row_count(path_, "face_db_table"), 4);
    EXPECT_EQ(grouptest::row_count(path_, "group_db_table"), 4);
    EXPECT_EQ(grouptest::row_count(path_, "bundle_db_table"), 4);
}

TEST_F(GroupQueries, WhereClausesAndTailsAreExact)
{
    IVA_GROUP_DB_COL_VALUE_ST conds[2] = {};
    // Search type 1 becomes "like" and 3 becomes ">". The number at the end of each placeholder is
    // the index of its condition. No value is set here, because the clause holds placeholders and
    // not the values.
    snprintf(conds[0].col_name, sizeof(conds[0].col_name), "face_token");
    conds[0].value_type = 1;
    conds[0].search_type = 1;
    snprintf(conds[1].col_name, sizeof(conds[1].col_name), "face_id");
    conds[1].search_type = 3;
    char buf[512];
    ASSERT_EQ(iva_group_db_face_prepare_search(buf, sizeof(buf), conds, 2), 0);
    EXPECT_STREQ(buf, "where face_token like :val1_0 AND face_id>:val1_1");

    // One input and its two expected tails. The joined query prefixes the sort column with ft.,
    // while the limit and offset parts are the same in both.
    struct TailCase {
        IVA_GROUP_DB_SEARCH_APPEND_ST append;
        const char *face, *face_image;
    };
    // The first row sets all three parts: sort by face_id ascending, limit 10, offset 20. A 0 in
    // the second field gives DESC, and a part whose flag is 0 is left out. The comparison is
    // exact, down to the two spaces before offset.
    const TailCase tails[] = {
        {{1, 1, "face_id", 1, 10, 1, 20}, " order by face_id ASC limit 10  offset 20 ",
         " order by ft.face_id ASC limit 10  offset 20 "},
        {{1, 0, "face_token", 0, 0, 0, 0}, " order by face_token DESC", " order by ft.face_token DESC"},
        {{0, 0, "", 1, 5, 0, 0}, " limit 5 ", " limit 5 "},
        {{0, 0, "", 0, 0, 0, 0}, "", ""},
    };
    for (const TailCase &t : tails) {
        ASSERT_EQ(iva_group_db_face_prepare_search_append(buf, sizeof(buf), &t.append), 0);
        EXPECT_STREQ(buf, t.face);
        ASSERT_EQ(iva_group_db_face_image_prepare_search_append(buf, sizeof(buf), &t.append), 0);
        EXPECT_STREQ(buf, t.face_image);
    }
    // Sort columns come from a fixed list; anything else is refused.
    IVA_GROUP_DB_SEARCH_APPEND_ST bad = {1, 1, "face_id; DROP TABLE x", 0, 0, 0, 0};
    EXPECT_EQ(iva_group_db_face_prepare_search_append(buf, sizeof(buf), &bad), -1);
    conds[1].search_type = 6;
    EXPECT_EQ(iva_group_db_face_prepare_search(buf, sizeof(buf), conds, 2), -1);
    // Puts the search type back to 0, so that the 6 refused above cannot be the reason why the
    // next call fails. The column name is what is tested there.
    conds[1].search_type = 0;
    snprintf(conds[1].col_name, sizeof(conds[1].col_name), "face_id=1 OR 1");
    EXPECT_EQ(iva_group_db_face_prepare_search(buf, sizeof(buf), conds, 2), -1);
}

// Called once per row, with user pointing at the caller's counter. Returning 0 lets the query go
// on; another value would stop it early and leave the count short.
int count_rows(void *user, int, char **, char **)
{
    ++*static_cast<int *>(user);
    return 0;
}

// The value is bound, never part of the statement; inside it '%' and '_'
// are wildcards of the substring match.
TEST_F(GroupQueries, SubstringSearchWithWildcards)
{
    const char *tokens[] = {"abcdef", "xxabyy", "a%b", "a_b", "azb", "a\\b"};
    for (const char *token : tokens)
        add_face(token, std::string("i") + token);
    struct Case {
        const char *text;
        int rows;
    };
    // "a_b" needs one character between the letters and finds a%b, a_b, azb and a\b. "a%b" also
    // allows none, which adds abcdef and xxabyy and makes 6. "b_" needs a character after the b,
    // so the four tokens ending in b drop out. The backslash is an ordinary character and finds
    // one row.
    const Case cases[] = {{"ab", 2},  {"%", 6},   {"_", 6},  {"a_b", 4}, {"a%b", 6},
                          {"\\", 1}, {"", 6},    {"zz", 0}, {"b_", 2},  {"' OR 1=1 --", 0}};
    for (const Case &c : cases) {
        IVA_GROUP_DB_SEARCH_ST search{};
        search.count = 1;
        snprintf(search.cond[0].col_name, sizeof(search.cond[0].col_name), "face_token");
        search.cond[0].value_type = 1;
        search.cond[0].search_type = 1;
        // The pointer refers to the text in the case table, which outlives both queries below.
        search.cond[0].value.text = c.text;
        int rows = 0;
        ASSERT_EQ(iva_group_db_face_search(&search, db_, count_rows, &rows), 0);
        EXPECT_EQ(rows, c.rows) << c.text;
        int64_t count = 0;
        // The same condition goes through the counting query, which must agree with the number of
        // rows delivered to the callback.
        ASSERT_EQ(iva_group_db_get_face_count(&search, &count, db_), 0);
        EXPECT_EQ(count, c.rows) << c.text;
    }
}

TEST_F(GroupQueries, ConstraintCodesMapToLibraryCodes)
{
    EXPECT_EQ(iva_group_db_add_group(db_, "g"), 0);
    EXPECT_EQ(iva_group_db_add_group(db_, "g"), 0xD019);
    EXPECT_EQ(iva_group_db_add_group(db_, ""), -1);
    EXPECT_EQ(iva_group_db_add_one_face(db_, "tok", 1), 0);
    // A repeated token and a repeated face id are different constraints in the engine, but both
    // map to 0xD016. Each call repeats one value and keeps the other new, so each constraint is
    // tested alone.
    EXPECT_EQ(iva_group_db_add_one_face(db_, "tok", 2), 0xD016) << "unique token";
    EXPECT_EQ(iva_group_db_add_one_face(db_, "other", 1), 0xD016) << "primary key";
    IVA_GROUP_IMAGE_INFO_ST image{};
    snprintf(image.image_token, sizeof(image.image_token), "img");
    EXPECT_EQ(iva_group_db_add_one_image(db_, &image), 0);
    EXPECT_EQ(iva_group_db_add_one_image(db_, &image), 0xD012);
    EXPECT_EQ(iva_group_db_bind_image(db_, 1, 1), 0);
    EXPECT_EQ(iva_group_db_bind_image(db_, 1, 1), -1) << "a picture has one face";
    // A NOT NULL failure is none of the mapped constraints.
    EXPECT_EQ(sqlite3_exec(db_, "CREATE TRIGGER refuse BEFORE INSERT ON group_db_table BEGIN "
                                "SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(iva_group_db_add_group(db_, "h"), -1);
}

TEST_F(GroupQueries, BindingsAndGroups)
{
    ASSERT_EQ(iva_group_db_add_group(db_, "g1"), 0);
    ASSERT_EQ(iva_group_db_add_group(db_, "g2"), 0);
    add_face("t1", "i1");
    EXPECT_EQ(iva_group_db_bind_face(db_, "nope", "t1"), -1);
    EXPECT_EQ(iva_group_db_bind_face(db_, "g1", "t1"), 0);
    EXPECT_EQ(iva_group_db_bind_face(db_, "g1", "t1"), 0xD020);
    EXPECT_EQ(iva_group_db_unbind_face(db_, "g1", "t1"), 0);
    // Removing a binding that is already gone still succeeds, so a caller may repeat the call.
    EXPECT_EQ(iva_group_db_unbind_face(db_, "g1", "t1"), 0);
    // A rename onto a taken name gives the plain -1, not the 0xD019 of a duplicate insert.
    // Renaming a group that does not exist gives 0, as no row matches.
    EXPECT_EQ(iva_group_db_change_group_name(db_, "g1", "g2"), -1);
    EXPECT_EQ(iva_group_db_change_group_name(db_, "absent", "g3"), 0);
    // Starts at 5 so that the 0 expected for an absent group has to be written by the call.
    int count = 5;
    EXPECT_EQ(iva_group_db_get_group_face_cnt(db_, &count, "absent"), 0);
    EXPECT_EQ(count, 0);
    uint64_t group_id = 0;
    EXPECT_EQ(iva_group_db_get_group_id("absent", &group_id, db_), -1);
    EXPECT_EQ(iva_group_db_get_group_id("g2", &group_id, db_), 0);
    EXPECT_EQ(group_id, 2u);
}

TEST_F(GroupQueries, GroupListGrowsAndCapacityBounds)
{
    add_face("t1", "image1");
    for (int i = 0; i < 13; i++) {
        std::string name = "group" + std::to_string(i);
        ASSERT_EQ(iva_group_db_add_group(db_, name.c_str()), 0);
        ASSERT_EQ(iva_group_db_bind_face(db_, name.c_str(), "t1"), 0);
    }
    int count = 0;
    // The internal variant allocates the list itself and passes ownership to the caller, who
    // releases it with bl_free(). The rows arrive in the order the groups were added.
    char(*list)[IVA_GROUP_NAME_SIZE] = nullptr;
    ASSERT_EQ(iva_group_db_get_bind_group_by_image_token_internal(db_, "image1", &count, &list), 0);
    EXPECT_EQ(count, 13);
    for (int i = 0; i < count; i++)
        EXPECT_STREQ(list[i], ("group" + std::to_string(i)).c_str());
    bl_free(list);
    // There is one row more than the capacity of 2 passed below. It starts zeroed and must still
    // be empty afterwards, although 13 groups match.
    char two[3][IVA_GROUP_NAME_SIZE] = {};
    ASSERT_EQ(iva_group_db_get_bind_group_by_image_token(db_, "image1", 2, &count, two), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(two[2][0], '\0');
}

TEST_F(GroupQueries, PicturesWithoutFacesAndPaging)
{
    // These pictures are never bound to a face. The two-digit numbers make the order by name the
    // same as the order of insertion.
    for (int i = 0; i < 12; i++) {
        IVA_GROUP_IMAGE_INFO_ST image{};
        snprintf(image.image_token, sizeof(image.image_token), "lone%02d", i);
        ASSERT_EQ(iva_group_db_add_one_image(db_, &image), 0);
    }
    for (int i = 0; i < 5; i++)
        add_face("face" + std::to_string(i), "bound" + std::to_string(i));
    int count = 0;
    ASSERT_EQ(iva_group_db_get_all_no_feature_token_num(db_, &count), 0);
    // The five pictures bound to faces are left out, so the result is 12 and not 17.
    EXPECT_EQ(count, 12);
    IVA_GROUP_IMAGE_BASE_INFO_ST page[5] = {};
    count = 0;
    // A limit of 5 from offset 5 gives the second page, lone05 to lone09. The count is set to 0
    // before, because storing begins at the index it holds.
    ASSERT_EQ(iva_group_db_get_no_feature_token(db_, page, 5, 5, &count), 0);
    ASSERT_EQ(count, 5);
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(page[i].image_token, ("lone0" + std::to_string(5 + i)).c_str());
    // The count is in and out: rows are stored from the caller's count on,
    // at most limit of them (room for 3 + 2 records in an exact-size heap
    // block for the sanitizers); the records before it stay as they were.
    std::vector<IVA_GROUP_IMAGE_BASE_INFO_ST> lone(3 + 2);
    for (int i = 0; i < 3; i++)
        snprintf(lone[i].image_token, sizeof(lone[i].image_token), "kept%d", i);
    count = 3;
    ASSERT_EQ(iva_group_db_get_no_feature_token(db_, lone.data(), 2, 0, &count), 0);
    ASSERT_EQ(count, 5);
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(lone[i].image_token, ("kept" + std::to_string(i)).c_str());
    EXPECT_STREQ(lone[3].image_token, "lone00");
    EXPECT_STREQ(lone[4].image_token, "lone01");
    // A negative count would place the first record before the array, so it has to be refused.
    count = -1;
    EXPECT_EQ(iva_group_db_get_no_feature_token(db_, lone.data(), 2, 0, &count), -1);
    IVA_GROUP_IMAGE_INFO_ST info{};
    // A picture that exists without a face gives 0xD018, while an unknown face id gives 0xD017
    // further down. bound2 came from the third add_face() call, hence face id 3.
    EXPECT_EQ(iva_group_db_get_image_info_by_image_token(db_, "lone00", &info), 0xD018);
    EXPECT_EQ(iva_group_db_get_image_info_by_image_token(db_, "bound2", &info), 0);
    EXPECT_EQ(info.face_id, 3u);
    EXPECT_EQ(iva_group_db_get_image_info_by_faceid(db_, 99, &info), 0xD017);
    IVA_GROUP_FACE_IMAGE_INFO_ST two[2] = {};
    // Sorts by face_id ascending and sets no limit, so the array size of 2 is what bounds the five
    // matches. Face ids start at 1 and the names at 0, so the second record pairs face 2 with
    // bound1.
    IVA_GROUP_DB_SEARCH_APPEND_ST order = {1, 1, "face_id", 0, 0, 0, 0};
    ASSERT_EQ(iva_group_db_search_face_image_info(db_, &order, two, 2, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(two[1].face.face_id, 2u);
    EXPECT_STREQ(two[1].image.image_token, "bound1");
}

} // namespace

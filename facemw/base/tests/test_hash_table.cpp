// Hash table: the bucket hash against an independent computation, chains
// shared by two names, the index list, and destructor calls on every path
// that drops an entry.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bl_hash_table.h"
#include "bl_thread_info.h"
#include "testsupport/testsupport.h"

namespace {

// Polynomial form of the hash: sum of c_i x 33^(n-1-i) modulo 2^32, with
// each byte read as a signed value.
uint32_t reference_hash(const std::string &name)
{
    uint64_t sum = 0;
    uint64_t power = 1;
    // The loop runs from the last character to the first while the power grows: "ab" gives 98 x 1
    // + 97 x 33 = 3299. An empty name skips the loop and gives 0.
    for (size_t i = name.size(); i-- > 0;) {
        // The signed read matters for bytes from 0x80 up: 0xff counts as -1. Turned into an
        // unsigned 64-bit number it wraps, but the mask still leaves the right remainder, because
        // 2^32 divides 2^64.
        int64_t c = static_cast<signed char>(name[i]);
        sum = (sum + static_cast<uint64_t>(c) * power) & 0xFFFFFFFFu;
        power = (power * 33u) & 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(sum);
}

TEST(HashTableHash, MatchesTheIndependentComputation)
{
    struct HashCase {
        std::string name;
        uint32_t expected;
    };
    // The rows with figures worked out by hand also pin down reference_hash itself; the long and
    // the multi-byte names then rely on it.
    const HashCase cases[] = {
        {"", 0u},
        {"a", 97u},
        {"ab", 97u * 33u + 98u},
        {"\xff", 0xFFFFFFFFu},
        {"a\xff", 97u * 33u - 1u},
        {"\x80", static_cast<uint32_t>(-128)},
        {"track_0001", reference_hash("track_0001")},
        {std::string(200, 'z'), reference_hash(std::string(200, 'z'))},
        {"face/\xe4\xb8\xad", reference_hash("face/\xe4\xb8\xad")},
    };
    for (const HashCase &c : cases) {
        EXPECT_EQ(bl_hash_table_hash(c.name.c_str()), c.expected) << c.name;
        EXPECT_EQ(reference_hash(c.name), c.expected) << c.name;
    }
}

// The destructor callback receives nothing but the data pointer, so its record has to be global.
// SetUp clears it, which keeps the tests independent of each other.
int g_destroyed;
std::vector<void *> g_destroyed_data;
void count_destroy(void *data)
{
    g_destroyed++;
    g_destroyed_data.push_back(data);
}

class HashTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        bl_dbg_thr_init(nullptr);
        g_destroyed = 0;
        g_destroyed_data.clear();
        table_ = bl_hash_table_new();
        ASSERT_NE(table_, nullptr);
    }
    // A test that deletes the table itself must set table_ to null, or it would be deleted twice;
    // deleting null does nothing.
    void TearDown() override { bl_hash_table_delete(table_); }

    std::vector<std::string> walk() const
    {
        std::vector<std::string> names;
        bl_hash_link *head = bl_hash_table_get_index(table_);
        // The index is a ring whose head carries no entry, so the walk ends when it is back at the
        // head, and an empty table yields no names. The cast needs the link to be at the start of
        // bl_hash_node.
        for (bl_hash_link *l = head->next; l != head; l = l->next)
            names.push_back(reinterpret_cast<bl_hash_node *>(l)->name);
        return names;
    }

    bl_hash_table *table_ = nullptr;
};

// Two names whose hashes differ but share a bucket, found with the
// reference hash.
std::pair<std::string, std::string> bucket_mates()
{
    std::map<uint32_t, std::string> seen;
    for (int i = 0;; i++) {
        std::string name = "face_" + std::to_string(i);
        // Masking with the bucket count minus one picks a bucket only if the count is a power of
        // two.
        uint32_t bucket = reference_hash(name) & (BL_HASH_TABLE_BUCKETS - 1);
        auto it = seen.find(bucket);
        // A pair with the same full hash is passed over, since "Ab" and "BA" cover that case.
        // There are finitely many buckets and the names keep coming, so two names must meet in
        // one.
        if (it != seen.end() && reference_hash(it->second) != reference_hash(name))
            return {it->second, name};
        seen[bucket] = name;
    }
}

TEST_F(HashTable, NamesSharingABucketSurviveInsertAndRemove)
{
    auto mates = bucket_mates();
    struct Pair {
        std::string first;
        std::string second;
    };
    // "Ab" and "BA" have equal hashes; the mates differ only in the bucket bits.
    const Pair pairs[] = {{"Ab", "BA"}, {mates.first, mates.second}};
    for (const Pair &p : pairs) {
        // Removing the older entry first and then the newer one first unlinks from both ends of
        // the chain, and the other entry must stay reachable each time.
        for (int remove_first = 0; remove_first <= 1; remove_first++) {
            // The table keeps the addresses of these locals, so both entries have to be removed
            // before the round ends.
            int a = 1, b = 2;
            ASSERT_EQ(bl_hash_table_put2(table_, p.first.c_str(), &a, count_destroy), 0);
            ASSERT_EQ(bl_hash_table_put2(table_, p.second.c_str(), &b, count_destroy), 0);
            EXPECT_EQ(bl_hash_table_get(table_, p.first.c_str()), &a);
            EXPECT_EQ(bl_hash_table_get(table_, p.second.c_str()), &b);
            const std::string &gone = remove_first ? p.first : p.second;
            const std::string &kept = remove_first ? p.second : p.first;
            bl_hash_table_rm(table_, gone.c_str());
            EXPECT_EQ(bl_hash_table_get(table_, gone.c_str()), nullptr);
            EXPECT_EQ(bl_hash_table_get(table_, kept.c_str()), remove_first ? &b : &a);
            EXPECT_EQ(table_->count, 1);
            bl_hash_table_rm(table_, kept.c_str());
            EXPECT_EQ(bl_hash_table_get(table_, kept.c_str()), nullptr);
            EXPECT_EQ(table_->count, 0);
            EXPECT_TRUE(walk().empty());
        }
    }
    // Two pairs, two removal orders and two entries each make 8 destructor calls.
    EXPECT_EQ(g_destroyed, 8);
}

TEST_F(HashTable, DestructorRunsOnceOnEveryRemovalPath)
{
    // Only the addresses are used, as distinct markers for the entries; the values are never read.
    int data[6];
    // The rows run in order and build on each other: the "same pointer" row needs the row before
    // it to have stored &data[3] under "replaced". A null expected means that the destructor must
    // not run.
    struct Path {
        const char *label;
        std::function<void()> drop;
        void *expected;
    };
    ASSERT_EQ(bl_hash_table_put_new_ex(table_, "rm_ex", &data[0], sizeof(int), count_destroy), 0);
    ASSERT_EQ(bl_hash_table_put2(table_, "rm", &data[1], count_destroy), 0);
    ASSERT_EQ(bl_hash_table_put2(table_, "replaced", &data[2], count_destroy), 0);
    const Path paths[] = {
        {"rm_ex",
         [&] {
             // The pointer is handed out and the destructor still runs on it, so with a destructor
             // that frees memory the caller must not use the result.
             void *out = nullptr;
             bl_hash_table_rm_ex(table_, "rm_ex", &out);
             EXPECT_EQ(out, &data[0]);
         },
         &data[0]},
        {"rm", [&] { bl_hash_table_rm(table_, "rm"); }, &data[1]},
        {"put2 replacing", [&] { bl_hash_table_put2(table_, "replaced", &data[3], count_destroy); }, &data[2]},
        {"put2 same pointer", [&] { bl_hash_table_put2(table_, "replaced", &data[3], count_destroy); }, nullptr},
        {"rm of unknown name", [&] { bl_hash_table_rm(table_, "nobody"); }, nullptr},
        {"rm_ex of unknown name", [&] { bl_hash_table_rm_ex(table_, "nobody", nullptr); }, nullptr},
    };
    for (const Path &p : paths) {
        int before = g_destroyed;
        p.drop();
        if (p.expected == nullptr) {
            EXPECT_EQ(g_destroyed, before) << p.label;
        } else {
            // This has to stop the test on a mismatch, because back() on an empty vector is
            // undefined.
            ASSERT_EQ(g_destroyed, before + 1) << p.label;
            EXPECT_EQ(g_destroyed_data.back(), p.expected) << p.label;
        }
    }
    EXPECT_EQ(bl_hash_table_get(table_, "replaced"), &data[3]);

    ASSERT_EQ(bl_hash_table_put2(table_, "c1", &data[4], count_destroy), 0);
    ASSERT_EQ(bl_hash_table_put2(table_, "c2", &data[5], nullptr), 0);
    int before = g_destroyed;
    // Three entries are left at this point, and the one without a destructor is dropped without a
    // call. The table itself stays usable, as the next puts show.
    bl_hash_table_clear(table_);
    EXPECT_EQ(g_destroyed, before + 2) << "clear destroys replaced and c1; c2 has no destructor";
    EXPECT_EQ(table_->count, 0);
    EXPECT_TRUE(walk().empty());

    ASSERT_EQ(bl_hash_table_put2(table_, "d1", &data[0], count_destroy), 0);
    ASSERT_EQ(bl_hash_table_put_new_ex(table_, "d2", &data[1], 4, count_destroy), 0);
    before = g_destroyed;
    bl_hash_table_delete(table_);
    // TearDown would otherwise delete the same table again.
    table_ = nullptr;
    EXPECT_EQ(g_destroyed, before + 2);
}

TEST_F(HashTable, SizedEntriesCopyInAndOut)
{
    // Four bytes for the number and twelve for the text make 16, the first figure in the "too
    // small" message below.
    struct Record {
        int32_t id;
        char text[12];
    } stored = {7, "seven"};
    ASSERT_EQ(bl_hash_table_put_new_ex(table_, "rec", &stored, sizeof stored, nullptr), 0);
    Record other = {8, "eight"};
    testsupport::StdoutCapture capture;
    // A name that is already present is refused here, whereas bl_hash_table_put2 replaces the
    // data.
    EXPECT_EQ(bl_hash_table_put_new_ex(table_, "rec", &other, sizeof other, nullptr), -1);
    EXPECT_EQ(bl_hash_table_get(table_, "rec"), &stored) << "the first data is kept";

    // One byte more than the entry's size, 17 against 16, is enough for a refusal. The negative
    // length after it is refused too and must not pass as a small number.
    unsigned char big[sizeof(Record) + 1] = {};
    EXPECT_EQ(bl_hash_table_put_ex(table_, "rec", big, sizeof big), -1);
    EXPECT_EQ(bl_hash_table_put_ex(table_, "rec", big, -1), -1);
    EXPECT_EQ(stored.id, 7) << "a refused copy changes nothing";
    // bl_hash_table_put_ex only fills an entry that exists; it does not create one.
    EXPECT_EQ(bl_hash_table_put_ex(table_, "missing", &other, sizeof other), -1);
    std::string out = capture.stop();
    EXPECT_NE(out.find("hash_node rec has created !!!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("hash_node rec is too small:16,17 !!!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("hash_node missing not created !!!\n"), std::string::npos) << out;

    EXPECT_EQ(bl_hash_table_put_ex(table_, "rec", &other, sizeof other), 0);
    // The entry points at stored itself, so copying into the entry changes this variable. The
    // caller's object must therefore outlive the entry.
    EXPECT_EQ(stored.id, 8);
    Record copy = {};
    EXPECT_EQ(bl_hash_table_get_ex(table_, "rec", &copy), 0);
    EXPECT_EQ(copy.id, 8);
    EXPECT_STREQ(copy.text, "eight");
    EXPECT_EQ(bl_hash_table_get_ex(table_, "missing", &copy), -1);

    int plain = 5;
    ASSERT_EQ(bl_hash_table_put2(table_, "plain", &plain, nullptr), 0);
    Record untouched = {99, "x"};
    // The call returns 0 although nothing was copied, so a caller that reads a plain entry this
    // way cannot tell from the result.
    EXPECT_EQ(bl_hash_table_get_ex(table_, "plain", &untouched), 0);
    EXPECT_EQ(untouched.id, 99) << "a plain entry has size 0: nothing is copied";
}

TEST_F(HashTable, IndexListKeepsInsertionOrder)
{
    int v = 0;
    for (const char *name : {"first", "second", "third"})
        ASSERT_EQ(bl_hash_table_put2(table_, name, &v, nullptr), 0);
    EXPECT_EQ(walk(), (std::vector<std::string>{"first", "second", "third"}));
    bl_hash_table_rm(table_, "second");
    EXPECT_EQ(walk(), (std::vector<std::string>{"first", "third"}));
    // A name that was removed and put again is a new entry and goes to the end of the list.
    ASSERT_EQ(bl_hash_table_put2(table_, "second", &v, nullptr), 0);
    EXPECT_EQ(walk(), (std::vector<std::string>{"first", "third", "second"}));
    ASSERT_EQ(bl_hash_table_put2(table_, "first", &v, nullptr), 0);
    EXPECT_EQ(walk(), (std::vector<std::string>{"first", "third", "second"})) << "replacing keeps the place";
    EXPECT_EQ(table_->count, 3);
}

TEST_F(HashTable, NamesAreCopiedAndNullArgumentsRefused)
{
    char name[] = "mutable";
    int v = 1;
    ASSERT_EQ(bl_hash_table_put2(table_, name, &v, nullptr), 0);
    // Changing the caller's buffer must not rename the entry: "mutable" is still found and the
    // changed text is not.
    name[0] = 'X';
    EXPECT_EQ(bl_hash_table_get(table_, "mutable"), &v);
    EXPECT_EQ(bl_hash_table_get(table_, name), nullptr);
    EXPECT_EQ(bl_hash_table_put2(table_, nullptr, &v, nullptr), -1);
    EXPECT_EQ(bl_hash_table_put2(nullptr, "x", &v, nullptr), -1);
    EXPECT_EQ(bl_hash_table_get(nullptr, "x"), nullptr);
    EXPECT_EQ(bl_hash_table_get_index(nullptr), nullptr);
    // These two return nothing, so the check is simply that they come back without a crash.
    bl_hash_table_delete(nullptr);
    bl_hash_table_clear(nullptr);
}

TEST_F(HashTable, ManyEntries)
{
    constexpr int kCount = 20000;
    // The vector gets its full size before the loop and never grows, so the addresses stored in
    // the table stay valid.
    std::vector<int> values(kCount);
    for (int i = 0; i < kCount; i++)
        ASSERT_EQ(bl_hash_table_put_new_ex(table_, ("k" + std::to_string(i)).c_str(), &values[i], 4, nullptr), 0);
    EXPECT_EQ(table_->count, kCount);
    // Taking out the even numbers leaves gaps throughout the chains. Below, each odd key must
    // still give its own address and each even key null, and 10000 names remain in the list.
    for (int i = 0; i < kCount; i += 2)
        bl_hash_table_rm(table_, ("k" + std::to_string(i)).c_str());
    for (int i = 0; i < kCount; i++)
        EXPECT_EQ(bl_hash_table_get(table_, ("k" + std::to_string(i)).c_str()), i % 2 ? &values[i] : nullptr);
    EXPECT_EQ(walk().size(), static_cast<size_t>(kCount / 2));
}

} // namespace

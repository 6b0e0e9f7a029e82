// Sector file store: the index file's layout read back with Python's
// struct, the check and compaction of a crafted index, the empty-folder
// sweep, the manager of open stores (repeated set-up and inserts, in a
// child process so that this process's manager stays unset) and the
// open-file pool.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bl_debug.h"
#include "bl_memory.h"
#include "bl_thread_info.h"
#include "ml_mfs.h"
#include "testsupport/testsupport.h"

namespace {

// The struct is zeroed and the copy stops one byte short, so the path is terminated even when cut.
// A sector size of 0 is enough for stores that are only checked, and ml_mfs_make then writes a
// head without slots.
mfs_store store_at(const std::string &path, int32_t sector_size = 0)
{
    mfs_store s{};
    s.sector_size = sector_size;
    std::strncpy(s.path, path.c_str(), sizeof s.path - 1);
    return s;
}

// Uses lstat, so a symbolic link counts as present by itself, whatever it points to. The
// planted-link rows depend on this to tell a removed link from a removed target.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Index with the given head range and entries, written with our records.
void write_index(const std::string &folder, int32_t count, int32_t read_index, int32_t write_index, int64_t start,
                 int64_t end, const std::vector<mfs_entry> &entries)
{
    mfs_head h{};
    std::memcpy(h.magic, MFS_HEAD_MAGIC, 8);
    std::memcpy(h.end_magic, MFS_END_MAGIC, 8);
    h.version = MFS_VERSION;
    h.head_size = MFS_HEAD_SIZE;
    h.sector_size = 4096;
    h.sector_count = count;
    h.read_index = read_index;
    h.write_index = write_index;
    h.start_time = start;
    h.end_time = end;
    std::strncpy(h.path, folder.c_str(), sizeof h.path - 1);
    // The buffer starts zeroed and has room for all count slots, so slots without a given entry
    // stay empty: count 10 gives 272 + 10 * 552 = 5792 bytes. The caller must not pass more
    // entries than count, or the copy below runs past the end.
    testsupport::Bytes bytes(MFS_HEAD_SIZE + static_cast<size_t>(count) * MFS_ENTRY_SIZE);
    std::memcpy(bytes.data(), &h, sizeof h);
    for (size_t k = 0; k < entries.size(); k++)
        std::memcpy(bytes.data() + MFS_HEAD_SIZE + k * MFS_ENTRY_SIZE, &entries[k], sizeof entries[k]);
    testsupport::write_bytes(folder + "/" + MFS_CONFIG_NAME, bytes);
}

// The offset stays 0 here, so an offset found in the index after a check was written by the check
// itself. A start time out of the head's range is the way to make an entry due for deletion.
mfs_entry entry(int32_t slot, int64_t start, int64_t end, const std::string &path, int32_t size = 10)
{
    mfs_entry e{};
    e.slot = slot;
    e.sector_id = slot;
    e.size = size;
    e.start_time = start;
    e.end_time = end;
    std::strncpy(e.path, path.c_str(), sizeof e.path - 1);
    return e;
}

// Each test gets a folder of its own, and the thread registry is set up before any store call is
// made.
class Mfs : public ::testing::Test {
protected:
    void SetUp() override { bl_dbg_thr_init(nullptr); }
    testsupport::TempDir dir_{"mfs"};
};

TEST_F(Mfs, MadeIndexMatchesTheDocumentedLayout)
{
    struct statfs fs;
    ASSERT_EQ(statfs(dir_.path().c_str(), &fs), 0);
    // This is the total size of the file system, not the free space, so files written during the
    // test do not change the expected slot count.
    uint64_t disk = static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_bsize);
    // A sector size that gives a handful of slots.
    uint64_t sector = disk / 5 + 1;
    // The store keeps the sector size in 32 signed bits, so large disks are held to the limit. A
    // disk of 1000 bytes would give sector 201 and 4 slots, while 100 GiB is capped and gives 50
    // slots.
    if (sector > INT32_MAX)
        sector = INT32_MAX;
    mfs_store s = store_at(dir_.path(), static_cast<int32_t>(sector));
    ASSERT_EQ(ml_mfs_make(&s), 0);
    // Divides by the sector size after the cap, since that is the value the store was given.
    uint64_t slots = disk / sector;
    std::string index = dir_.file(MFS_CONFIG_NAME);
    // The '<' turns off Python's own padding, so the 4x spells out the gap that aligns the two
    // 64-bit times at offset 40. The fields add up to 272 bytes, and the last line prints whether
    // every byte after the head, that is each slot, is zero.
    std::string script =
        "import struct,sys\n"
        "b=open(sys.argv[1],'rb').read()\n"
        "h=struct.unpack_from('<8sIiiiiii4xqq128s76s8s4s',b,0)\n"
        "print(len(b),h[0].hex(),hex(h[1]),h[2],h[3],h[4],h[5],h[6],h[7],h[8],h[9],"
        "h[10].rstrip(b'\\0').decode(),h[11].hex()==('00'*76),h[12].hex(),h[13].hex())\n"
        "print(all(x==0 for x in b[272:]))\n";
    testsupport::write_file(dir_.file("layout.py"), script);
    std::string out = testsupport::command_output("/usr/bin/python3 " + dir_.file("layout.py") + " " + index);
    // The numbers are written out instead of taken from the header's constants, so a change of a
    // constant or of the record layout shows up here. The five zeros are the remaining three
    // counters and the two times of a new index.
    std::string expected = std::to_string(272 + slots * 552) + " 4d46534845414400 0x10001 272 " +
                           std::to_string(sector) + " " + std::to_string(slots) + " 0 0 0 0 0 " + dir_.path() +
                           " True 4d46535f454e4400 00000000\nTrue\n";
    EXPECT_EQ(out, expected);

    // A sector size of 0: a head without slots.
    mfs_store zero = store_at(dir_.path(), 0);
    // The same folder is made again: the file shrinks to the bare head, so a make replaces the
    // index that was there. The check then has to accept an index with no slots.
    ASSERT_EQ(ml_mfs_make(&zero), 0);
    EXPECT_EQ(testsupport::read_bytes(index).size(), 272u);
    EXPECT_EQ(ml_mfs_check(&zero), 0);
}

TEST_F(Mfs, CheckCompactsACraftedIndexAndDeletesOnlyInsideTheStore)
{
    testsupport::TempDir outside("mfs_outside");
    std::string store = dir_.path();
    ASSERT_EQ(mkdir((store + "/a").c_str(), 0755), 0);
    for (const char *name : {"a/f0", "a/f3", "a/f5", "a/f6"})
        testsupport::write_file(store + "/" + name, "sector data");
    testsupport::write_file(store + "/a/empty", "");
    testsupport::write_file(outside.file("victim"), "keep me");
    testsupport::write_file(outside.file("victim2"), "keep me too");
    // Builds a relative name that climbs out of the store and down into the other folder. It
    // reaches the victim only because both temporary folders have the same parent.
    std::string dotdot = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/victim";
    const std::vector<mfs_entry> entries = {
        entry(0, 1000, 2000, "a/f0"),                     // valid
        entry(1, 1000, 2000, "a/gone"),                   // data file missing
        mfs_entry{},                                      // empty slot
        entry(3, 1000, 9000, "a/f3"),                     // ends after the head's range: deleted
        entry(4, 1000, 9000, dotdot),                     // out of range but outside the store
        entry(5, 3000, 4000, "a/f5"),                     // valid, moves to slot 1
        entry(6, 1500, 4500, outside.file("victim2")),    // absolute name: refused
        entry(7, 2000, 2500, "a/empty"),                  // empty data file
        entry(8, 4000, 5000, "a/f6"),                     // valid, moves to slot 2
        entry(9, 1000, 2000, "a/f0"),                     // at write_index: not visited
    };
    // Ten slots are on file, with the read index at 0 and the write index at 9, so slots 0 to 8
    // are visited. The head's range of 1000 to 5000 decides which entries are due for deletion.
    write_index(store, 10, 0, 9, 1000, 5000, entries);
    mfs_store s = store_at(store);
    ASSERT_EQ(ml_mfs_check(&s), 0);

    // Entry 3 ends at 9000, past the head's 5000, so its data file goes with it. Entry 4 has the
    // same times, but its name leads outside, so only the entry may be dropped and the victim's
    // contents must be unchanged.
    EXPECT_FALSE(exists(store + "/a/f3"));
    EXPECT_TRUE(exists(store + "/a/f0"));
    EXPECT_TRUE(exists(store + "/a/empty")) << "an empty data file is left";
    EXPECT_EQ(testsupport::read_file(outside.file("victim")), "keep me");
    EXPECT_EQ(testsupport::read_file(outside.file("victim2")), "keep me too");

    testsupport::Bytes b = testsupport::read_bytes(store + "/" + MFS_CONFIG_NAME);
    mfs_head h;
    std::memcpy(&h, b.data(), sizeof h);
    // Entries 0, 5 and 8 survive and are packed from the read index on, so the write index falls
    // from 9 to 3. The range spans the survivors: entry 0 starts at 1000 and entry 8 ends at 5000.
    EXPECT_EQ(h.valid_count, 3);
    EXPECT_EQ(h.read_index, 0);
    EXPECT_EQ(h.write_index, 3);
    EXPECT_EQ(h.start_time, 1000);
    EXPECT_EQ(h.end_time, 5000);
    // Copies the record out of the byte buffer instead of pointing into it, so alignment does not
    // matter.
    auto slot = [&](int k) {
        mfs_entry e;
        std::memcpy(&e, b.data() + MFS_HEAD_SIZE + k * MFS_ENTRY_SIZE, sizeof e);
        return e;
    };
    const char *kept[] = {"a/f0", "a/f5", "a/f6"};
    for (int k = 0; k < 3; k++) {
        EXPECT_STREQ(slot(k).path, kept[k]);
        EXPECT_EQ(slot(k).slot, k);
        // A moved entry must be renumbered along with its bytes: the one from slot 5 now says slot
        // 1 and offset 272 + 552 = 824. If it kept its old numbers, it would describe a different
        // place in the index.
        EXPECT_EQ(slot(k).offset, static_cast<uint32_t>(MFS_HEAD_SIZE + k * MFS_ENTRY_SIZE));
    }
    // These are the dropped entries whose slots no survivor was moved into. Slots 1 and 2 were
    // dropped as well, but they now hold the entries from 5 and 8.
    for (int k : {3, 4, 6, 7})
        EXPECT_EQ(slot(k).start_time, 0) << "slot " << k << " zeroed";
    EXPECT_STREQ(slot(8).path, "a/f6") << "a moved entry's old slot keeps its bytes";
    EXPECT_STREQ(slot(9).path, "a/f0") << "the write slot is not visited";
}

TEST_F(Mfs, NewIndexWithoutARangeKeepsNewSectors)
{
    ASSERT_EQ(mkdir(dir_.file("d").c_str(), 0755), 0);
    testsupport::write_file(dir_.file("d/s1"), "x");
    testsupport::write_file(dir_.file("d/s2"), "y");
    // Both times in the head are 0, as in a new index. Read as a real range, that would put both
    // entries past its end and delete their files; instead the range is taken from the entries,
    // with the earliest start of 100 and the latest end of 400.
    write_index(dir_.path(), 4, 0, 2, 0, 0, {entry(0, 100, 200, "d/s1"), entry(1, 300, 400, "d/s2")});
    mfs_store s = store_at(dir_.path());
    ASSERT_EQ(ml_mfs_check(&s), 0);
    EXPECT_TRUE(exists(dir_.file("d/s1")));
    EXPECT_TRUE(exists(dir_.file("d/s2")));
    mfs_head h;
    // The temporary byte vector lives until the end of this statement, so copying straight from
    // its data is valid. A pointer kept for later would dangle.
    std::memcpy(&h, testsupport::read_bytes(dir_.file(MFS_CONFIG_NAME)).data(), sizeof h);
    EXPECT_EQ(h.valid_count, 2);
    EXPECT_EQ(h.start_time, 100);
    EXPECT_EQ(h.end_time, 400);
}

TEST_F(Mfs, CheckSweepsEmptyFoldersAndRefusesDamagedIndexes)
{
    mfs_store s = store_at(dir_.path());
    testsupport::StdoutCapture capture;
    // The folder exists but has no index, which is a failure with a printed message. The next two
    // calls cover a folder that does not exist and a null store.
    EXPECT_EQ(ml_mfs_check(&s), -1);
    EXPECT_NE(capture.stop().find("error, auto make it"), std::string::npos);
    mfs_store missing = store_at(dir_.file("nope"));
    EXPECT_EQ(ml_mfs_check(&missing), -1);
    EXPECT_EQ(ml_mfs_check(nullptr), -1);

    ASSERT_EQ(mkdir(dir_.file("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("full").c_str(), 0755), 0);
    testsupport::write_file(dir_.file("full/x"), "x");
    // An index without entries leaves the check nothing to compact, so what happens to the two
    // folders is the work of the sweep alone.
    write_index(dir_.path(), 2, 0, 0, 0, 0, {});
    ASSERT_EQ(ml_mfs_check(&s), 0);
    EXPECT_FALSE(exists(dir_.file("empty")));
    EXPECT_TRUE(exists(dir_.file("full/x")));

    struct Damage {
        const char *name;
        int32_t count, read_index, write_index;
        // The length in bytes the index is cut to, with 0 leaving it whole. 272 + 552 = 824 keeps
        // the head and slot 0 although the head promises four slots, and 100 ends inside the head.
        size_t cut;
    } damages[] = {{"read index outside the ring", 4, 7, 0, 0},
                   {"negative write index", 4, 0, -1, 0},
                   {"entries cut off", 4, 0, 3, 272 + 552},
                   {"head cut off", 4, 0, 3, 100}};
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        // The index is written afresh for each row, so one row's damage cannot cause the next
        // row's refusal.
        write_index(dir_.path(), d.count, d.read_index, d.write_index, 0, 0, {});
        if (d.cut != 0) {
            testsupport::Bytes b = testsupport::read_bytes(dir_.file(MFS_CONFIG_NAME));
            b.resize(d.cut);
            testsupport::write_bytes(dir_.file(MFS_CONFIG_NAME), b);
        }
        EXPECT_EQ(ml_mfs_check(&s), -1);
    }
}

TEST_F(Mfs, ManagerOpensStoresAndFindsSlots)
{
    testsupport::TempDir second("mfs_b");
    ASSERT_EQ(mkdir(second.file("x").c_str(), 0755), 0);
    testsupport::write_file(second.file("x/s"), "data");
    // The ring has five slots, with the read index at 1 and the write index at 3, so slots 1 and 2
    // are visited. Slot 2 is empty, and the check made while opening therefore brings the write
    // index back to 2.
    write_index(second.path(), 5, 1, 3, 0, 0, {mfs_entry{}, entry(1, 10, 20, "x/s")});
    char paths[3][MFS_PATH_MAX] = {};
    std::strncpy(paths[0], dir_.path().c_str(), MFS_PATH_MAX - 1); // no index: made
    std::strncpy(paths[1], second.path().c_str(), MFS_PATH_MAX - 1);
    std::strncpy(paths[2], "/nonexistent/store", MFS_PATH_MAX - 1); // skipped
    mfs_mgr_config config{0, 3, paths};
    mfs_key key{};
    // This holds only while nothing has set up the manager in this process before, which is why
    // the tests that set it up again do so in a child.
    EXPECT_EQ(ml_mfs_open(&key), -1) << "manager not initialised";
    // Success here does not mean that each store was opened: the folder that does not exist is
    // skipped and the call still returns 0. Whether a store is listed is learned from
    // ml_mfs_head_search.
    ASSERT_EQ(ml_mfs_mgr_init(&config), 0);
    EXPECT_TRUE(exists(dir_.file(MFS_CONFIG_NAME)));
    // The key names no store yet. ml_mfs_open now succeeds because the manager is set up, while
    // the search still finds no record for the key.
    EXPECT_EQ(ml_mfs_open(&key), 0);
    EXPECT_EQ(ml_mfs_head_search(&key), nullptr);

    std::strncpy(key.path, second.path().c_str(), MFS_PATH_MAX - 1);
    mfs_head_rec *rec = ml_mfs_head_search(&key);
    ASSERT_NE(rec, nullptr);
    mfs_entry e{};
    ASSERT_EQ(mfs_get_free_node(&key, &e), 0);
    EXPECT_EQ(e.sector_id, 2) << "the check compacted one entry from slot 1";
    EXPECT_EQ(e.offset, static_cast<uint32_t>(MFS_HEAD_SIZE + 2 * MFS_ENTRY_SIZE));
    key.special_index = 1;
    ASSERT_EQ(mfs_get_special_node(&key, &e), 0);
    EXPECT_STREQ(e.path, "x/s");
    // The ring has slots 0 to 4, so 5 is the first index past the end.
    key.special_index = 5;
    EXPECT_EQ(mfs_get_special_node(&key, &e), -1);
    EXPECT_EQ(mfs_get_free_node(nullptr, &e), -1);
    EXPECT_EQ(ml_mfs_head_delete(rec), 0);
    EXPECT_EQ(ml_mfs_head_search(&key), nullptr);
    // A deleted record is the caller's again.
    close(rec->fd);
    bl_free(rec);
}

// One entry planted in a store: made, met by a call with its expected
// result, checked, then removed so that the store must work again.
struct Plant {
    const char *name;
    // Runs in the child process, after the store's folder and d/kept exist and before the call
    // under test.
    std::function<void(const std::string &store, const std::string &outside)> plant;
    // Takes the store and returns the library's result, so one table can hold rows for the check,
    // the make and the manager.
    std::function<int(const mfs_store &)> call;
    int expect;
    int32_t valid_count; // after a check that succeeded; -1: not looked at
    const char *must_remain; // a path inside the store that must still be there (or "")
    const char *must_go;     // a path inside the store that must be gone (or "")
};

// Listing and contents of a folder tree, to compare before and after.
std::string tree_state(const std::string &folder)
{
    // The sorted listing shows an entry that was added, removed, resized or changed in type, and
    // the contents show an overwrite of the same length. Changing into the folder first keeps the
    // paths relative. The folder name is put in single quotes and must not contain one.
    return testsupport::command_output("cd '" + folder + "' && find . -printf '%y %p %s\\n' | sort && "
                                       "find . -type f -exec cat {} +");
}

int check_store(const mfs_store &s) { return ml_mfs_check(&s); }

TEST_F(Mfs, PlantedLinksAndFifosNeverReachOutsideTheStore)
{
    testsupport::TempDir outside("mfs_outside");
    ASSERT_EQ(mkdir(outside.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.file("empty").c_str(), 0755), 0);
    testsupport::write_file(outside.file("folder/victim.dat"), "outside sector");
    testsupport::write_file(outside.file("victim.dat"), "outside file");
    // The head's range is 1000..5000: entries starting at 500 are out of it.
    auto index_with = [](const std::string &store, const std::string &path, int64_t start) {
        // Slot 0 holds the planted entry and slot 1 a good one for d/kept. A row whose planted
        // entry is dropped therefore ends with valid_count 1, which also proves that the check
        // went on past the planted entry.
        write_index(store, 4, 0, 2, 1000, 5000, {entry(0, start, 2000, path), entry(1, 1000, 2000, "d/kept")});
    };
    auto link = [](const std::string &target, const std::string &at) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
    };
    auto fifo = [](const std::string &at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); };
    const Plant plants[] = {
        {"linked subfolder, entry out of range",
         [&](const std::string &store, const std::string &out) {
             // The link is a folder in the middle of the entry's path, so the last part,
             // victim.dat, is an ordinary file. A test of the data file alone would not notice
             // that deleting it happens outside the store.
             link(out + "/folder", store + "/d0");
             index_with(store, "d0/victim.dat", 500);
         },
         check_store, 0, 1, "d0", ""},
        {"linked subfolder, entry in range",
         [&](const std::string &store, const std::string &out) {
             link(out + "/folder", store + "/d0");
             index_with(store, "d0/victim.dat", 1500);
         },
         check_store, 0, 1, "d0", ""},
        {"linked data file, entry out of range: the link goes",
         [&](const std::string &store, const std::string &out) {
             // Here the link is the last part of the path. Unlinking removes the name inside the
             // store and leaves the target, so the out-of-range entry can be deleted in the usual
             // way.
             link(out + "/victim.dat", store + "/d/ln");
             index_with(store, "d/ln", 500);
         },
         check_store, 0, 1, "", "d/ln"},
        {"linked data file, entry in range",
         [&](const std::string &store, const std::string &out) {
             link(out + "/victim.dat", store + "/d/ln");
             index_with(store, "d/ln", 1500);
         },
         check_store, 0, 1, "d/ln", ""},
        {"FIFO data file, entry in range",
         [&](const std::string &store, const std::string &) {
             // Opening a FIFO for reading normally blocks until a writer comes, and none does
             // here. A check that opened it that way would sit there until the alarm.
             fifo(store + "/d/p");
             index_with(store, "d/p", 1500);
         },
         check_store, 0, 1, "d/p", ""},
        {"linked empty folder, sweep",
         [&](const std::string &store, const std::string &out) {
             // Through the link the folder looks empty, but the link is not a folder of the store,
             // so the sweep must leave it. Both index entries name d/kept, hence the valid_count
             // of 2.
             link(out + "/empty", store + "/e");
             index_with(store, "d/kept", 1500);
         },
         check_store, 0, 2, "e", ""},
        {"FIFO index, check",
         [&](const std::string &store, const std::string &) { fifo(store + "/" + MFS_CONFIG_NAME); }, check_store, -1,
         -1, "", ""},
        {"FIFO index, make",
         [&](const std::string &store, const std::string &) { fifo(store + "/" + MFS_CONFIG_NAME); },
         [](const mfs_store &s) { return ml_mfs_make(&s); }, -1, -1, "", ""},
        {"linked index, check",
         [&](const std::string &store, const std::string &out) {
             link(out + "/victim.dat", store + "/" + MFS_CONFIG_NAME);
         },
         check_store, -1, -1, "", ""},
        {"linked index, make",
         [&](const std::string &store, const std::string &out) {
             link(out + "/victim.dat", store + "/" + MFS_CONFIG_NAME);
         },
         [](const mfs_store &s) { return ml_mfs_make(&s); }, -1, -1, "", ""},
        {"FIFO index, manager opens the store",
         [&](const std::string &store, const std::string &) { fifo(store + "/" + MFS_CONFIG_NAME); },
         [](const mfs_store &s) {
             // Views the store's path as an array of one path, which needs the path field to be a
             // full MFS_PATH_MAX bytes long. The copy into the key below needs the same.
             mfs_mgr_config config{0, 1, reinterpret_cast<char(*)[MFS_PATH_MAX]>(const_cast<char *>(s.path))};
             mfs_key key{};
             std::memcpy(key.path, s.path, MFS_PATH_MAX);
             // The set-up as a whole must succeed while the store with the bad index is left out
             // of the list. Waiting on the FIFO would end in the alarm instead.
             return ml_mfs_mgr_init(&config) == 0 && ml_mfs_head_search(&key) == nullptr ? 0 : -1;
         },
         0, -1, "", ""},
    };
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.name);
        testsupport::TempDir store_dir("mfs_store");
        const std::string store = store_dir.path();
        ASSERT_EQ(mkdir((store + "/d").c_str(), 0755), 0);
        testsupport::write_file(store + "/d/kept", "kept sector");
        // Taken before the child runs, so any change made outside the store, by the call under
        // test or by the later make and check, shows in the comparison.
        std::string before = tree_state(outside.path());
        mfs_store s = store_at(store);
        int status = testsupport::run_in_child([&] {
            // Turns a blocked open into a killed child, which is reported as status -1. The other
            // codes name the step that failed, from 2 for an unexpected result to 6 for a store
            // that no longer works.
            alarm(20);
            p.plant(store, outside.path());
            int got = p.call(s);
            if (got != p.expect)
                return 2;
            // Rows with -1 must skip this: their index may still be the planted FIFO, and reading
            // it would block.
            if (p.valid_count >= 0) {
                mfs_head h;
                std::memcpy(&h, testsupport::read_bytes(store + "/" + MFS_CONFIG_NAME).data(), sizeof h);
                if (h.valid_count != p.valid_count)
                    return 3;
            }
            if (*p.must_remain && !exists(store + "/" + p.must_remain))
                return 4;
            if (*p.must_go && exists(store + "/" + p.must_go))
                return 5;
            // Usable again once the planted entry is gone.
            testsupport::run_command("cd '" + store + "' && rm -f d0 e d/ln d/p " + MFS_CONFIG_NAME);
            return ml_mfs_make(&s) == 0 && ml_mfs_check(&s) == 0 ? 0 : 6;
        });
        EXPECT_EQ(status, 0) << (status == -1 ? "killed: hung past the time limit" : "failed step");
        EXPECT_EQ(tree_state(outside.path()), before);
        EXPECT_TRUE(exists(store + "/d/kept"));
    }
}

TEST(MfsFdPool, SixtyFourRecordsAndLookups)
{
    bl_dbg_thr_init(nullptr);
    mfs_fd_mgr pool{};
    // A zeroed pool is a valid argument that counts as not set up, so the call returns null
    // instead of touching a lock or a list.
    EXPECT_EQ(mfs_fd_mgr_create(&pool), nullptr) << "not initialised";
    ASSERT_EQ(mfs_fd_mgr_init(&pool), 0);
    std::vector<mfs_fd *> taken;
    for (int i = 0; i < MFS_FD_COUNT; i++) {
        taken.push_back(mfs_fd_mgr_create(&pool));
        ASSERT_NE(taken.back(), nullptr);
        // A record comes out of the pool with no open file attached; -1 marks that, since 0 is a
        // valid descriptor.
        EXPECT_EQ(taken.back()->fd, -1);
    }
    testsupport::StdoutCapture capture;
    EXPECT_EQ(mfs_fd_mgr_create(&pool), nullptr);
    // 65 lies beyond the record numbers of the pool. The number is refused with a message before
    // any record is looked up.
    EXPECT_EQ(mfs_fd_mgr_get(&pool, 65), nullptr);
    std::string out = capture.stop();
    EXPECT_NE(out.find("no free fd"), std::string::npos);
    EXPECT_NE(out.find("mfs_get_fd iput error 65"), std::string::npos);
    // A number finds its record only while that record is taken: the same lookup returns null
    // after the destroy below. With the rest of the pool still in use, the create that follows can
    // succeed only through the record given back.
    EXPECT_EQ(mfs_fd_mgr_get(&pool, taken[10]->number), taken[10]);
    EXPECT_EQ(mfs_fd_mgr_destroy(&pool, taken[10]), 0);
    EXPECT_EQ(mfs_fd_mgr_destroy(&pool, taken[10]), -1) << "not busy any more";
    EXPECT_EQ(mfs_fd_mgr_get(&pool, taken[10]->number), nullptr);
    EXPECT_NE(mfs_fd_mgr_create(&pool), nullptr);
    // The teardown succeeds although most records are still taken, so it does not wait for them to
    // be given back. Pointers held by callers are no longer valid after it.
    EXPECT_EQ(mfs_fd_mgr_deinit(&pool), 0);
}

mfs_key key_of(const std::string &path)
{
    mfs_key key{};
    std::strncpy(key.path, path.c_str(), MFS_PATH_MAX - 1);
    return key;
}

// Runs body in a child process with a guard against a hang; the body's
// result is its count of failed expectations.
int in_child(const std::function<int()> &body)
{
    return testsupport::run_in_child([&] {
        alarm(30);
        return body();
    });
}

// A record listed twice would close the list into a circle: the second
// insert is refused, also when two threads insert the same record at once,
// and searches for other stores end.
TEST_F(Mfs, ARecordIsListedOnlyOnce)
{
    testsupport::TempDir second("mfs_b");
    mfs_store a = store_at(dir_.path()), b = store_at(second.path());
    // Both indexes are made before the child starts, because ml_mfs_head_init in the child needs
    // them to exist.
    ASSERT_EQ(ml_mfs_make(&a), 0);
    ASSERT_EQ(ml_mfs_make(&b), 0);
    int failures = in_child([&] {
        // The parent gets only a number back from the child, so each broken expectation adds 1
        // here instead of using a test macro.
        int failed = 0;
        mfs_mgr_config none{0, 0, nullptr};
        failed += ml_mfs_mgr_init(&none) != 0;
        // The list links the records themselves, as the searches returning their addresses show.
        // They live on this stack frame, so both must be taken off the list before the body
        // returns.
        mfs_head_rec ra{}, rb{};
        failed += ml_mfs_head_init(a.path, &ra) != 0;
        failed += ml_mfs_head_init(b.path, &rb) != 0;
        mfs_key ka = key_of(dir_.path()), kb = key_of(second.path());
        failed += ml_mfs_head_insert(&ra) != 0;
        failed += ml_mfs_head_insert(&ra) != -1;
        // Store b is not listed yet, so this search has to walk to the end of the list. If the
        // refused insert had closed the list into a circle, it would never return and the alarm
        // would end the child.
        failed += ml_mfs_head_search(&kb) != nullptr;
        failed += ml_mfs_head_search(&ka) != &ra;
        // Two threads insert rb at once: one wins.
        pthread_barrier_t start;
        pthread_barrier_init(&start, nullptr, 2);
        std::atomic<int> inserted{0}, refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; t++)
            threads.emplace_back([&] {
                // Holds both threads until the second one arrives, so that their inserts overlap
                // as closely as possible. Without it the first thread could finish before the
                // other is even created.
                pthread_barrier_wait(&start);
                (ml_mfs_head_insert(&rb) == 0 ? inserted : refused)++;
            });
        for (std::thread &t : threads)
            t.join();
        pthread_barrier_destroy(&start);
        // Exactly one success and one refusal are accepted. Two successes would mean that looking
        // for the record and linking it are not one step under the lock.
        failed += inserted != 1 || refused != 1;
        failed += ml_mfs_head_search(&kb) != &rb;
        failed += ml_mfs_head_delete(&ra) != 0;
        failed += ml_mfs_head_delete(&ra) != 0; // not listed: nothing to do
        failed += ml_mfs_head_search(&ka) != nullptr;
        failed += ml_mfs_head_search(&kb) != &rb;
        failed += ml_mfs_head_insert(&ra) != 0 && ml_mfs_head_search(&ka) != &ra;
        failed += ml_mfs_head_delete(&ra) != 0 || ml_mfs_head_delete(&rb) != 0;
        failed += ml_mfs_head_search(&kb) != nullptr;
        close(ra.fd);
        close(rb.fd);
        return failed;
    });
    EXPECT_EQ(failures, 0);
}

// A second set-up of the manager opens nothing and keeps the stores of the
// first, with their index files open; a second pool set-up keeps the pool
// and the records taken from it.
TEST_F(Mfs, SecondManagerInitKeepsTheFirstStores)
{
    testsupport::TempDir second("mfs_b");
    char first_paths[1][MFS_PATH_MAX] = {}, second_paths[1][MFS_PATH_MAX] = {};
    std::strncpy(first_paths[0], dir_.path().c_str(), MFS_PATH_MAX - 1);
    std::strncpy(second_paths[0], second.path().c_str(), MFS_PATH_MAX - 1);
    mfs_mgr_config first{0, 1, first_paths}, again{0, 1, second_paths};
    int failures = in_child([&] {
        int failed = 0;
        mfs_key ka = key_of(dir_.path()), kb = key_of(second.path());
        // The manager may have been set up before the child was made.
        bool fresh = ml_mfs_open(&ka) == -1;
        // If an earlier test already set up the manager before the fork, this call is itself a
        // repeated one and store a may not be listed. For that reason the record is required only
        // when the manager was fresh, and later checks compare with whatever was found.
        failed += ml_mfs_mgr_init(&first) != 0;
        mfs_head_rec *ra = ml_mfs_head_search(&ka);
        if (fresh)
            failed += ra == nullptr;
        // Counted before the output capture starts and again after it has stopped, so descriptors
        // used by the capture do not disturb the comparison.
        int descriptors = int(testsupport::open_descriptors().size());
        testsupport::StdoutCapture capture;
        failed += ml_mfs_mgr_init(&again) != 0;
        failed += capture.stop().find("mfs manager has init") == std::string::npos;
        failed += int(testsupport::open_descriptors().size()) != descriptors;
        failed += ml_mfs_head_search(&kb) != nullptr;
        failed += ml_mfs_head_search(&ka) != ra;
        // F_GETFD fails on a closed descriptor, so this shows that the repeated set-up did not
        // close the index file of the first store.
        if (ra != nullptr)
            failed += fcntl(ra->fd, F_GETFD) == -1;
        return failed;
    });
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(exists(second.file(MFS_CONFIG_NAME))) << "the second set-up made no index";
}

TEST(MfsFdPool, SecondInitKeepsThePoolAndDeinitWaitsForCallers)
{
    bl_dbg_thr_init(nullptr);
    mfs_fd_mgr pool{};
    EXPECT_EQ(mfs_fd_mgr_deinit(&pool), -1) << "before init";
    ASSERT_EQ(mfs_fd_mgr_init(&pool), 0);
    mfs_fd *taken = mfs_fd_mgr_create(&pool);
    ASSERT_NE(taken, nullptr);
    mfs_fd *block = pool.block;
    EXPECT_EQ(mfs_fd_mgr_init(&pool), 0);
    EXPECT_EQ(pool.block, block);
    // One less than the full count proves that the repeated set-up did not rebuild the free list.
    // A rebuilt list could hand out the taken record a second time.
    EXPECT_EQ(pool.free_count, MFS_FD_COUNT - 1);
    EXPECT_EQ(mfs_fd_mgr_get(&pool, taken->number), taken);
    EXPECT_EQ(mfs_fd_mgr_deinit(&pool), 0);
    EXPECT_EQ(mfs_fd_mgr_deinit(&pool), -1) << "twice";
    EXPECT_EQ(mfs_fd_mgr_create(&pool), nullptr) << "after deinit";
    EXPECT_EQ(mfs_fd_mgr_get(&pool, 0), nullptr);

    // Two threads set the pool up at once, then set-up and tear-down run in
    // a loop beside a caller taking and giving back records.
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, 2);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&] {
            pthread_barrier_wait(&start);
            ok += mfs_fd_mgr_init(&pool) == 0;
        });
    for (std::thread &t : threads)
        t.join();
    pthread_barrier_destroy(&start);
    // Both threads are told that the set-up succeeded, whichever of them did the work. The full
    // free count afterwards shows that the records were entered once and not twice.
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(pool.free_count, MFS_FD_COUNT);
    std::atomic<bool> cycling{true};
    std::atomic<int> bad{0};
    bl_dbg_level_set(BL_MOD_MFS, 0); // the caller's refusals are expected
    // The caller never reads a record: one it took may belong to a pool
    // torn down since, which the pool refuses without reading it.
    std::thread caller([&] {
        for (int32_t number = 0; cycling; number = (number + 1) % MFS_FD_COUNT) {
            mfs_fd *r = mfs_fd_mgr_create(&pool);
            mfs_fd_mgr_get(&pool, number);
            if (r != nullptr) {
                // Both results are normal: 0 when the record still belongs to the current pool,
                // and -1 when the pool was torn down after the create. Any other value counts as
                // bad.
                int rc = mfs_fd_mgr_destroy(&pool, r);
                bad += rc != 0 && rc != -1;
            }
        }
    });
    for (int i = 0; i < 300; i++) {
        // Only this thread sets up and tears down during the loop, so each deinit must find the
        // pool that the last init made. The loop ends after an init, which leaves the pool up for
        // the final deinit below.
        EXPECT_EQ(mfs_fd_mgr_deinit(&pool), 0);
        EXPECT_EQ(mfs_fd_mgr_init(&pool), 0);
    }
    // The caller is stopped and joined before the final teardown, so the count of bad results is
    // complete and no thread is left using the pool, which lives on this stack frame.
    cycling = false;
    caller.join();
    bl_dbg_level_set(BL_MOD_MFS, 2);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(mfs_fd_mgr_deinit(&pool), 0);
}

} // namespace

// The face library's writing calls stopped part-way, as by a power cut: a
// child runs one call on a library of six faces in two groups and ends just
// before its Nth file-changing call on the library folder (crash_points.c);
// a fresh child then opens the library (running the repair its answer asks
// for), checks that no database keeps a hot journal, reads both databases
// and the files, writes once more and compares main and backup again. Every
// face the call was not asked to change is whole in both databases; a face
// it deletes is whole or gone from both; an enrolment is whole in both or in
// neither; the backup holds the main database's rows under the same ids.
//
// The suite tries a sample of each call's points; CRASH_FULL=1 tries every
// point (the crash_full label).
#include "dqvl1_group.h"
#include "dqvl1_repair.h"
#include "iva_group.h"

#include "../../sdk_layer0/tests/fake_pipeline.h"
#include "crash_points.h"
#include "group_library_fixture.h"
#include "library_config.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace group_fixture;
namespace fs = std::filesystem;

constexpr int kKilled = 99;              // a child's status when its kill point came
constexpr unsigned kLimitSeconds = 120;  // any child that takes longer hangs
// Kill points the suite tries per call (CRASH_FULL=1: every one).
constexpr size_t kSampled = 32;

// A writing call with what it may change when stopped at any point.
struct CrashCall {
    std::string name;
    bool empty_folder = false;  // runs on a folder with no library yet
    bool is_open = false;       // the call is the library's open itself
    CallBody run;
    std::set<int> may_delete;
    bool may_enrol = false;
    const char *bind_group = nullptr;  // a binding of bind_face there may come or go
    int bind_face = -1;
    const char *group_gone = nullptr;  // this group with its bindings may be gone
    const char *group_new = nullptr;   // an empty group of this name may appear
    const char *renamed_from = nullptr, *renamed_to = nullptr;
    bool may_rebuild = false;     // the library may be rebuilt from its pictures
    bool rewrites_crops = false;  // crops are written anew with new features
};

Outcome ok_if(int ret) { return single(ret); }

void PrintTo(const CrashCall &call, std::ostream *out) { *out << call.name; }

// A file's bytes; empty when it cannot be read.
std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// Runs body in a child that never returns into the test program (an
// exception there is a failure of the child).
int in_child(const std::function<int()> &body) {
    return testsupport::run_in_child([&] {
        try {
            return body();
        } catch (...) {
            return 120;
        }
    });
}

std::vector<CrashCall> crash_calls() {
    std::vector<CrashCall> list;
    for (const Call &c : calls()) {
        CrashCall k;
        k.name = c.name;
        k.run = c.run;
        for (int face : c.deletes)
            if (face >= 0)
                k.may_delete.insert(face);
        k.may_enrol = c.enrols;
        k.bind_group = c.bind_group;
        k.bind_face = c.bind_face;
        k.group_gone = c.deletes_group;
        k.group_new = c.creates_group;
        list.push_back(k);
    }
    CrashCall all;
    all.name = "delete all";
    all.run = [](DQVL1_HANDLE_INFO *, const Tokens &, const testsupport::Bytes &) {
        return ok_if(iva_group_interface_delete_all_face(0));
    };
    all.may_delete = {0, 1, 2, 3, 4, 5};
    list.push_back(all);
    CrashCall rename;
    rename.name = "rename group";
    rename.run = [](DQVL1_HANDLE_INFO *, const Tokens &, const testsupport::Bytes &) {
        return ok_if(iva_group_interface_change_group_name("g1", "g9"));
    };
    rename.renamed_from = "g1";
    rename.renamed_to = "g9";
    list.push_back(rename);
    CrashCall extract;
    extract.name = "re-extraction";
    extract.rewrites_crops = true;
    list.push_back(extract);
    CrashCall recover;
    recover.name = "recovery";
    recover.may_rebuild = true;
    list.push_back(recover);
    CrashCall first;
    first.name = "first open of an empty folder";
    first.empty_folder = true;
    first.is_open = true;
    list.push_back(first);
    CrashCall plain;
    plain.name = "open";
    plain.is_open = true;
    list.push_back(plain);
    return list;
}

std::string test_name(const std::string &name) {
    std::string out;
    bool upper = true;
    for (char c : name) {
        if (isalnum(static_cast<unsigned char>(c))) {
            out.push_back(upper ? static_cast<char>(toupper(c)) : c);
            upper = false;
        } else {
            upper = true;
        }
    }
    return out;
}

// The feature bytes of a face crop's appended record; empty when the file
// has none.
std::string feature_of(const std::string &path) {
    const std::string data = contents(path);
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(data[at + i]);
        return v;
    };
    if (data.size() < 80 || le32(data.size() - 4) != 0xADEF7A98u)
        return {};
    const uint64_t record = le32(data.size() - 12);
    if (record + 16 > data.size())
        return {};
    const size_t head = data.size() - 16 - record;
    if (le32(head) != 0x9173EBC1u || uint64_t(le32(head + 20)) + le32(head + 24) + 64 != record)
        return {};
    return data.substr(head + 64 + le32(head + 20), le32(head + 24));
}

// A journal beside path that the next connection would roll back.
bool hot_journal(const std::string &path) {
    const std::string journal = contents(path + "-journal");
    static const unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    return journal.size() >= 8 && memcmp(journal.data(), magic, 8) == 0;
}

class KilledCall : public ::testing::TestWithParam<CrashCall> {
protected:
    static void SetUpTestSuite() {
        suite_ = new Suite;
        suite_->make();
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }

    // The two starting folders, made once for every call.
    struct Suite {
        testsupport::TempDir dir{"dqvl1_crash"};
        std::string model = dir.file("feature.model");
        std::string folder = dir.file("lib");
        std::string errors = dir.file("errors");
        std::string six = dir.file("six"), empty = dir.file("empty");
        std::string count_file = dir.file("count");
        std::string report_file = dir.file("report");
        Tokens tokens;
        testsupport::Bytes new_jpeg;
        Rows six_rows;
        std::string failed;
        void make() {
            testsupport::write_file(model, "model");
            fs::create_directories(folder);
            fs::create_directories(errors);
            fs::create_directories(empty);
            crash_points_watch(folder.c_str());
            if (start() != 0)
                return fail("start");
            DQVL1_HANDLE_INFO *handle = nullptr;
            DQVL1_DETECT_CFG_ST c = library_config(model, folder);
            if (dqvl1_init_group_handle(&c, &handle) != 0)
                return fail("open");
            if (!enrol_library(handle, dir.path(), &tokens, &failed))
                return;
            new_jpeg = make_jpeg(dir.path(), 6);
            dqvl1_release_group_handle(handle);
            dqvl1_deinit_sdk();
            fs::copy(folder, six, fs::copy_options::recursive);
            six_rows = read_rows(six + "/face.db");
            if (!six_rows.readable || six_rows.faces.size() != 6)
                fail("read the library");
        }
        void fail(const std::string &step) { failed = step; }
    };
    static int start() {
        DQVL1_SDK_PARAM_ST p{0, 1, 1, 1};
        return dqvl1_init_sdk(&p);
    }
    static int open(DQVL1_HANDLE_INFO **handle) {
        DQVL1_DETECT_CFG_ST c = library_config(suite_->model, suite_->folder);
        return dqvl1_init_group_handle(&c, handle);
    }
    static int repair(DQVL1_HANDLE_INFO *handle, bool extract) {
        int32_t summary[2] = {-1, -1};
        return extract ? dqvl1_extract_face_group_feature(handle, summary, suite_->errors.c_str(), nullptr)
                       : dqvl1_recover_group_feature(handle, summary, suite_->errors.c_str(), nullptr);
    }
    static void restore(const CrashCall &call) {
        fs::remove_all(suite_->folder);
        fs::copy(call.empty_folder ? suite_->empty : suite_->six, suite_->folder, fs::copy_options::recursive);
        fs::remove_all(suite_->errors);
        fs::create_directories(suite_->errors);
    }

    // Runs the call in a child, stopped before its kill_at-th point (0: not
    // stopped; the points are counted into the count file). The child's
    // status: kKilled, 0 when the call ran to its end, else a failure.
    static int run_call(const CrashCall &call, long kill_at) {
        return in_child([&] {
            alarm(kLimitSeconds);
            if (start() != 0)
                return 1;
            DQVL1_HANDLE_INFO *handle = nullptr;
            if (!call.is_open && open(&handle) != 0)
                return 2;
            crash_points_arm(kill_at, kKilled);
            if (call.is_open)
                open(&handle);
            else if (call.run)
                call.run(handle, suite_->tokens, suite_->new_jpeg);
            else
                repair(handle, call.rewrites_crops);
            const long count = crash_points_disarm();
            if (kill_at == 0) {
                std::ofstream out(suite_->count_file);
                out << count;
                for (long n = 1; n <= count; ++n)
                    out << ' ' << crash_points_kind_of(n);
            }
            dqvl1_release_group_handle(handle);
            return dqvl1_deinit_sdk() == 0 ? 0 : 3;
        });
    }

    // The kinds of the call's points, in order.
    static std::vector<int> count_points(const CrashCall &call) {
        restore(call);
        std::vector<int> kinds;
        if (run_call(call, 0) != 0)
            return kinds;
        std::ifstream in(suite_->count_file);
        long count = 0;
        in >> count;
        for (int kind; count-- > 0 && in >> kind;)
            kinds.push_back(kind);
        return kinds;
    }

    // Every point, or a sample of at most kSampled: first the points that
    // commit or put files in place (syncs, renames, removals, truncations,
    // new folders), then opens and closes, then data writes, each tier
    // spread evenly over the call. The point past the last (the call not
    // stopped) always.
    static std::vector<long> chosen_points(const std::vector<int> &kinds, bool every) {
        const long n = static_cast<long>(kinds.size());
        std::set<long> points;
        std::vector<long> tiers[3];
        for (long i = 0; i < n; ++i) {
            const int kind = kinds[i];
            tiers[kind == CRASH_WRITE ? 2 : kind == CRASH_OPEN || kind == CRASH_CLOSE ? 1 : 0].push_back(i + 1);
        }
        for (const std::vector<long> &tier : tiers) {
            const size_t room = every ? tier.size() : kSampled - std::min(points.size(), kSampled);
            const size_t take = std::min(room, tier.size());
            for (size_t i = 0; i < take; ++i)
                points.insert(tier[(2 * i + 1) * tier.size() / (2 * take)]);
        }
        points.insert(n + 1);
        return {points.begin(), points.end()};
    }

    // What a fresh process finds: how the library opened, and every broken
    // invariant, written to the report file by a child. The library is
    // opened through the facade; the API's repair runs when it answers that
    // one was interrupted.
    static std::vector<std::string> check_after(const CrashCall &call, std::string *answer) {
        std::remove(suite_->report_file.c_str());
        const int status = in_child([&] {
            alarm(kLimitSeconds);
            std::ofstream report(suite_->report_file);
            std::vector<std::string> found;
            int ret = iva_group_interface_init(suite_->folder.c_str());
            std::string how = "open " + code(ret);
            if (ret == IVA_GROUP_ERR_RECOVERING || ret == IVA_GROUP_ERR_EXTRACTING) {
                iva_group_interface_deinit();
                DQVL1_HANDLE_INFO *handle = nullptr;
                const int api = start() == 0 ? open(&handle) : -1;
                const int repaired = handle != nullptr ? repair(handle, api == -1004) : -1;
                if (handle != nullptr)
                    dqvl1_release_group_handle(handle);
                dqvl1_deinit_sdk();
                how += " (" + std::to_string(api) + "), repair " + std::to_string(repaired);
                if ((api != -1004 && api != -1005) || repaired != 0)
                    found.push_back("the repair fails");
                ret = iva_group_interface_init(suite_->folder.c_str());
                how += ", open " + code(ret);
            }
            if (ret != 0) {
                found.push_back("the library does not open: " + how);
            } else {
                for (const char *db : {"/face.db", "/face_bak.db"})
                    if (hot_journal(suite_->folder + db))
                        found.push_back(std::string("hot journal beside ") + (db + 1) + " after the open");
                const std::vector<std::string> now = invariants(call, false);
                found.insert(found.end(), now.begin(), now.end());
                // Later writes on both databases, a binding of every face
                // among them: the backup must follow the main database.
                bool wrote = iva_group_interface_add_group("later") == 0;
                for (const auto &[token, face] : read_rows(suite_->folder + "/face.db").faces)
                    wrote = iva_group_interface_bind_face("later", token.c_str()) == 0 && wrote;
                if (!wrote || iva_group_interface_delete_group("later") != 0)
                    found.push_back("a later write fails");
                iva_group_interface_deinit();
                const std::vector<std::string> after = invariants(call, true);
                found.insert(found.end(), after.begin(), after.end());
            }
            iva_group_interface_deinit();
            report << "answer " << how << "\n";
            for (const std::string &f : found)
                report << f << "\n";
            return 0;
        });
        std::vector<std::string> found;
        if (status != 0)
            return {"the checking child failed: " + std::to_string(status)};
        for (const std::string &line : testsupport::split_lines(contents(suite_->report_file))) {
            if (line.rfind("answer ", 0) == 0)
                *answer = line.substr(7);
            else if (!line.empty())
                found.push_back(line);
        }
        return found;
    }
    static std::string code(int ret) {
        char text[16];
        std::snprintf(text, sizeof(text), ret > 0 ? "0x%X" : "%d", ret);
        return text;
    }

    // The broken invariants of the folder now; later: a write followed the
    // open, so the backup must hold the main database's rows exactly.
    static std::vector<std::string> invariants(const CrashCall &call, bool later) {
        std::vector<std::string> found;
        const std::string &folder = suite_->folder;
        const std::string &was_folder = call.empty_folder ? suite_->empty : suite_->six;
        const Rows main = read_rows(folder + "/face.db"), bak = read_rows(folder + "/face_bak.db");
        if (!main.readable || !bak.readable)
            return {"a database cannot be read"};
        if (!same_rows(main, bak))
            found.push_back(later ? "face_bak.db differs from face.db after a later write"
                                  : "face_bak.db differs from face.db after the open");
        const Rows was = call.empty_folder ? Rows{} : suite_->six_rows;
        auto whole = [&](const Face &face, const std::string &was_crop) {
            const std::string crop = folder + "/face_data/" + std::to_string(face.id) + ".jpg";
            const std::string picture = "/face_jpg/" + face.image + ".jpg";
            if (!file_exists(folder + picture) ||
                (file_exists(was_folder + picture) &&
                 contents(folder + picture) != contents(was_folder + picture)))
                return false;
            if (was_crop.empty() || call.rewrites_crops || call.may_rebuild)
                return feature_of(crop).size() == feature_of(suite_->six + "/face_data/1.jpg").size();
            return contents(crop) == contents(was_crop);
        };
        // A recovery that ran to its end: every picture's face anew, no groups.
        if (call.may_rebuild && !main.faces.empty() && !main.faces.count(suite_->tokens.face[0])) {
            std::set<std::string> images;
            for (const auto &[token, face] : main.faces) {
                images.insert(face.image);
                if (!face.groups.empty() || !whole(face, ""))
                    found.push_back("a rebuilt face is not whole");
            }
            std::set<std::string> expected;
            for (const auto &[token, face] : was.faces)
                expected.insert(face.image);
            if (images != expected || !main.groups.empty())
                found.push_back("the rebuilt library is not the pictures' faces");
            return found;
        }
        std::set<std::string> groups = was.groups;
        if (call.group_gone && !main.groups.count(call.group_gone))
            groups.erase(call.group_gone);
        if (call.group_new && main.groups.count(call.group_new))
            groups.insert(call.group_new);
        const bool renamed = call.renamed_to && main.groups.count(call.renamed_to);
        if (renamed) {
            groups.erase(call.renamed_from);
            groups.insert(call.renamed_to);
        }
        if (main.groups != groups)
            found.push_back("the groups are neither as they were nor as the call makes them");
        for (const auto &[token, face] : was.faces) {
            const int index = static_cast<int>(
                std::find(suite_->tokens.face.begin(), suite_->tokens.face.end(), token) - suite_->tokens.face.begin());
            auto it = main.faces.find(token);
            if (it == main.faces.end()) {
                if (!call.may_delete.count(index))
                    found.push_back("a face kept is lost from face.db");
                else if (bak.faces.count(token))
                    found.push_back("a face deleted from face.db is still in face_bak.db");
                continue;
            }
            Face expect = face, have = it->second;
            if (call.group_gone && !main.groups.count(call.group_gone))
                expect.groups.erase(call.group_gone);
            if (renamed && expect.groups.erase(call.renamed_from))
                expect.groups.insert(call.renamed_to);
            if (call.bind_face == index) {
                expect.groups.erase(call.bind_group);
                have.groups.erase(call.bind_group);
            }
            if (!(have == expect) || have.id != face.id)
                found.push_back(call.may_delete.count(index) ? "a face to delete is half deleted in face.db"
                                                             : "a face kept is changed in face.db");
            else if (!whole(have, suite_->six + "/face_data/" + std::to_string(face.id) + ".jpg"))
                found.push_back(call.may_delete.count(index) ? "a face to delete has lost its files"
                                                             : "a face kept has lost its files");
        }
        int added = 0;
        for (const auto &[token, face] : main.faces) {
            if (was.faces.count(token))
                continue;
            ++added;
            if (!whole(face, ""))
                found.push_back("the enrolled face is not whole");
        }
        if (added > (call.may_enrol ? 1 : 0))
            found.push_back(std::to_string(added) + " faces added");
        if (call.empty_folder && (!file_exists(folder + "/face.db") || !file_exists(folder + "/face_bak.db")))
            found.push_back("the open left no database pair");
        return found;
    }

    void sweep(bool every) {
        ASSERT_EQ(suite_->failed, "") << "making the library failed";
        const CrashCall &call = GetParam();
        const std::vector<int> kinds = count_points(call);
        ASSERT_FALSE(kinds.empty()) << "the call makes no file-changing call";
        std::map<std::string, int> outcomes;
        std::map<int, int> tried_by_kind;
        const std::vector<long> points = chosen_points(kinds, every);
        for (long point : points) {
            restore(call);
            const int status = run_call(call, point);
            const bool last = point == static_cast<long>(kinds.size()) + 1;
            ASSERT_EQ(status, last ? 0 : kKilled) << "at point " << point;
            if (!last)
                tried_by_kind[kinds[point - 1]]++;
            std::string answer;
            const std::vector<std::string> found = check_after(call, &answer);
            EXPECT_EQ(found, std::vector<std::string>{})
                << "killed before point " << point << " of " << kinds.size() << " ("
                << (last ? "none" : crash_points_kind_name(kinds[point - 1])) << "), " << answer;
            std::string what = answer;
            for (const std::string &f : std::set<std::string>(found.begin(), found.end()))
                what += "; " + f;
            outcomes[what]++;
        }
        // The record of the sweep: points by kind and the classes of outcome.
        std::printf("%s: %zu points of %zu tried (", call.name.c_str(), points.size() - 1, kinds.size());
        for (const auto &[kind, n] : tried_by_kind)
            std::printf(" %s %d", crash_points_kind_name(kind), n);
        std::printf(" )\n");
        for (const auto &[what, n] : outcomes)
            std::printf("  %4d  %s\n", n, what.c_str());
    }

    static Suite *suite_;
};

KilledCall::Suite *KilledCall::suite_ = nullptr;

TEST_P(KilledCall, SampledKillPoints) { sweep(false); }

TEST_P(KilledCall, EveryKillPoint) {
    const char *full = std::getenv("CRASH_FULL");
    if (full == nullptr || std::strcmp(full, "1") != 0)
        GTEST_SKIP() << "CRASH_FULL=1 tries every kill point";
    sweep(true);
}

INSTANTIATE_TEST_SUITE_P(Library, KilledCall, ::testing::ValuesIn(crash_calls()),
                         [](const ::testing::TestParamInfo<CrashCall> &info) { return test_name(info.param.name); });

}  // namespace

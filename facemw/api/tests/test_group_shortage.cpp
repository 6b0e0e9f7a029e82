// The face library's writing calls when the machine runs short: no spare
// descriptors (0 to 3 left), a full small file system (a tmpfs of its own
// with 0 to 3 pages left) and a small file-size limit. Each call runs in a
// child on a library of six faces in two groups; afterwards, with nothing
// short, both databases and the files are read directly and the library
// opened again: every face that no call reported deleted is there whole
// (rows in both databases, crop with its feature, picture, bindings), and
// what a call reported done is done.
#include "dqvl1_group.h"
#include "iva_group.h"

#include "../../sdk_layer0/tests/fake_pipeline.h"
#include "group_library_fixture.h"
#include "library_config.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace group_fixture;

// The shortage a child runs its call under.
enum ShortKind { kDescriptors, kFullDisk, kFileSize };
struct Shortage {
    ShortKind kind;
    int amount;  // spare descriptors, spare pages, or the file-size limit in bytes
};

class LibraryShortOf : public ::testing::TestWithParam<Shortage> {
protected:
    void SetUp() override {
        testsupport::write_file(model_, "model");
        ASSERT_EQ(testsupport::run_command("mkdir -p " + quote(folder_) + " " + quote(small_)), 0);
        start();
        ASSERT_EQ(open(folder_), 0);
        enrol_library();
        ASSERT_EQ(tokens_.face.size(), 6u);
        new_jpeg_ = jpeg(6);
        close();
        ASSERT_EQ(dqvl1_deinit_sdk(), 0);
        ASSERT_EQ(testsupport::run_command("cp -a " + quote(folder_) + " " + quote(pristine_)), 0);
        pristine_rows_ = read_rows(pristine_ + "/face.db");
        ASSERT_TRUE(pristine_rows_.readable);
        start();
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
    int open(const std::string &folder) {
        DQVL1_DETECT_CFG_ST c = library_config(model_, folder);
        return dqvl1_init_group_handle(&c, &handle_);
    }
    void close() {
        ASSERT_EQ(dqvl1_release_group_handle(handle_), 0);
        handle_ = nullptr;
    }
    testsupport::Bytes jpeg(int seed) { return make_jpeg(dir_.path(), seed); }
    void enrol_library() {
        std::string failed;
        ASSERT_TRUE(group_fixture::enrol_library(handle_, dir_.path(), &tokens_, &failed)) << failed;
    }

    // Puts the shortage in place in the child; the folder the library is
    // opened from (a copy inside a small tmpfs for a full disk). False when
    // it cannot.
    bool open_short(const Shortage &s, std::string *folder) {
        *folder = folder_;
        if (s.kind == kFullDisk) {
            // A mount namespace of the child's own: the tmpfs goes with it.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=2m") != 0)
                return false;
            *folder = small_ + "/lib";
            if (testsupport::run_command("cp -a " + quote(folder_) + " " + quote(*folder)) != 0)
                return false;
        }
        if (open(*folder) != 0)
            return false;
        switch (s.kind) {
        case kDescriptors:
            return testsupport::leave_spare_descriptors(s.amount);
        case kFileSize: {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {rlim_t(s.amount), rlim_t(s.amount)};
            return setrlimit(RLIMIT_FSIZE, &limit) == 0;
        }
        case kFullDisk:
            return fill_up(s.amount);
        }
        return false;
    }
    // Fills the tmpfs but spare pages.
    bool fill_up(int spare) {
        const std::string filler = small_ + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const std::string page(4096, 'x');
        off_t written = 0;
        ssize_t n;
        while ((n = write(fd, page.data(), page.size())) > 0)
            written += n;
        const off_t keep = (written / 4096 - spare) * 4096;
        const bool ok = keep >= 0 && ftruncate(fd, keep) == 0;
        ::close(fd);
        return ok;
    }

    // Runs the call in a child under the shortage, the library stopped here
    // meanwhile; the outcome, or false when the child failed before it.
    bool run_short(const Shortage &s, const Call &call, Outcome *out) {
        if (dqvl1_deinit_sdk() != 0)
            return false;
        const Tokens tokens = tokens_;
        const testsupport::Bytes jpeg = new_jpeg_;
        const int status = testsupport::run_in_child([&] {
            alarm(kLimitSeconds);
            DQVL1_SDK_PARAM_ST p{0, 1, 1, 1};
            if (dqvl1_init_sdk(&p) != 0)
                return 1;
            std::string folder;
            if (!open_short(s, &folder))
                return 2;
            const Outcome o = call.run(handle_, tokens, jpeg);
            if (s.kind == kFullDisk) {
                // The library leaves the tmpfs for the checks.
                if (dqvl1_release_group_handle(handle_) != 0)
                    return 3;
                if (testsupport::run_command("rm -rf " + quote(folder_) + " && cp -a " + quote(folder) + " " +
                                             quote(folder_)) != 0)
                    return 4;
            }
            return 64 | (o.ok ? 1 : 0) | (o.token_ok[0] ? 2 : 0) | (o.token_ok[1] ? 4 : 0);
        });
        start();
        if ((status & ~7) != 64)
            return false;
        out->ok = status & 1;
        out->token_ok[0] = status & 2;
        out->token_ok[1] = status & 4;
        return true;
    }

    // Everything in the folder that does not follow from the pristine
    // library and the outcome of the call; empty when sound. after_open:
    // the library has been opened since (the backup then follows the main
    // database exactly).
    std::vector<std::string> problems(const Call &call, const Outcome &o, bool after_open) {
        std::vector<std::string> found;
        const Rows main = read_rows(folder_ + "/face.db"), bak = read_rows(folder_ + "/face_bak.db");
        if (!main.readable || !bak.readable)
            return {"a database cannot be read"};
        // The faces reported deleted.
        std::set<std::string> deleted;
        for (size_t i = 0; i < call.deletes.size(); ++i) {
            const int face = call.deletes[i];
            const bool reported = call.deletes.size() > 1 ? o.token_ok[i] : o.ok;
            if (face >= 0 && reported)
                deleted.insert(tokens_.face[face]);
            if (face < 0 && o.token_ok[i])
                found.push_back("an unknown token reported deleted");
        }
        if (call.deletes.size() > 1 && o.ok != (o.token_ok[0] && o.token_ok[1]))
            found.push_back("the batch's result differs from its tokens' results");
        // The groups expected.
        std::set<std::string> groups = pristine_rows_.groups;
        if (call.deletes_group && o.ok)
            groups.erase(call.deletes_group);
        if (call.creates_group && o.ok)
            groups.insert(call.creates_group);
        if (main.groups != groups)
            found.push_back("groups of face.db differ");
        for (const auto &[token, was] : pristine_rows_.faces) {
            const std::string crop = "/face_data/" + std::to_string(was.id) + ".jpg";
            const std::string picture = "/face_jpg/" + was.image + ".jpg";
            if (deleted.count(token)) {
                if (main.faces.count(token) || file_exists(folder_ + crop) || file_exists(folder_ + picture))
                    found.push_back("face " + token + " reported deleted is still there");
                continue;
            }
            Face expect = was;
            bool binding_either = false;
            if (call.deletes_group && o.ok)
                expect.groups.erase(call.deletes_group);
            if (call.bind_face >= 0 && tokens_.face[call.bind_face] == token) {
                if (call.unbind && o.ok)
                    expect.groups.erase(call.bind_group);
                if (!call.unbind && o.ok)
                    expect.groups.insert(call.bind_group);
                // A bind whose index step failed keeps the stored binding.
                binding_either = !call.unbind && !o.ok;
            }
            auto it = main.faces.find(token);
            if (it == main.faces.end()) {
                found.push_back("face " + token + " lost from face.db");
                continue;
            }
            Face have = it->second;
            if (binding_either) {
                have.groups.erase(call.bind_group);
                expect.groups.erase(call.bind_group);
            }
            if (!(have == expect))
                found.push_back("face " + token + " changed in face.db");
            if (it->second.id != was.id)
                found.push_back("face " + token + " has another id");
            auto b = bak.faces.find(token);
            if (b == bak.faces.end() || b->second.image != was.image)
                found.push_back("face " + token + " lost from face_bak.db");
            else if (after_open && !(b->second == it->second))
                found.push_back("face " + token + " differs in face_bak.db");
            if (testsupport::read_file(folder_ + crop) != testsupport::read_file(pristine_ + crop))
                found.push_back("crop and feature of face " + token + " lost");
            if (testsupport::read_file(folder_ + picture) != testsupport::read_file(pristine_ + picture))
                found.push_back("picture of face " + token + " lost");
        }
        // An enrolment reported done added one whole face; nothing else did.
        int added = 0;
        for (const auto &[token, face] : main.faces) {
            if (pristine_rows_.faces.count(token))
                continue;
            ++added;
            if (face.image.empty() || !file_exists(folder_ + "/face_jpg/" + face.image + ".jpg") ||
                !file_exists(folder_ + "/face_data/" + std::to_string(face.id) + ".jpg"))
                found.push_back("new face " + token + " is not whole");
            if (after_open && !bak.faces.count(token))
                found.push_back("new face " + token + " not in face_bak.db");
        }
        if (added != (call.enrols && o.ok ? 1 : 0))
            found.push_back(std::to_string(added) + " faces added");
        if (after_open && bak.groups != main.groups)
            found.push_back("groups of face_bak.db differ");
        return found;
    }

    static constexpr unsigned kLimitSeconds = 60;
    testsupport::TempDir dir_{"dqvl1_shortage"};
    std::string model_ = dir_.file("feature.model");
    std::string folder_ = dir_.file("lib");
    std::string pristine_ = dir_.file("pristine");
    std::string small_ = dir_.file("small");  // where a child mounts its tmpfs
    Tokens tokens_;
    testsupport::Bytes new_jpeg_;
    Rows pristine_rows_;
    DQVL1_HANDLE_INFO *handle_ = nullptr;
};

TEST_P(LibraryShortOf, WritingCallsLoseNothing) {
    const Shortage s = GetParam();
    for (const Call &call : calls()) {
        SCOPED_TRACE(call.name);
        ASSERT_EQ(testsupport::run_command("rm -rf " + quote(folder_) + " && cp -a " + quote(pristine_) + " " +
                                           quote(folder_)),
                  0);
        Outcome o;
        ASSERT_TRUE(run_short(s, call, &o));
        EXPECT_EQ(problems(call, o, false), std::vector<std::string>{});
        // Opened with nothing short, the library is as the call left it.
        ASSERT_EQ(open(folder_), 0);
        close();
        EXPECT_EQ(problems(call, o, true), std::vector<std::string>{});
    }
}

// Spare descriptors and pages from none to more than most calls need; file
// sizes below and around that of the databases (about 52 KiB).
const Shortage kShortages[] = {
    {kDescriptors, 0}, {kDescriptors, 1}, {kDescriptors, 2}, {kDescriptors, 3},  {kFullDisk, 0},
    {kFullDisk, 3},    {kFullDisk, 10},   {kFullDisk, 16},   {kFullDisk, 24},    {kFileSize, 4096},
    {kFileSize, 40960}, {kFileSize, 57344}, {kFileSize, 65536}, {kFileSize, 131072},
};

std::string shortage_name(const ::testing::TestParamInfo<Shortage> &info) {
    static const char *const kinds[] = {"Descriptors", "FullDisk", "FileSize"};
    return std::string(kinds[info.param.kind]) + std::to_string(info.param.amount);
}

INSTANTIATE_TEST_SUITE_P(Group, LibraryShortOf, ::testing::ValuesIn(kShortages), shortage_name);

}  // namespace

// Run-time OpenCL loader: candidate search (LIBOPENCL_PATH, fixed list),
// messages, unbound answers and binding to a real runtime (ocl-icd + pocl).
// The loader binds once per process, so every case runs in a forked child
// with its own output files; fake libraries are compiled at test time.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "opencl/opencl.h"
#include "testsupport/testsupport.h"

namespace {

// Checks which library the OpenCL loader picks, what it prints and what its forwarders answer when
// nothing is bound. The fixture makes fake and junk libraries in a temporary directory, and
// run_child forks a process that binds, calls and prints. The parent then judges the exit status
// and the two captured texts returned in a ChildRun. Checks stay in the parent because a failed
// expectation inside the child would not reach its test result; the child bodies therefore report
// through return codes and printf.
struct ChildRun {
    // The child's exit code, or 200 plus the signal number if a signal ended it.
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<testsupport::TempDir>("facesdk_ocl");
        dir_ = tmp_->path();
    }
    void TearDown() override { tmp_.reset(); }

    // A shared library exporting only clGetPlatformIDs, which answers 4242
    // platforms and CL_SUCCESS.
    std::string fake_library(const std::string &name) {
        // For "libfake_b.so" the source becomes "libfake_b.so.c". The unnamed stream closes at the
        // end of its statement, so the compiler sees the full text. The count of 4242 in the
        // output proves that a call reached this library and not a real runtime.
        const std::string source = dir_ + "/" + name + ".c";
        std::ofstream(source) << "#include <stdint.h>\n"
                                 "int32_t clGetPlatformIDs(uint32_t n, void **p, uint32_t *np) {\n"
                                 "  (void)n; (void)p; if (np) *np = 4242; return 0; }\n";
        const std::string lib = dir_ + "/" + name;
        // Needs a C compiler named cc on the path. The quotes keep a directory name with spaces in
        // one piece.
        const std::string cmd = "cc -shared -fPIC -o '" + lib + "' '" + source + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return lib;
    }

    // The file exists but cannot be loaded, which separates the message for a library that fails
    // to open from the silence about a missing one.
    std::string junk_file(const std::string &name) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "this is not a shared library\n";
        return path;
    }

    // Runs body in a child whose stdout and stderr go to files; the child's
    // exit status is body's result.
    ChildRun run_child(const std::function<int()> &body) {
        const std::string out = dir_ + "/child.out", err = dir_ + "/child.err";
        // Text still buffered at the fork would be copied into the child and written a second
        // time.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // Codes 120 and 121 mark failures of the child's own set-up, apart from the 0 and 1
            // that the bodies return as results.
            if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
                _exit(120);
            const int rc = body();
            // _exit does not flush stdio, so this must come first. _exit is used so that exit
            // handlers and static destructors inherited from the test program do not run in the
            // child.
            std::fflush(nullptr);
            _exit(rc);
        }
        ChildRun run;
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // A crash stays visible as a code of its own: signal 11 becomes 211.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
        run.out = read_file(out);
        run.err = read_file(err);
        return run;
    }

    // Owns the directory and is reset after each test; dir_ is just a copy of its path.
    std::unique_ptr<testsupport::TempDir> tmp_;

    std::string dir_;
};

// Fn is not checked against the name, so the two must agree at the call. Callers write
// decltype(&clName), which takes the type from the header without creating a link-time reference
// to an OpenCL library.
template <typename Fn>
Fn entry(const char *name) {
    return reinterpret_cast<Fn>(dqf::opencl_entry(name));
}

// clGetPlatformIDs through the library's forwarder; the platform count goes
// to stdout as "platforms=<n> rc=<code>".
int report_platforms() {
    auto get_ids = entry<decltype(&clGetPlatformIDs)>("clGetPlatformIDs");
    cl_uint n = 0;
    // The code is printed, not returned, so a child using this function exits with 0 even if the
    // call failed.
    const cl_int rc = get_ids(0, nullptr, &n);
    std::printf("platforms=%u rc=%d\n", n, rc);
    return 0;
}

TEST_F(LoaderTest, EveryEntryHasAForwarder) {
    int found = 0;
// Expands to one statement per entry of the list, adding 1 where a forwarder is found. The sum
// must equal the declared count, so a missing forwarder shows up as a smaller number.
#define COUNT_ENTRY(kind, result, name, params, args) found += dqf::opencl_entry(#name) != nullptr;
    DQF_OPENCL_ENTRIES(COUNT_ENTRY)
#undef COUNT_ENTRY
    EXPECT_EQ(found, dqf::kOpenclEntryCount);
    EXPECT_EQ(dqf::opencl_entry("clNoSuchEntry"), nullptr);
    EXPECT_EQ(dqf::opencl_entry(nullptr), nullptr);
}

TEST_F(LoaderTest, CandidateOrderAndMessages) {
    // Built once: b is the only loadable library.
    const std::string fake = fake_library("libfake_b.so");
    const std::string junk = junk_file("libjunk.so");
    const std::string missing = dir_ + "/liba_missing.so";
    // Env and env_set together separate an unset variable, passed as null, from one set to an
    // empty string. Texts in want_out and want_err must appear in the output, those in not_out
    // must not.
    struct Case {
        const char *label;
        std::string env;
        bool env_set;
        std::vector<std::string> candidates;
        bool expect_open;
        std::vector<std::string> want_out, want_err, not_out;
    };
    // The missing path in the first case must not be mentioned at all, while an existing but
    // unloadable file is reported and the search goes on.
    const std::vector<Case> cases = {
        {"path list a:b, only b exists", missing + ":" + fake, true, {},
         true, {"use opencl: " + fake + "\n"}, {}, {missing}},
        {"empty path list falls to the fixed list", "", true, {missing, fake},
         true, {"use opencl: " + fake + "\n"}, {}, {}},
        {"empty entries are skipped", "::" + fake + ":", true, {},
         true, {"use opencl: " + fake + "\n"}, {}, {}},
        {"failing path list falls to the fixed list", missing + ":" + junk, true, {fake},
         true, {"opencl lib found but can not be opened: " + junk + " err=", "use opencl: " + fake + "\n"},
         {}, {}},
        {"relative path list entries are refused", "libfake_b.so:./libfake_b.so", true, {},
         false, {}, {"opencl lib path is not absolute, ignored: libfake_b.so\n",
                     "opencl lib path is not absolute, ignored: ./libfake_b.so\n",
                     "err: can not find opencl\n"}, {"use opencl"}},
        {"junk then library in the fixed list", "", false, {junk, fake},
         true, {"opencl lib found but can not be opened: " + junk + " err=", "use opencl: " + fake + "\n"},
         {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ChildRun run = run_child([&] {
            if (chdir(dir_.c_str()) != 0)  // bare names must not resolve here
                return 121;
            // The list is passed as an argument instead of through the environment, so a
            // LIBOPENCL_PATH set on the machine has no effect here.
            const bool open = dqf::opencl_bind(c.env_set ? c.env.c_str() : nullptr, c.candidates);
            report_platforms();
            return open ? 0 : 1;
        });
        EXPECT_EQ(run.status, c.expect_open ? 0 : 1) << run.out << run.err;
        for (const std::string &s : c.want_out)
            EXPECT_NE(run.out.find(s), std::string::npos) << s << "\n--- out:\n" << run.out;
        for (const std::string &s : c.want_err)
            EXPECT_NE(run.err.find(s), std::string::npos) << s << "\n--- err:\n" << run.err;
        for (const std::string &s : c.not_out)
            EXPECT_EQ(run.out.find(s), std::string::npos) << s;
        if (c.expect_open) {
            // Exactly one line means that the search stopped at the first library that opened.
            EXPECT_EQ(count_of(run.out, "use opencl: "), 1u);
            EXPECT_NE(run.out.find("platforms=4242 rc=0\n"), std::string::npos) << run.out;
            // The fake library offers one entry; the other 100 are reported.
            EXPECT_EQ(count_of(run.out, "failed to load opencl func: "), 100u);
            // The line break at the end makes the match cover the whole function name.
            EXPECT_EQ(run.out.find("failed to load opencl func: clGetPlatformIDs\n"), std::string::npos);
            EXPECT_NE(run.out.find("failed to load opencl func: clGetDeviceIDs\n"), std::string::npos);
        }
    }
}

TEST_F(LoaderTest, MissingSymbolAnswersUnbound) {
    const std::string fake = fake_library("libfake.so");
    const ChildRun run = run_child([&] {
        dqf::opencl_bind(fake.c_str(), {});
        auto get_devices = entry<decltype(&clGetDeviceIDs)>("clGetDeviceIDs");
        auto create_context = entry<decltype(&clCreateContext)>("clCreateContext");
        // The start values 7 and 12345 must come back unchanged: a forwarder without a symbol does
        // not touch its output arguments.
        cl_uint n = 7;
        const cl_int rc = get_devices(nullptr, CL_DEVICE_TYPE_ALL, 0, nullptr, &n);
        cl_int err = 12345;
        cl_context ctx = create_context(nullptr, 0, nullptr, nullptr, nullptr, &err);
        std::printf("devices rc=%d n=%u ctx=%p err=%d\n", rc, n, static_cast<void *>(ctx), err);
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    // -32 is CL_INVALID_PLATFORM. A function that returns a handle answers null instead, which
    // glibc prints as (nil).
    EXPECT_NE(run.out.find("devices rc=-32 n=7 ctx=(nil) err=12345\n"), std::string::npos) << run.out;
    // These lines come from the calls and go to stderr; the reports made while binding go to
    // stdout.
    EXPECT_NE(run.err.find("err: failed to load opencl func: clGetDeviceIDs\n"), std::string::npos);
    EXPECT_NE(run.err.find("err: failed to load opencl func: clCreateContext\n"), std::string::npos);
}

TEST_F(LoaderTest, NoLibraryAtAll) {
    // A library in the working directory under a bare candidate name must
    // not be picked up.
    fake_library("libOpenCLlocal.so");
    const std::string missing = dir_ + "/nothing_here.so";
    const ChildRun run = run_child([&] {
        if (chdir(dir_.c_str()) != 0)
            return 121;
        const bool open = dqf::opencl_bind(nullptr, {missing, "libOpenCLlocal.so"});
        auto get_ids = entry<decltype(&clGetPlatformIDs)>("clGetPlatformIDs");
        auto create_context = entry<decltype(&clCreateContext)>("clCreateContext");
        auto svm_free = entry<decltype(&clSVMFree)>("clSVMFree");
        cl_uint n = 9;
        // Called twice to tell two kinds of message apart: the failed search is reported once per
        // process, the missing function once per call.
        const cl_int rc1 = get_ids(0, nullptr, &n);
        const cl_int rc2 = get_ids(0, nullptr, &n);
        cl_int err = 12345;
        cl_context ctx = create_context(nullptr, 0, nullptr, nullptr, nullptr, &err);
        // Has no result to return, so the message on stderr is the only sign that the call went
        // nowhere.
        svm_free(nullptr, nullptr);
        std::printf("open=%d rc=%d,%d n=%u ctx=%p err=%d name=[%s]\n", open, rc1, rc2, n,
                    static_cast<void *>(ctx), err, dqf::opencl_library_name().c_str());
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("open=0 rc=-32,-32 n=9 ctx=(nil) err=12345 name=[]\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(count_of(run.err, "err: can not find opencl\n"), 1u);
    EXPECT_EQ(count_of(run.err, "err: failed to load opencl func: clGetPlatformIDs\n"), 2u);
    EXPECT_EQ(count_of(run.err, "err: failed to load opencl func: clCreateContext\n"), 1u);
    EXPECT_EQ(count_of(run.err, "err: failed to load opencl func: clSVMFree\n"), 1u);
    // No library: no per-symbol messages at bind time.
    EXPECT_EQ(run.out.find("failed to load opencl func"), std::string::npos);
    EXPECT_EQ(run.out.find("use opencl"), std::string::npos);
}

// Absolute path of the system's OpenCL ICD loader, as the dynamic loader
// resolves "libOpenCL.so.1".
std::string system_opencl_path() {
    // Run in the parent to learn which path to expect.
    void *h = dlopen("libOpenCL.so.1", RTLD_LAZY);
    if (h == nullptr)
        return "";
    Dl_info info{};
    void *sym = dlsym(h, "clGetPlatformIDs");
    // dladdr names the file that holds the symbol. The name is copied into a string before
    // dlclose, because it belongs to the loaded library. A failed lookup gives an empty path.
    std::string path = sym != nullptr && dladdr(sym, &info) != 0 ? info.dli_fname : "";
    dlclose(h);
    return path;
}

TEST_F(LoaderTest, RealRuntimeThroughFixedCandidates) {
    const ChildRun run = run_child([] {
        // Changes the child's environment alone; the parent and later tests keep theirs.
        unsetenv("LIBOPENCL_PATH");
        return report_platforms();  // first use binds with the defaults
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(count_of(run.out, "use opencl: "), 1u) << run.out;
    // The count directly follows the equals sign, so this text can only match a count of zero.
    EXPECT_EQ(run.out.find("platforms=0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" rc=0\n"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find("failed to load opencl func"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
}

TEST_F(LoaderTest, RealRuntimeThroughEnvironment) {
    const std::string path = system_opencl_path();
    ASSERT_FALSE(path.empty()) << "no OpenCL ICD loader installed";
    ASSERT_EQ(path[0], '/');
    const ChildRun run = run_child([&] {
        // The absent entry comes first, so the test also shows that the search moves on within the
        // list.
        setenv("LIBOPENCL_PATH", (dir_ + "/absent.so:" + path).c_str(), 1);
        report_platforms();
        return dqf::opencl_library_name() == path ? 0 : 1;
    });
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("use opencl: " + path + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" rc=0\n"), std::string::npos) << run.out;
}

TEST_F(LoaderTest, ConcurrentFirstCallsBindOnce) {
    const ChildRun run = run_child([] {
        unsetenv("LIBOPENCL_PATH");
        // Fetched once and shared. The threads write to separate array elements, so the results
        // need no lock.
        auto get_ids = entry<decltype(&clGetPlatformIDs)>("clGetPlatformIDs");
        cl_int rc[8];
        cl_uint n[8];
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] { rc[i] = get_ids(0, nullptr, &n[i]); });
        for (auto &t : threads)
            t.join();
        // The code is tested first, so a count that a failed call left unset is not read. All
        // threads must see the same number of platforms.
        for (int i = 0; i < 8; ++i)
            if (rc[i] != CL_SUCCESS || n[i] == 0 || n[i] != n[0])
                return 1;
        return 0;
    });
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count_of(run.out, "use opencl: "), 1u) << run.out;
}

}  // namespace

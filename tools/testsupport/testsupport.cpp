// Helpers every test program shares; see testsupport/testsupport.h.
#include "testsupport/testsupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

// The variable is read on each call, so changing TMPDIR moves the folders created afterwards.
std::string temp_root()
{
    const char *dir = getenv("TMPDIR");
    return (dir && *dir) ? dir : "/tmp";
}

TempDir::TempDir(const std::string &prefix)
{
    std::string pattern = temp_root() + "/" + prefix + "_XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
    // writable buffer.
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed under " + temp_root());
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps remove_all from throwing out of a destructor; a failure is
    // only reported.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec)
        fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), ec.message().c_str());
}

int run_command(const std::string &command, std::string *out)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buf[65536];
    size_t n;
    // fread keeps zero bytes, and draining the pipe before pclose lets the command finish however
    // much it writes.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        text.append(buf, n);
    int status = pclose(pipe);
    // Stored before the status is judged, so a failing or killed command still hands over its
    // output; only a failed popen leaves *out untouched.
    if (out)
        *out = std::move(text);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string command_output(const std::string &command)
{
    std::string out;
    run_command(command, &out);
    return out;
}

bool tool_available(const std::string &name)
{
    return run_command("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

namespace {

// Succeeds only if one write call takes the whole text, as the kernel wants an id map written in
// one go. Without O_CREAT a missing entry is an error.
bool write_proc(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool done = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return done;
}

// unshare(kind), or for a user without the right inside a user namespace of
// its own (mapped to its own ids).
bool unshare_as_needed(int kind)
{
    if (unshare(kind) == 0)
        return true;
    // Read before unshare: in a new user namespace without a map, getuid and getgid give the
    // overflow id.
    const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    // Each map holds one id: for user 1000, "0 1000 1" makes it 0 inside. An unprivileged process
    // must deny setgroups before it may write gid_map, so the order matters.
    return unshare(CLONE_NEWUSER | kind) == 0 && write_proc("/proc/self/setgroups", "deny") &&
           write_proc("/proc/self/uid_map", "0 " + uid + " 1") && write_proc("/proc/self/gid_map", "0 " + gid + " 1");
}

} // namespace

bool enter_private_ipc() { return unshare_as_needed(CLONE_NEWIPC); }

// The entry directly below /tmp that holds path ("" when path is elsewhere).
static std::string entry_below_tmp(const std::string &path)
{
    if (path.rfind("/tmp/", 0) != 0)
        return "";
    // The search starts just past "/tmp/": for "/tmp/work/build" it stops at 9 and yields
    // "/tmp/work".
    size_t end = path.find('/', 5);
    return path.substr(0, end == std::string::npos ? path.size() : end);
}

// Mounts are first made private, recursively, so that the new /tmp does not spread to the parent
// namespace through shared propagation.
bool enter_private_tmp()
{
    // A checkout or build below /tmp stays reachable at its own path: its top
    // folder is opened (in the new mount namespace) before the fresh /tmp
    // hides it, and bound back after.
    if (!unshare_as_needed(CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::vector<std::string> kept;
    std::vector<int> fds;
    char cwd[4096];
    // The working directory, the running program and the sources; a failed getcwd gives "", which
    // has no entry below /tmp.
    const std::string places[] = {getcwd(cwd, sizeof cwd) ? cwd : "",
                                  std::filesystem::read_symlink("/proc/self/exe").string(),
                                  TESTSUPPORT_SOURCE_DIR};
    for (const std::string &place : places) {
        std::string entry = entry_below_tmp(place);
        // A repeated entry must be skipped, since its second mkdir would fail and turn the result
        // false.
        if (entry.empty() || std::find(kept.begin(), kept.end(), entry) != kept.end())
            continue;
        int fd = open(entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        kept.push_back(entry);
        fds.push_back(fd);
    }
    bool ok = mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    for (size_t i = 0; i < kept.size(); i++) {
        // The entry's own path now leads into the empty tmpfs, while the descriptor still refers
        // to the hidden folder.
        const std::string source = "/proc/self/fd/" + std::to_string(fds[i]);
        // After one failure the remaining mounts are skipped, but the loop still closes each
        // descriptor.
        ok = ok && mkdir(kept[i].c_str(), 0755) == 0 &&
             mount(source.c_str(), kept[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        close(fds[i]);
    }
    return ok;
}

bool enter_private_loopback()
{
    if (!unshare_as_needed(CLONE_NEWNET))
        return false;
    // The socket only serves as a handle for the ioctl calls. A new network namespace starts with
    // its loopback down.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    // The present flags are read first so that IFF_UP is added to them instead of replacing them.
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
    return up;
}

int run_in_child(const std::function<int()> &body)
{
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    // _exit skips exit handlers and stdio flushing, so body must flush what it prints. Only the
    // low eight bits of its result survive: 256 arrives as 0.
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::set<int> open_descriptors()
{
    // At least the usual first 1024, also where the limit was lowered below
    // descriptors already open.
    struct rlimit limit{};
    rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::max<rlim_t>(limit.rlim_cur, 1024) : 1024;
    // Bounds the loop where the limit is huge or unlimited.
    highest = std::min<rlim_t>(highest, 65536);
    std::set<int> open;
    for (int fd = 0; (rlim_t)fd < highest; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            open.insert(fd);
    return open;
}

bool leave_spare_descriptors(int spare)
{
    // The hard limit drops too, and an unprivileged process cannot raise it again. Descriptors
    // already open count towards the 256.
    const struct rlimit limit = {256, 256};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    std::vector<int> taken;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        taken.push_back(fd);
    }
    // errno still comes from the failed open. Anything but EMFILE means the table was not filled,
    // so the number left free would be unknown.
    if (errno != EMFILE || static_cast<int>(taken.size()) < spare)
        return false;
    for (int i = 0; i < spare; ++i) {
        close(taken.back());
        taken.pop_back();
    }
    return true;
}

Bytes read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_file(const std::string &path, const std::string &content)
{
    write_bytes(path, Bytes(content.begin(), content.end()));
}

// A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and "b", and
// an empty text gives nothing.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string to_hex(const Bytes &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(data.size() * 2);
    for (uint8_t byte : data) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

Bytes from_hex(const std::string &hex)
{
    // Captures the whole text so that the exception can quote it.
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit in \"" + hex + "\"");
    };
    // Checked first, so that hex[i + 1] below stays in range.
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits in \"" + hex + "\"");
    Bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    return out;
}

void flip_byte(Bytes &data, size_t offset, uint8_t mask)
{
    if (offset < data.size())
        data[offset] ^= mask;
}

StdoutCapture::StdoutCapture()
{
    // Sends text buffered earlier to the real standard output, not into the capture.
    fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    read_fd_ = fds[0];
    saved_fd_ = dup(1);
    dup2(fds[1], 1);
    // Descriptor 1 is now this process's only write end, so restoring it later gives the reader
    // its end of file.
    close(fds[1]);
    // Reads while the output is being written; otherwise a writer would block once the pipe is
    // full.
    reader_ = std::thread([this] {
        char buf[65536];
        ssize_t n;
        while ((n = read(read_fd_, buf, sizeof buf)) > 0)
            data_.append(buf, static_cast<size_t>(n));
    });
}

std::string stdout_of(const std::function<void()> &body)
{
    fflush(stdout);
    StdoutCapture capture;
    body();
    return capture.stop();
}

// Only the first call restores; later ones return the same text. The flush must come before dup2
// so buffered text reaches the pipe, and the join before data_ is read or read_fd_ closed. The
// join waits for any child still holding the pipe's write end.
std::string StdoutCapture::stop()
{
    if (!stopped_) {
        stopped_ = true;
        fflush(stdout);
        dup2(saved_fd_, 1);
        close(saved_fd_);
        reader_.join();
        close(read_fd_);
    }
    return data_;
}

// Covers a body that throws: descriptor 1 is restored and the reader joined, as destroying a
// joinable std::thread would terminate the program.
StdoutCapture::~StdoutCapture() { stop(); }

} // namespace testsupport

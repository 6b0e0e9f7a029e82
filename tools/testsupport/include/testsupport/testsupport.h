// Helpers every test program shares: temporary folders that honour TMPDIR,
// running a command and capturing its output, file bytes, captured standard
// output and byte flips for corrupting fixtures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on
// destruction. The prefix names the folder after its test program.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Folder for temporary files: $TMPDIR when set and non-empty, else /tmp.
std::string temp_root();

// Runs a shell command; returns its exit status (or -1 when it could not run
// or was killed) and stores what it wrote to standard output in *out.
int run_command(const std::string &command, std::string *out = nullptr);
// Standard output of a shell command (empty when it failed to start).
std::string command_output(const std::string &command);
// True when a program of that name is on PATH.
bool tool_available(const std::string &name);
// Runs body in a forked child; returns its exit status (0 when body returns 0).
int run_in_child(const std::function<int()> &body);
// The descriptors the process has open now, found without opening one.
std::set<int> open_descriptors();
// Lowers the descriptor limit and takes descriptors until exactly spare are
// left free (for a child: they stay taken until it exits). False when it
// cannot.
bool leave_spare_descriptors(int spare);
// Moves the process into a network namespace of its own with its loopback up,
// so that fixed ports on loopback are private to it (as root, else inside a
// user namespace of its own). Call before any thread starts; false when
// neither is allowed.
bool enter_private_loopback();
// Moves the process into an IPC namespace of its own (System V keys and POSIX
// message queues private to it), as root or else inside a user namespace of
// its own. Call before any thread starts; false when neither is allowed.
bool enter_private_ipc();
// Moves the process into a mount namespace of its own with a fresh tmpfs on
// /tmp, so that fixed paths under /tmp are private to it. Call before any
// thread starts; false when not allowed.
bool enter_private_tmp();

Bytes read_bytes(const std::string &path);
void write_bytes(const std::string &path, const Bytes &data);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
std::vector<std::string> split_lines(const std::string &text);
std::string to_hex(const Bytes &data);
// Bytes of a string of hexadecimal digit pairs (either case); throws
// std::invalid_argument on an odd length or a non-hex character.
Bytes from_hex(const std::string &hex);

// Flips the bits of mask in data[offset]; offsets past the end are ignored.
void flip_byte(Bytes &data, size_t offset, uint8_t mask = 0xFF);

// Redirects descriptor 1 into a pipe drained by a reader thread until stop().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    // Restores descriptor 1 and returns everything written meanwhile.
    std::string stop();

private:
    int saved_fd_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
    std::string data_;
    bool stopped_ = false;
};

// Everything written to standard output (stdio or descriptor 1) while body
// runs.
std::string stdout_of(const std::function<void()> &body);

} // namespace testsupport

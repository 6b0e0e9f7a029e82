// Helpers shared by the base-layer tests: standard output captured through a
// pipe, temporary folders, and running a check in a forked child.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace facemw_test {

// Redirects descriptor 1 into a pipe drained by a reader thread until stop().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    // Restores descriptor 1 and returns everything written meanwhile.
    std::string stop();

private:
    int saved_fd_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
    std::string data_;
    bool stopped_ = false;
};

// A fresh folder under /tmp, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::string> split_lines(const std::string &text);
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
// Runs body in a forked child; returns its exit status (0 when body returns).
int run_in_child(const std::function<int()> &body);
// Output of a shell command.
std::string command_output(const std::string &command);

} // namespace facemw_test

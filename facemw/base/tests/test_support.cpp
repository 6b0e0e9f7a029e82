// Helpers shared by the base-layer tests.
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace facemw_test {

StdoutCapture::StdoutCapture()
{
    fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    read_fd_ = fds[0];
    saved_fd_ = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    reader_ = std::thread([this] {
        char buf[65536];
        ssize_t n;
        while ((n = read(read_fd_, buf, sizeof buf)) > 0)
            data_.append(buf, static_cast<size_t>(n));
    });
}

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

StdoutCapture::~StdoutCapture() { stop(); }

TempDir::TempDir()
{
    char pattern[] = "/tmp/facemw_base_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        abort();
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path_.c_str());
}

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

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int run_in_child(const std::function<int()> &body)
{
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string command_output(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    pclose(pipe);
    return out;
}

} // namespace facemw_test

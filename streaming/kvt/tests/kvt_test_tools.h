// Test helpers: a private temporary directory, running outside tools
// (ffmpeg, ffprobe, openssl), file bytes and Annex B splitting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; returns its exit status and stores its stdout.
int run_command(const std::string &command, std::string *out = nullptr);
bool tool_available(const std::string &name);

Bytes read_bytes(const std::string &path);
void write_bytes(const std::string &path, const Bytes &data);

// NAL units of an Annex B stream, start codes removed.
std::vector<Bytes> split_annex_b(const Bytes &stream);

std::string to_hex(const Bytes &data);

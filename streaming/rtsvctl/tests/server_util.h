// Helpers of the tests through the RTSP server stand-in: the application's
// callbacks, ffmpeg's framemd5 digests and an encoded clip cut into access
// units.
#pragma once

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

// The application's answers: user "admin", password "s3cret"; the server
// address 127.0.0.1.
int credentials(void *, char *name, char *password);
int loopback(void *, char *address, char *);
// Registers both callbacks and starts the bridge's server on a free
// loopback port; that port, or -1 when the server did not start.
int start_bridge_server();

// Value of a header of an RTSP answer up to its first ';', "" without it.
std::string header_value(const std::string &answer, const std::string &name);

// The md5 column of ffmpeg's framemd5 output.
std::vector<std::string> frame_digests(const std::string &framemd5);
// True when got is a run of the cyclic source sequence.
bool is_cyclic_run(const std::vector<std::string> &got, const std::vector<std::string> &source);

struct Clip {
    std::vector<testsupport::Bytes> units;
    std::vector<std::string> digests;
};
// A 45-frame 320x240 clip at 30 frames a second, one picture every 15 an
// IDR (H.265: an IDR picture first, then CRA pictures, as x265 makes an open
// GOP); every access unit starts with its delimiter.
Clip make_clip(testsupport::TempDir &dir, bool h265);

// Helpers of the tests through the RTSP server stand-in.
#include "server_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "peer_util.h"
#include "rtsvctl.h"

// Starts a bridge on loopback and prepares the reference data for judging the video that comes out
// of it. make_clip() encodes a test pattern and keeps both its access units and the digest of each
// decoded picture. is_cyclic_run() then accepts a digest list that begins anywhere in the source
// and wraps round its end.
int credentials(void *, char *name, char *password)
{
    strcpy(name, "admin");
    strcpy(password, "s3cret");
    return 0;
}

int loopback(void *, char *address, char *)
{
    strcpy(address, "127.0.0.1");
    return 0;
}

int start_bridge_server()
{
    int port = free_loopback_port();
    rtsvctl_regiter_user_cb_func(nullptr, credentials);
    rtsvctl_regiter_svrip_cb_func(nullptr, loopback);
    return rtsvctl_init(port) == 0 ? port : -1;
}

std::string header_value(const std::string &answer, const std::string &name)
{
    // The leading line break keeps the name from matching inside another header; the 4 added below
    // covers that break and the ": ".
    size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    // "Session: 12AB;timeout=60" yields "12AB".
    return answer.substr(at, answer.find_first_of(";\r", at) - at);
}

std::vector<std::string> frame_digests(const std::string &framemd5)
{
    std::vector<std::string> digests;
    for (const std::string &line : testsupport::split_lines(framemd5)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The digest is the last comma-separated column, padded with blanks that the next line
        // strips.
        digests.push_back(line.substr(line.rfind(',') + 1));
        digests.back().erase(0, digests.back().find_first_not_of(' '));
    }
    return digests;
}

bool is_cyclic_run(const std::vector<std::string> &got, const std::vector<std::string> &source)
{
    if (got.empty() || source.empty())
        return false;
    // got may be longer than source: B C A B matches A B C from start 1.
    for (size_t start = 0; start < source.size(); start++) {
        bool all = true;
        for (size_t i = 0; i < got.size() && all; i++)
            all = got[i] == source[(start + i) % source.size()];
        if (all)
            return true;
    }
    return false;
}

Clip make_clip(testsupport::TempDir &dir, bool h265)
{
    std::string file = dir.file(h265 ? "src.h265" : "src.h264");
    // aud=1 writes the delimiters that split_access_units() cuts at; repeat-headers=1 puts the
    // parameter sets before each keyframe.
    std::string codec = h265 ? "-c:v libx265 -x265-params aud=1:repeat-headers=1:keyint=15:bframes=0:log-level=error"
                             : "-c:v libx264 -profile:v baseline -g 15 -x264-params aud=1:repeat-headers=1";
    std::string command = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 "
                          "-frames:v 45 -pix_fmt yuv420p " + codec + " -f " +
                          (h265 ? "hevc" : "h264") + " -y " + file;
    EXPECT_EQ(testsupport::run_command(command), 0);
    Clip clip;
    clip.units = split_access_units(testsupport::read_bytes(file), h265);
    clip.digests = frame_digests(
        testsupport::command_output("ffmpeg -hide_banner -loglevel error -i " + file + " -f framemd5 -"));
    EXPECT_EQ(clip.units.size(), 45u);
    EXPECT_EQ(clip.digests.size(), 45u);
    return clip;
}

// Load of the server bridge: N channels of 1080p H.264 at 30 frames per
// second through librtsvctl and the RTSP server stand-in, each read by K
// ffmpeg clients over TCP (stream copy, no decoding). Reports the CPU of the
// bridge and server process and the frames each client missed.
//
// Usage: rtsvctl_bench [channels=16] [clients=4] [seconds=10]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rtsvctl.h"

namespace {

using Bytes = std::vector<uint8_t>;

int credentials(void *, char *name, char *password)
{
    strcpy(name, "bench");
    strcpy(password, "bench");
    return 0;
}

int loopback(void *, char *address, char *)
{
    strcpy(address, "127.0.0.1");
    return 0;
}

int free_port()
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length);
    close(sock);
    return ntohs(address.sin_port);
}

std::vector<Bytes> make_clip()
{
    char path[] = "/tmp/rtsvctl_bench_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    std::string command = std::string("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=1920x1080:rate=30 "
                                      "-frames:v 60 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 8M -g 30 "
                                      "-x264-params aud=1:repeat-headers=1 -f h264 -y ") + path;
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "ffmpeg failed\n");
        exit(1);
    }
    FILE *file = fopen(path, "rb");
    Bytes stream;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        stream.insert(stream.end(), buffer, buffer + n);
    fclose(file);
    unlink(path);
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < stream.size(); i++)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1F) == 9)
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); k++)
        units.emplace_back(stream.begin() + static_cast<long>(starts[k]),
                           stream.begin() + static_cast<long>(k + 1 < starts.size() ? starts[k + 1] : stream.size()));
    return units;
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    int channels = argc > 1 ? atoi(argv[1]) : 16;
    int clients = argc > 2 ? atoi(argv[2]) : 4;
    int seconds = argc > 3 ? atoi(argv[3]) : 10;
    std::vector<Bytes> clip = make_clip();
    size_t bytes = 0;
    for (const Bytes &unit : clip)
        bytes += unit.size();
    fprintf(stderr, "clip: %zu access units, %.1f Mbit/s at 30 fps\n", clip.size(),
           static_cast<double>(bytes) * 8 * 30 / static_cast<double>(clip.size()) / 1e6);

    int port = free_port();
    rtsvctl_regiter_user_cb_func(nullptr, credentials);
    rtsvctl_regiter_svrip_cb_func(nullptr, loopback);
    if (rtsvctl_init(port) != 0)
        return 1;
    for (int ch = 0; ch < channels; ch++) {
        int ep = rtsvctl_add(ch, ("ch" + std::to_string(ch)).c_str(), 1, 0);
        rtsvctl_add_track(ep, "video", 101);
    }
    std::atomic<bool> running{true};
    std::atomic<long> frames_put{0};
    std::thread feeder([&] {
        auto next = std::chrono::steady_clock::now();
        for (size_t n = 0; running; n++) {
            const Bytes &unit = clip[n % clip.size()];
            for (int ch = 0; ch < channels; ch++)
                rtsvctl_put_frame(ch, 1, reinterpret_cast<const char *>(unit.data()),
                                  static_cast<uint32_t>(unit.size()), 0);
            frames_put++;
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Each client copies `frames` frames and counts what it got.
    // Clients run for a 10 s warm-up, the measured window and some slack.
    long wanted = 30L * (seconds + 15);
    std::vector<FILE *> pipes;
    for (int ch = 0; ch < channels; ch++)
        for (int c = 0; c < clients; c++) {
            std::string command = "timeout " + std::to_string(seconds + 60) +
                                  " ffmpeg -hide_banner -loglevel error -rtsp_transport tcp -i "
                                  "rtsp://bench:bench@127.0.0.1:" + std::to_string(port) + "/ch" +
                                  std::to_string(ch) + " -c copy -frames:v " + std::to_string(wanted) +
                                  " -f framecrc - 2>/dev/null | grep -vc '^#'";
            pipes.push_back(popen(command.c_str(), "r"));
        }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double cpu_start = cpu_seconds();
    auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    double cpu = cpu_seconds() - cpu_start;
    long received = 0, short_clients = 0;
    for (FILE *pipe : pipes) {
        long count = 0;
        if (fscanf(pipe, "%ld", &count) != 1)
            count = 0;
        pclose(pipe);
        received += count;
        if (count < wanted)
            short_clients++;
    }
    running = false;
    feeder.join();
    rtsvctl_finalize();
    long expected = wanted * channels * clients;
    printf("channels %d x clients %d, CPU measured over %.1f s while every client streams\n",
           channels, clients, wall);
    printf("bridge + server CPU: %.2f cores (%.1f %% of one core per channel)\n", cpu / wall,
           100.0 * cpu / wall / channels);
    printf("frames received %ld of %ld (%ld missing), clients short: %ld\n", received, expected,
           expected - received, short_clients);
    return 0;
}

// A data race between our thread writing pixels and our own cv::Mat::copyTo
// of them on another thread: OpenCV's frames are above ours in the copy's
// stack, and the race must be reported.
#include <opencv2/core.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "decoys.h"

// Relaxed store: tells the copying thread the pixels are written without
// ordering the writes before the copy.
static void paint(cv::Mat &picture, std::atomic<bool> &written)
{
    for (int y = 0; y < picture.rows; y++)
        for (int x = 0; x < picture.cols * 3; x++)
            picture.ptr<unsigned char>(y)[x] = static_cast<unsigned char>(x + y);
    written.store(true, std::memory_order_relaxed);
}

int main(int argc, char **argv)
{
    if (decoy_wanted(argc, argv)) {
        decoy_data_race();
        return 0;
    }
    cv::Mat picture(64, 64, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat copy;
    std::atomic<bool> written{false};
    std::thread painter(paint, std::ref(picture), std::ref(written));
    while (!written.load(std::memory_order_relaxed))
        std::this_thread::yield();
    picture.copyTo(copy);
    painter.join();
    std::printf("copied %d\n", copy.at<cv::Vec3b>(1, 1)[0]);
    return 0;
}

// A data race between our thread writing pixels and our own cv::Mat::copyTo
// of them on another thread: OpenCV's frames are above ours in the copy's
// stack, and the race must be reported.
#include <opencv2/core.hpp>

#include <cstdio>
#include <thread>

#include "decoys.h"
#include "race_steps.h"

static int started, written, copied;

static void paint(cv::Mat *picture)
{
    race_step_wait(&started);
    for (int y = 0; y < picture->rows; y++)
        for (int x = 0; x < picture->cols * 3; x++)
            picture->ptr<unsigned char>(y)[x] = static_cast<unsigned char>(x + y);
    race_step_done(&written);
    race_step_wait(&copied);
}

int main(int argc, char **argv)
{
    if (decoy_wanted(argc, argv)) {
        decoy_data_race();
        return 0;
    }
    cv::Mat picture(64, 64, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat copy;
    std::thread painter(paint, &picture);
    race_step_done(&started);
    race_step_wait(&written);
    picture.copyTo(copy);
    race_step_done(&copied);
    painter.join();
    std::printf("copied %d\n", copy.at<cv::Vec3b>(1, 1)[0]);
    return 0;
}

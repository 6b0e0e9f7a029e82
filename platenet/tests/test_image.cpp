// Planar images: PNGs written by OpenCV load equal to its imread / 255, save
// and load round-trip, resize and letterbox worked by hand, the built-in
// glyphs, labels, detection drawing, names files and the threaded loader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "net_files.h"
#include "platenet/image.h"

#ifdef PLATENET_HAVE_OPENCV
#include <opencv2/imgcodecs.hpp>
#endif

namespace {

float at(const image &im, int k, int y, int x)
{
    return im.data[(size_t(k) * im.h + y) * im.w + x];
}

image filled(int w, int h, int c, float v)
{
    image im = make_image(w, h, c);
    for (size_t i = 0; i < size_t(w) * h * c; ++i)
        im.data[i] = v;
    return im;
}

#ifdef PLATENET_HAVE_OPENCV
cv::Mat random_picture(int w, int h, int type, uint32_t seed)
{
    cv::Mat m(h, w, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

TEST(ImageFiles, PngsFromOpenCvLoadAsImreadOver255)
{
    pn_test::TempDir dir;
    const struct {
        int type, channels;
    } cases[] = {{CV_8UC3, 3}, {CV_8UC1, 1}, {CV_8UC4, 4}};
    for (const auto &c : cases) {
        const std::string path = dir.path("pic" + std::to_string(c.channels) + ".png");
        ASSERT_TRUE(cv::imwrite(path, random_picture(37, 23, c.type, 7 + c.channels)));
        cv::Mat ref = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(ref.channels(), c.channels);
        image im = load_image(path.c_str(), 0, 0, 0);
        ASSERT_NE(im.data, nullptr);
        EXPECT_EQ(im.w, 37);
        EXPECT_EQ(im.h, 23);
        ASSERT_EQ(im.c, c.channels);
        // OpenCV keeps BGR(A); the image holds RGB(A) planes.
        for (int k = 0; k < c.channels; ++k) {
            const int cv_k = (c.channels >= 3 && k < 3) ? 2 - k : k;
            for (int y = 0; y < 23; ++y)
                for (int x = 0; x < 37; ++x)
                    ASSERT_NEAR(at(im, k, y, x), ref.ptr<uint8_t>(y)[x * c.channels + cv_k] / 255.0f,
                                1e-6);
        }
        free_image(im);
    }
    // Asking for 3 channels of a grey file repeats the grey value.
    const std::string grey = dir.path("pic1.png");
    image colour = load_image_color(grey.c_str(), 0, 0);
    cv::Mat ref = cv::imread(grey, cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(colour.c, 3);
    EXPECT_NEAR(at(colour, 2, 5, 6), ref.at<uint8_t>(5, 6) / 255.0f, 1e-6);
    free_image(colour);
}

TEST(ImageFiles, SaveThenLoadRoundTrips)
{
    pn_test::TempDir dir;
    image im = make_image(19, 11, 3);
    std::mt19937 rng(5);
    for (size_t i = 0; i < size_t(19) * 11 * 3; ++i)
        im.data[i] = float(rng() % 256) * 0.003921569f;
    const std::string base = dir.path("saved");
    ASSERT_EQ(save_image(im, base.c_str()), 0);
    image back = load_image((base + ".png").c_str(), 0, 0, 0);
    ASSERT_EQ(back.c, 3);
    for (size_t i = 0; i < size_t(19) * 11 * 3; ++i)
        ASSERT_EQ(back.data[i], im.data[i]) << i;
    // The file is plain RGB to another reader.
    cv::Mat ref = cv::imread(base + ".png", cv::IMREAD_COLOR);
    EXPECT_EQ(ref.at<cv::Vec3b>(4, 7)[2], uint8_t(at(im, 0, 4, 7) * 255 + 0.5f));
    // Out-of-range values are clamped.
    image wild = filled(2, 2, 1, 3.0f);
    wild.data[1] = -2.0f;
    ASSERT_EQ(save_image(wild, base.c_str()), 0);
    cv::Mat w = cv::imread(base + ".png", cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(w.at<uint8_t>(0, 0), 255);
    EXPECT_EQ(w.at<uint8_t>(0, 1), 0);
    free_image(wild);
    free_image(back);
    free_image(im);
}
#endif

TEST(ImageFiles, FailuresAreReturnedNotFatal)
{
    pn_test::TempDir dir;
    image none = load_image(dir.path("missing.png").c_str(), 0, 0, 3);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.w, 0);
    const std::string junk = dir.write("junk.png", "not a picture");
    EXPECT_EQ(load_image(junk.c_str(), 10, 10, 3).data, nullptr);

    image im = filled(2, 2, 3, 0.5f);
    const std::string long_name = dir.path(std::string(300, 'n'));
    EXPECT_EQ(save_image(im, long_name.c_str()), -1);
    EXPECT_EQ(save_image(im, dir.path("no/such/dir/x").c_str()), -1);
    free_image(im);
}

TEST(ImageFiles, SizeOfTheFileIsNotResized)
{
    pn_test::TempDir dir;
    image im = make_image(5, 4, 3);
    for (size_t i = 0; i < 60; ++i)
        im.data[i] = float(i * 4) * 0.003921569f;
    const std::string base = dir.path("five");
    ASSERT_EQ(save_image(im, base.c_str()), 0);
    image same = load_image((base + ".png").c_str(), 5, 4, 3);
    image bigger = load_image((base + ".png").c_str(), 9, 7, 3);
    ASSERT_EQ(same.w, 5);
    for (size_t i = 0; i < 60; ++i)
        EXPECT_EQ(same.data[i], im.data[i]);
    EXPECT_EQ(bigger.w, 9);
    EXPECT_EQ(bigger.h, 7);
    free_image(bigger);
    free_image(same);
    free_image(im);
}

TEST(ImageResize, WorkedByHand)
{
    image row = make_image(2, 1, 1);
    row.data[1] = 1.0f;
    image wide = resize_image(row, 3, 1);
    ASSERT_EQ(wide.w, 3);
    EXPECT_FLOAT_EQ(wide.data[0], 0.0f);
    EXPECT_FLOAT_EQ(wide.data[1], 0.5f);
    EXPECT_FLOAT_EQ(wide.data[2], 1.0f);
    free_image(wide);

    // A one-pixel-wide image repeats its only column; to one row keeps row 0.
    image column = make_image(1, 3, 2);
    for (int i = 0; i < 6; ++i)
        column.data[i] = float(i);
    image spread = resize_image(column, 4, 3);
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(at(spread, k, y, x), float(k * 3 + y));
    image flat = resize_image(column, 2, 1);
    EXPECT_EQ(at(flat, 1, 0, 1), 3.0f);
    free_image(flat);
    free_image(spread);

    // The same size gives an equal copy.
    image pic = make_image(7, 5, 3);
    for (int i = 0; i < 105; ++i)
        pic.data[i] = float(i % 13) / 13.0f;
    image same = resize_image(pic, 7, 5);
    for (int i = 0; i < 105; ++i)
        EXPECT_EQ(same.data[i], pic.data[i]);
    // 2x2 to 3x3: the centre is the mean of the four corners.
    image quad = make_image(2, 2, 1);
    quad.data[0] = 0, quad.data[1] = 1, quad.data[2] = 2, quad.data[3] = 3;
    image nine = resize_image(quad, 3, 3);
    EXPECT_FLOAT_EQ(at(nine, 0, 1, 1), 1.5f);
    EXPECT_FLOAT_EQ(at(nine, 0, 2, 1), 2.5f);
    EXPECT_FLOAT_EQ(at(nine, 0, 1, 2), 2.0f);
    free_image(nine);
    free_image(quad);
    free_image(same);
    free_image(pic);
    free_image(column);
    free_image(row);
    EXPECT_EQ(resize_image(make_image(0, 0, 1), 3, 3).data, nullptr);
}

TEST(ImageLetterbox, OffsetsWorkedByHand)
{
    const struct {
        int src_w, src_h, w, h;
        int new_w, new_h, dx, dy;
    } cases[] = {
        {640, 480, 416, 416, 416, 312, 0, 52},
        {480, 640, 416, 416, 312, 416, 52, 0},
        {100, 50, 64, 64, 64, 32, 0, 16},
        {50, 50, 40, 20, 20, 20, 10, 0},
    };
    for (const auto &c : cases) {
        image pic = filled(c.src_w, c.src_h, 3, 0.25f);
        image boxed = letterbox_image(pic, c.w, c.h);
        ASSERT_EQ(boxed.w, c.w);
        ASSERT_EQ(boxed.h, c.h);
        SCOPED_TRACE(std::to_string(c.src_w) + "x" + std::to_string(c.src_h));
        for (int k = 0; k < 3; ++k)
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    bool inside = y >= c.dy && y < c.dy + c.new_h && x >= c.dx &&
                                  x < c.dx + c.new_w;
                    ASSERT_NEAR(at(boxed, k, y, x), inside ? 0.25f : 0.5f, 1e-6)
                        << k << "," << y << "," << x;
                }
        // Into a caller's canvas: the rest is left as it was.
        image canvas = filled(c.w, c.h, 3, 0.75f);
        letterbox_image_into(pic, c.w, c.h, canvas);
        EXPECT_EQ(at(canvas, 2, 0, 0), 0.75f);  // every case has a border at the corner
        EXPECT_NEAR(at(canvas, 1, c.dy, c.dx), 0.25f, 1e-6);
        free_image(canvas);
        free_image(boxed);
        free_image(pic);
    }
}

TEST(ImageChannels, SwapAndCopy)
{
    image im = make_image(2, 1, 3);
    for (int i = 0; i < 6; ++i)
        im.data[i] = float(i);
    image copy = copy_image(im);
    rgbgr_image(im);
    EXPECT_EQ(im.data[0], 4.0f);
    EXPECT_EQ(im.data[5], 1.0f);
    EXPECT_EQ(im.data[2], 2.0f);
    EXPECT_EQ(copy.data[0], 0.0f);
    free_image(copy);
    free_image(im);
    free_image(image{0, 0, 0, nullptr});
}

class Glyphs : public ::testing::Test {
protected:
    void SetUp() override
    {
        font = load_font();
        ASSERT_NE(font, nullptr);
    }
    void TearDown() override { free_font(font); }
    image **font = nullptr;
};

TEST_F(Glyphs, HeightsAndStrokes)
{
    const int heights[8] = {11, 22, 32, 43, 53, 64, 74, 84};
    int last_width = 0;
    for (int s = 0; s < 8; ++s) {
        const image &a = font[s]['A'];
        EXPECT_EQ(a.h, heights[s]);
        EXPECT_EQ(a.c, 1);
        EXPECT_GT(a.w, last_width);
        last_width = a.w;
        float darkest = 1.0f;
        for (int i = 0; i < a.w * a.h; ++i)
            darkest = std::min(darkest, a.data[i]);
        EXPECT_LT(darkest, 0.3f);
        const image &blank = font[s][' '];
        for (int i = 0; i < blank.w * blank.h; ++i)
            ASSERT_EQ(blank.data[i], 1.0f);
        EXPECT_EQ(font[s][10].data, nullptr);
        EXPECT_EQ(font[s][127].data, nullptr);
    }
    // The exported tables reach the same PNG bytes.
    EXPECT_GT(*fonts_len[('A' - 32) * 8 + 3], 8u);
    EXPECT_EQ(fonts_png[('A' - 32) * 8 + 3][1], 'P');
}

TEST_F(Glyphs, LabelGeometry)
{
    image empty = get_label(font, "", 0);
    EXPECT_EQ(empty.w, 0);
    EXPECT_EQ(empty.h, 0);
    free_image(empty);
    const struct {
        const char *text;
        int size;
    } cases[] = {{"AB", 0}, {"AB", 3}, {"A\xc8" "B", 2}, {"AB", 12}, {"A\tB", 1}};
    for (const auto &c : cases) {
        const int s = std::min(c.size, 7);
        const int dx = -s - 1 + (s + 1) / 2;
        const image &a = font[s]['A'], &b = font[s]['B'];
        int width = a.w + dx + b.w;
        if (std::string(c.text) == "A\xc8" "B")
            width = a.w + dx + 0 + dx + b.w;  // code 200: empty glyph, spacing only
        else if (std::string(c.text) == "A\tB")
            width = a.w + dx + font[s][' '].w + dx + b.w;
        const int m = int(a.h * 0.25f);
        image label = get_label(font, c.text, c.size);
        SCOPED_TRACE(c.size);
        EXPECT_EQ(label.w, width + 2 * m);
        EXPECT_EQ(label.h, a.h + 2 * m);
        EXPECT_EQ(label.data[0], 1.0f);  // border
        free_image(label);
    }
}

TEST_F(Glyphs, DetectionsTakeTheFirstClassColourAndBothNames)
{
    char cat[] = "cat", dog[] = "dog", cow[] = "cow";
    char *names[3] = {cat, dog, cow};
    const box b = {0.5f, 0.5f, 0.5f, 0.5f};
    auto draw = [&](float p1, float p2, std::vector<float> &colour) {
        image im = filled(200, 120, 3, 0.0f);
        float row[3] = {0.1f, p1, p2};
        float *probs[1] = {row};
        draw_detections(im, 1, nullptr, &b, probs, names, font, 3, 0.5f, 2, 0, nullptr);
        colour = {at(im, 0, 30, 50), at(im, 1, 30, 50), at(im, 2, 30, 50)};
        int changed = 0;
        for (int i = 0; i < 200 * 120 * 3; ++i)
            changed += im.data[i] != 0.0f;
        free_image(im);
        return changed;
    };
    std::vector<float> both, first, second;
    const int with_both = draw(0.9f, 0.8f, both);
    const int with_first = draw(0.9f, 0.1f, first);
    draw(0.1f, 0.8f, second);
    EXPECT_GT(with_both, with_first);  // "dog:90%,cow:80%" is the longer label
    // Class 1 of 3: offset 1, blend of reference colours 1 and 2 at 2/3.
    EXPECT_NEAR(both[0], 1.0f, 1e-6);
    EXPECT_NEAR(both[1], 2.0f / 3.0f, 1e-5);
    EXPECT_NEAR(both[2], 0.0f, 1e-6);
    EXPECT_EQ(first, both);
    EXPECT_NE(second, both);
    // Nothing above the threshold: nothing drawn.
    image im = filled(20, 20, 3, 0.0f);
    float row[3] = {0.1f, 0.2f, 0.3f};
    float *probs[1] = {row};
    draw_detections(im, 1, nullptr, &b, probs, names, font, 3, 0.5f, 2, 0, nullptr);
    for (int i = 0; i < 1200; ++i)
        ASSERT_EQ(im.data[i], 0.0f);
    free_image(im);
}

// Box sides far beyond the picture, infinite or not a number draw as the
// in-range box with the same clamped sides; the labels likewise.
TEST_F(Glyphs, DetectionBoxesOfAnySizeDrawLikeTheirClampedBoxes)
{
    char cat[] = "cat";
    char *names[1] = {cat};
    const float huge = 1e30f, inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char *name;
        box far, near;
    } cases[] = {
        {"wider than the int range", {0.5f, 0.5f, huge, huge}, {0.5f, 0.5f, 4.0f, 4.0f}},
        {"infinite", {0.5f, 0.5f, inf, inf}, {0.5f, 0.5f, 4.0f, 4.0f}},
        {"far right and below", {huge, huge, 1.0f, 1.0f}, {3.0f, 3.0f, 1.0f, 1.0f}},
        {"far left and above", {-huge, -huge, 1.0f, 1.0f}, {-3.0f, -3.0f, 1.0f, 1.0f}},
        {"not a number", {nan, nan, nan, nan}, {0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float row[1] = {0.9f};
        float *probs[1] = {row};
        auto draw = [&](const box &b) {
            image im = filled(60, 40, 3, 0.0f);
            draw_detections(im, 1, nullptr, &b, probs, names, font, 1, 0.5f, 2, 0, nullptr);
            std::vector<float> pixels(im.data, im.data + 60 * 40 * 3);
            free_image(im);
            return pixels;
        };
        const std::vector<float> far = draw(c.far);
        EXPECT_EQ(far, draw(c.near));
        EXPECT_NE(far, std::vector<float>(far.size(), 0.0f));
    }
    // A box starting 3 rows below the picture: its 15-row label is raised
    // above top + line and its upper rows show.
    image im = filled(60, 40, 3, 0.0f);
    const box below = {0.5f, 1.1f, 0.2f, 0.01f};
    float row[1] = {0.9f};
    float *probs[1] = {row};
    draw_detections(im, 1, nullptr, &below, probs, names, font, 1, 0.5f, 2, 0, nullptr);
    EXPECT_EQ(at(im, 0, 30, 30), 1.0f);  // the label's white border, in colour 0
    EXPECT_EQ(at(im, 0, 29, 30), 0.0f);
    free_image(im);
}

TEST(ImageDraw, BoxesAreClampedToThePicture)
{
    image im = filled(10, 8, 3, 0.0f);
    const float rgb[3] = {0.25f, 0.5f, 0.75f};
    draw_box_width(im, -5, 1, 20, 7, 2, rgb);
    EXPECT_EQ(at(im, 0, 1, 0), 0.25f);
    EXPECT_EQ(at(im, 2, 7, 9), 0.75f);
    EXPECT_EQ(at(im, 1, 2, 1), 0.5f);   // second line, one pixel in
    EXPECT_EQ(at(im, 1, 4, 4), 0.0f);   // inside stays
    EXPECT_EQ(at(im, 0, 0, 0), 0.0f);
    free_image(im);
}

TEST(NamesFile, LinesAsWritten)
{
    pn_test::TempDir dir;
    const std::string path = dir.write("x.names", "car\n van \nlorry\n");
    int count = -1;
    char **labels = get_labels(path.c_str(), &count);
    ASSERT_NE(labels, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(labels[0], "car");
    EXPECT_STREQ(labels[1], " van ");
    EXPECT_STREQ(labels[2], "lorry");
    free_ptrs(reinterpret_cast<void **>(labels), count);
    count = -1;
    EXPECT_EQ(get_labels(dir.path("none").c_str(), &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(get_paths(nullptr), nullptr);
}

#ifdef PLATENET_HAVE_OPENCV
TEST(ImageLoader, ThreadPreparesAsTheBlockingCall)
{
    pn_test::TempDir dir;
    const std::string path = dir.path("p.png");
    ASSERT_TRUE(cv::imwrite(path, random_picture(30, 20, CV_8UC3, 3)));
    const struct {
        int type;
    } cases[] = {{0}, {1}, {2}};
    for (const auto &c : cases) {
        image orig_t{}, out_t{}, orig_b{}, out_b{};
        std::string p = path;
        load_args args{&p[0], 16, 16, &orig_t, &out_t, c.type};
        pthread_t thread;
        ASSERT_EQ(load_data_in_thread(args, &thread), 0);
        pthread_join(thread, nullptr);
        args.orig = &orig_b;
        args.out = &out_b;
        load_data_blocking(args);
        ASSERT_EQ(out_t.w, 16);
        ASSERT_EQ(out_t.h, 16);
        EXPECT_EQ(orig_t.w, 30);
        for (int i = 0; i < 16 * 16 * 3; ++i)
            ASSERT_EQ(out_t.data[i], out_b.data[i]);
        image resized = resize_image(orig_b, 16, 16);
        if (c.type == 1) {
            // Planes 0 and 2 swapped, values mapped to [-1, 1].
            EXPECT_FLOAT_EQ(at(out_b, 0, 3, 4), 2 * at(resized, 2, 3, 4) - 1);
        } else if (c.type == 0) {
            EXPECT_EQ(at(out_b, 0, 3, 4), at(resized, 0, 3, 4));
        } else {
            EXPECT_EQ(at(out_b, 0, 0, 0), 0.5f);  // 30x20 into 16x16: 16x10, 3 rows down
        }
        free_image(resized);
        free_image(out_b);
        free_image(orig_b);
        free_image(out_t);
        free_image(orig_t);
    }
}
#endif

}  // namespace

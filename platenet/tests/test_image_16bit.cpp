// Sixteen-bit pictures written by ffmpeg (PGM, PPM, PNG) in every requested
// channel count follow the channel rules of 8-bit pictures, and 16-bit PNGs
// load as their samples' top bytes / 255. A 16-bit PGM read as colour once
// read past stb's buffer. (stb keeps the low byte of 16-bit PNM samples.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platenet/image.h"
#include "testsupport/testsupport.h"

namespace {

// Samples of a binary PNM written with maxval 65535: top bytes, interleaved.
std::vector<int> pnm_top_bytes(const testsupport::Bytes &file, int *w, int *h, int *c)
{
    // The file must hold at least 32 bytes, or this copy runs past its end; even the 7x5 gray
    // picture has 70 sample bytes.
    std::string head(file.begin(), file.begin() + 32);
    char kind = head[1];
    int maxval = 0, used = 0;
    // %*c skips the digit after P, and %n stores how many characters were consumed. For a header
    // of P5, 7 5 and 65535 on three lines that is 12, the index of the single whitespace byte
    // before the samples, so the loop below starts at 13.
    sscanf(head.c_str(), "P%*c %d %d %d%n", w, h, &maxval, &used);
    *c = kind == '5' ? 1 : 3;
    EXPECT_EQ(maxval, 65535);
    std::vector<int> top;
    for (size_t i = size_t(used) + 1; i + 1 < file.size(); i += 2)
        top.push_back(file[i]);
    EXPECT_EQ(top.size(), size_t(*w) * *h * *c);
    return top;
}

// Images are planar: channel k fills w * h values before the next one starts, and i counts pixels
// row by row.
float at(const image &im, int k, size_t i)
{
    return im.data[size_t(k) * im.w * im.h + i];
}

TEST(ImageFiles, SixteenBitPicturesInEveryChannelCount)
{
    if (!testsupport::tool_available("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    testsupport::TempDir dir("platenet");
    const std::string src = "-f lavfi -i testsrc=size=7x5:rate=1 -frames:v 1";
    // Each PNG is paired with the PNM of the same pixel format, whose raw bytes give the expected
    // samples without decoding a PNG.
    struct {
        const char *name, *pix_fmt, *reference;
    } files[] = {
        {"gray.pgm", "gray16be", "gray.pgm"},
        {"rgb.ppm", "rgb48be", "rgb.ppm"},
        {"gray.png", "gray16be", "gray.pgm"},
        {"rgb.png", "rgb48be", "rgb.ppm"},
    };
    for (const auto &f : files)
        ASSERT_EQ(testsupport::run_command("ffmpeg -loglevel error -y " + src + " -pix_fmt " +
                                           f.pix_fmt + " " + dir.file(f.name)),
                  0);
    for (const auto &f : files) {
        int w = 0, h = 0, fc = 0;
        const std::vector<int> top =
            pnm_top_bytes(testsupport::read_bytes(dir.file(f.reference)), &w, &h, &fc);
        testsupport::StdoutCapture capture;
        image own = load_image(dir.file(f.name).c_str(), 0, 0, 0);
        capture.stop();
        ASSERT_NE(own.data, nullptr) << f.name;
        ASSERT_EQ(own.c, fc);
        std::vector<int> base(size_t(w) * h * fc);
        // Recovers the 0..255 integers, interleaved as in the PNM. Adding 0.5 rounds to nearest,
        // since truncation could turn a 200 that comes back slightly low into 199.
        for (size_t i = 0; i < size_t(w) * h; ++i)
            for (int k = 0; k < fc; ++k)
                base[i * fc + k] = int(at(own, k, i) * 255.0f + 0.5f);
        free_image(own);
        // PNM files skip this check because the loader keeps their other byte; base still serves
        // as the reference for their channel conversions below.
        if (std::string(f.name).find(".png") != std::string::npos) {
            EXPECT_EQ(base, top) << f.name;
        }
        for (int c : {1, 2, 3, 4}) {
            SCOPED_TRACE(std::string(f.name) + " as " + std::to_string(c));
            testsupport::StdoutCapture quiet;
            image im = load_image(dir.file(f.name).c_str(), 0, 0, c);
            quiet.stop();
            ASSERT_NE(im.data, nullptr);
            ASSERT_EQ(im.w, w);
            ASSERT_EQ(im.h, h);
            ASSERT_EQ(im.c, c);
            for (size_t i = 0; i < size_t(w) * h; ++i) {
                const int *p = &base[i * fc];
                // The weights add up to 256, so the shift by 8 keeps white at 255.
                const int gray = fc == 3 ? (p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8 : p[0];
                for (int k = 0; k < c; ++k) {
                    const bool alpha = k == 3 || (c == 2 && k == 1);
                    const int want = alpha ? 255 : c <= 2 ? gray : fc == 3 ? p[k] : gray;
                    ASSERT_FLOAT_EQ(at(im, k, i), want * 0.003921569f) << "pixel " << i;
                }
            }
            free_image(im);
        }
    }
}

}  // namespace

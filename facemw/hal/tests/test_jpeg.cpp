// Codec wrappers against real tools: JPEGs we encode decode with djpeg at a
// PSNR above 35 dB, a 4:4:0 JPEG made by cjpeg reports its subsampling,
// OpenCV decodes cut odd sizes to even ones, and the buffer-size and code
// translation rules hold.
#include "hal_jpeg.h"
#include "hal_wrapper_yuv.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <turbojpeg.h>
#include <vector>

namespace {

using testsupport::Bytes;

// A smooth I420 picture (gradients and a soft disc).
Bytes smooth_i420(int w, int h) {
    // The size is exact only for even w and h: one luma plane plus two quarter planes, so 320 x
    // 240 takes 115200 bytes.
    Bytes b(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // d is the distance from the centre in thirds of the width. The disc adds 60 at the
            // centre and fades outward, and the sum stays below 40 + 120 + 60 = 220, so the cast
            // to a byte cannot wrap.
            double d = std::hypot(x - w / 2.0, y - h / 2.0) / (w / 3.0);
            b[y * w + x] = static_cast<uint8_t>(40 + 120.0 * x / w + 60.0 * std::exp(-d * d));
        }
    uint8_t *u = b.data() + w * h, *v = u + (w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            // y stops at h / 2 here, so U only climbs from 100 to just under 125, and V falls from
            // 150 to just above 130. Mild chroma keeps the picture easy to compress.
            u[y * (w / 2) + x] = static_cast<uint8_t>(100 + 50.0 * y / h);
            v[y * (w / 2) + x] = static_cast<uint8_t>(150 - 40.0 * x / w);
        }
    return b;
}

// PSNR of the luma of a binary PPM (JFIF full-range BT.601) against y.
double luma_psnr_of_ppm(const Bytes &ppm, const uint8_t *y, int w, int h) {
    // sscanf needs a terminated string and the file bytes have no terminator, so the first 64
    // bytes, more than enough for the header, are copied into one.
    std::string head(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 64));
    int pw = 0, ph = 0, maxval = 0, consumed = 0;
    // %n stores how many characters were read but does not count as a conversion, so a full match
    // returns 3.
    EXPECT_EQ(std::sscanf(head.c_str(), "P6 %d %d %d%n", &pw, &ph, &maxval, &consumed), 3);
    EXPECT_EQ(pw, w);
    EXPECT_EQ(ph, h);
    // One white space character separates maxval from the samples; without the + 1 every channel
    // would be shifted by a byte.
    const uint8_t *rgb = ppm.data() + consumed + 1;
    double se = 0;
    for (int i = 0; i < w * h; ++i) {
        // Weighting R, G and B this way brings back the decoded Y, because the chroma terms cancel
        // apart from rounding and clamping. The result therefore measures luma loss only.
        double Y = 0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2];
        se += (Y - y[i]) * (Y - y[i]);
    }
    double mse = se / (w * h);
    // Identical pictures would divide by zero, so they get a fixed 99. For scale, the 35 dB limit
    // used below is a mean squared error of about 20.6.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Encodes a 4:2:0 picture and returns just the JPEG bytes. out_data_len goes in as the 1 MiB
// capacity and comes back as the JPEG size, which the resize then uses. The check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
Bytes encode(const Bytes &i420, int w, int h, int quality) {
    Bytes out(1 << 20);
    HAL_JPEG_ENCODE_INFO info{};
    info.in_data = const_cast<uint8_t *>(i420.data());
    info.in_data_len = static_cast<uint32_t>(i420.size());
    info.out_data = out.data();
    info.out_data_len = static_cast<uint32_t>(out.size());
    info.quality = quality;
    info.width = w;
    info.height = h;
    info.subsample = BL_RAW_VDATA_YUV_420;
    info.color_space = 1;
    EXPECT_EQ(hal_jpeg_encode(&info), 0);
    out.resize(info.out_data_len);
    return out;
}

TEST(JpegEncode, DecodesWithDjpegAbove35Db) {
    if (!testsupport::tool_available("djpeg"))
        GTEST_SKIP() << "djpeg not installed";
    testsupport::TempDir dir("hal_jpeg");
    for (int quality : {50, 90}) {
        const int w = 320, h = 240;
        Bytes pic = smooth_i420(w, h);
        Bytes jpeg = encode(pic, w, h, quality);
        ASSERT_GT(jpeg.size(), 100u);
        testsupport::write_bytes(dir.file("a.jpg"), jpeg);
        // With -pnm a colour JPEG comes out as a binary P6 file, the one form luma_psnr_of_ppm
        // parses. Both qualities reuse the same two file names, so each round must overwrite them
        // before reading.
        ASSERT_EQ(testsupport::run_command("djpeg -pnm -outfile " + dir.file("a.ppm") + " " + dir.file("a.jpg")), 0);
        double psnr = luma_psnr_of_ppm(testsupport::read_bytes(dir.file("a.ppm")), pic.data(), w, h);
        EXPECT_GT(psnr, 35.0) << "quality " << quality;
    }
}

TEST(JpegEncode, OutputOneByteShortFails) {
    const int w = 64, h = 64;
    Bytes pic = smooth_i420(w, h);
    // A first encoding into a large buffer tells the exact length. The same picture at the same
    // quality gives the same length again, so one byte less is the largest buffer that must be
    // refused.
    Bytes jpeg = encode(pic, w, h, 75);
    Bytes out(jpeg.size() - 1);
    // in_data_len and color_space stay 0. The 4:4:4 encoding in OddSizesQueryAndSmallBuffer leaves
    // them 0 too and succeeds, so they are not what makes this call fail.
    HAL_JPEG_ENCODE_INFO info{};
    info.in_data = pic.data();
    info.out_data = out.data();
    info.out_data_len = static_cast<uint32_t>(out.size());
    info.quality = 75;
    info.width = w;
    info.height = h;
    info.subsample = BL_RAW_VDATA_YUV_420;
    EXPECT_EQ(hal_jpeg_encode(&info), -1);
    // A refused encoding leaves the capacity as the caller set it, so the field must not be read
    // as a JPEG size unless the call returned 0.
    EXPECT_EQ(info.out_data_len, out.size());
    EXPECT_EQ(hal_jpeg_encode(nullptr), -1);
}

TEST(JpegDecode, SubsamplingOfCjpegFilesAndOddSizes) {
    if (!testsupport::tool_available("cjpeg"))
        GTEST_SKIP() << "cjpeg not installed";
    testsupport::TempDir dir("hal_jpeg");
    // sample is cjpeg's horizontal x vertical luma factor and subsample the code expected back:
    // 1x2 halves only the rows (4:4:0, code 4), 2x1 only the columns (4:2:2, code 1), 2x2 both and
    // 1x1 neither.
    struct Case {
        const char *sample;
        int w, h;
        int subsample;
    } cases[] = {{"1x2", 64, 48, 4}, {"2x2", 63, 47, 2}, {"1x1", 33, 17, 0}, {"2x1", 40, 30, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sample);
        // A PPM source for cjpeg.
        std::string ppm = "P6 " + std::to_string(c.w) + " " + std::to_string(c.h) + " 255\n";
        // The products wrap modulo 256, which gives a busy pattern. Building the string from a
        // list of three chars keeps zero bytes, which a C string would cut off.
        for (int i = 0; i < c.w * c.h; ++i)
            ppm += std::string{static_cast<char>(i * 7), static_cast<char>(i * 3), static_cast<char>(200)};
        testsupport::write_file(dir.file("in.ppm"), ppm);
        ASSERT_EQ(testsupport::run_command(std::string("cjpeg -sample ") + c.sample + " -outfile " + dir.file("s.jpg") +
                                           " " + dir.file("in.ppm")),
                  0);
        Bytes jpeg = testsupport::read_bytes(dir.file("s.jpg"));
        HAL_JPEG_HEADER_INFO header{};
        ASSERT_EQ(hal_jpeg_decode_header(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &header), 0);
        EXPECT_EQ(header.subsample, c.subsample);
        // The second argument pads each row to a multiple of 4, so the need is more than the plain
        // pixel count. For 63 x 47 in 4:2:0 the luma plane is 64 x 48 and each chroma plane 32 x
        // 24, together 3072 + 2 * 768 = 4608 bytes.
        const unsigned long need = tjBufSizeYUV2(c.w, 4, c.h, c.subsample);
        Bytes out(need);
        HAL_JPEG_DECODE_INFO d{};
        d.in_data = jpeg.data();
        d.in_data_len = static_cast<uint32_t>(jpeg.size());
        d.out_data = out.data();
        d.out_data_len = static_cast<uint32_t>(need - 1);
        EXPECT_EQ(hal_jpeg_decode(&d), -1);
        // The field is capacity on the way in and size on the way out, so it is set afresh before
        // the second call instead of relying on what the refused one left there.
        d.out_data_len = static_cast<uint32_t>(need);
        ASSERT_EQ(hal_jpeg_decode(&d), 0);
        EXPECT_EQ(d.width, c.w);
        EXPECT_EQ(d.height, c.h);
        EXPECT_EQ(d.subsample, c.subsample);
        EXPECT_EQ(d.color_space, 1);
        EXPECT_EQ(d.out_data_len, need);
        HAL_DECODE_INFO w{};
        w.data = out.data();
        w.size = static_cast<uint32_t>(out.size());
        ASSERT_EQ(hal_wrapper_decode_jpeg(jpeg.data(), static_cast<int>(jpeg.size()), &w), 0);
        EXPECT_EQ(w.subsample, c.subsample);
        if (c.subsample == 4) {
            // Callers that convert to NV21 refuse 4:4:0.
            Bytes nv21(static_cast<size_t>(c.w) * c.h * 3 / 2);
            // The destination holds a full 64 x 48 NV21 picture, 4608 bytes, so the refusal comes
            // from the source layout and not from a lack of room.
            HAL_IMAGE_INFO s{c.w, c.h, static_cast<uint32_t>(w.subsample), static_cast<int32_t>(w.size), out.data()};
            HAL_IMAGE_INFO t{c.w, c.h, BL_RAW_VDATA_NV21, static_cast<int32_t>(nv21.size()), nv21.data()};
            EXPECT_EQ(hal_wrapper_yuv_convert(&s, &t), -1);
        }
    }
    EXPECT_EQ(hal_wrapper_decode_jpeg(nullptr, 10, nullptr), -1);
    uint8_t junk[16] = {1, 2, 3, 4, 5};
    HAL_JPEG_HEADER_INFO header{};
    EXPECT_EQ(hal_jpeg_decode_header(junk, sizeof junk, &header), -1);
}

TEST(JpegConvert, YuvToBgrAndUnsupportedFormat) {
    const int w = 32, h = 16;
    Bytes pic = smooth_i420(w, h);
    Bytes out(w * h * 3, 0x11);
    HAL_JPEG_YUV_CONVERT_INFO c{};
    // This struct carries no input length, so the caller must supply as many bytes as the sides
    // and subsampling imply: 32 x 16 in 4:2:0 reads 768.
    c.in_data = pic.data();
    c.width = w;
    c.height = h;
    c.subsample = BL_RAW_VDATA_YUV_420;
    c.out_data = out.data();
    c.out_data_len = static_cast<uint32_t>(out.size());
    c.pixel_format = BL_RAW_VDATA_RGB;
    EXPECT_EQ(hal_jpeg_yuv_image_convert(&c), -1);
    // The fill of 0x11 shows that an unsupported format is refused before anything is written.
    EXPECT_EQ(out, Bytes(w * h * 3, 0x11));
    c.pixel_format = BL_RAW_VDATA_BGR;
    // BGR takes 3 bytes per pixel without row padding, so 32 x 16 needs 1536: 1535 is refused and
    // 1536 accepted.
    c.out_data_len -= 1;
    EXPECT_EQ(hal_jpeg_yuv_image_convert(&c), -1);
    c.out_data_len += 1;
    ASSERT_EQ(hal_jpeg_yuv_image_convert(&c), 0);
    EXPECT_EQ(c.out_width, w);
    EXPECT_EQ(c.out_data_len, static_cast<uint32_t>(w * h * 3));
    // Blue is the larger of B and R where V is high on the left (red).
    EXPECT_NE(out, Bytes(w * h * 3, 0x11));
}

TEST(JpegTranslate, CodeTables) {
    // The bl functions turn this library's codes into TurboJPEG's and the others go back. The
    // tables are not mirror images: subsampling 6 to 11 is not passed through (6 and 11 both give
    // 2), TJPF_RGB gives 8 while 8 gives -1, and colour space 7 falls back to 1 instead of
    // failing.
    struct Row {
        int (*fn)(int);
        int in, out;
    } rows[] = {
        {jpeg_translate_bl_color_space, 0, 0}, {jpeg_translate_bl_color_space, 4, 4},
        {jpeg_translate_bl_color_space, 5, -1}, {jpeg_translate_bl_color_subsample, 5, 5},
        {jpeg_translate_bl_color_subsample, 6, 2}, {jpeg_translate_bl_color_subsample, 11, 2},
        {jpeg_translate_bl_color_subsample, 12, -1}, {jpeg_translate_bl_color_subsample, -1, -1},
        {jpeg_translate_bl_color_pixelfmt, 9, TJPF_BGR}, {jpeg_translate_bl_color_pixelfmt, 10, -1},
        {jpeg_translate_bl_color_pixelfmt, 8, -1}, {jpeg_translate_color_space, 3, 3},
        {jpeg_translate_color_space, 7, 1}, {jpeg_translate_color_subsample, 5, 5},
        {jpeg_translate_color_subsample, 6, -1}, {jpeg_translate_color_pixelfmt, TJPF_RGB, 8},
        {jpeg_translate_color_pixelfmt, TJPF_BGR, 9}, {jpeg_translate_color_pixelfmt, TJPF_GRAY, -1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.fn(r.in), r.out) << r.in;
}

TEST(OpencvCodec, OddSizesQueryAndSmallBuffer) {
    // A 641 x 481 JPEG made by OpenCV's own encoder from a BGR picture.
    const int w = 642, h = 482;
    Bytes nv21(w * h * 3 / 2, 128);
    // Only luma gets the ramp; the chroma bytes keep 128, which is neutral grey.
    for (int i = 0; i < w * h; ++i)
        nv21[i] = static_cast<uint8_t>(i % 251);
    Bytes jpeg(1 << 20);
    ASSERT_EQ(opencv_encode_image(nv21.data(), w, h, jpeg.data(), static_cast<int>(jpeg.size()), 0), 0);
    EXPECT_EQ(opencv_encode_image(nv21.data(), 641, h, jpeg.data(), static_cast<int>(jpeg.size()), 0), -1);
    EXPECT_EQ(opencv_encode_image(nv21.data(), w, h, jpeg.data(), static_cast<int>(jpeg.size()), 2), -1);
    // Only the stated capacity is 100; the buffer behind it is still 1 MiB, so the call is judged
    // by out_size alone.
    EXPECT_EQ(opencv_encode_image(nv21.data(), w, h, jpeg.data(), 100, 0), -1);

    // Re-encode a 641 x 481 picture through TurboJPEG (4:4:4 allows odd sizes).
    const int ow = 641, oh = 481;
    // 4:4:4 has three full planes, so no side has to be even. That makes it the way to get a JPEG
    // whose real size is 641 x 481.
    Bytes p444(static_cast<size_t>(ow) * oh * 3, 128);
    for (int i = 0; i < ow * oh; ++i)
        p444[i] = static_cast<uint8_t>(i % 199);
    HAL_JPEG_ENCODE_INFO e{};
    Bytes odd(1 << 20);
    e.in_data = p444.data();
    e.out_data = odd.data();
    e.out_data_len = static_cast<uint32_t>(odd.size());
    e.quality = 90;
    e.width = ow;
    e.height = oh;
    e.subsample = BL_RAW_VDATA_YUV_444;
    ASSERT_EQ(hal_jpeg_encode(&e), 0);
    odd.resize(e.out_data_len);

    // With no buffer and flag 0 the call only reports sizes. width and height are the picture's
    // own, while the yuv fields are cut to even sides: 640 * 480 * 3 / 2 = 460800.
    HAL_OPENCV_DECODE_INFO info{};
    info.set_pixelfmt = BL_RAW_VDATA_NV21;
    ASSERT_EQ(opencv_decode_image(odd.data(), static_cast<int>(odd.size()), 0, &info), 0);
    EXPECT_EQ(info.width, 641u);
    EXPECT_EQ(info.height, 481u);
    EXPECT_EQ(info.yuv_width, 640);
    EXPECT_EQ(info.yuv_height, 480);
    EXPECT_EQ(info.yuv_size, 460800u);

    Bytes small(1000);
    info = HAL_OPENCV_DECODE_INFO{};
    info.set_pixelfmt = BL_RAW_VDATA_NV21;
    info.yuv_data = small.data();
    info.yuv_size = static_cast<uint32_t>(small.size());
    // Code 2 tells the caller to bring a larger buffer. The even sides are filled in so the need
    // can be worked out, but yuv_size keeps the caller's 1000. The hal_wrapper call below folds
    // this case into a plain -1.
    EXPECT_EQ(opencv_decode_image(odd.data(), static_cast<int>(odd.size()), 1, &info), 2);
    EXPECT_EQ(info.yuv_width, 640);
    EXPECT_EQ(info.yuv_size, 1000u);
    EXPECT_EQ(hal_wrapper_opencv_decode_image(odd.data(), static_cast<int>(odd.size()), 1, &info), -1);

    // NV21 and I420 outputs carry the same samples.
    Bytes as_nv21(460800), as_i420(460800);
    for (auto [fmt, buf] : {std::pair<uint32_t, Bytes *>{BL_RAW_VDATA_NV21, &as_nv21},
                            std::pair<uint32_t, Bytes *>{BL_RAW_VDATA_YUV_420, &as_i420}}) {
        // The struct also carries results, so it is rebuilt for each format to keep one decode
        // from feeding the next.
        info = HAL_OPENCV_DECODE_INFO{};
        info.set_pixelfmt = fmt;
        info.yuv_data = buf->data();
        info.yuv_size = 460800;
        ASSERT_EQ(hal_wrapper_opencv_decode_image(odd.data(), static_cast<int>(odd.size()), 1, &info), 0);
    }
    // n is the luma size, 307200. NV21 stores V, U pairs after it, while I420 stores all 76800 U
    // samples and then all V. For i = 97, V is at 307394 in NV21 and at 384097 in I420. The step
    // of 97 samples the planes without comparing every byte.
    const size_t n = 640 * 480;
    EXPECT_TRUE(std::equal(as_nv21.begin(), as_nv21.begin() + n, as_i420.begin()));
    for (size_t i = 0; i < n / 4; i += 97) {
        EXPECT_EQ(as_nv21[n + 2 * i], as_i420[n + n / 4 + i]);
        EXPECT_EQ(as_nv21[n + 2 * i + 1], as_i420[n + i]);
    }
    // 7 is NV12, which this decoder does not offer although the YUV converters know it.
    info.set_pixelfmt = 7;
    EXPECT_EQ(opencv_decode_image(odd.data(), static_cast<int>(odd.size()), 1, &info), -1);
    EXPECT_EQ(opencv_decode_image(odd.data(), 0, 1, &info), -1);
    uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(opencv_decode_image(junk, sizeof junk, 0, &info), -1);
}

// Only JPEG, PNG, BMP, TIFF, WebP and PNM reach OpenCV's readers. A DICOM
// preamble without elements makes the DICOM reader abort the process.
TEST(OpencvCodec, OnlyKnownSignaturesAreDecoded) {
    if (!testsupport::tool_available("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    testsupport::TempDir dir("hal_formats");
    // code is the expected return: 0 for a format that is passed to OpenCV, -1 for one that is
    // refused.
    struct Case {
        const char *name;
        int code;
    } cases[] = {{"a.jpg", 0},  {"a.png", 0},  {"a.bmp", 0},  {"a.tiff", 0}, {"a.webp", 0},
                 {"a.ppm", 0},  {"a.pgm", 0},  {"a.gif", -1}, {"a.sgi", -1}, {"a.pam", -1},
                 {"a.sun", -1}, {"a.xwd", -1}, {"a.exr", -1}};
    for (const Case &c : cases) {
        const std::string path = dir.file(c.name);
        // ffmpeg picks the encoder from the file extension. The odd 33 x 17 size lets the same
        // pictures also show the cut to an even width of 32.
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=s=33x17 -frames:v 1 " + path;
        if (testsupport::run_command(cmd) != 0) {
            // A format ffmpeg cannot write is reported as a failure, but the loop goes on so that
            // the other formats are still tried.
            ADD_FAILURE() << cmd;
            continue;
        }
        std::vector<uint8_t> bytes = testsupport::read_bytes(path);
        HAL_OPENCV_DECODE_INFO info{};
        info.set_pixelfmt = BL_RAW_VDATA_NV21;
        EXPECT_EQ(opencv_decode_image(bytes.data(), static_cast<int>(bytes.size()), 0, &info), c.code) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(info.width, 33u) << c.name;
            EXPECT_EQ(info.yuv_width, 32) << c.name;
        }
    }
    // The DICOM mark sits at offset 128, after a preamble of free content, so 128 zeros and DICM
    // make the shortest file that carries it.
    std::vector<uint8_t> dicom(128, 0);
    for (char ch : std::string("DICM"))
        dicom.push_back(static_cast<uint8_t>(ch));
    HAL_OPENCV_DECODE_INFO info{};
    EXPECT_EQ(opencv_decode_image(dicom.data(), static_cast<int>(dicom.size()), 0, &info), -1);
    // A WebP header that the WebP reader would not take (its start code is
    // wrong) would go on to the DICOM reader.
    std::vector<uint8_t> webp = {'R', 'I', 'F', 'F', 200, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ', 100, 0, 0, 0,
                                 0x50, 3, 0, 0x9D, 1, 0x24, 0x21, 0, 0x11, 0};
    // The literal is 30 bytes long. Zeros up to 128 put DICM at the offset where a DICOM reader
    // looks, so one buffer carries both signatures.
    webp.resize(128, 0);
    for (char ch : std::string("DICM"))
        webp.push_back(static_cast<uint8_t>(ch));
    EXPECT_EQ(opencv_decode_image(webp.data(), static_cast<int>(webp.size()), 0, &info), -1);
    webp[25] = 0x2A;  // the right start code: the WebP reader takes it and fails it
    EXPECT_EQ(opencv_decode_image(webp.data(), static_cast<int>(webp.size()), 0, &info), -1);
    // A PNM signature needs white space after the digit (P7 is PAM).
    const uint8_t p7[] = {'P', '7', '\n', '1', ' ', '1', '\n'};
    EXPECT_EQ(opencv_decode_image(p7, sizeof p7, 0, &info), -1);
}

}  // namespace

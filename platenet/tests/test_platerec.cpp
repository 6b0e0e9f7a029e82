// Plate recogniser: creation checks, the no-plate result, region handling and
// work-buffer growth (also beyond the int range), denormalised boxes, injected character-network output through process_net,
// the post-processing filter, the text field bound, the letter/digit maps
// and the line split of the parsers' toolkit.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "net_files.h"
#include "platenet/platerec.h"
#include "testsupport/testsupport.h"

namespace {

using pn_test::digit_and_letter_names;

// A character network ending in a region layer of 8 x 2 cells, one anchor of
// one cell, 36 classes; no weights (its outputs are injected).
std::string ocr_cfg()
{
    // The 41 filters must equal num x (coords + 1 + classes) = 1 x (4 + 1 + 36); changing the
    // classes means changing both numbers.
    return "[net]\nwidth=8\nheight=2\nchannels=3\n\n"
           "[convolutional]\nfilters=41\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
           "[region]\nclasses=36\ncoords=4\nnum=1\nanchors=1,1\n";
}

// Builds a recogniser from files in its own temporary directory. The directory is declared first,
// so it outlives the release of the handle in the destructor. A country without a parser, such as
// the default "xx", leaves the characters as the network gives them.
struct Recogniser {
    pn_test::TempDir dir;
    iv_platerec_t *h = nullptr;
    explicit Recogniser(const std::string &country = "xx", int classes = 36)
    {
        // Written first because the data file has to hold its path.
        const std::string names = dir.write("chars.names", digit_and_letter_names());
        const std::string data =
            dir.write("plate.data", "country=" + country + "\nclasses=" + std::to_string(classes) + "\nnames=" + names + "\n");
        const std::string cfg = dir.write("ocr.cfg", ocr_cfg());
        // Set before creation so that the network is built for the CPU.
        gpu_index = -1;
        h = iv_platerec_create(nullptr, nullptr, data.c_str(), cfg.c_str(), "", nullptr, nullptr, nullptr, 0, 0);
    }
    ~Recogniser() { iv_platerec_release(h); }
};

// Region output with a character at each given cell of row 0: objectness 1,
// class cls at 0.9, a box of one cell.
void inject_characters(iv_platerec_t *h, const std::vector<std::pair<int, int>> &cells)
{
    // The injected values go straight into the output of the last layer, where process_net looks
    // for them, so this must run before that call and no forward pass may come between.
    layer *last = &h->ocr_net->layers[h->ocr_net->n - 1];
    float *out = static_cast<float *>(last->output);
    const int wh = last->w * last->h;
    std::memset(out, 0, sizeof(float) * static_cast<size_t>(last->outputs));
    // The output is stored plane by plane: value c of a cell lies at c x wh + cell. With wh = 16,
    // the score of class 12 in column 6 is at (5 + 12) x 16 + 6 = 278. Columns must stay below 8
    // to remain in row 0. Planes 2 and 3 keep their zeros, and a region layer scales the anchor by
    // exp(0) = 1, which gives the box of one cell.
    for (auto [col, cls] : cells) {
        out[0 * wh + col] = 0.5f;
        out[1 * wh + col] = 0.5f;
        out[4 * wh + col] = 1.0f;
        out[(5 + cls) * wh + col] = 0.9f;
    }
}

TEST(PlateRecogniser, InjectedOutputReadsLeftToRightWithoutParser)
{
    Recogniser r;
    ASSERT_NE(r.h, nullptr);
    EXPECT_EQ(r.h->mode, 1);
    EXPECT_EQ(r.h->capacity, 76800);
    EXPECT_EQ(r.h->parser, nullptr);
    // Cells 6, 1, 4 hold C, 7, A: read left to right as "7AC".
    inject_characters(r.h, {{6, 12}, {1, 7}, {4, 10}});
    const int32_t roi[] = {10, 5, 89, 24};  // 80 x 20
    EXPECT_EQ(iv_platerec_process_net(r.h, 200, 100, roi), 0);
    EXPECT_STREQ(r.h->text, "7AC");
    EXPECT_EQ(r.h->num_chars, 3);
    EXPECT_EQ(r.h->plate_type, 0);
    EXPECT_EQ(r.h->roi_w, 80);
    EXPECT_EQ(r.h->roi_h, 20);
    // Matches the injected objectness of 1, not the class score of 0.9.
    EXPECT_FLOAT_EQ(r.h->plate_score, 1.0f);
    EXPECT_EQ(std::vector<int>(r.h->out_cls, r.h->out_cls + 3), (std::vector<int>{7, 10, 12}));
    // Boxes in region pixels, one cell each (10 x 10), in reading order.
    EXPECT_EQ(r.h->out_box[0][0], 10);
    // Region pixels per cell are 80 / 8 = 10, so the character in column 6 starts at 60 and the
    // one in column 1 at 10.
    EXPECT_EQ(r.h->out_box[2][0], 60);
    EXPECT_EQ(std::vector<int>(r.h->used, r.h->used + 3), (std::vector<int>{1, 1, 1}));
}

TEST(PlateRecogniser, ZeroRegionGivesNoPlateWithoutRunningANetwork)
{
    Recogniser r;
    ASSERT_NE(r.h, nullptr);
    std::vector<uint8_t> picture(3 * 64 * 32, 100);
    const int32_t zero[] = {0, 0, 0, 0};
    // The network counts its runs; comparing the count afterwards shows that the region was
    // refused before any forward pass.
    const int runs = r.h->ocr_net->runs;
    EXPECT_EQ(iv_platerec_process(r.h, picture.data(), 64, 32, zero), -1);
    EXPECT_STREQ(r.h->text, "--");
    EXPECT_EQ(r.h->num_chars, 0);
    EXPECT_EQ(r.h->sub_idx, -1);
    EXPECT_EQ(r.h->plate_type, -1);
    EXPECT_EQ(r.h->ocr_net->runs, runs);
    // The path that skips the network must refuse the same region in the same way.
    EXPECT_EQ(iv_platerec_process_net(r.h, 64, 32, zero), -1);
    EXPECT_STREQ(r.h->text, "--");
    EXPECT_EQ(iv_platerec_process(nullptr, picture.data(), 64, 32, nullptr), -1);
    EXPECT_EQ(iv_platerec_process(r.h, nullptr, 64, 32, nullptr), -1);
}

TEST(PlateRecogniser, LargeRegionGrowsTheBufferAndASmallerOneReusesIt)
{
    Recogniser r;
    ASSERT_NE(r.h, nullptr);
    const int w = 500, hh = 400;
    std::vector<uint8_t> picture(3 * w * hh);
    // The pattern makes misplaced cuts visible: modulo 256, one column further changes a byte by
    // 7, one row by 500 x 7 = 172 and one plane by 200000 x 7 = 192, so a wrong offset of that
    // kind fails the comparison.
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<uint8_t>(i * 7);
    const int32_t big[] = {0, 0, 399, 299};  // 120000 pixels
    EXPECT_GE(iv_platerec_process(r.h, picture.data(), w, hh, big), 0);
    // The initial 76800 is too small for 400 x 300, and the buffer grows to just the pixels
    // needed.
    EXPECT_EQ(r.h->capacity, 400 * 300);
    // Cut-out: plane 1 row 2 of the region is plane 1 row 2 of the picture.
    EXPECT_EQ(0, std::memcmp(r.h->rgb + 400 * 300 + 2 * 400, picture.data() + w * hh + 2 * w, 400));
    const int32_t small[] = {50, 60, 149, 109};
    EXPECT_GE(iv_platerec_process(r.h, picture.data(), w, hh, small), 0);
    EXPECT_EQ(r.h->capacity, 400 * 300);
    EXPECT_EQ(r.h->roi_w, 100);
    // The planes are packed by the size of the current region, not by the capacity: plane 2 starts
    // at 2 x 100 x 50 although the buffer could hold 120000 pixels a plane. Row 3 of the region is
    // row 60 + 3 = 63 of the picture, from column 50.
    EXPECT_EQ(0, std::memcmp(r.h->rgb + 100 * 50 * 2 + 100 * 3, picture.data() + 2 * w * hh + 63 * w + 50, 100));
    // A region reaching past the picture is clamped to it.
    const int32_t past[] = {450, 350, 900, 900};
    EXPECT_GE(iv_platerec_process(r.h, picture.data(), w, hh, past), 0);
    // The last valid column and row are 499 and 399, since region corners are inclusive; the
    // corner inside the picture stays where it was.
    EXPECT_EQ(std::vector<int>(r.h->roi_box, r.h->roi_box + 4), (std::vector<int>{450, 350, 499, 399}));
    // One wholly outside gives the no-plate result instead of an empty cut.
    const int32_t outside[] = {600, 600, 700, 700};
    EXPECT_EQ(iv_platerec_process(r.h, picture.data(), w, hh, outside), -1);
    EXPECT_STREQ(r.h->text, "--");
}

// A picture of w x h x 3 bytes that reads as zeros, mapped without
// reserving memory.
struct HugePicture {
    // The casts come before the products: 3 x 65536 x 65537 is 12885098496 bytes, which int
    // arithmetic could not hold.
    size_t size;
    void *data;
    HugePicture(int w, int h) : size(3 * static_cast<size_t>(w) * static_cast<size_t>(h))
    {
        // Private anonymous pages read as zeros, and a read-only mapping needs no storage of its
        // own for them, so the test can pass a valid pointer to some 12 GB.
        data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~HugePicture()
    {
        // A failed mmap returns MAP_FAILED, not null, so this is the value to test before
        // unmapping.
        if (data != MAP_FAILED)
            munmap(data, size);
    }
    const uint8_t *bytes() const { return static_cast<const uint8_t *>(data); }
};

TEST(PlateRecogniser, RegionsBeyondTheIntRangeAreRefusedOrClamped)
{
    Recogniser r;
    ASSERT_NE(r.h, nullptr);
    const int w = 65536, hh = 65537;  // w x h overflows int
    HugePicture picture(w, hh);
    ASSERT_NE(picture.data, MAP_FAILED);
    const int32_t zeros[4] = {0, 0, 0, 0};
    // A null region stands for the whole picture. A refused case expects a region box of zeros;
    // only the small region is read. Its 100 x 50 pixels show that the size of the region decides,
    // not that of the picture. The INT_MAX margin would overflow if added to 199 in 32 bits; the
    // inverted and negative-margin cases test the same sums from the other side.
    const struct {
        const char *name;
        int pw, ph;
        const int32_t *roi;
        int32_t roi_box[4];
        int margin;
        bool read;
    } cases[] = {
        {"whole picture", w, hh, nullptr, {0, 0, 0, 0}, 0, false},
        {"region beyond int", w, hh, (const int32_t[]){0, 0, w - 1, hh - 1}, {0, 0, 0, 0}, 0, false},
        {"int32 extremes clamped to the picture", w, hh, (const int32_t[]){INT_MIN, INT_MIN, INT_MAX, INT_MAX},
         {0, 0, 0, 0}, 0, false},
        {"margin at the int32 end", w, hh, (const int32_t[]){100, 100, 199, 149}, {0, 0, 0, 0}, INT_MAX, false},
        {"small region of a huge picture", w, hh, (const int32_t[]){100, 200, 199, 249}, {100, 200, 199, 249}, 0,
         true},
        {"inverted at the extremes", w, hh, (const int32_t[]){INT_MAX, INT_MAX, INT_MIN, INT_MIN}, {0, 0, 0, 0},
         0, false},
        {"negative margin at the extremes", 64, 32, (const int32_t[]){INT_MAX, 0, INT_MAX, 10}, {0, 0, 0, 0},
         INT_MIN, false},
        {"picture of no width", 0, 32, nullptr, {0, 0, 0, 0}, 0, false},
        {"picture of int32-minimum size", INT_MIN, INT_MIN, nullptr, {0, 0, 0, 0}, 0, false},
        {"all zero", w, hh, zeros, {0, 0, 0, 0}, 0, false},
    };
    for (const auto &c : cases) {
        r.h->margin = c.margin;
        // Kept to show that a refused region does not enlarge the work buffer.
        const int capacity = r.h->capacity;
        const int got = iv_platerec_process(r.h, picture.bytes(), c.pw, c.ph, c.roi);
        // These checks must precede the process_net call at the end of the loop, which sizes the
        // region again on the same handle.
        EXPECT_EQ(std::vector<int>(r.h->roi_box, r.h->roi_box + 4), std::vector<int>(c.roi_box, c.roi_box + 4))
            << c.name;
        if (c.read) {
            EXPECT_GE(got, 0) << c.name;
            EXPECT_EQ(r.h->roi_w, c.roi_box[2] - c.roi_box[0] + 1) << c.name;
        } else {
            EXPECT_EQ(got, -1) << c.name;
            EXPECT_STREQ(r.h->text, "--") << c.name;
            EXPECT_EQ(r.h->roi_w, 0) << c.name;
            EXPECT_EQ(r.h->capacity, capacity) << c.name;
        }
        // The post-processing of computed outputs sizes the region alike.
        EXPECT_EQ(iv_platerec_process_net(r.h, c.pw, c.ph, c.roi) >= 0, c.read) << c.name;
    }
    r.h->margin = 0;
}

TEST(PlateRecogniser, DenormalisedBoxesSaturateAndNotANumberGivesZero)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The first and third values are scaled by w, the second and fourth by h, then 0.5 is added
    // and the fraction dropped: 0.25 x 100 + 0.5 = 25.5 gives 25, and 0.012 x 100 + 0.5 = 1.7
    // gives 1. In C++ the conversion of a float outside the int range is undefined, so products
    // such as 3e9 must be limited to INT_MAX before it, and NaN turned into 0.
    const struct {
        float in[4];
        float w, h;
        int32_t out[4];
    } cases[] = {
        {{0.25f, 0.5f, 0.75f, 1.0f}, 100, 40, {25, 20, 75, 40}},
        {{-0.004f, 0.0f, 0.004f, 0.012f}, 100, 100, {0, 0, 0, 1}},  // +0.5 then toward zero
        {{nan, 0.5f, inf, -inf}, 100, 40, {0, 20, INT_MAX, INT_MIN}},
        {{1e10f, -1e10f, 3e9f, -3e9f}, 1, 1, {INT_MAX, INT_MIN, INT_MAX, INT_MIN}},
        {{0.5f, 0.5f, 0.5f, 0.5f}, nan, inf, {0, INT_MAX, 0, INT_MAX}},
        {{0.0f, 0.75f, 0.0f, 0.75f}, inf, 4e9f, {0, INT_MAX, 0, INT_MAX}},  // 0 x inf is NaN
    };
    for (const auto &c : cases) {
        // Filled with 7, which no case expects, so a value left unwritten shows.
        int32_t out[4] = {7, 7, 7, 7};
        iv_platerec_denorm_bb_to_int(out, c.in, c.w, c.h);
        EXPECT_EQ(std::vector<int32_t>(out, out + 4), std::vector<int32_t>(c.out, c.out + 4))
            << c.in[0] << " " << c.w;
    }
}

TEST(PlateRecogniser, CreationChecksTheDataFileAndTheClassCount)
{
    pn_test::TempDir dir;
    const std::string names = dir.write("n.names", digit_and_letter_names());
    const std::string cfg = dir.write("ocr.cfg", ocr_cfg());
    // The first three cases lack a country, a usable class count and a names path, and share one
    // message. The fourth names a file that does not exist. The last has a valid data file that
    // disagrees with the network's 36 classes. The texts are compared as printed, spelling
    // included.
    const struct {
        std::string data;
        const char *message;
    } cases[] = {
        {"classes=36\nnames=" + names + "\n", "iv_platerec_create: Invalid data file: "},
        {"country=de\nclasses=0\nnames=" + names + "\n", "iv_platerec_create: Invalid data file: "},
        {"country=de\nclasses=36\n", "iv_platerec_create: Invalid data file: "},
        {"country=de\nclasses=36\nnames=" + dir.path("missing.names") + "\n",
         "iv_platerec_create: Failed to load names from "},
        {"country=de\nclasses=35\nnames=" + names + "\n",
         "iv_platerec_create: Number of char_classes missmatch: cfg(36) & data(35)\n"},
    };
    gpu_index = -1;
    for (const auto &c : cases) {
        const std::string data = dir.write("case.data", c.data);
        testsupport::StdoutCapture capture;
        iv_platerec_t *h =
            iv_platerec_create(nullptr, nullptr, data.c_str(), cfg.c_str(), "", nullptr, nullptr, nullptr, 0, 0);
        // Capturing ends before the checks, so that a failure report of the test itself still
        // reaches the output.
        const std::string out = capture.stop();
        EXPECT_EQ(h, nullptr) << c.data;
        // Searched for as a part of the output because some of the messages go on with a path.
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    Recogniser de("de");
    ASSERT_NE(de.h, nullptr);
    // The country in the data file selects the parser; "xx" in the first test gives none.
    EXPECT_EQ(de.h->parser, iv_platerec_de_recognize_lpn);
    EXPECT_EQ(iv_platerec_release(nullptr), -1);
}

// A post-processing handle of 36 classes and no parser.
struct PostHandle {
    pn_test::TempDir dir;
    iv_platerec_t *h;
    explicit PostHandle(const std::string &names = digit_and_letter_names())
    {
        // The temporary path string lives until the end of the full expression, so its c_str()
        // stays valid throughout the call. No network files are involved: the tests supply the
        // detections themselves.
        h = iv_platerec_pp_create("xx", dir.write("n.names", names).c_str(), nullptr);
    }
    ~PostHandle() { iv_platerec_release(h); }
};

// One detection as the tests write it: box corners x0, y0, x1, y1, then a single class and its
// score.
struct Detection {
    int box[4];
    int cls;
    float score;
};

// Lays detections out as the post-processing takes them: four coordinates each, and a score row of
// classes + 1 floats. With 36 classes a row has 37 values: the class scores at 0 to 35 and the
// score of the detection itself at 36. Both get the same score here. The class must be below the
// class count, or it would overwrite that last value.
int post(iv_platerec_t *h, const std::vector<Detection> &ds, int roi_w, int roi_h)
{
    std::vector<int32_t> boxes;
    std::vector<float> scores;
    for (const auto &d : ds) {
        boxes.insert(boxes.end(), d.box, d.box + 4);
        std::vector<float> row(h->classes + 1, 0.0f);
        row[d.cls] = d.score;
        row[h->classes] = d.score;
        scores.insert(scores.end(), row.begin(), row.end());
    }
    return iv_platerec_postprocess(h, boxes.data(), scores.data(), static_cast<int>(ds.size()), roi_w, roi_h,
                                   nullptr, nullptr);
}

TEST(PlateRecogniser, PostProcessingFilterTable)
{
    PostHandle p;
    ASSERT_NE(p.h, nullptr);
    // Region 200 x 80: heights below 10 are dropped when y1 < 16.
    const struct {
        const char *name;
        Detection d;
        bool kept;
    } cases[] = {
        {"score 0.29", {{10, 20, 20, 40}, 1, 0.29f}, false},
        {"score 0.3", {{10, 20, 20, 40}, 1, 0.3f}, true},
        {"aspect 0.1", {{10, 20, 110, 30}, 1, 0.9f}, false},
        {"aspect 0.15", {{10, 20, 110, 35}, 1, 0.9f}, true},
        {"aspect 6", {{10, 10, 15, 40}, 1, 0.9f}, true},
        {"aspect 7", {{10, 5, 15, 40}, 1, 0.9f}, false},
        {"small and high", {{10, 6, 20, 15}, 1, 0.9f}, false},
        {"small but low enough", {{10, 7, 20, 16}, 1, 0.9f}, true},
    };
    for (const auto &c : cases) {
        // One handle serves all cases, so each call must replace the candidates of the one before.
        post(p.h, {c.d}, 200, 80);
        EXPECT_EQ(p.h->num_cand, c.kept ? 1 : 0) << c.name;
        EXPECT_STREQ(p.h->text, c.kept ? "1" : "") << c.name;
    }
    // 33 passing detections: the 33rd is ignored.
    std::vector<Detection> many;
    // Boxes 4 wide and 20 high have an aspect of 5 and pass the filter, so only the limit of 32
    // candidates can drop one.
    for (int i = 0; i < 33; ++i)
        many.push_back({{i * 5, 20, i * 5 + 4, 40}, i % 10, 0.9f});
    post(p.h, many, 200, 80);
    EXPECT_EQ(p.h->num_cand, 32);
    EXPECT_EQ(p.h->num_chars, 32);
    // Equal x0 + x1: the later detection goes first.
    post(p.h, {{{10, 20, 30, 40}, 1, 0.9f}, {{12, 20, 28, 40}, 2, 0.9f}, {{0, 20, 8, 40}, 3, 0.9f}}, 200, 80);
    // The sums x0 + x1 are 40, 40 and 8: class 3 comes first, and of the two equal sums the later
    // class 2 precedes class 1.
    EXPECT_STREQ(p.h->text, "321");
    // Best classes: the 8 best in order, ties to the lower id.
    std::vector<int32_t> box = {0, 0, 10, 20};
    std::vector<float> row(37, 0.0f);
    row[5] = 0.5f;
    row[3] = 0.5f;
    row[20] = 0.7f;
    row[36] = 0.7f;
    // Called directly because the helper gives each detection a single class, while the ranking
    // needs several. The last value, 0.7, is the score of the detection and takes no part in the
    // ranking.
    iv_platerec_postprocess(p.h, box.data(), row.data(), 1, 50, 20, nullptr, nullptr);
    EXPECT_EQ(p.h->cand_cls[0][0], 20);
    EXPECT_EQ(p.h->cand_cls[0][1], 3);
    EXPECT_EQ(p.h->cand_cls[0][2], 5);
    EXPECT_FLOAT_EQ(p.h->cand_score[0][1], 0.5f);
}

TEST(PlateRecogniser, TextKeepsWithinItsFieldWithLongLabels)
{
    std::string names;
    for (int i = 0; i < 36; ++i)
        names += std::string(20, static_cast<char>('a' + i % 26)) + "\n";
    PostHandle p(names);
    ASSERT_NE(p.h, nullptr);
    std::vector<Detection> five;
    for (int i = 0; i < 5; ++i)
        five.push_back({{i * 20, 20, i * 20 + 10, 40}, i, 0.9f});
    post(p.h, five, 200, 80);
    EXPECT_EQ(p.h->num_chars, 5);
    // Five labels of 20 letters would need 100 characters. The text stops after the third whole
    // label rather than cutting the fourth, while the character count above still reports all
    // five.
    EXPECT_EQ(std::string(p.h->text), std::string(20, 'a') + std::string(20, 'b') + std::string(20, 'c'));
    EXPECT_STREQ(iv_platerec_cid2string(p.h, -1), "");
    EXPECT_STREQ(iv_platerec_cid2string(p.h, 36), "");
}

TEST(PlateRecogniser, LetterDigitMaps)
{
    PostHandle p;
    ASSERT_NE(p.h, nullptr);
    // Sets up one character with its ranked classes. Ranks not given get class -1 and score 0, so
    // nothing from an earlier case remains among the alternatives.
    auto set = [&](std::vector<int> cls, std::vector<float> score) {
        p.h->num_chars = 1;
        p.h->order[0] = 0;
        for (int k = 0; k < 8; ++k) {
            p.h->cand_cls[0][k] = k < static_cast<int>(cls.size()) ? cls[k] : -1;
            p.h->cand_score[0][k] = k < static_cast<int>(score.size()) ? score[k] : 0.0f;
        }
    };
    // Class ids follow the names file, digits 0 to 9 and then the letters from 10, so O is 10 + 14
    // = 24.
    const int O = 10 + ('O' - 'A');
    set({O, 0, 5}, {0.9f, 0.02f, 0.01f});
    // The digit 0 is among the alternatives with 0.02 and is taken from there, which the result 1
    // reports. With 0.01 in the next case the class still ends as 0, but the result is 0: only the
    // return value tells the two ways apart.
    EXPECT_EQ(iv_platerec_letter_to_digit_p(p.h, 0), 1);
    EXPECT_EQ(p.h->cand_cls[0][0], 0);
    set({O, 0}, {0.9f, 0.01f});
    EXPECT_EQ(iv_platerec_letter_to_digit_p(p.h, 0), 0);
    EXPECT_EQ(p.h->cand_cls[0][0], 0);
    set({3, 9, 5}, {0.9f, 0.2f, 0.1f});
    EXPECT_EQ(iv_platerec_digit_to_letter_p(p.h, 0), 0);
    // There is no letter among the alternatives and 3 has no letter that resembles it, so the
    // digit stays.
    EXPECT_EQ(p.h->cand_cls[0][0], 3);
    // Letters tried with no alternatives, so only the fixed map can answer. A digit of -1 marks a
    // letter that has none and must keep its own id.
    const struct {
        char letter;
        int digit;
    } letters[] = {{'A', 4}, {'B', 8}, {'D', 0}, {'G', 6}, {'I', 1}, {'L', 1}, {'Q', 0}, {'S', 5}, {'T', 7}, {'X', -1}};
    for (const auto &c : letters) {
        const int id = 10 + (c.letter - 'A');
        set({id}, {0.9f});
        iv_platerec_letter_to_digit_p(p.h, 0);
        EXPECT_EQ(p.h->cand_cls[0][0], c.digit < 0 ? id : c.digit) << c.letter;
    }
    // Indexed by the digit; a zero character marks 3 and 9, which stay as they are. The map is not
    // one to one: 2 and 7 both become Z, while the other direction turns T into 7 and leaves the
    // table above without a Z.
    const char digits[] = {'O', 'I', 'Z', 0, 'A', 'S', 'G', 'Z', 'B', 0};
    for (int d = 0; d <= 9; ++d) {
        set({d}, {0.9f});
        EXPECT_EQ(iv_platerec_digit_to_letter_p(p.h, 0), 0);
        EXPECT_EQ(p.h->cand_cls[0][0], digits[d] ? 10 + (digits[d] - 'A') : d) << d;
    }
    set({12, 3}, {0.9f, 0.5f});
    // The best class is C, already a letter, so there is nothing to convert despite the digit in
    // second place.
    EXPECT_EQ(iv_platerec_digit_to_letter_p(p.h, 0), 0);
}

TEST(PlateRecogniser, LineSplitOfTwoRows)
{
    PostHandle p;
    ASSERT_NE(p.h, nullptr);
    // Puts boxes into the handle as if a reading had found them, with the order equal to the
    // index. Callers give the boxes by rising x, as the split would otherwise meet them after
    // sorting.
    auto place = [&](const std::vector<std::array<int, 4>> &boxes) {
        p.h->num_cand = p.h->num_chars = static_cast<int>(boxes.size());
        for (size_t i = 0; i < boxes.size(); ++i) {
            std::memcpy(p.h->cand_box[i], boxes[i].data(), sizeof p.h->cand_box[i]);
            p.h->order[i] = static_cast<int>(i);
        }
        p.h->roi_w = 120;
    };
    // Upper row of 3 small characters, lower row of 5; candidates in x order.
    place({{10, 20, 20, 50}, {15, 2, 22, 14}, {30, 20, 40, 50}, {35, 2, 42, 14}, {50, 20, 60, 50},
           {55, 2, 62, 14}, {70, 20, 80, 50}, {90, 20, 100, 50}});
    int32_t up = -1, low = -1;
    // The 2 acts as the least number of characters for an upper row; the three small boxes, which
    // end at y 14 above the others' top at 20, satisfy it.
    iv_platerec_split_bbs(p.h, 2, &up, &low);
    EXPECT_EQ(up, 3);
    EXPECT_EQ(low, 5);
    // The order holds candidate indices: the upper row first, then the lower, each from left to
    // right. The boxes themselves are not moved.
    EXPECT_EQ(std::vector<int>(p.h->order, p.h->order + 8), (std::vector<int>{1, 3, 5, 0, 2, 4, 6, 7}));
    place({{10, 20, 20, 50}, {15, 2, 22, 14}, {30, 20, 40, 50}, {35, 2, 42, 14}, {50, 20, 60, 50},
           {55, 2, 62, 14}, {70, 20, 80, 50}, {90, 20, 100, 50}});
    iv_platerec_split_bbs(p.h, 4, &up, &low);
    // Three characters fall short of the 4 asked for, so the upper row is discarded and the
    // character count drops from 8 to the 5 of the lower row.
    EXPECT_EQ(up, 0);
    EXPECT_EQ(low, 5);
    EXPECT_EQ(p.h->num_chars, 5);
    // One row: order unchanged.
    place({{10, 20, 20, 50}, {30, 20, 40, 50}, {50, 21, 60, 51}});
    // The third box is one pixel lower than the others, too little to make a second row.
    iv_platerec_split_bbs(p.h, 2, &up, &low);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(low, 3);
}

TEST(PlateRecogniser, PlateReaderWrappers)
{
    pn_test::TempDir dir;
    const std::string names = dir.write("n.names", digit_and_letter_names());
    const std::string subs = dir.write("s.names", "de\nfr\nit\n");
    int classes = -1, subcount = -1;
    iv_platerec_t *h = zuvdnn_platerec_pp_create("xx", names.c_str(), subs.c_str(), &classes, &subcount);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(classes, 36);
    EXPECT_EQ(subcount, 3);
    std::vector<int32_t> boxes = {0, 0, 10, 20, 20, 0, 30, 20};
    std::vector<float> scores(2 * 37, 0.0f);
    // Each detection has 37 scores, so the second row starts at 37: class 11, B, at 48 and the
    // detection's own score at 73.
    scores[5] = scores[36] = 0.9f;
    scores[37 + 11] = scores[37 + 36] = 0.8f;
    const float sub_scores[] = {0.1f, 0.7f, 0.2f};
    int corr = -1, l_idx = -1;
    const char *sub = nullptr;
    EXPECT_STREQ(zuvdnn_platerec_postprocess(h, boxes.data(), scores.data(), 2, sub_scores, nullptr, 40, 20, &corr,
                                             &l_idx, &sub),
                 "5B");
    EXPECT_EQ(corr, 0);
    EXPECT_EQ(l_idx, 0);
    // The highest of the three sub scores, 0.7, is at index 1, which is the second line of the sub
    // names file.
    EXPECT_STREQ(sub, "fr");
    EXPECT_EQ(h->sub_idx, 1);
    // Without a handle the text wrappers return an empty string rather than a null pointer, so the
    // result can still be read as a string.
    EXPECT_STREQ(zuvdnn_platerec_predict(nullptr, nullptr, 0, 0), "");
    EXPECT_STREQ(zuvdnn_platerec_postprocess(nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                             &sub),
                 "");
    EXPECT_EQ(zuvdnn_platerec_release(h), 0);
    EXPECT_EQ(zuvdnn_platerec_release(nullptr), -1);
}

}  // namespace

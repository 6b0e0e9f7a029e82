// Character post-processing on degenerate input, for every country: regions
// of no pixel, boxes far outside the region or at the int32 extremes, and
// the parsers' box toolkit on such boxes.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "net_files.h"
#include "platenet/platerec.h"

namespace {

const char *const kCountries[] = {"kr", "us", "de", "jp", "gb", "pl", "it", "fr", "at",
                                  "eu", "be", "ch", "es", "nl", "ru", "lu", "pt", "xx"};

// A post-processing handle of 199 classes (the jp parser's count; the
// others read the digits and letters among them).
struct CountryHandle {
    pn_test::TempDir dir;
    iv_platerec_t *h;
    explicit CountryHandle(const char *country)
    {
        std::string names = pn_test::digit_and_letter_names();
        for (int i = 36; i < 199; ++i)
            names += "c" + std::to_string(i) + "\n";
        h = iv_platerec_pp_create(country, dir.write("n.names", names).c_str(), nullptr);
    }
    ~CountryHandle() { iv_platerec_release(h); }
};

struct Box {
    int32_t x0, y0, x1, y1;
    int cls;
};

struct Reading {
    int result;
    std::string text;
    int num_chars;
};

Reading post(iv_platerec_t *h, const std::vector<Box> &boxes, int roi_w, int roi_h)
{
    std::vector<int32_t> corners;
    std::vector<float> scores;
    for (const Box &b : boxes) {
        corners.insert(corners.end(), {b.x0, b.y0, b.x1, b.y1});
        std::vector<float> row(h->classes + 1, 0.0f);
        row[b.cls] = 0.9f;
        row[h->classes] = 0.9f;
        scores.insert(scores.end(), row.begin(), row.end());
    }
    int32_t corr = 0, l_idx = 0;
    const int r = iv_platerec_postprocess(h, corners.data(), scores.data(), static_cast<int>(boxes.size()), roi_w,
                                          roi_h, &corr, &l_idx);
    return {r, h->text, h->num_chars};
}

std::vector<Box> two_ordinary_boxes()
{
    return {{10, 10, 20, 30, 1}, {22, 10, 32, 30, 2}};
}

TEST(PlateDegenerate, RegionOfNoPixelReadsAsNoPlateForEveryCountry)
{
    const struct {
        int roi_w, roi_h;
    } regions[] = {{0, 60}, {120, 0}, {0, 0}, {-5, 60}, {120, -1}, {INT_MIN, INT_MIN}};
    for (const char *country : kCountries) {
        CountryHandle c(country);
        ASSERT_NE(c.h, nullptr) << country;
        for (const auto &r : regions) {
            // A reading before shows that nothing of it is left behind.
            post(c.h, two_ordinary_boxes(), 120, 60);
            const Reading got = post(c.h, two_ordinary_boxes(), r.roi_w, r.roi_h);
            EXPECT_EQ(got.result, -1) << country << " " << r.roi_w << "x" << r.roi_h;
            EXPECT_EQ(got.text, "") << country;
            EXPECT_EQ(got.num_chars, 0) << country;
            EXPECT_EQ(c.h->num_cand, 0) << country;
            EXPECT_EQ(c.h->plate_type, -1) << country;
            // The wrapper gives the empty text as well.
            int corr = 7, l_idx = 7;
            const char *sub = nullptr;
            const std::vector<int32_t> corners = {10, 10, 20, 30, 22, 10, 32, 30};
            std::vector<float> scores(2 * (c.h->classes + 1), 0.0f);
            scores[1] = scores[c.h->classes] = 0.9f;
            scores[c.h->classes + 1 + 2] = scores[2 * c.h->classes + 1] = 0.9f;
            EXPECT_STREQ(zuvdnn_platerec_postprocess(c.h, corners.data(), scores.data(), 2, nullptr, nullptr,
                                                     r.roi_w, r.roi_h, &corr, &l_idx, &sub),
                         "")
                << country;
            EXPECT_EQ(corr, 0) << country;
            EXPECT_STREQ(sub, "") << country;
        }
        // A region of one pixel is a region: the parser runs.
        const Reading one = post(c.h, two_ordinary_boxes(), 1, 1);
        EXPECT_NE(one.result, -1) << country;
    }
}

TEST(PlateDegenerate, FarOutBoxesKeepTheirLeftToRightOrder)
{
    // Without a parser the text is every candidate's class in order of
    // x0 + x1, a sum that does not fit 32 bits at the extremes.
    CountryHandle c("xx");
    ASSERT_NE(c.h, nullptr);
    const struct {
        const char *name;
        std::vector<Box> boxes;
        const char *text;
    } cases[] = {
        {"right extreme last", {{INT_MAX - 10, 10, INT_MAX, 30, 11}, {10, 10, 20, 30, 10}}, "AB"},
        {"left extreme first", {{10, 10, 20, 30, 10}, {INT_MIN, 10, INT_MIN + 10, 30, 11}}, "BA"},
        {"both extremes", {{INT_MAX - 10, 10, INT_MAX, 30, 12}, {INT_MIN, 10, INT_MIN + 10, 30, 10},
                           {0, 10, 10, 30, 11}}, "ABC"},
        {"plus and minus 4e8", {{400000000, 10, 400000010, 30, 3}, {-400000000, 10, -399999990, 30, 1},
                                {5, 10, 15, 30, 2}}, "123"},
    };
    for (const auto &t : cases) {
        const Reading got = post(c.h, t.boxes, 120, 60);
        EXPECT_EQ(got.result, 0) << t.name;
        EXPECT_EQ(got.text, t.text) << t.name;
    }
    // A box spanning the whole int32 range is far too wide for a character,
    // one inverted across it far too tall; an inverted box of character
    // proportions at the extremes is kept.
    EXPECT_EQ(post(c.h, {{INT_MIN, 0, INT_MAX, 20, 1}}, 120, 60).text, "");
    EXPECT_EQ(post(c.h, {{INT_MAX, INT_MAX, INT_MAX - 10, INT_MIN, 1}}, 120, 60).text, "");
    EXPECT_EQ(post(c.h, {{INT_MAX, INT_MAX, INT_MAX - 10, INT_MAX - 30, 1}}, 120, 60).text, "1");
}

TEST(PlateDegenerate, EveryParserReadsAroundFarOutBoxes)
{
    // A plate line with boxes at the extremes and +-4e8 beside it: each
    // parser settles a reading of at most the candidates it was given.
    std::vector<Box> boxes;
    const int line[] = {10, 11, 1, 2, 3, 4};
    for (int i = 0; i < 6; ++i)
        boxes.push_back({10 + 12 * i, 10, 20 + 12 * i, 30, line[i]});
    const std::vector<Box> far = {{INT_MIN, 10, INT_MIN + 10, 30, 5},   {INT_MAX - 10, 10, INT_MAX, 30, 6},
                                  {400000000, 10, 400000010, 30, 7},     {-400000000, 10, -399999990, 30, 8},
                                  {40, INT_MIN, 50, INT_MIN + 20, 9},    {40, INT_MAX - 20, 50, INT_MAX, 9},
                                  {INT_MIN, INT_MIN, INT_MIN + 10, INT_MIN + 20, 12}};
    for (const char *country : kCountries) {
        CountryHandle c(country);
        ASSERT_NE(c.h, nullptr) << country;
        for (const Box &b : far) {
            std::vector<Box> all = boxes;
            all.push_back(b);
            for (int roi_w : {1, 120, INT_MAX}) {
                const Reading got = post(c.h, all, roi_w, 60);
                EXPECT_LE(got.num_chars, 7) << country;
                for (int i = 0; i < got.num_chars; ++i) {
                    EXPECT_GE(c.h->order[i], 0) << country;
                    EXPECT_LT(c.h->order[i], c.h->num_cand) << country;
                }
            }
        }
    }
}

// The toolkit on candidates placed by hand, as a parser leaves them.
struct Toolkit {
    CountryHandle c{"xx"};
    void place(const std::vector<std::array<int32_t, 4>> &boxes, int roi_w = 120)
    {
        c.h->num_cand = c.h->num_chars = static_cast<int>(boxes.size());
        for (size_t i = 0; i < boxes.size(); ++i) {
            std::memcpy(c.h->cand_box[i], boxes[i].data(), sizeof c.h->cand_box[i]);
            c.h->order[i] = static_cast<int>(i);
            c.h->cand_cls[i][0] = static_cast<int>(i);
            c.h->cand_score[i][0] = 0.9f;
        }
        c.h->roi_w = roi_w;
    }
    std::vector<int> order() const { return std::vector<int>(c.h->order, c.h->order + c.h->num_chars); }
};

TEST(PlateDegenerate, LineSplitMeasuresFarBoxesWithoutOverflow)
{
    Toolkit t;
    const struct {
        const char *name;
        std::vector<std::array<int32_t, 4>> boxes;
        int roi_w;
        int upper, lower;
    } cases[] = {
        // Same height, 4e8 apart: two groups side by side, joined back.
        {"4e8 apart", {{0, 10, 10, 30}, {400000000, 10, 400000010, 30}}, 100, 0, 2},
        {"extremes apart", {{INT_MIN, 10, INT_MIN + 10, 30}, {INT_MAX - 10, 10, INT_MAX, 30}}, 100, 0, 2},
        // A box of the full int32 height chains everything after it.
        {"full height", {{0, INT_MIN, 10, INT_MAX}, {12, 0, 22, 20}, {24, 0, 34, 20}}, 120, 0, 3},
        // Two rows at the int32 extremes of y: upper and lower lines.
        {"rows at the extremes",
         {{0, INT_MAX - 20, 10, INT_MAX}, {5, INT_MIN, 15, INT_MIN + 20}, {12, INT_MAX - 20, 22, INT_MAX},
          {17, INT_MIN, 27, INT_MIN + 20}, {24, INT_MAX - 20, 34, INT_MAX}, {29, INT_MIN, 39, INT_MIN + 20}},
         120, 3, 3},
        // A region of no width measures against one pixel.
        {"no width", {{0, 10, 10, 30}, {12, 10, 22, 30}}, 0, 0, 2},
        {"negative width", {{0, 10, 10, 30}, {12, 10, 22, 30}}, INT_MIN, 0, 2},
    };
    for (const auto &k : cases) {
        t.place(k.boxes, k.roi_w);
        int32_t up = -1, low = -1;
        EXPECT_EQ(iv_platerec_split_bbs(t.c.h, 2, &up, &low), 0) << k.name;
        EXPECT_EQ(up, k.upper) << k.name;
        EXPECT_EQ(low, k.lower) << k.name;
    }
}

TEST(PlateDegenerate, SizeFiltersOnBoxesAsWideAsTheInt32Range)
{
    Toolkit t;
    // Lower line P, M, N: M overlaps both neighbours across 2^32 pixels and
    // goes; the neighbours' widths sum beyond 32 bits.
    t.place({{INT_MIN, 0, 0, 20}, {INT_MIN + 1, 0, INT_MAX - 1, 20}, {0, 0, INT_MAX, 20}});
    int32_t up = 0, low = 3;
    iv_platerec_remove_overlapped_bbs(t.c.h, &up, &low);
    EXPECT_EQ(low, 2);
    EXPECT_EQ(t.order(), (std::vector<int>{0, 2}));
    // Upper line of three boxes 2^31 wide: the first is kept (its right
    // edge within 1.7 median widths of the second's). In the lower line one
    // box of the full int32 height makes the mean height 2^32 / 5: no box
    // lies within its band, so the line empties.
    t.place({{-1000000000, 0, 1000000000, 20}, {-999999990, 0, 1147483647, 20}, {-999999980, 0, 1147483647, 20},
             {0, 30, 10, 50}, {12, 30, 22, 50}, {24, 30, 34, 50}, {36, INT_MIN, 46, INT_MAX}, {48, 30, 58, 50}});
    up = 3;
    low = 5;
    iv_platerec_remove_outlier_bbs(t.c.h, &up, &low, 1);
    EXPECT_EQ(up, 3);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(t.order(), (std::vector<int>{0, 1, 2}));
    // The same lower line without the tall box keeps its four.
    t.place({{0, 30, 10, 50}, {12, 30, 22, 50}, {24, 30, 34, 50}, {48, 30, 58, 50}});
    up = 0;
    low = 4;
    iv_platerec_remove_outlier_bbs(t.c.h, &up, &low, 1);
    EXPECT_EQ(low, 4);
}

}  // namespace

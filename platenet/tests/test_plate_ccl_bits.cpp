// Bit-packed labelling against byte-mode labelling of the same pictures:
// components, runs, tables, erasing and the prepared picture must agree.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platenet/plate_image.h"

namespace {

using Plane = std::vector<uint8_t>;

struct Picture {
    std::string name;
    int w, h;
    Plane px;  // one byte per pixel, 0 or 255
};

Plane pack(const Plane &px, int w, int h)
{
    Plane bits(static_cast<size_t>(w / 8) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (px[static_cast<size_t>(y) * w + x])
                bits[static_cast<size_t>(y) * (w / 8) + x / 8] |= static_cast<uint8_t>(1u << (x % 8));
    return bits;
}

Plane unpack(const Plane &bits, int w, int h)
{
    Plane px(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[static_cast<size_t>(y) * w + x] = (bits[static_cast<size_t>(y) * (w / 8) + x / 8] >> (x % 8)) & 1 ? 255 : 0;
    return px;
}

Picture random_picture(int w, int h, double density, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    Picture p{"random " + std::to_string(w) + "x" + std::to_string(h) + " seed " + std::to_string(seed), w, h,
              Plane(static_cast<size_t>(w) * h)};
    for (auto &v : p.px)
        v = on(rng) ? 255 : 0;
    return p;
}

Picture drawn(const std::string &name, int w, int h, const std::vector<std::string> &rows)
{
    Picture p{name, w, h, Plane(static_cast<size_t>(w) * h, 0)};
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            if (rows[y][x] == '#')
                p.px[y * w + x] = 255;
    return p;
}

std::vector<Picture> pictures()
{
    std::vector<Picture> all;
    all.push_back(drawn("edges only", 16, 6,
                        {"################", "#..............#", "#..............#", "#..............#",
                         "#..............#", "################"}));
    all.push_back(drawn("corner touch and diagonal", 16, 8,
                        {"................", ".#..............", "..#....#........", "........#.......",
                         ".........#......", "..........#.....", "................", "................"}));
    all.push_back(drawn("u shape", 16, 7,
                        {"................", ".#...#..##......", ".#...#..........", ".#...#...###....",
                         ".#####..........", "................", "................"}));
    all.push_back(drawn("runs over byte edges", 24, 5,
                        {"........................", ".#######################", ".########.#######.######",
                         "...............########.", "........................"}));
    Picture full{"full", 32, 9, Plane(32 * 9, 255)};
    all.push_back(full);
    // About 40000 single-pixel runs: more than the labeller collects.
    Picture many{"run limit", 400, 202, Plane(400 * 202, 0)};
    for (int y = 1; y < 201; ++y)
        for (int x = 1 + (y % 2); x < 399; x += 2)
            many.px[static_cast<size_t>(y) * 400 + x] = 255;
    all.push_back(many);
    const struct {
        int w, h;
        double density;
    } random_cases[] = {{64, 48, 0.3}, {96, 31, 0.45}, {320, 240, 0.2}, {8, 5, 0.6}, {40, 40, 0.55}, {128, 16, 0.9}};
    uint32_t seed = 11;
    for (const auto &c : random_cases)
        for (int rep = 0; rep < 3; ++rep)
            all.push_back(random_picture(c.w, c.h, c.density, seed++));
    return all;
}

struct Labelling {
    int kept;
    std::vector<int> tables;  // every result field and run of the context
    Plane picture;            // the picture afterwards, one byte per pixel
};

Labelling label(iv_ccl_t *ctx, const Picture &p, bool bits, int lo, int hi, int erase)
{
    Plane img = bits ? pack(p.px, p.w, p.h) : p.px;
    Labelling out;
    out.kept = iv_ccl(ctx, img.data(), p.w, p.h, bits ? 1 : 0, lo, hi, erase);
    out.tables = {ctx->comp_count, ctx->run_count, ctx->pixel_total};
    for (int r = 0; r < ctx->run_count; ++r)
        out.tables.insert(out.tables.end(), {ctx->run_start[r], ctx->run_end[r], ctx->run_next[r]});
    for (int k = 0; k < ctx->comp_count; ++k)
        out.tables.insert(out.tables.end(), {ctx->comp_head[k], ctx->comp_pixels[k], ctx->comp_box[k][0],
                                             ctx->comp_box[k][1], ctx->comp_box[k][2], ctx->comp_box[k][3]});
    out.picture = bits ? unpack(img, p.w, p.h) : img;
    if (bits) {
        // The stop mark: the first byte of the last row is 1.
        EXPECT_EQ(img[static_cast<size_t>(p.h - 1) * (p.w / 8)], 1);
    }
    return out;
}

TEST(PlateImage, BitPackedLabellingEqualsByteMode)
{
    iv_ccl_t *bytes = iv_ccl_create(8192), *bits = iv_ccl_create(8192);
    ASSERT_NE(bytes, nullptr);
    ASSERT_NE(bits, nullptr);
    const struct {
        int lo, hi, erase;
    } ranges[] = {{1, 1 << 30, 0}, {3, 40, 1}, {2, 6, 0}, {1, 2, 1}};
    int found = 0;
    for (const Picture &p : pictures()) {
        for (const auto &r : ranges) {
            SCOPED_TRACE(testing::Message() << p.name << " sizes " << r.lo << ".." << r.hi << " erase " << r.erase);
            const Labelling a = label(bytes, p, false, r.lo, r.hi, r.erase);
            const Labelling b = label(bits, p, true, r.lo, r.hi, r.erase);
            EXPECT_EQ(a.kept, b.kept);
            EXPECT_EQ(a.tables, b.tables);
            // All rows but the last, which holds the stop mark.
            const size_t upper = static_cast<size_t>(p.w) * (p.h - 1);
            EXPECT_EQ(Plane(a.picture.begin(), a.picture.begin() + upper),
                      Plane(b.picture.begin(), b.picture.begin() + upper));
            found += a.kept;
        }
    }
    EXPECT_GT(found, 0);
    // The run limit picture stops at 32767 runs in both modes.
    iv_ccl(bits, pack(pictures()[5].px, 400, 202).data(), 400, 202, 1, 1, 1, 0);
    EXPECT_EQ(bits->run_count, 32767);
    iv_ccl_release(bytes);
    iv_ccl_release(bits);
}

TEST(PlateImage, BitPackedLabellingOfKnownShapes)
{
    iv_ccl_t *ctx = iv_ccl_create(8);
    // A U whose arms meet at the bottom, then a bar to its right: two
    // components, the U first.
    const std::vector<Picture> all = pictures();
    Plane u = pack(all[2].px, 16, 7);
    ASSERT_EQ(iv_ccl(ctx, u.data(), 16, 7, 1, 1, 100, 0), 3);
    EXPECT_EQ(ctx->comp_pixels[0], 11);
    EXPECT_EQ(std::vector<int>(ctx->comp_box[0], ctx->comp_box[0] + 4), (std::vector<int>{1, 1, 5, 4}));
    EXPECT_EQ(ctx->comp_pixels[1], 2);
    EXPECT_EQ(ctx->comp_pixels[2], 3);
    // Foreground only on the border rows and columns: nothing.
    Plane edges = pack(all[0].px, 16, 6);
    EXPECT_EQ(iv_ccl(ctx, edges.data(), 16, 6, 1, 1, 100, 0), 0);
    EXPECT_EQ(edges[2 * 2] & 1, 0);
    EXPECT_EQ(edges[2 * 2 + 1] & 0x80, 0);
    // Erasing clears exactly the rejected component's bits.
    Plane d = pack(all[1].px, 16, 8);
    ASSERT_EQ(iv_ccl(ctx, d.data(), 16, 8, 1, 3, 100, 1), 1);  // the 4-pixel diagonal
    EXPECT_EQ(ctx->comp_pixels[0], 4);
    EXPECT_EQ(d[1 * 2] & 0x02, 0);     // the 2-pixel corner pair is gone
    EXPECT_EQ(d[2 * 2] & 0x04, 0);
    EXPECT_EQ(d[2 * 2] & 0x80, 0x80);  // the diagonal stays
    // A width that is not a multiple of 8 finds nothing.
    Plane odd(3 * 5, 0xff);
    EXPECT_EQ(iv_ccl(ctx, odd.data(), 20, 5, 1, 1, 100, 0), 0);
    EXPECT_EQ(ctx->run_count, 0);
    iv_ccl_release(ctx);
}

}  // namespace

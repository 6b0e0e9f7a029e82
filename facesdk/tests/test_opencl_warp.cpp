// OpenCL warps on a real OpenCL runtime (pocl): the affine kernel against the
// CPU reference routine (bit for bit) and cv::warpAffine (within one level),
// the perspective correction against its references, tables and failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "opencl/opencl_warp.h"
#include "image/warp.h"

namespace {

// Runs the affine and perspective warps on an OpenCL device and compares the pixels with CPU
// routines and OpenCV. The data path is source planes, an affine pass into affine_out_, then a
// perspective pass that reads that result and writes pers1_out_ or pers4_out_. The device states
// are built once for the suite, affine first because the perspective states are set up from it,
// and SetUp refills the shared outputs before each test. Output batches hold eight patches of
// three 72 x 72 planes, with rows 96 bytes apart.
constexpr int kN = 8, kC = 3, kOH = 72, kOW = 72, kStep = 96;
// Comes to 8 * 3 * 72 * 96 = 165888 bytes, including the 24 padding bytes at the end of each row.
constexpr size_t kOutBytes = size_t(kN) * kC * kOH * kStep;
// Fills outputs before a run, so that bytes a warp must not write can be recognised. A real pixel
// may have this value too, so it proves something only in padding and after refused calls.
constexpr unsigned char kSentinel = 0xAB;

// A three-plane source of smooth gradients with some texture, planes rows x
// step bytes back to back.
std::vector<unsigned char> make_source(int rows, int cols, int step, unsigned seed) {
    // The seed fixes the texture, so a failing case can be repeated.
    std::mt19937 rng(seed);
    // Bytes between cols and step stay 0, so a kernel reading into the padding would show up as
    // dark pixels.
    std::vector<unsigned char> s(size_t(step) * rows * 3, 0);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                // The plane index shifts the waves, so mixed-up planes do not go unnoticed. Values
                // lie between 8 and 248, and the noise adds -4 to 4, so clamping does not flatten
                // the picture.
                const double v = 128 + 90 * std::sin(0.11 * x + 0.07 * y + c) + 30 * std::cos(0.23 * y - 0.05 * x * c);
                s[size_t(c) * rows * step + size_t(y) * step + x] =
                    static_cast<unsigned char>(std::min(255.0, std::max(0.0, v + int(rng() % 9) - 4)));
            }
    return s;
}

// Patches, planes and rows follow each other without gaps: at(buf, 1, 2, 3, 4) is byte ((1 * 3 +
// 2) * 72 + 3) * 96 + 4 = 34852. An x from 72 to 95 reaches the padding, which several tests use.
unsigned char &at(std::vector<unsigned char> &buf, int n, int c, int y, int x) {
    return buf[((size_t(n) * kC + c) * kOH + y) * kStep + x];
}

// One OpenCL affine + perspective state pair for the whole suite (building
// the program is the slow part).
class OpenclWarp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The buffers must exist before the states, because their addresses are handed over once
        // here and the later process calls name no output.
        affine_out_ = new std::vector<unsigned char>(kOutBytes, kSentinel);
        pers1_out_ = new std::vector<unsigned char>(kOutBytes, kSentinel);
        pers4_out_ = new std::vector<unsigned char>(kOutBytes, kSentinel);
        // Return codes are kept and checked in SetUp, so a machine without a device fails each
        // test with a clear message.
        affine_rc_ = affine_cl_initialze(&affine_, reinterpret_cast<unsigned long>(affine_out_->data()));
        // The last argument is the grid: one matrix for the whole patch, or 4 x 4 tiles with a
        // matrix each.
        pers1_rc_ = perspective_cl_initialze(&pers1_, &affine_, reinterpret_cast<unsigned long>(pers1_out_->data()), 1);
        pers4_rc_ = perspective_cl_initialze(&pers4_, &affine_, reinterpret_cast<unsigned long>(pers4_out_->data()), 4);
    }
    static void TearDownTestSuite() {
        affine_cl_release(&affine_);  // the affine state goes first, as in the model
        perspective_cl_release(&pers1_);
        perspective_cl_release(&pers4_);
        // Freed after the states, which were set up on this memory.
        delete affine_out_;
        delete pers1_out_;
        delete pers4_out_;
    }
    // A failed assertion here skips the test body, so no test runs on a half-built state. The
    // refill removes the pixels of the previous test.
    void SetUp() override {
        ASSERT_EQ(affine_rc_, CL_SUCCESS) << "no usable OpenCL device";
        ASSERT_EQ(pers1_rc_, CL_SUCCESS);
        ASSERT_EQ(pers4_rc_, CL_SUCCESS);
        std::fill(affine_out_->begin(), affine_out_->end(), kSentinel);
        std::fill(pers1_out_->begin(), pers1_out_->end(), kSentinel);
        std::fill(pers4_out_->begin(), pers4_out_->end(), kSentinel);
    }

    // The CPU reference of one affine run with the same tables.
    static std::vector<unsigned char> reference_affine(const std::vector<unsigned char> &src, int rows, int cols,
                                                       int step, const AffineMatrix *mats) {
        std::vector<float> inv(6 * kN);
        for (int n = 0; n < kN; ++n) {
            // Six floats make 24 bytes. The copy is then inverted in place, because the warp walks
            // over output pixels and needs the way back to the source; the caller's matrices stay
            // as they were.
            std::memcpy(&inv[6 * n], mats[n].m, 24);
            retransformationM_f32(&inv[6 * n]);
        }
        // Per matrix, 72 steps for the source x followed by 72 for the source y.
        std::vector<int32_t> delta(2 * kOW * kN);
        AdeltaAndBdelta_n_initialize(inv.data(), kN, kOW, delta.data());
        // Starts with the same fill as the device output, so the two can be compared byte for byte
        // with the padding included.
        std::vector<unsigned char> out(kOutBytes, kSentinel);
        // Uses the weight table of the affine state, so that state must be initialised before this
        // is called.
        remapBilinear_8U_NC_cl(src.data(), kN, kC, rows, cols, step, out.data(), kOH, kOW, kStep, delta.data(),
                               inv.data(), affine_.wtab_cpu);
        return out;
    }

    static warpTrans_cl affine_, pers1_, pers4_;
    static std::vector<unsigned char> *affine_out_, *pers1_out_, *pers4_out_;
    static int affine_rc_, pers1_rc_, pers4_rc_;
};

warpTrans_cl OpenclWarp::affine_, OpenclWarp::pers1_, OpenclWarp::pers4_;
std::vector<unsigned char> *OpenclWarp::affine_out_, *OpenclWarp::pers1_out_, *OpenclWarp::pers4_out_;
int OpenclWarp::affine_rc_, OpenclWarp::pers1_rc_, OpenclWarp::pers4_rc_;

// Similarity patches around a face: scale, rotation and centre per patch,
// some reaching beyond the source so that the border is exercised.
std::vector<AffineMatrix> face_patch_mats(int rows, int cols, unsigned seed, bool with_border) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0, 1);
    std::vector<AffineMatrix> mats;
    for (int n = 0; n < kN; ++n) {
        // Scales run from 0.45 to 1.35 and angles from -0.4 to 0.4 radians.
        const float scale = 0.45f + 0.9f * unit(rng);
        const float angle = (unit(rng) - 0.5f) * 0.8f;
        // With a border, patches 0, 3 and 6 may have their centre up to 20 pixels outside the
        // source; the others keep the margin of 40.
        const float margin = with_border && n % 3 == 0 ? -20.0f : 40.0f;
        const float cx = margin + unit(rng) * (cols - 2 * margin), cy = margin + unit(rng) * (rows - 2 * margin);
        // The offsets of the matrix are chosen so that (cx, cy) lands on the patch centre: a * cx
        // - b * cy + 36 - a * cx + b * cy = 36, and likewise for y.
        const float a = scale * std::cos(angle), b = scale * std::sin(angle);
        // source -> output: rotate/scale about (cx, cy) onto the patch centre.
        AffineMatrix m(a, -b, 36 - a * cx + b * cy, b, a, 36 - b * cx - a * cy);
        // Replaces x by 71 - x, so column 0 becomes column 71. This covers a matrix with a
        // negative determinant, which rotation and scaling alone do not produce.
        if (n == 4)
            m = AffineMatrix(-m.m[0], -m.m[1], 71 - m.m[2], m.m[3], m.m[4], m.m[5]);  // mirrored patch
        mats.push_back(m);
    }
    return mats;
}

TEST(OpenclWarpTables, WeightsAndDeltas) {
    // The table is allocated by the callee and released by the caller with free.
    short *tab = nullptr;
    ASSERT_EQ(interTab_creatAndInitialize(&tab), 0);
    ASSERT_NE(tab, nullptr);
    // Position (i, j) counts 1/32 pixel steps down and across; weights sum to 32768. For (8, 24)
    // the first is 24 * 8 * 32 = 6144 and the second 24 * 24 * 32 = 18432. At (0, 0) the full
    // weight of 32768 does not fit a short and is stored as 32767.
    struct {
        int i, j;
        short w[4];
    } cases[] = {
        {0, 0, {32767, 0, 0, 0}},       {0, 16, {16384, 16384, 0, 0}}, {16, 0, {16384, 0, 16384, 0}},
        {16, 16, {8192, 8192, 8192, 8192}}, {31, 31, {32, 992, 992, 30752}}, {8, 24, {6144, 18432, 2048, 6144}},
    };
    for (const auto &c : cases)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(tab[4 * (c.i * 32 + c.j) + k], c.w[k]) << c.i << "," << c.j << "," << k;
    std::free(tab);

    // Two matrices of six values. The table depends on the first value of each matrix row, the
    // change of source x and y per output column.
    const float m[12] = {0.5f, 0, 0, -1.25f, 0, 0, 2.0f, 0, 0, 0.0004f, 0, 0};
    std::vector<int32_t> d(2 * 2 * 72);
    ASSERT_EQ(AdeltaAndBdelta_n_initialize(m, 2, 72, d.data()), 0);
    // Steps are scaled by 1024 and rounded per column, not summed up, so errors do not grow along
    // the row. With 0.0004, column 1 gives 0.41 and becomes 0, column 2 gives 0.82 and becomes 1.
    for (int x = 0; x < 72; ++x) {
        EXPECT_EQ(d[x], std::lround(x * 0.5f * 1024));
        EXPECT_EQ(d[72 + x], std::lround(x * -1.25f * 1024));
        EXPECT_EQ(d[144 + x], x * 2048);
        EXPECT_EQ(d[216 + x], std::lround(x * 0.0004f * 1024));
    }
    int32_t *single = nullptr;
    // The second matrix on its own must give the same 144 numbers as the second half of the batch
    // table.
    ASSERT_EQ(AdeltaAndBdelta_initialize(m + 6, 72, &single), 0);
    EXPECT_EQ(std::memcmp(single, d.data() + 144, 144 * sizeof(int32_t)), 0);
    std::free(single);
}

TEST_F(OpenclWarp, IdentityCopiesTopLeftAndLeavesPadding) {
    const auto src = make_source(72, 72, kStep, 1);
    // A default AffineMatrix is the identity. The full weight of 32767 still copies exactly: for
    // 255, (255 * 32767 + 16384) >> 15 is 255.
    std::vector<AffineMatrix> mats(kN);  // identity
    ASSERT_EQ(affine_cl_process(&affine_, const_cast<unsigned char *>(src.data()), 72, 72, kStep, mats.data()),
              CL_SUCCESS);
    auto &out = *affine_out_;
    for (int n = 0; n < kN; ++n)
        for (int c = 0; c < kC; ++c)
            for (int y = 0; y < kOH; ++y) {
                for (int x = 0; x < kOW; ++x)
                    ASSERT_EQ(at(out, n, c, y, x), src[size_t(c) * 72 * kStep + y * kStep + x])
                        << n << " " << c << " " << y << " " << x;
                // Columns 72 to 95 are padding and must still hold the fill.
                for (int x = kOW; x < kStep; ++x)
                    ASSERT_EQ(at(out, n, c, y, x), kSentinel) << "padding written";
            }
}

TEST_F(OpenclWarp, HalfPixelShiftIsTheRoundedMean) {
    const auto src = make_source(80, 90, kStep, 2);
    // The matrix leads from source to output, so output x reads source x + 0.5, halfway between
    // two neighbours. The source is 90 wide, so x + 1 is still a real pixel for the last column.
    std::vector<AffineMatrix> mats(kN, AffineMatrix(1, 0, -0.5f, 0, 1, 0));  // output x = source x - 0.5
    ASSERT_EQ(affine_cl_process(&affine_, const_cast<unsigned char *>(src.data()), 80, 90, kStep, mats.data()),
              CL_SUCCESS);
    auto &out = *affine_out_;
    for (int n = 0; n < kN; ++n)
        for (int c = 0; c < kC; ++c)
            for (int y = 0; y < kOH; ++y)
                for (int x = 0; x < kOW; ++x) {
                    const int a = src[size_t(c) * 80 * kStep + y * kStep + x];
                    const int b = src[size_t(c) * 80 * kStep + y * kStep + x + 1];
                    // Both neighbours weigh 16384, half of 32768; the third 16384 rounds halves
                    // up. For 10 and 11 the result is 11.
                    ASSERT_EQ(at(out, n, c, y, x), (16384 * a + 16384 * b + 16384) >> 15) << x << "," << y;
                }
}

TEST_F(OpenclWarp, AffineMatchesReferenceAndOpenCV) {
    // The sources differ in height, width and step, so swapping any of these would be noticed. The
    // last one is no larger than a patch, so more samples fall on the border.
    const struct {
        int rows, cols, step;
        bool border;
        unsigned seed;
    } cases[] = {{144, 144, 160, false, 3}, {144, 144, 160, true, 4}, {200, 150, 192, true, 5}, {72, 72, 96, true, 6}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.rows << "x" << tc.cols << " border " << tc.border);
        const auto src = make_source(tc.rows, tc.cols, tc.step, tc.seed);
        const auto mats = face_patch_mats(tc.rows, tc.cols, tc.seed, tc.border);
        ASSERT_EQ(affine_cl_process(&affine_, const_cast<unsigned char *>(src.data()), tc.rows, tc.cols, tc.step,
                                    mats.data()),
                  CL_SUCCESS);
        auto &out = *affine_out_;
        const auto ref = reference_affine(src, tc.rows, tc.cols, tc.step, mats.data());
        // Covers the padding too, as both buffers started with the same fill.
        ASSERT_EQ(std::memcmp(out.data(), ref.data(), kOutBytes), 0) << "device and CPU reference differ";

        int worst = 0;
        for (int n = 0; n < kN; ++n)
            for (int c = 0; c < kC; ++c) {
                // Wraps the plane without copying it; the const_cast is needed because cv::Mat
                // takes a plain pointer, and the plane is only read.
                cv::Mat plane(tc.rows, tc.cols, CV_8UC1, const_cast<unsigned char *>(src.data()) + size_t(c) * tc.rows * tc.step,
                              tc.step);
                cv::Mat m(2, 3, CV_32F, const_cast<float *>(mats[n].m));
                cv::Mat expected;
                // Takes the forward matrix, since without WARP_INVERSE_MAP OpenCV inverts it
                // itself. Replicating the border repeats the edge pixel for samples outside the
                // source.
                cv::warpAffine(plane, expected, m, cv::Size(kOW, kOH), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
                for (int y = 0; y < kOH; ++y)
                    for (int x = 0; x < kOW; ++x)
                        worst = std::max(worst, std::abs(int(at(out, n, c, y, x)) - int(expected.at<uchar>(y, x))));
            }
        // The CPU reference must match exactly, while OpenCV's own fixed-point arithmetic is
        // allowed one level.
        EXPECT_LE(worst, 1);
    }
}

TEST_F(OpenclWarp, AffineAgreesWithTheCpuBlobWarp) {
    const int rows = 144, cols = 144, step = 160;
    const auto src = make_source(rows, cols, step, 7);
    const auto mats = face_patch_mats(rows, cols, 7, true);
    ASSERT_EQ(affine_cl_process(&affine_, const_cast<unsigned char *>(src.data()), rows, cols, step, mats.data()),
              CL_SUCCESS);
    hiSVP_IMAGE_S img{};
    // The planar image has an address and a step per plane, all three pointing into the same
    // source buffer.
    for (int c = 0; c < 3; ++c) {
        img.au64VirAddr[c] = reinterpret_cast<uintptr_t>(src.data() + size_t(c) * rows * step);
        img.au32Stride[c] = step;
    }
    img.u32Width = cols;
    img.u32Height = rows;
    img.enType = SVP_IMAGE_TYPE_U8C3_PLANAR;
    std::vector<unsigned char> cpu(kOutBytes, 0);
    int worst = 0;
    for (int n = 0; n < kN; ++n) {
        hiSVP_BLOB_S blob{};
        blob.enType = SVP_BLOB_TYPE_U8;
        blob.u32Stride = kStep;
        // One blob per patch, 3 * 72 * 96 = 20736 bytes apart, which is the layout that at()
        // expects.
        blob.u64VirAddr = reinterpret_cast<uintptr_t>(cpu.data() + size_t(n) * kC * kOH * kStep);
        blob.u32Num = 1;
        blob.unShape.stWhc.u32Width = kOW;
        blob.unShape.stWhc.u32Height = kOH;
        blob.unShape.stWhc.u32Chn = kC;
        warp_affine(img, blob, mats[n], kOH, 3, nullptr);
    }
    // Compares the visible 72 columns only; the padding differs because this buffer was filled
    // with 0.
    for (int n = 0; n < kN; ++n)
        for (int c = 0; c < kC; ++c)
            for (int y = 0; y < kOH; ++y)
                for (int x = 0; x < kOW; ++x)
                    worst = std::max(worst, std::abs(int(at(*affine_out_, n, c, y, x)) - int(at(cpu, n, c, y, x))));
    EXPECT_LE(worst, 1);
}

TEST_F(OpenclWarp, ZeroCorrectionsKeepTheAffineOutput) {
    const auto src = make_source(144, 144, 160, 8);
    const auto mats = face_patch_mats(144, 144, 8, true);
    ASSERT_EQ(affine_cl_process(&affine_, const_cast<unsigned char *>(src.data()), 144, 144, 160, mats.data()),
              CL_SUCCESS);
    // Room for 16 tiles of nine values per patch, as grid 4 needs. Grid 1 takes nine per patch
    // from the same pointers. Values are offsets from the identity, so zeros must change nothing.
    std::vector<int32_t> zeros(kN * 9 * 16, 0);
    std::vector<int32_t *> q(kN);
    for (int n = 0; n < kN; ++n)
        q[n] = zeros.data() + n * 9 * 16;
    // Takes no source image: the input is the output of the affine pass, which must have run
    // before.
    ASSERT_EQ(perspective_cl_process(&pers1_, q.data()), CL_SUCCESS);
    ASSERT_EQ(perspective_cl_process(&pers4_, q.data()), CL_SUCCESS);
    for (auto *out : {pers1_out_, pers4_out_})
        for (int n = 0; n < kN; ++n)
            for (int c = 0; c < kC; ++c)
                for (int y = 0; y < kOH; ++y) {
                    for (int x = 0; x < kOW; ++x)
                        ASSERT_EQ(at(*out, n, c, y, x), at(*affine_out_, n, c, y, x))
                            << (out == pers1_out_ ? "grid 1 " : "grid 4 ") << n << " " << c << " " << y << " " << x;
                    for (int x = kOW; x < kStep; ++x)
                        ASSERT_EQ(at(*out, n, c, y, x), kSentinel);
                }
}

// Random Q12 corrections as the alignment network produces them (a few
// percent of the frame).
std::vector<int32_t> random_corrections(int grid, unsigned seed) {
    std::mt19937 rng(seed);
    // In Q12, 4096 stands for 1.0, so big reaches 3.0 either way and small about 0.002.
    std::uniform_int_distribution<int32_t> big(-4096 * 3, 4096 * 3), small(-8, 8);
    std::vector<int32_t> v(size_t(kN) * 9 * grid * grid);
    // The last three of each nine values are the bottom row of the matrix, which sets the divisor.
    // They are multiplied by pixel positions, so even small values have a large effect.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (i % 9 >= 6) ? small(rng) : big(rng);
    return v;
}

TEST_F(OpenclWarp, PerspectiveMatchesReferencesAndOpenCV) {
    const auto src = make_source(144, 144, 160, 9);
    const auto mats = face_patch_mats(144, 144, 9, false);
    ASSERT_EQ(affine_cl_process(&affine_, const_cast<unsigned char *>(src.data()), 144, 144, 160, mats.data()),
              CL_SUCCESS);
    for (int grid : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "grid " << grid);
        warpTrans_cl *st = grid == 1 ? &pers1_ : &pers4_;
        std::vector<unsigned char> &out = grid == 1 ? *pers1_out_ : *pers4_out_;
        // Nine values for grid 1, 144 for grid 4; the pointers in q step through one shared array
        // by this amount.
        const int per = 9 * grid * grid;
        auto corr = random_corrections(grid, 100 + grid);
        std::vector<int32_t *> q(kN);
        for (int n = 0; n < kN; ++n)
            q[n] = corr.data() + n * per;
        ASSERT_EQ(perspective_cl_process(st, q.data()), CL_SUCCESS);

        // The integer corrections become one float matrix per tile, and the same matrices serve
        // both the CPU reference and OpenCV.
        std::vector<float> H(size_t(kN) * per);
        for (int n = 0; n < kN; ++n)
            dqf::perspective_tile_mats(q[n], grid, kOW, kOH, H.data() + n * per);
        std::vector<unsigned char> ref(kOutBytes, kSentinel);
        remapBilinear_perspective_8U_NC_grid_f32_cl(affine_out_->data(), kN, kC, 72, 72, kStep, ref.data(), kOH, kOW,
                                                    kStep, H.data(), st->wtab_cpu, grid);
        size_t differ = 0, changed = 0;
        int worst_ref = 0, worst_cv = 0;
        for (int n = 0; n < kN; ++n)
            for (int c = 0; c < kC; ++c) {
                cv::Mat plane(72, 72, CV_8UC1, affine_out_->data() + (size_t(n) * kC + c) * kOH * kStep, kStep);
                // The tile is 72 pixels wide for grid 1 and 18 for grid 4.
                const int tile = kOW / grid;
                // Here j counts tiles across and k down, so matrices are stored column by column.
                // In grid 4, j = 1 and k = 2 select matrix 6, for x from 18 to 35 and y from 36 to
                // 53.
                for (int j = 0; j < grid; ++j)
                    for (int k = 0; k < grid; ++k) {
                        cv::Mat h(3, 3, CV_32F, H.data() + n * per + 9 * (j * grid + k));
                        cv::Mat expected;
                        // These matrices already lead from output to source, hence the inverse
                        // flag. They take positions counted from the tile's own corner, so a
                        // tile-sized result is enough.
                        cv::warpPerspective(plane, expected, h, cv::Size(tile, tile),
                                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
                        for (int y = 0; y < tile; ++y)
                            for (int x = 0; x < tile; ++x) {
                                const int got = at(out, n, c, k * tile + y, j * tile + x);
                                const int r = at(ref, n, c, k * tile + y, j * tile + x);
                                differ += got != r;
                                changed += got != at(*affine_out_, n, c, k * tile + y, j * tile + x);
                                worst_ref = std::max(worst_ref, std::abs(got - r));
                                worst_cv = std::max(worst_cv, std::abs(got - int(expected.at<uchar>(y, x))));
                            }
                    }
            }
        // The relaxed-math division may differ from the host's in the last
        // bit, moving a sample by one sub-pixel step on rare pixels.
        EXPECT_LE(worst_ref, 1);
        // Allows 124 of the 124416 samples to differ.
        EXPECT_LE(differ, size_t(kN) * kC * kOH * kOW / 1000);
        EXPECT_LE(worst_cv, 1);
        // Without this, a kernel that merely copied its input could agree with a reference that
        // does the same.
        EXPECT_GT(changed, size_t(kN) * kC * kOH * kOW / 4) << "corrections had no effect";
        std::printf("grid %d: %zu of %d samples differ from the CPU reference\n", grid, differ, kN * kC * kOH * kOW);
    }
}

TEST_F(OpenclWarp, PerspectiveAgreesWithTheCpuTileWarp) {
    const auto src = make_source(144, 144, 160, 10);
    const auto mats = face_patch_mats(144, 144, 10, false);
    ASSERT_EQ(affine_cl_process(&affine_, const_cast<unsigned char *>(src.data()), 144, 144, 160, mats.data()),
              CL_SUCCESS);
    auto corr = random_corrections(4, 11);
    // Each patch has 4 * 4 * 9 = 144 values.
    std::vector<int32_t *> q(kN);
    for (int n = 0; n < kN; ++n)
        q[n] = corr.data() + n * 144;
    ASSERT_EQ(perspective_cl_process(&pers4_, q.data()), CL_SUCCESS);
    hiSVP_BLOB_S in{}, out{};
    in.enType = out.enType = SVP_BLOB_TYPE_U8;
    in.u32Stride = out.u32Stride = kStep;
    in.u32Num = out.u32Num = kN;
    in.unShape.stWhc = {72, 72, 3};
    out.unShape.stWhc = {72, 72, 3};
    std::vector<unsigned char> cpu(kOutBytes, 0);
    // The CPU routine starts from the device's affine result, so the comparison covers the
    // perspective step alone.
    in.u64VirAddr = reinterpret_cast<uintptr_t>(affine_out_->data());
    out.u64VirAddr = reinterpret_cast<uintptr_t>(cpu.data());
    for (int n = 0; n < kN; ++n)
        pers2blobs(in, out, q[n], nullptr, 4, 3, n, n);
    int worst = 0;
    for (int n = 0; n < kN; ++n)
        for (int c = 0; c < kC; ++c)
            for (int y = 0; y < kOH; ++y)
                for (int x = 0; x < kOW; ++x)
                    worst = std::max(worst, std::abs(int(at(*pers4_out_, n, c, y, x)) - int(at(cpu, n, c, y, x))));
    EXPECT_LE(worst, 1);
}

TEST_F(OpenclWarp, RefusedCallsLeaveTheOutputAlone) {
    // All zero and not initialised, so it stands for a state whose set-up was skipped.
    warpTrans_cl idle{};
    const auto src = make_source(72, 72, kStep, 12);
    std::vector<AffineMatrix> mats(kN);
    EXPECT_NE(affine_cl_process(&idle, const_cast<unsigned char *>(src.data()), 72, 72, kStep, mats.data()),
              CL_SUCCESS);
    EXPECT_NE(affine_cl_process(&affine_, nullptr, 72, 72, kStep, mats.data()), CL_SUCCESS);
    // A width of 100 does not fit a step of 96.
    EXPECT_NE(affine_cl_process(&affine_, const_cast<unsigned char *>(src.data()), 72, 100, kStep, mats.data()),
              CL_SUCCESS);
    std::vector<int32_t *> q(kN, nullptr);
    EXPECT_NE(perspective_cl_process(&pers1_, q.data()), CL_SUCCESS);
    EXPECT_NE(perspective_cl_process(&idle, q.data()), CL_SUCCESS);
    // SetUp filled the outputs, so an unchanged fill shows that the refusals came before any pixel
    // was written.
    for (unsigned char b : *affine_out_)
        ASSERT_EQ(b, kSentinel);
    for (unsigned char b : *pers1_out_)
        ASSERT_EQ(b, kSentinel);

    std::vector<unsigned char> mem(kOutBytes);
    warpTrans_cl pers{};
    // A perspective state cannot be built on an affine state that was not initialised. Release is
    // called after each failed attempt as well, so it has to cope with a partly built state.
    EXPECT_NE(perspective_cl_initialze(&pers, &idle, reinterpret_cast<unsigned long>(mem.data()), 1), CL_SUCCESS);
    perspective_cl_release(&pers);
    EXPECT_NE(perspective_cl_initialze(&pers, &affine_, reinterpret_cast<unsigned long>(mem.data()), 5), CL_SUCCESS);
    perspective_cl_release(&pers);
}

TEST_F(OpenclWarp, ProgramsFromFilesAndBinaries) {
    // A writable array, because mkstemp replaces the X characters with the name it chose.
    char path[] = "/tmp/facesdk_warp_cl_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, warp_cl, std::strlen(warp_cl)), static_cast<ssize_t>(std::strlen(warp_cl)));
    close(fd);
    cl_program p = build_program(affine_.context, affine_.device, path);
    EXPECT_NE(p, nullptr);
    // Called through the loader's table like the other OpenCL functions, so the test needs no
    // direct link to a library. The check is needed because a failed EXPECT_NE does not end the
    // test.
    if (p != nullptr)
        reinterpret_cast<decltype(&clReleaseProgram)>(dqf::opencl_entry("clReleaseProgram"))(p);
    // Removing the file turns the same path into the case of a missing source, which must answer
    // null.
    std::remove(path);
    EXPECT_EQ(build_program(affine_.context, affine_.device, path), nullptr);  // gone
    EXPECT_EQ(build_program(affine_.context, affine_.device, nullptr), nullptr);
    // Sixty-four equal bytes are no program for any device, so creation must answer null and not a
    // broken program.
    const std::vector<unsigned char> junk(64, 0x5A);
    EXPECT_EQ(create_program_from_binary(affine_.context, affine_.device, junk), nullptr);
    EXPECT_NE(create_device(), nullptr);
}

}  // namespace

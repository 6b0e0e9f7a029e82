// Making and releasing matrices: header layout, step, data placement, the
// size limits, and which headers iv_mat_release frees (ASan checks the frees).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>

#include "iv_matrix.h"

namespace {

struct LayoutCase {
    int rows, cols, type, step;
};

void PrintTo(const LayoutCase &c, std::ostream *os) {
    *os << c.rows << "x" << c.cols << " type " << c.type;
}

class CreateLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CreateLayout, StepAndDataBehindHeader) {
    const LayoutCase c = GetParam();
    iv_mat_t *m = iv_mat_create(c.rows, c.cols, c.type);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->rows, c.rows);
    EXPECT_EQ(m->cols, c.cols);
    EXPECT_EQ(m->step, c.step);
    EXPECT_EQ(m->data.p, reinterpret_cast<u08_t *>(m + 1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->data.p) % 8, 0u);
    // The whole data block is writable (ASan reports an overflow otherwise).
    for (int64_t k = 0; k < int64_t(c.rows) * c.step; ++k)
        m->data.p[k] = 0xA5;
    iv_mat_release(m);
}

INSTANTIATE_TEST_SUITE_P(Depths, CreateLayout,
                         ::testing::Values(LayoutCase{3, 4, 5, 16}, LayoutCase{3, 4, 16, 12},
                                           LayoutCase{2, 5, IV_DEPTH_F64, 40},
                                           LayoutCase{2, 5, IV_MAKETYPE(IV_DEPTH_S16, 3), 30},
                                           LayoutCase{1, 1, IV_MAKETYPE(IV_DEPTH_S08, 32), 32},
                                           LayoutCase{7, 3, IV_DEPTH_S64 + 256, 24},
                                           LayoutCase{0, 4, 5, 16}, LayoutCase{4, 0, 5, 0}));

TEST(MatrixMake, RefusesNegativeAndOversizedShapes) {
    EXPECT_EQ(iv_mat_create(-1, 4, 5), nullptr);
    EXPECT_EQ(iv_mat_create(4, -1, 5), nullptr);
    EXPECT_EQ(iv_mat_create(65536, 65536, IV_DEPTH_U08), nullptr);
    EXPECT_EQ(iv_mat_create(1 << 16, 1 << 13, IV_DEPTH_F32), nullptr); // exactly 2^31 bytes
    iv_mat_t h;
    EXPECT_EQ(iv_mat_initheader(&h, 46341, 46341, IV_DEPTH_U08, nullptr), nullptr);
    EXPECT_EQ(iv_mat_initheader(nullptr, 2, 2, 5, nullptr), nullptr);
}

TEST(MatrixMake, InitHeaderOverCallerMemory) {
    float data[6] = {};
    iv_mat_t h;
    EXPECT_EQ(iv_mat_initheader(&h, 2, 3, IV_DEPTH_F32, data), &h);
    EXPECT_EQ(h.step, 12);
    EXPECT_EQ(h.data.f, data);
    EXPECT_EQ(iv_mat_initheader(&h, 2, 3, IV_DEPTH_F32, nullptr), &h);
    EXPECT_EQ(h.data.p, nullptr);
}

TEST(MatrixMake, ReleaseLeavesForeignHeadersAlone) {
    // A stack header with data elsewhere: releasing it must not free anything.
    float data[4] = {1, 2, 3, 4};
    iv_mat_t h;
    iv_mat_initheader(&h, 2, 2, IV_DEPTH_F32, data);
    iv_mat_release(&h);
    EXPECT_EQ(h.data.f, data);
    EXPECT_EQ(data[3], 4.0f);
    // A heap header whose data lies elsewhere: left alone, freed by its owner.
    auto *heap = static_cast<iv_mat_t *>(std::malloc(sizeof(iv_mat_t)));
    iv_mat_initheader(heap, 2, 2, IV_DEPTH_F32, data);
    iv_mat_release(heap);
    std::free(heap);
    iv_mat_release(nullptr);
}

} // namespace

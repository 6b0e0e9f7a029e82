// daxcv::Mat views (owned and borrowed buffers, regions, copies, checks) and
// the zero-filling aligned allocator.
#include "image/aligned_allocator.h"
#include "image/mat.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using ByteMat = daxcv::Mat<unsigned char>;

TEST(ByteMatrixDeathTest, ConstructorChecksStepThenChannels) {
    // The arguments are rows, columns, channels and step. Three columns of three channels need 9
    // bytes a row, so a step of 8 stops.
    EXPECT_DEATH(ByteMat(2, 3, 3, 8), "error at src/common/mat:[0-9]+ Mat");
    EXPECT_DEATH(ByteMat(2, 3, 5), "error at src/common/mat:[0-9]+ Mat");
    // With no step given, rows are packed: 3 * 4 = 12 bytes, and 24 for both rows. The matrix owns
    // this buffer and it starts zeroed.
    ByteMat m(2, 3, 4);
    EXPECT_EQ(m.step(), 12u);
    EXPECT_EQ(m.total_span_elem(), 24u);
    for (uint64_t r = 0; r < 2; ++r)
        for (uint64_t k = 0; k < 12; ++k)
            EXPECT_EQ(m.ptr(r)[k], 0);
    // Each call puts one index at its size, the first value out of range.
    EXPECT_DEATH(m.at(2, 0, 0), "error at src/common/mat:[0-9]+ at");
    EXPECT_DEATH(m.at(0, 3, 0), "error at src/common/mat:[0-9]+ at");
    EXPECT_DEATH(m.at(0, 0, 4), "error at src/common/mat:[0-9]+ at");
}

TEST(ByteMatrix, RegionsShareTheBufferAndAddressTheParentsElements) {
    std::vector<unsigned char> data(24);
    // Every byte holds its own index, so a value read through a view names the element it came
    // from.
    std::iota(data.begin(), data.end(), 0);
    ByteMat m(4, 6, 1, 6, data.data());
    // Two rows from row 1 and three columns from column 2, so the offset is 1 * 6 + 2 = 8.
    ByteMat region(m, 1, 2, 2, 3);
    EXPECT_EQ(region.offset(), 8u);
    EXPECT_EQ(&region.at(0, 0, 0), &m.at(1, 2, 0));
    EXPECT_EQ(region.at(1, 2, 0), data[2 * 6 + 4]);
    ByteMat copy(region);
    ByteMat assigned;
    assigned = region;
    EXPECT_EQ(&copy.at(0, 0, 0), &m.at(1, 2, 0));
    EXPECT_EQ(&assigned.at(1, 1, 0), &m.at(2, 3, 0));
    EXPECT_FALSE(region.is_continuous());
    EXPECT_EQ(region.shape(), std::make_tuple(uint64_t{2}, uint64_t{3}, uint64_t{1}));
}

TEST(ByteMatrixDeathTest, ReadAndWriteNeedContinuousViews) {
    ByteMat m(4, 6, 1);
    ByteMat rows(m, 2, 2, 0, 6);  // full width: continuous
    std::vector<unsigned char> in(12), out(12);
    std::iota(in.begin(), in.end(), 100);
    // Fills parent rows 2 and 3 with 100 to 111 and leaves row 1 alone.
    rows.read(in.data());
    EXPECT_EQ(m.at(2, 0, 0), 100);
    EXPECT_EQ(m.at(3, 5, 0), 111);
    EXPECT_EQ(m.at(1, 5, 0), 0);
    rows.write(out.data());
    EXPECT_EQ(out, in);
    // Three of six columns leave gaps between the rows, which one straight copy would run across.
    ByteMat narrow(m, 0, 2, 1, 3);
    EXPECT_DEATH(narrow.read(in.data()), "error at src/common/mat:[0-9]+ read");
    EXPECT_DEATH(narrow.write(out.data()), "error at src/common/mat:[0-9]+ write");
}

TEST(ByteMatrix, CloneEqualsUntilOneByteChanges) {
    std::vector<unsigned char> data(40);
    std::iota(data.begin(), data.end(), 1);
    ByteMat big(4, 5, 2, 10, data.data());
    ByteMat region(big, 1, 3, 1, 3);
    // The clone packs its rows to 6 bytes where the region steps by 10, so equals() has to go by
    // elements and not by layout.
    ByteMat clone = region.clone();
    EXPECT_TRUE(clone.is_continuous());
    EXPECT_TRUE(region.equals(clone));
    // The very last byte is changed, so a comparison that stops early would miss it.
    clone.at(2, 2, 1) ^= 1;
    EXPECT_FALSE(region.equals(clone));
    EXPECT_TRUE(ByteMat(0, 3, 1).equals(ByteMat(0, 3, 1)));
    // Both are zero-filled; only the shape differs.
    EXPECT_FALSE(ByteMat(1, 3, 1).equals(ByteMat(1, 3, 2)));
}

TEST(AlignedAllocator, ZeroFilledAlignedBlocksAndNothingForZero) {
    std::vector<int, ah::aligned_allocator<int, 16, true>> table(1000, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(table.data()) % 16, 0u);
    ah::aligned_allocator<int, 16, true> alloc;
    int *p = alloc.allocate(64);
    // Read straight from allocate(), with no constructor run, so the zeros come from the
    // allocator.
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(p[k], 0);
    alloc.deallocate(p, 64);
    EXPECT_EQ(alloc.allocate(0), nullptr);
    std::vector<int, ah::aligned_allocator<int, 16, true>> empty;
    EXPECT_EQ(empty.data(), nullptr);
}

TEST(AlignedAllocatorDeathTest, CountsPastTheLimitStop) {
    ah::aligned_allocator<int, 16, true> alloc;
    // 2^62 ints of 4 bytes are 2^64 bytes, which wraps to 0 in a 64-bit size. The count has to be
    // checked before it is multiplied.
    EXPECT_DEATH(alloc.allocate(size_t{1} << 62), "error at src/common/aligned_allocator:[0-9]+ allocate");
}

}  // namespace

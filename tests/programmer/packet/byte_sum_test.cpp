// The vector byte sums against the plain loop: every length around the
// vector widths, every start alignment, all-0xFF data that would overflow a
// narrow accumulator, and a continued sum.
#include "programmer/packet/byte_sum.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvr::packet {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> b(n);
    std::uint32_t x = seed | 1;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<std::uint8_t>(x);
    }
    return b;
}

TEST(ByteSum, VectorKernelsAddLikeThePlainLoop) {
    const std::size_t lengths[] = {0,  1,  15, 16,  17,  31,  32,   33,
                                   63, 64, 65, 127, 128, 129, 1000, 4096 + 7};
    const std::vector<std::uint8_t> data = Pattern(4096 + 64, 11);
    for (const std::size_t n : lengths) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            const std::span<const std::uint8_t> bytes(data.data() + offset, n);
            const std::uint32_t want = add_bytes_scalar(0x12345678u, bytes);
            EXPECT_EQ(add_bytes_sse2(0x12345678u, bytes), want) << n << " at " << offset;
            if (avx2_available()) {
                EXPECT_EQ(add_bytes_avx2(0x12345678u, bytes), want) << n << " at " << offset;
            }
            EXPECT_EQ(add_bytes(0x12345678u, bytes), want) << n << " at " << offset;
        }
    }
}

TEST(ByteSum, LargeRunsOfFFWrapLikeThirtyTwoBits) {
    // 2^25 bytes of 0xFF: more than any 16-bit or 32-bit lane could hold.
    const std::vector<std::uint8_t> ff(std::size_t{1} << 25, 0xFF);
    const std::uint32_t want = static_cast<std::uint32_t>(0xFFull * ff.size() + 7);
    EXPECT_EQ(add_bytes_scalar(7, ff), want);
    EXPECT_EQ(add_bytes_sse2(7, ff), want);
    if (avx2_available()) {
        EXPECT_EQ(add_bytes_avx2(7, ff), want);
    }
    // A sum continued over two pieces is the sum of the whole.
    const std::span<const std::uint8_t> all(ff);
    EXPECT_EQ(add_bytes(add_bytes(7, all.first(12345)), all.subspan(12345)), want);
}

} // namespace
} // namespace qvr::packet

/*
 * Compares the copy kernels of each variant with plain loops: strided copies and broadcasts of
 * 32-, 16- and 8-bit elements, and copies and additions of blocks of four floats. Destination and
 * reference start from the same content and are compared as whole buffers, so a stray write shows
 * up just like a wrong value. The generators have fixed seeds.
 */
#include <string.h>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/CopyVariants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

// Buffers with a guard band on both sides; a kernel writing outside its range
// changes the guard and fails the comparison with the reference.
const int kGuard = 64;

// Draws from the whole 32-bit range and narrows to T, because std::uniform_int_distribution is not
// specified for 8-bit types.
template <typename T>
std::vector<T> randomBuffer(size_t n, std::mt19937& rng) {
    std::vector<T> v(n);
    std::uniform_int_distribution<int64_t> dist(INT32_MIN, INT32_MAX);
    for (auto& x : v) {
        x = (T)dist(rng);
    }
    return v;
}

// Defines the edge cases: a count of 0 or less copies nothing, srcStride 0 repeats src[0], and
// dstStride 0 leaves the last element copied in dst[0].
template <typename T>
void referenceCopy(T* dst, const T* src, int count, int srcStride, int dstStride) {
    for (int i = 0; i < count; ++i) {
        dst[(ptrdiff_t)i * dstStride] = src[(ptrdiff_t)i * srcStride];
    }
}

// With broadcastOnly the kernel is held only to source strides 0 and 1 and destination stride 1.
template <typename T>
void checkElementCopy(void (*kernel)(T*, const T*, int, int, int), bool broadcastOnly, std::mt19937& rng) {
    const int maxCount = 70;
    const std::vector<int> srcStrides = broadcastOnly ? std::vector<int>{0, 1} : std::vector<int>{-3, -1, 0, 1, 2, 5};
    const std::vector<int> dstStrides = broadcastOnly ? std::vector<int>{1} : std::vector<int>{-2, -1, 0, 1, 3};
    // Large enough for the widest stride in either direction. That gives 70 * 5 + 128 = 478
    // elements: stride 5 ends at 64 + 69 * 5 = 409, and stride -3 starts at 414 and ends at 207.
    const size_t span = (size_t)maxCount * 5 + 2 * kGuard;
    for (int count = -1; count <= maxCount; ++count) {
        for (int srcStride : srcStrides) {
            for (int dstStride : dstStrides) {
                auto src = randomBuffer<T>(span, rng);
                auto dst = randomBuffer<T>(span, rng);
                // Starting from the same random content means that elements skipped by the stride
                // are checked too.
                auto expected = dst;
                // Negative strides walk down from the middle.
                const size_t srcStart = srcStride < 0 ? span - kGuard : kGuard;
                const size_t dstStart = dstStride < 0 ? span - kGuard : kGuard;
                referenceCopy(expected.data() + dstStart, src.data() + srcStart, count, srcStride, dstStride);
                kernel(dst.data() + dstStart, src.data() + srcStart, count, srcStride, dstStride);
                ASSERT_EQ(dst, expected) << "count " << count << " srcStride " << srcStride << " dstStride "
                                         << dstStride;
            }
        }
    }
}

std::vector<float> randomFloats(size_t n, std::mt19937& rng) {
    std::vector<float> v(n);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    for (auto& x : v) {
        x = dist(rng);
    }
    return v;
}

// Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && ::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

} // namespace

using CopyKernels = kvxtest::VariantTest<CopyKernelSet>;
KVX_INSTANTIATE_VARIANTS(CopyKernels, KVXCopyFamily());

TEST_P(CopyKernels, StridedCopiesMatchThePlainLoop) {
    std::mt19937 rng(1);
    checkElementCopy<int32_t>(kernels().copyStrided32, false, rng);
    checkElementCopy<int16_t>(kernels().copyStrided16, false, rng);
    checkElementCopy<int8_t>(kernels().copyStrided8, false, rng);
}

TEST_P(CopyKernels, CopyOrBroadcastMatchesThePlainLoop) {
    std::mt19937 rng(2);
    checkElementCopy<int32_t>(kernels().copyOrBroadcast32, true, rng);
    checkElementCopy<int16_t>(kernels().copyOrBroadcast16, true, rng);
    checkElementCopy<int8_t>(kernels().copyOrBroadcast8, true, rng);
}

TEST_P(CopyKernels, CopyOrBroadcastMovesBitPatterns) {
    // A signalling NaN and a negative zero must come out unchanged.
    const uint32_t patterns[] = {0x7f800001u, 0x80000000u, 0xffffffffu};
    for (uint32_t pattern : patterns) {
        // 13 elements are 8 + 4 + 1, so steps of 8 or 4 elements leave a tail to copy as well.
        std::vector<int32_t> src(13, (int32_t)pattern);
        std::vector<int32_t> dst(13, 0);
        kernels().copyOrBroadcast32(dst.data(), src.data(), 13, 1, 1);
        EXPECT_EQ(dst, src);
        // Cleared so that the broadcast cannot pass on what the plain copy left behind.
        std::fill(dst.begin(), dst.end(), 0);
        kernels().copyOrBroadcast32(dst.data(), src.data(), 13, 0, 1);
        EXPECT_EQ(dst, src);
    }
}

TEST_P(CopyKernels, BlockCopyAndAddMatchThePlainLoop) {
    std::mt19937 rng(3);
    for (size_t count = 0; count <= 20; ++count) {
        // Source stride 0 adds or copies one block repeatedly. The destination strides are at
        // least 4, so the blocks written here never overlap and their order does not matter.
        for (size_t srcStride : {0, 4, 6, 16}) {
            for (size_t dstStride : {4, 5, 12}) {
                const size_t span = count * 16 + 2 * kGuard;
                auto src = randomFloats(span, rng);
                auto dst = randomFloats(span, rng);
                auto copied = dst;
                auto added = dst;
                auto expectCopy = dst;
                auto expectAdd = dst;
                for (size_t i = 0; i < count; ++i) {
                    for (size_t k = 0; k < 4; ++k) {
                        expectCopy[kGuard + i * dstStride + k] = src[kGuard + i * srcStride + k];
                        expectAdd[kGuard + i * dstStride + k] += src[kGuard + i * srcStride + k];
                    }
                }
                // These two kernels take the source first and the destination second, the reverse
                // of the element copies above.
                kernels().copyC4WithStride(src.data() + kGuard, copied.data() + kGuard, srcStride, dstStride, count);
                kernels().addC4WithStride(src.data() + kGuard, added.data() + kGuard, srcStride, dstStride, count);
                EXPECT_TRUE(sameBits(copied, expectCopy)) << count << " " << srcStride << " " << dstStride;
                EXPECT_TRUE(sameBits(added, expectAdd)) << count << " " << srcStride << " " << dstStride;
            }
        }
    }
}

TEST_P(CopyKernels, BlockAddOverlappingWindowsAccumulatesInOrder) {
    // Destination blocks 2 floats apart overlap; each step sees the previous one.
    std::vector<float> src(40), dst(40, 1.0f), expected(40, 1.0f);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = (float)i;
    }
    // dst[2] receives src[2] from block 0 and src[4] from block 1, so it ends as 1 + 2 + 4 = 7. A
    // kernel that loads several destination blocks before storing the first would lose one of
    // these additions. The values are small integers, so the sums are exact.
    for (size_t i = 0; i < 9; ++i) {
        for (size_t k = 0; k < 4; ++k) {
            expected[i * 2 + k] += src[i * 4 + k];
        }
    }
    kernels().addC4WithStride(src.data(), dst.data(), 4, 2, 9);
    EXPECT_TRUE(sameBits(dst, expected));
}

/*
 * Checks the packing, unpacking and block transpose kernels against plain element loops built from
 * index formulas. The shape sweeps fill a destination with random values and copy it; the loop
 * writes the copy, the kernel writes the original, and the two are compared whole, so a wrong
 * element and a stray write both fail. The parameterised tests take their kernels from the current
 * variant, while the plain tests call free functions directly. Random generators have fixed seeds,
 * so a failing shape can be reproduced.
 */
#include <string.h>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/PackKernels.hpp"
#include "backend/cpu/kernels/PackVariants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

// Arguments are destination, source, area, depth and two strides, source first. The untyped
// pointers let one checker drive kernels of several element widths, so the T given to checkMover
// must match the kernel's width; the compiler cannot check it.
typedef void (*PackFn)(void*, const void*, size_t, size_t, const int32_t*);

// Positions of element (channel c, pixel p) on each kind of side.
struct Planar {
    // Channels are planes that start stride elements apart: c = 5, p = 2, stride = 10 gives 52.
    // The unnamed depth keeps the signature interchangeable with the other layouts.
    static size_t at(size_t c, size_t p, size_t stride, size_t) {
        return c * stride + p;
    }
    static size_t span(size_t depth, size_t area, size_t stride) {
        return depth * stride + area;
    }
};
struct PackedC4 {
    static size_t at(size_t c, size_t p, size_t stride, size_t) {
        // The stride counts pixels, so a group of four channels spans 4 * stride elements. For c =
        // 5, p = 2, stride = 10, group 1 starts at 40, pixel 2 adds 8 and lane 1 adds 1, giving
        // 49.
        return (c / 4) * 4 * stride + 4 * p + c % 4;
    }
    static size_t span(size_t depth, size_t area, size_t stride) {
        // Depth rounds up to whole groups because packing also writes the lanes beyond depth.
        return ((depth + 3) / 4) * 4 * stride + 4 * area;
    }
};
struct ChannelLast {
    static size_t at(size_t c, size_t p, size_t, size_t depth) {
        return p * depth + c;
    }
    static size_t span(size_t depth, size_t area, size_t) {
        return depth * area;
    }
};

// Zero checks that an empty shape writes nothing; the larger values sit around multiples of 8 and
// 16, where a vector loop typically hands over to its tail.
const size_t kAreas[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 65};
// These cover every remainder modulo 4, so the last group is tried with one to four valid lanes.
const size_t kDepths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 16};

template <typename T>
std::vector<T> randomBuffer(size_t n, std::mt19937& rng) {
    std::vector<T> v(n);
    for (auto& x : v) {
        x = (T)rng();
    }
    return v;
}

// Runs `kernel` over every shape and compares the whole destination (so
// elements outside the moved range must stay untouched) with the element loop:
// packing writes every lane of every group, zero beyond depth; unpacking
// writes valid channels only.
template <typename T, typename From, typename To>
void checkMover(PackFn kernel, bool toPacked, std::mt19937& rng) {
    for (size_t area : kAreas) {
        for (size_t depth : kDepths) {
            // Extra stride leaves gaps the kernel has to skip, and the unequal values 3 and 5
            // expose swapped source and destination strides.
            for (size_t srcExtra : {0, 3}) {
                for (size_t dstExtra : {0, 5}) {
                    const size_t srcStride = area + srcExtra;
                    const size_t dstStride = area + dstExtra;
                    // The 8 spare elements keep the buffers non-empty for zero shapes and reveal
                    // writes just past the end.
                    auto src = randomBuffer<T>(From::span(depth, area, srcStride) + 8, rng);
                    auto dst = randomBuffer<T>(To::span(depth, area, dstStride) + 8, rng);
                    auto expected = dst;
                    // Depth 5 packs as 8 channels with lanes 5 to 7 zeroed, while unpacking stops
                    // at channel 5.
                    const size_t channels = toPacked ? (depth + 3) / 4 * 4 : depth;
                    for (size_t c = 0; c < channels; ++c) {
                        for (size_t p = 0; p < area; ++p) {
                            expected[To::at(c, p, dstStride, depth)] =
                                c < depth ? src[From::at(c, p, srcStride, depth)] : (T)0;
                        }
                    }
                    const int32_t offsets[2] = {(int32_t)srcStride, (int32_t)dstStride};
                    kernel(dst.data(), src.data(), area, depth, offsets);
                    // A failed ASSERT returns from this helper only, so the calling test still
                    // goes on to its next kernel.
                    ASSERT_EQ(dst, expected) << "area " << area << " depth " << depth << " strides " << srcStride
                                             << ", " << dstStride;
                }
            }
        }
    }
}

} // namespace

using PackVariants = kvxtest::VariantTest<PackKernelSet>;
KVX_INSTANTIATE_VARIANTS(PackVariants, KVXPackFamily());

TEST_P(PackVariants, PlanesAndC4) {
    std::mt19937 rng(1);
    // Using uint32_t instead of float compares bits, so random words that happen to be NaN
    // patterns still equal themselves.
    checkMover<uint32_t, Planar, PackedC4>(kernels().packC4, true, rng);
    checkMover<uint32_t, PackedC4, Planar>(kernels().unpackC4, false, rng);
    checkMover<int16_t, Planar, PackedC4>(kernels().packC4Int16, true, rng);
    checkMover<int16_t, PackedC4, Planar>(kernels().unpackC4Int16, false, rng);
    checkMover<int8_t, Planar, PackedC4>(kernels().packC4Int8, true, rng);
    checkMover<int8_t, PackedC4, Planar>(kernels().unpackC4Int8, false, rng);
}

// The channel-last side has no gaps between pixels, so its expected positions ignore the stride
// that checkMover still passes in the offsets.
TEST_P(PackVariants, ChannelLastAndC4) {
    std::mt19937 rng(2);
    checkMover<uint32_t, ChannelLast, PackedC4>(kernels().packC4FromNhwc, true, rng);
    checkMover<uint32_t, PackedC4, ChannelLast>(kernels().unpackC4ToNhwc, false, rng);
    checkMover<int16_t, ChannelLast, PackedC4>(kernels().packC4FromNhwcInt16, true, rng);
    checkMover<int16_t, PackedC4, ChannelLast>(kernels().unpackC4ToNhwcInt16, false, rng);
    checkMover<int8_t, ChannelLast, PackedC4>(kernels().packC4FromNhwcInt8, true, rng);
    checkMover<int8_t, PackedC4, ChannelLast>(kernels().unpackC4ToNhwcInt8, false, rng);
}

TEST_P(PackVariants, OverlappingBuffersTakeTheElementLoop) {
    // Unpacking in place: the result is that of the element loop, pixel by
    // pixel, which a 16-pixel vector step would not give.
    std::vector<int8_t> data(4 * 40);
    // The 160 values stay distinct after the cast, so an element taken from the wrong place shows
    // up.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = (int8_t)i;
    }
    auto expected = data;
    for (size_t p = 0; p < 40; ++p) {
        for (size_t k = 0; k < 4; ++k) {
            // Later reads see earlier writes: pixel 0 stores 1 in element 40, which pixel 10 then
            // reads as its lane 0, so expected[10] becomes 1 and not 40.
            expected[k * 40 + p] = expected[4 * p + k];
        }
    }
    const int32_t offsets[2] = {40, 40};
    kernels().unpackC4Int8(data.data(), data.data(), 40, 4, offsets);
    EXPECT_EQ(data, expected);
}

TEST(PackKernels, AreaFormsUseOneOffsetForBothSides) {
    std::mt19937 rng(3);
    // Depth 7 leaves one padding lane in the second group, and stride 9 leaves a gap of three
    // pixels after each plane or group.
    const size_t area = 6, depth = 7, stride = 9;
    auto src = randomBuffer<uint32_t>(depth * stride + 8, rng);
    // Both destinations start from the same fill, so a gap written by just one of the two forms
    // makes them differ.
    std::vector<uint32_t> viaPointer(2 * 4 * stride + 8, 7), viaArea = viaPointer;
    const int32_t offsets[2] = {(int32_t)stride, (int32_t)stride};
    KVXPackC4Float(viaPointer.data(), src.data(), area, depth, offsets);
    KVXPackC4FloatArea((float*)viaArea.data(), (const float*)src.data(), area, depth, (int)stride);
    EXPECT_EQ(viaArea, viaPointer);
    std::vector<uint32_t> back(depth * stride + 8, 3), backArea = back;
    KVXUnpackC4Float(back.data(), viaPointer.data(), area, depth, offsets);
    KVXUnpackC4FloatArea((float*)backArea.data(), (const float*)viaPointer.data(), area, depth, (int)stride);
    EXPECT_EQ(backArea, back);
    // Only the 6 valid pixels of each plane survive the round trip; the gaps in back were never
    // packed.
    for (size_t c = 0; c < depth; ++c) {
        for (size_t p = 0; p < area; ++p) {
            EXPECT_EQ(back[c * stride + p], src[c * stride + p]);
        }
    }
}

// C2: pairs of planes, element of `units` words.
template <typename T>
void referencePackC2(std::vector<T>& dst, const std::vector<T>& src, size_t area, size_t depth, size_t srcStride,
                     size_t dstStride, size_t units) {
    // An odd depth rounds up, so depth 3 also writes a fourth channel of zeros.
    for (size_t c = 0; c < (depth + 1) / 2 * 2; ++c) {
        for (size_t p = 0; p < area; ++p) {
            for (size_t u = 0; u < units; ++u) {
                // Strides count elements, and the units factor turns an element position into
                // words. With c = 3, p = 2, dstStride = 5 and units = 3 this is (10 + 4 + 1) * 3 =
                // 45, plus u.
                dst[((c / 2) * 2 * dstStride + 2 * p + c % 2) * units + u] =
                    c < depth ? src[(c * srcStride + p) * units + u] : (T)0;
            }
        }
    }
}

// Bounded by the true depth, so the zero channel that packing adds for an odd depth is not written
// back.
template <typename T>
void referenceUnpackC2(std::vector<T>& dst, const std::vector<T>& src, size_t area, size_t depth, size_t srcStride,
                       size_t dstStride, size_t units) {
    for (size_t c = 0; c < depth; ++c) {
        for (size_t p = 0; p < area; ++p) {
            for (size_t u = 0; u < units; ++u) {
                dst[(c * dstStride + p) * units + u] = src[((c / 2) * 2 * srcStride + 2 * p + c % 2) * units + u];
            }
        }
    }
}

TEST(PackKernels, PairsOfChannels) {
    std::mt19937 rng(4);
    for (size_t area : kAreas) {
        for (size_t depth : kDepths) {
            for (size_t units : {1, 2, 3}) {
                const size_t srcStride = area + 2, dstStride = area + 1;
                // Sized for either layout at the wider stride, with depth rounded up to even and
                // words to spare.
                const size_t span = ((depth + 2) * (area + 2) * 2 + 8) * units;
                auto src32 = randomBuffer<uint32_t>(span, rng);
                auto src64 = randomBuffer<int64_t>(span, rng);
                const int32_t offsets[2] = {(int32_t)srcStride, (int32_t)dstStride};
                // The functions in this branch take no units argument, so one run per shape is
                // enough.
                if (units == 1) {
                    auto dst = randomBuffer<uint32_t>(span, rng);
                    auto expected = dst;
                    referencePackC2(expected, src32, area, depth, srcStride, dstStride, 1);
                    KVXPackC2Float((float*)dst.data(), (const float*)src32.data(), area, depth, offsets);
                    ASSERT_EQ(dst, expected) << "pack C2 area " << area << " depth " << depth;

                    auto dst64 = randomBuffer<int64_t>(span, rng);
                    auto expected64 = dst64;
                    // Area forms take a single stride, so the reference gets srcStride for both
                    // sides.
                    referencePackC2(expected64, src64, area, depth, srcStride, srcStride, 1);
                    KVXPackC2Int64Area(dst64.data(), src64.data(), area, depth, (int)srcStride);
                    ASSERT_EQ(dst64, expected64) << "pack C2 int64 area " << area << " depth " << depth;

                    auto dstArea = randomBuffer<uint32_t>(span, rng);
                    auto expectedArea = dstArea;
                    referencePackC2(expectedArea, src32, area, depth, srcStride, srcStride, 1);
                    KVXPackC2FloatArea((float*)dstArea.data(), (const float*)src32.data(), area, depth,
                                       (int)srcStride);
                    ASSERT_EQ(dstArea, expectedArea);

                    auto back = randomBuffer<uint32_t>(span, rng);
                    auto expectedBack = back;
                    // The random words are read as if already packed, which checks unpacking
                    // independently of the packing kernels.
                    referenceUnpackC2(expectedBack, src32, area, depth, srcStride, srcStride, 1);
                    KVXUnpackC2FloatArea((float*)back.data(), (const float*)src32.data(), area, depth,
                                         (int)srcStride);
                    ASSERT_EQ(back, expectedBack);

                    auto back64 = randomBuffer<int64_t>(span, rng);
                    auto expectedBack64 = back64;
                    referenceUnpackC2(expectedBack64, src64, area, depth, srcStride, srcStride, 1);
                    KVXUnpackC2Int64Area(back64.data(), src64.data(), area, depth, (int)srcStride);
                    ASSERT_EQ(back64, expectedBack64);
                }
                auto dst = randomBuffer<uint32_t>(span, rng);
                auto expected = dst;
                referenceUnpackC2(expected, src32, area, depth, srcStride, dstStride, units);
                KVXUnpackC2Units32((float*)dst.data(), (const float*)src32.data(), area, depth, offsets, (int)units);
                ASSERT_EQ(dst, expected) << "unpack C2 units " << units << " area " << area << " depth " << depth;

                auto dst64 = randomBuffer<int64_t>(span, rng);
                auto expected64 = dst64;
                referenceUnpackC2(expected64, src64, area, depth, srcStride, dstStride, units);
                KVXUnpackC2Units64(dst64.data(), src64.data(), area, depth, offsets, (int)units);
                ASSERT_EQ(dst64, expected64) << "unpack C2 int64 units " << units;
            }
        }
    }
}

template <typename T>
void checkTransposeUnit(void (*kernel)(T*, const T*, const int32_t*), int block, std::mt19937& rng) {
    for (int d0 : {block, block + 1, 2 * block, 3 * block + 2}) {
        for (int d1 : {block, block + 3, 2 * block}) {
            for (int extra : {0, 3}) {
                // d2 is the source stride and d3 the destination stride; the added 1 leaves a gap
                // in every destination row even when extra is 0.
                const int d2 = d1 + extra, d3 = d0 + extra + 1;
                auto src = randomBuffer<T>((size_t)d0 * d2, rng);
                auto dst = randomBuffer<T>((size_t)d1 * d3, rng);
                auto expected = dst;
                // Only whole blocks move: with block 4, d0 = 14 and d1 = 7, the kernel fills 4
                // rows of 12 elements and leaves the rest of dst alone.
                for (int i = 0; i < d1 / block * block; ++i) {
                    for (int j = 0; j < d0 / block * block; ++j) {
                        expected[(size_t)i * d3 + j] = src[(size_t)j * d2 + i];
                    }
                }
                const int32_t dims[4] = {d0, d1, d2, d3};
                kernel(dst.data(), src.data(), dims);
                ASSERT_EQ(dst, expected) << "dims " << d0 << " " << d1 << " " << d2 << " " << d3;
            }
        }
    }
}

TEST(PackKernels, BlockTransposes) {
    std::mt19937 rng(5);
    checkTransposeUnit<int32_t>(KVXTranspose32Unit, 4, rng);
    checkTransposeUnit<int16_t>(KVXTranspose16Unit, 8, rng);
}

#include <gtest/gtest.h>
#include <math.h>
#include <algorithm>
#include <string.h>
#include <utility>
#include <vector>
#include <random>
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/PoolKernels.hpp"
#include "backend/cpu/kernels/PoolVariants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

TEST(PoolKernels, AverageCornerDivisorsByCountMode) {
    // 4x4 plane of ones, 3x3 window, stride 1, pad 1.
    std::vector<float> src(4 * 16, 1.0f), dst(4 * 16);
    KVXPoolAvgC4Float(src.data(), 4, 4, dst.data(), 4, 4, 3, 3, 1, 1, 1, 1, 0, 1);
    EXPECT_FLOAT_EQ(4.0f / 9.0f, dst[0]);
    EXPECT_FLOAT_EQ(1.0f, dst[4 * 5]);
    KVXPoolAvgC4Float(src.data(), 4, 4, dst.data(), 4, 4, 3, 3, 1, 1, 1, 1, 0, 2);
    EXPECT_FLOAT_EQ(1.0f, dst[0]);
    // Right edge with padding counted: ix = 2 divides by 3 columns, ix = 3 by 2.
    std::vector<float> wide(4 * 5);
    KVXPoolAvgC4Float(src.data(), 4, 1, wide.data(), 5, 1, 3, 1, 1, 1, 1, 0, 0, 1);
    EXPECT_FLOAT_EQ(2.0f / 3.0f, wide[4 * 3]);
    EXPECT_FLOAT_EQ(1.0f / 2.0f, wide[4 * 4]);
}

TEST(PoolKernels, MaxPropagatesNaNAndWithIndexIgnoresIt) {
    std::vector<float> src{1, 2, 3, 4, NAN, 0, 9, 4, 2, 8, 1, 4};
    std::vector<float> dst(4);
    std::vector<int32_t> at(4);
    KVXPoolMaxC4Float(src.data(), 3, 1, dst.data(), 1, 1, 3, 1, 1, 1, 0, 0, 0, 0);
    EXPECT_TRUE(std::isnan(dst[0]));
    EXPECT_EQ((std::vector<float>{8, 9, 4}), std::vector<float>(dst.begin() + 1, dst.end()));
    KVXPoolMaxWithIndexC4Float(src.data(), 3, 1, dst.data(), 1, 1, 3, 1, 1, 1, 0, 0, 0, 0, at.data());
    EXPECT_EQ((std::vector<float>{2, 8, 9, 4}), dst);
    EXPECT_EQ((std::vector<int32_t>{2, 2, 1, 0}), at);
}

// Max pooling from its definition: every one of the kernelY x kernelX window
// positions, border coordinates read as the nearest edge row or column.
std::vector<float> referenceMax(const std::vector<float>& src, int inW, int inH, int outW, int outH, int k, int s,
                                int pad) {
    std::vector<float> out(4 * (size_t)outW * outH, -INFINITY);
    for (int oy = 0; oy < outH; ++oy) {
        for (int ox = 0; ox < outW; ++ox) {
            for (int y = oy * s - pad; y < oy * s - pad + k; ++y) {
                for (int x = ox * s - pad; x < ox * s - pad + k; ++x) {
                    const int cy = std::min(std::max(y, 0), inH - 1), cx = std::min(std::max(x, 0), inW - 1);
                    for (int c = 0; c < 4; ++c) {
                        float& m      = out[4 * ((size_t)oy * outW + ox) + c];
                        const float v = src[4 * ((size_t)cy * inW + cx) + c];
                        m             = (v != v || m != m) ? NAN : std::max(m, v);
                    }
                }
            }
        }
    }
    return out;
}

TEST(PoolKernels, MaxReadsBorderWindowsAtTheNearestEdge) {
    struct Shape {
        int inW, inH, k, s, pad;
    } shapes[] = {
        {4, 4, 2, 1, 3},  // windows wholly in the padding on every side
        {7, 5, 3, 2, 1},  // odd extents, stride above one
        {1, 1, 3, 1, 4},  // a single pixel
        {6, 3, 5, 3, 5},  // pad beyond the kernel, windows straddling both edges
        {9, 2, 1, 1, 2},  // 1 x 1 windows in the padding
    };
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-3e7f, 3e7f);
    for (const auto& c : shapes) {
        SCOPED_TRACE(testing::Message() << c.inW << "x" << c.inH << " k " << c.k << " s " << c.s << " pad " << c.pad);
        const int outW = (c.inW + 2 * c.pad - c.k) / c.s + 1, outH = (c.inH + 2 * c.pad - c.k) / c.s + 1;
        std::vector<float> src(4 * (size_t)c.inW * c.inH);
        for (auto& v : src) {
            v = dist(gen) - 5e7f; // all below -2^24: nothing may clamp to a floor
        }
        src[2] = NAN;
        std::vector<float> dst(4 * (size_t)outW * outH);
        KVXPoolMaxC4Float(src.data(), c.inW, c.inH, dst.data(), outW, outH, c.k, c.k, c.s, c.s, c.pad, c.pad, 0, 0);
        const auto expect = referenceMax(src, c.inW, c.inH, outW, outH, c.k, c.s, c.pad);
        for (size_t i = 0; i < dst.size(); ++i) {
            ASSERT_TRUE((dst[i] != dst[i] && expect[i] != expect[i]) || dst[i] == expect[i])
                << i << ": " << dst[i] << " vs " << expect[i];
        }
    }
    // A window wholly in the left padding: the edge column's maximum; with an
    // index it sees no input position at all and gives -2^24 at index 0.
    const std::vector<float> col = {1, -2, 3, -4, 5, -6, -7, 8, 9, 9, 9, 9};
    std::vector<float> dst(4);
    std::vector<int32_t> at(4, 7);
    KVXPoolMaxC4Float(col.data(), 3, 1, dst.data(), 1, 1, 2, 1, 1, 1, 2, 0, 0, 0);
    EXPECT_EQ((std::vector<float>{1, -2, 3, -4}), dst);
    KVXPoolMaxWithIndexC4Float(col.data(), 3, 1, dst.data(), 1, 1, 2, 1, 1, 1, 2, 0, 0, 0, at.data());
    EXPECT_EQ(std::vector<float>(4, -16777216.0f), dst);
    EXPECT_EQ(std::vector<int32_t>(4, 0), at);
}

TEST(PoolKernels, Int8AverageShiftAndMax) {
    std::vector<int8_t> src(32);
    for (int k = 0; k < 16; ++k) {
        src[k]      = -1;
        src[16 + k] = -2;
    }
    int8_t dst[16];
    KVXPoolAvgInt8(dst, src.data(), 1, 2, 2, 1, 1, 0, 8388608);
    EXPECT_EQ(-2, dst[0]); // (-3 * 2^23) >> 24 rounds down
    std::vector<int8_t> top(16, 127);
    KVXPoolAvgInt8(dst, top.data(), 1, 1, 1, 1, 1, 0, 16777216);
    EXPECT_EQ(127, dst[5]);
    // Two outputs, stride 1 over a row of 3 pixels: max of pixels {0,1} and {1,2}.
    std::vector<int8_t> row(48);
    for (int k = 0; k < 16; ++k) {
        row[k] = -128, row[16 + k] = (int8_t)(k - 8), row[32 + k] = 3;
    }
    int8_t two[32];
    KVXPoolMaxInt8(two, row.data(), 2, 3, 2, 1, 1);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(k - 8, two[k]);
        EXPECT_EQ(std::max(k - 8, 3), two[16 + k]);
    }
    int8_t untouched[16] = {7};
    KVXPoolMaxInt8(untouched, row.data(), 1, 3, 0, 1, 1);
    EXPECT_EQ(7, untouched[0]);
}

TEST(PoolKernels, RunningMinimum) {
    float acc[4] = {5, 5, 5, 5};
    KVXMinC4Float(nullptr, acc, 0);
    EXPECT_EQ((std::vector<float>{5, 5, 5, 5}), std::vector<float>(acc, acc + 4));
    const float src[16] = {1, 9, 9, 9, 9, 2, 9, 9, 9, 9, -3, 9, 9, 9, 9, 4};
    KVXMinC4Float(src, acc, 2);
    EXPECT_EQ((std::vector<float>{1, 2, -3, 4}), std::vector<float>(acc, acc + 4));
}

using PoolVariants = kvxtest::VariantTest<PoolKernelSet>;
KVX_INSTANTIATE_VARIANTS(PoolVariants, KVXPoolFamily());

bool sameBits(float a, float b) {
    return (a != a && b != b) || ::memcmp(&a, &b, 4) == 0;
}

// Every variant gives the generic kernels' bits, over windows that hit every
// border case: padding on each side, windows in the padding only, strides
// above the kernel, NaN, infinite and signed zero inputs.
TEST_P(PoolVariants, MatchTheGenericKernelsBitForBit) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-5.0f, 5.0f);
    struct Window {
        int inW, inH, k, s, pad;
    } windows[] = {{7, 5, 3, 2, 1}, {4, 4, 2, 2, 3}, {9, 3, 1, 3, 0}, {5, 6, 4, 1, 2}, {3, 3, 3, 1, 0},
                   {1, 1, 2, 1, 3}, {11, 2, 3, 1, 4}, {6, 7, 5, 4, 5},
                   {13, 6, 3, 1, 1}, {10, 4, 2, 2, 0}}; // interior runs of 11 and 5 outputs
    for (const auto& w : windows) {
        const int outW = (w.inW + 2 * w.pad - w.k) / w.s + 2, outH = (w.inH + 2 * w.pad - w.k) / w.s + 2;
        std::vector<float> src(4 * (size_t)w.inW * w.inH);
        for (auto& v : src) {
            v = dist(gen);
        }
        // Lane 3 holds zeros of both signs: the maximum of equals keeps its bits.
        for (size_t i = 3; i < src.size(); i += 4) {
            src[i] = (i / 4) % 3 == 1 ? 0.0f : -0.0f;
        }
        const std::pair<size_t, float> specials[] = {{1, NAN}, {6, INFINITY}, {11, -INFINITY}, {12, -NAN}};
        for (const auto& special : specials) {
            src[special.first % src.size()] = special.second;
        }
        for (int countType = 0; countType < 3; ++countType) {
            for (int padType = 0; padType < 2; ++padType) {
                std::vector<float> a(4 * (size_t)outW * outH), b(a.size());
                kernels().poolAvg(src.data(), w.inW, w.inH, a.data(), outW, outH, w.k, w.k, w.s, w.s, w.pad, w.pad,
                                  padType, countType);
                generic().poolAvg(src.data(), w.inW, w.inH, b.data(), outW, outH, w.k, w.k, w.s, w.s, w.pad,
                                   w.pad, padType, countType);
                for (size_t i = 0; i < a.size(); ++i) {
                    ASSERT_TRUE(sameBits(a[i], b[i])) << "avg " << i << ": " << a[i] << " vs " << b[i];
                }
            }
        }
        std::vector<float> a(4 * (size_t)outW * outH), b(a.size());
        kernels().poolMax(src.data(), w.inW, w.inH, a.data(), outW, outH, w.k, w.k, w.s, w.s, w.pad, w.pad, 0, 0);
        generic().poolMax(src.data(), w.inW, w.inH, b.data(), outW, outH, w.k, w.k, w.s, w.s, w.pad, w.pad, 0, 0);
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_TRUE(sameBits(a[i], b[i])) << "max " << i << ": " << a[i] << " vs " << b[i];
        }
    }
}

} // namespace

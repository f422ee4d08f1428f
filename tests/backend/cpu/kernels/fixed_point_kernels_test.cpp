#include <limits.h>
#include <math.h>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/FixedPointKernels.hpp"

using namespace VostraKVX;

namespace {

TEST(FixedPoint, PrimitivesRoundAsSpecified) {
    EXPECT_EQ(INT32_MAX, KVXFixedSRDHM(INT32_MIN, INT32_MIN));
    EXPECT_EQ(1, KVXFixedSRDHM(1 << 30, 1));
    EXPECT_EQ(0, KVXFixedSRDHM(-(1 << 30), 1));
    EXPECT_EQ(-1, KVXFixedSRDHM(-(1 << 30) - 1, 1));
    EXPECT_EQ(1 << 29, KVXFixedSRDHM(1 << 30, 1 << 30));
    struct Div {
        int32_t x;
        int e, expect;
    };
    for (auto c : std::vector<Div>{{-3, 1, -2}, {3, 1, 2}, {-5, 2, -1}, {-6, 2, -2}, {6, 2, 2}, {5, 0, 5},
                                   {INT32_MAX, 31, 1}, {INT32_MIN, 31, -1}, {INT32_MIN, 32, -1}, {INT32_MAX, 40, 0}}) {
        EXPECT_EQ(c.expect, KVXFixedRDBPOT(c.x, c.e)) << c.x << " / 2^" << c.e;
    }
    EXPECT_EQ(-1, KVXFixedRSHR(-3, 1));
    EXPECT_EQ(2, KVXFixedRSHR(3, 1));
    EXPECT_EQ(-3, KVXFixedRSHR(-3, 0));
    EXPECT_EQ(INT32_MAX, KVXFixedShiftLeft(1 << 30, 2));
    EXPECT_EQ(INT32_MIN, KVXFixedShiftLeft(-(1 << 30), 3));
}

TEST(FixedPoint, MultiplierFromRealScale) {
    struct Case {
        double r;
        int32_t multiplier;
        int exponent;
    };
    for (auto c : std::vector<Case>{{0.0, 0, 0},
                                    {0.5, 1 << 30, 0},
                                    {0.75, 1610612736, 0},
                                    {3.0, 1610612736, 2},
                                    {1.0 / 1024, 1 << 30, -9},
                                    // the mantissa rounds to 2^31: 2^30 with the exponent raised
                                    {1.0 - ldexp(1.0, -40), 1 << 30, 1}}) {
        int32_t m = -1;
        int e = -1;
        KVXQuantizeMultiplier(c.r, &m, &e);
        EXPECT_EQ(c.multiplier, m) << c.r;
        EXPECT_EQ(c.exponent, e) << c.r;
    }
}

TEST(FixedPoint, ExponentialAndReciprocal) {
    EXPECT_EQ(INT32_MAX, KVXFixedExpOnNegativeValues(0));
    EXPECT_EQ(INT32_MAX, KVXFixedPointExpNegQ31(0));
    // Q5 and Q4 inputs over [-16, 0) against exp in double.
    for (double x = -15.9; x < 0.0; x += 0.37) {
        const double q0 = 2147483648.0;
        EXPECT_NEAR(exp(x), KVXFixedExpOnNegativeValues((int32_t)lround(x * (1 << 26))) / q0, 2e-6) << x;
        if (x > -8.0) {
            EXPECT_NEAR(exp(x), KVXFixedPointExpNegQ31((int32_t)lround(x * (1 << 27))) / q0, 2e-6) << x;
        }
    }
    // -1 in Q5 and in Q4 give the same exp(-1).
    EXPECT_EQ(KVXFixedExpOnNegativeValues(-(1 << 26)), KVXFixedPointExpNegQ31(-(1 << 27)));
    EXPECT_NEAR(exp(-1.0) * 2147483648.0, KVXFixedExpOnNegativeValues(-(1 << 26)), 2e3);
    for (double a = 0.0; a < 1.0; a += 0.0625) {
        EXPECT_NEAR(1.0 / (1.0 + a), KVXFixedOneOverOnePlusX((int32_t)(a * 2147483648.0)) / 2147483648.0, 1e-8) << a;
    }
}

TEST(FixedPoint, LogisticAtZeroPointAndRadius) {
    // scale 1/16: r = 2^23, multiplier 2^30 with exponent 24; radius 15 * 2^27 / 2^24 = 120.
    const int32_t multiplier = 1 << 30, shift = 24, radius = 120, zero = 128;
    std::vector<uint8_t> in{128, 8, 7, 248, 255, 0, 144};
    std::vector<uint8_t> out(in.size());
    std::vector<int32_t> dims{(int32_t)in.size()};
    KVXQuantizedLogisticUint8(in.data(), &dims, zero, radius, multiplier, shift, out.data(), &dims);
    EXPECT_EQ(128, out[0]);
    // c = -120 is at the radius and computed; -121 saturates to 0.
    EXPECT_EQ((int)lround(256.0 / (1.0 + exp(120.0 / 16))), out[1]);
    EXPECT_EQ(0, out[2]);
    // c = 120: 256 * sigmoid(7.5) rounds to 256 and becomes 255; 127 saturates.
    EXPECT_EQ(255, out[3]);
    EXPECT_EQ(255, out[4]);
    EXPECT_EQ(0, out[5]);
    EXPECT_NEAR(256.0 / (1.0 + exp(-1.0)), out[6], 0.5);
}

TEST(FixedPoint, AveragePoolCornersAndLongWindows) {
    // 3x3 window, padding 1, on a 2x2 input of one quad: every output covers 4.
    std::vector<uint8_t> in{10, 0, 255, 1, 20, 0, 255, 2, 30, 0, 255, 3, 41, 0, 255, 5};
    std::vector<uint8_t> out(16, 7);
    std::vector<int32_t> dims{1, 2, 2, 4};
    KVXQuantizedAvgPoolUint8(in.data(), &dims, 1, 1, 1, 1, 3, 3, 0, 255, out.data(), &dims);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(25, out[p * 4]);           // (101 + 2) / 4
        EXPECT_EQ(0, out[p * 4 + 1]);
        EXPECT_EQ(255, out[p * 4 + 2]);
        EXPECT_EQ(3, out[p * 4 + 3]);        // (11 + 2) / 4
    }
    // The parameter defaults clamp everything to 0.
    KVXQuantizedAvgPoolUint8(in.data(), &dims, 1, 1, 1, 1, 3, 3, 0, 0, out.data(), &dims);
    EXPECT_EQ(std::vector<uint8_t>(16, 0), out);
    // 17 x 17 = 289 values of 255: the sum passes 16 bits and must keep its carry.
    std::vector<uint8_t> big(17 * 17 * 4, 255);
    std::vector<int32_t> bigDims{1, 17, 17, 4}, one{1, 1, 1, 4};
    std::vector<uint8_t> avg(4);
    KVXQuantizedAvgPoolUint8(big.data(), &bigDims, 1, 1, 0, 0, 17, 17, 0, 255, avg.data(), &one);
    EXPECT_EQ(std::vector<uint8_t>(4, 255), avg);
}

} // namespace

namespace {

// The unit and line kernels sum taps exactly as a plain loop and requantize
// as the requantize kernel does, for every window width and height.
TEST(FixedPoint, DepthwiseKernelsAgreeWithAPlainSum) {
    const int W = 9, H = 4;
    std::vector<int16_t> src(W * H * 4), weight(3 * 3 * 4);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (int16_t)((int)(i * 37 % 255) - 128);
    for (size_t i = 0; i < weight.size(); ++i) weight[i] = (int16_t)((int)(i * 53 % 255) - 120);
    const int32_t bias[4] = {-100, 5, 7, 900};
    QuantizedDepthwiseParams p{3, 3, 3 * 8, 8, (size_t)W * 4 * 2, 2 * 8, 1374389580, 1, -6, 110, 3, 250};
    const int32_t params[6] = {p.outputMultiplier, p.outputShiftBefore, p.outputShiftAfter,
                               p.outputActivationMin, p.outputActivationMax, p.outputOffset};
    auto expect = [&](const int16_t* s, const int16_t* w, int fw, int fh, uint8_t* out) {
        int32_t acc[4];
        for (int l = 0; l < 4; ++l) {
            acc[l] = 0;
            for (int y = 0; y < fh; ++y)
                for (int x = 0; x < fw; ++x) acc[l] += s[(y * W + x) * 4 + l] * w[(y * 3 + x) * 4 + l];
        }
        KVXRequantizeInt32ToUint8(out, acc, bias, 1, 1, 0, 0, params);
    };
    for (int fh = 0; fh <= 3; ++fh) {
        for (int fw = 0; fw <= 3; ++fw) {
            uint8_t got[4], want[4];
            KVXConvDepthwiseUnitUint8(got, src.data() + 4, weight.data(), fw, fh, &p, bias);
            expect(src.data() + 4, weight.data(), fw, fh, want);
            EXPECT_EQ(std::vector<uint8_t>(want, want + 4), std::vector<uint8_t>(got, got + 4)) << fw << "x" << fh;
        }
    }
    // Three outputs of stride 2 along a row.
    uint8_t line[12];
    KVXConvDepthwiseLineUint8(line, src.data(), weight.data(), 3, &p, bias);
    for (int k = 0; k < 3; ++k) {
        uint8_t want[4];
        expect(src.data() + k * 2 * 4, weight.data(), 3, 3, want);
        EXPECT_EQ(std::vector<uint8_t>(want, want + 4), std::vector<uint8_t>(line + 4 * k, line + 4 * k + 4)) << k;
    }
}

} // namespace

namespace {

// The 4x4x16 product against a plain sum (and, on 64-bit ARM, its vector form
// against the generic one), at the extremes the weight rule allows.
TEST(FixedPoint, Int8TileProductAgreesWithAPlainSum) {
    for (size_t groups : {1, 2, 5}) {
        const size_t quads = 2;
        std::vector<int8_t> a(groups * 64), b(quads * groups * 64);
        for (size_t i = 0; i < a.size(); ++i) a[i] = (int8_t)(i % 7 == 0 ? -128 : (int)(i * 29 % 256) - 128);
        for (size_t i = 0; i < b.size(); ++i) b[i] = (int8_t)(i % 5 == 0 ? -127 : (int)(i * 41 % 255) - 127);
        const int32_t sums[4] = {3, -7, 100000, 0};
        std::vector<int32_t> want(quads * 16), got(quads * 16, -1);
        for (size_t q = 0; q < quads; ++q) {
            for (int p = 0; p < 4; ++p) {
                for (int l = 0; l < 4; ++l) {
                    int32_t s = 0;
                    for (size_t kk = 0; kk < groups * 16; ++kk) {
                        s += a[(kk / 16) * 64 + p * 16 + kk % 16] * b[((q * groups + kk / 16) * 4 + l) * 16 + kk % 16];
                    }
                    want[q * 16 + p * 4 + l] = s - sums[p];
                }
            }
        }
        KVXMatMulInt8ToInt32Tile4x4x16(got.data(), a.data(), b.data(), sums, groups, 64, quads);
        EXPECT_EQ(want, got) << groups;
#if defined(__aarch64__)
        std::vector<int32_t> neon(quads * 16, -1);
        KVXMatMulInt8ToInt32Tile4x4x16Neon(neon.data(), a.data(), b.data(), sums, groups, 64, quads);
        EXPECT_EQ(got, neon) << groups;
#endif
    }
}

// Unsigned NC4HW4 pixels to the generic tile's input: byte u becomes u - 128
// at dst + 64 b + 16 p + k (channel k of block b from plane 4 b + k / 4, byte
// 4 p + k % 4), and sums[p] = sumFactor x the pixel's sum, low 32 bits.
TEST(FixedPoint, PackUint8ToInt8WithSums) {
    // The edge values: 0, 128 and 255 give -128, 0 and 127.
    {
        std::vector<uint8_t> src(16 * 1, 128);
        src[0] = 0;
        src[4] = 255;
        std::vector<int8_t> dst(64, 55);
        int32_t sums[4] = {7, 7, 7, 7};
        KVXPackUint8ToInt8WithSums(sums, dst.data(), src.data(), 4, 1, 1, 1);
        EXPECT_EQ(dst[0], -128);
        EXPECT_EQ(dst[4], 127);
        EXPECT_EQ(dst[1], 0);
        EXPECT_EQ(sums[0], -1);
        EXPECT_EQ(sums[1], 7);
    }
    // One block, a pixel of sixteen 255s and factor 2: 16 x 127 x 2 = 4064.
    {
        std::vector<uint8_t> src(4 * 4, 255);
        std::vector<int8_t> dst(64, 0);
        int32_t sums[1] = {0};
        KVXPackUint8ToInt8WithSums(sums, dst.data(), src.data(), 4, 1, 1, 2);
        EXPECT_EQ(sums[0], 4064);
    }
    // Two blocks, planes padded apart, pixelCount 1 to 4 against the layout;
    // pixels at and after pixelCount are neither read nor written.
    const size_t blocks = 2, planeStride = 4 * 4 + 12;
    std::vector<uint8_t> src(4 * blocks * planeStride);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = (uint8_t)(i * 37 + 11);
    }
    for (size_t pixels = 1; pixels <= 4; ++pixels) {
        SCOPED_TRACE(::testing::Message() << pixels << " pixels");
        std::vector<int8_t> dst(64 * blocks, 99);
        int32_t sums[4] = {-5, -5, -5, -5};
        KVXPackUint8ToInt8WithSums(sums, dst.data(), src.data(), planeStride, blocks, pixels, -3);
        for (size_t p = 0; p < 4; ++p) {
            int32_t sum = 0;
            for (size_t b = 0; b < blocks; ++b) {
                for (size_t k = 0; k < 16; ++k) {
                    const int8_t got = dst[64 * b + 16 * p + k];
                    if (p >= pixels) {
                        ASSERT_EQ(got, 99) << "pixel " << p << " block " << b << " byte " << k;
                        continue;
                    }
                    const int want = (int)src[(4 * b + k / 4) * planeStride + 4 * p + k % 4] - 128;
                    ASSERT_EQ(got, want) << "pixel " << p << " block " << b << " channel " << k;
                    sum += want;
                }
            }
            EXPECT_EQ(sums[p], p < pixels ? -3 * sum : -5) << "pixel " << p;
        }
    }
    // The product keeps its low 32 bits.
    {
        std::vector<uint8_t> src(16, 255);
        std::vector<int8_t> dst(64, 0);
        int32_t sums[1] = {0};
        KVXPackUint8ToInt8WithSums(sums, dst.data(), src.data(), 4, 1, 1, INT32_MAX);
        EXPECT_EQ(sums[0], (int32_t)(uint32_t)(2032u * (uint32_t)INT32_MAX));
    }
}

} // namespace

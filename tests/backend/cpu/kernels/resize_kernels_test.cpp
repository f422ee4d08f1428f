/*
 * Checks bilinear and cubic resizing in its two passes: a sample function blends pixels within a
 * row, and a line function blends whole rows into the output. Inputs are small enough to work out
 * by hand, and the int8 bilinear tests feed the sample result straight into the line function, so
 * they also fix the scale of the intermediate values.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <vector>
#include "backend/cpu/kernels/ResizeKernels.hpp"

using namespace VostraKVX;

namespace {

// The fractions 0 and 0.5 give weights that binary floats hold exactly, so they are compared for
// equality; 0.3 is not exact and needs a tolerance.
TEST(ResizeKernels, CubicWeights) {
    float w[4];
    for (auto fn : {KVXCubicWeightsFloat, KVXCubicWeightsInt8}) {
        fn(0.0f, w);
        EXPECT_EQ((std::vector<float>{0, 1, 0, 0}), std::vector<float>(w, w + 4));
        fn(0.5f, w);
        EXPECT_EQ((std::vector<float>{-0.09375f, 0.59375f, 0.59375f, -0.09375f}), std::vector<float>(w, w + 4));
        // Keys weights of a fraction sum to 1.
        fn(0.3f, w);
        EXPECT_NEAR(1.0, (double)w[0] + w[1] + w[2] + w[3], 1e-6);
        // The first tap lies 1 + t = 1.3 from the sample point, on the outer piece of the cubic
        // with coefficient -0.75, which gives about -0.11.
        EXPECT_NEAR(-0.75 * 1.3 * 1.3 * 1.3 + 3.75 * 1.3 * 1.3 - 6 * 1.3 + 3, w[0], 1e-6);
    }
}

TEST(ResizeKernels, FloatBilinearAndCubicEndpoints) {
    // Two source pixels of 4 lanes; output pixels at t = 0, 1 and 0.25.
    const float src[8] = {1, 2, 3, 4, 10, 20, 30, 40};
    // Each output takes a pair of pixel indices, and t weights the second: lane 0 at t = 0.25 is 1
    // * 0.75 + 10 * 0.25 = 3.25.
    const int32_t pos[6] = {0, 1, 0, 1, 0, 1};
    const float t[3] = {0.0f, 1.0f, 0.25f};
    float dst[12];
    KVXResizeBilinearSampleFloat(src, dst, pos, t, nullptr, 3);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(src[k], dst[k]);
        EXPECT_EQ(src[4 + k], dst[4 + k]);
        EXPECT_EQ(fmaf(src[4 + k], 0.25f, src[k] * 0.75f), dst[8 + k]);
    }
    float line[12];
    const float half = 0.5f;
    // The first two output pixels serve as the two rows here, so this call must come before the
    // cubic one overwrites dst.
    KVXResizeBilinearLineFloat(line, dst, dst + 4, &half, nullptr, 1);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(fmaf(dst[4 + k], 0.5f, dst[k] * 0.5f), line[k]);
    }
    // Cubic at t = 0 is the pixel x0 itself, over taps clamped at the left edge.
    const int32_t taps[4] = {0, 0, 0, 1};
    const float zero      = 0.0f;
    // At t = 0 the weights are 0, 1, 0, 0, so only the second tap counts.
    KVXResizeCubicSampleFloat(src, dst, taps, &zero, nullptr, 1);
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4}), std::vector<float>(dst, dst + 4));
    float rows[4][4] = {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}};
    KVXResizeCubicLineFloat(line, rows[0], rows[1], rows[2], rows[3], &half, nullptr, 1);
    // The cubic through equally spaced values is exact for a line: 2.5 at t = 0.5.
    EXPECT_FLOAT_EQ(2.5f, line[0]);
}

TEST(ResizeKernels, Int8BilinearRoundingAndSaturation) {
    std::vector<int8_t> src(16);
    for (int k = 0; k < 8; ++k) {
        src[k]     = 100;
        src[8 + k] = 3;
    }
    int16_t sample[16];
    int8_t out[8];
    const int32_t pos[2] = {0, 0};
    const float t0       = 0.0f;
    KVXResizeBilinearSampleInt8(src.data(), sample, pos, &t0, nullptr, 1);
    // Samples carry a scale of 128: 100 * 128 = 12800. The line pass multiplies by 128 again, and
    // the shift by 14 removes both factors.
    EXPECT_EQ(12800, sample[0]);
    KVXResizeBilinearLineInt8(out, sample, sample, &t0, nullptr, 1);
    EXPECT_EQ(100, out[0]);
    // t = 0.5 between 3 and 4: 448; equal rows at 0.5 give 57344 >> 14 = 3.
    for (int k = 0; k < 8; ++k) {
        src[k]     = 3;
        src[8 + k] = 4;
    }
    const int32_t pair[2] = {0, 1};
    const float half      = 0.5f;
    KVXResizeBilinearSampleInt8(src.data(), sample, pair, &half, nullptr, 1);
    EXPECT_EQ(448, sample[0]);
    KVXResizeBilinearLineInt8(out, sample, sample, &half, nullptr, 1);
    EXPECT_EQ(3, out[0]);
    // A fraction whose two weights both round up sums to 129/128: a source of 127
    // overshoots and saturates to 127; -128 saturates to -128.
    const float t = 0.5f / 128.0f;
    for (int value : {127, -128}) {
        for (int k = 0; k < 16; ++k) {
            src[k] = (int8_t)value;
        }
        KVXResizeBilinearSampleInt8(src.data(), sample, pair, &t, nullptr, 1);
        // Both pixels are equal, so the weights 128 and 1 add up to 129 times the value; 127 * 129
        // = 16383 still fits in 16 bits.
        EXPECT_EQ(value * 129, sample[0]);
        KVXResizeBilinearLineInt8(out, sample, sample, &t, nullptr, 1);
        // The second pass scales by 129 once more: 16383 * 129 >> 14 is 128, one above the int8
        // range, and the result for -128 lands near -130.
        EXPECT_EQ(value, out[0]);
    }
}

TEST(ResizeKernels, Int8CubicZeroPointAndClamp) {
    std::vector<int8_t> src(16, 5);
    float sample[16];
    const int32_t taps[4] = {0, 0, 0, 0};
    const float t         = 0.3f;
    const int8_t zero     = 5;
    KVXResizeCubicSampleInt8(src.data(), sample, taps, &t, &zero, 1);
    // A source equal to the zero point has to give exactly 0, whatever the weights are.
    EXPECT_EQ(std::vector<float>(16, 0.0f), std::vector<float>(sample, sample + 16));
    std::vector<float> rows(16, 200.0f);
    int8_t out[16];
    const int8_t outZero = 0;
    // Four equal rows blend to about 200, so the result shows the upper bound alone: 127 first,
    // then 100.
    KVXResizeCubicLineInt8(out, rows.data(), rows.data(), rows.data(), rows.data(), &t, &outZero, 1, -127, 127);
    EXPECT_EQ(std::vector<int8_t>(16, 127), std::vector<int8_t>(out, out + 16));
    KVXResizeCubicLineInt8(out, rows.data(), rows.data(), rows.data(), rows.data(), &t, &outZero, 1, -127, 100);
    EXPECT_EQ(std::vector<int8_t>(16, 100), std::vector<int8_t>(out, out + 16));
}

} // namespace

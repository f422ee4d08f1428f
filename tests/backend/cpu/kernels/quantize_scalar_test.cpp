/*
 * Pins the scalar int8 quantization rules with tables of inputs and exact results, covering ties,
 * NaN, infinities and values outside the bounds.
 */
#include <gtest/gtest.h>
#include <limits>
#include "backend/cpu/kernels/QuantizeScalar.hpp"

using namespace VostraKVX;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(QuantizeScalar, QuantizeRule) {
    struct Case {
        float y;
        int lo, hi, want;
    };
    // Ties round away from zero. NaN counts as 0 before the clamp, so bounds 5 to 127 give 5. With
    // crossed bounds 10 and -10 the lower bound wins for both 50 and -50.
    const Case cases[] = {
            {2.5f, -128, 127, 3},    {-2.5f, -128, 127, -3}, {2.4999998f, -128, 127, 2},
            {kNaN, -128, 127, 0},    {kNaN, 5, 127, 5},      {200.0f, -128, 127, 127},
            {-1e10f, -128, 127, -128}, {kInf, -128, 100, 100}, {-kInf, -20, 127, -20},
            // Past 16 bits the value saturates before the bounds apply.
            {70000.0f, -128, 127, 127}, {50.0f, 10, -10, 10}, {-50.0f, 10, -10, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kvxQuantizeInt8(c.y, c.lo, c.hi), c.want) << c.y << " in [" << c.lo << ", " << c.hi << "]";
    }
}

TEST(QuantizeScalar, RequantizeRoundsBeforeTheZeroPoint) {
    struct Case {
        float scaled;
        int zero, lo, hi, want;
    };
    // NaN gives the lower bound -7 here, not the zero point 3. The bounds apply after the zero
    // point is added: 10 + 5 = 15 is cut to 12.
    const Case cases[] = {
            // round(-0.5) + 1 = 0, where rounding after the zero point gives 1.
            {-0.5f, 1, -128, 127, 0}, {0.5f, -1, -128, 127, 0}, {2.5f, 0, -128, 127, 3},
            {300.0f, 0, -128, 127, 127}, {-300.0f, 0, -100, 127, -100}, {kNaN, 3, -7, 127, -7},
            {10.0f, 5, 0, 12, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kvxRequantizeInt8(c.scaled, c.zero, c.lo, c.hi), c.want) << c.scaled << " + " << c.zero;
    }
}

TEST(QuantizeScalar, NudgedWeights) {
    struct Case {
        float v;
        int want;
    };
    // The range is symmetric, so -127.6 gives -127 and never -128; NaN ends at the lower limit.
    const Case cases[] = {
            // The nudge carries values just below a half across it.
            {0.4999995f, 1}, {-0.4999995f, -1}, {0.4999f, 0}, {1.5f, 2}, {-1.5f, -2}, {0.0f, 0},
            {127.6f, 127},   {-127.6f, -127},   {-200.0f, -127}, {kInf, 127}, {kNaN, -127},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kvxQuantizeWeightNudged(c.v), c.want) << c.v;
    }
}

} // namespace

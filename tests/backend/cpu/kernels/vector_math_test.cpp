/*
 * Checks the four-lane vector layer against scalar definitions of its reciprocal and reciprocal
 * square root estimates, and pins what min, max and cmpNotGt give for NaN and signed zeros. Values
 * enter through Vec::load, leave through Vec::store and are compared lane by lane. The estimates
 * are compared as raw bits through bitsOf, so even the sign of a zero has to agree.
 */
#include <math.h>
#include <string.h>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/KVXVectorMath.hpp"

using namespace VostraKVX;

namespace {

uint32_t bitsOf(float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

// The estimates of the vector layer against their lane-by-lane definitions:
// on 64-bit ARM this checks the definitions against the instructions.
TEST(VectorMath, EstimatesMatchTheirLaneDefinitions) {
    std::mt19937 rng(17);
    std::vector<float> values = {1.0f, 2.0f, 3.001f, 0.5f, 1e-30f, 3e38f, 1e-40f, 0.0f, -0.0f, -2.0f, INFINITY,
                                 -INFINITY, 1.9999999f, 0.75f, 4.0f, 8.5f};
    // 0x7F7FFFFF holds the bits of the largest finite float, so random patterns up to it spread
    // over the exponents, subnormals included, without NaN or infinity.
    std::uniform_int_distribution<uint32_t> any(0, 0x7F7FFFFFu);
    for (int i = 0; i < 4000; ++i) {
        uint32_t b = any(rng);
        float f;
        memcpy(&f, &b, 4);
        values.push_back(f);
    }
    for (size_t i = 0; i + 4 <= values.size(); i += 4) {
        float out[4];
        Vec::store(out, Vec::reciprocalEstimate(Vec::load(values.data() + i)));
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(bitsOf(Vec::_reciprocalEstimateLane(values[i + k])), bitsOf(out[k])) << values[i + k];
        }
        Vec::store(out, Vec::rsqrtEstimate(Vec::load(values.data() + i)));
        for (int k = 0; k < 4; ++k) {
            const float e = Vec::_rsqrtEstimateLane(values[i + k]);
            // NaN has many bit patterns, so these lanes only have to agree on being NaN.
            if (isnan(e)) {
                ASSERT_TRUE(isnan(out[k]));
            } else {
                ASSERT_EQ(bitsOf(e), bitsOf(out[k])) << values[i + k];
            }
        }
    }
    // Estimates are close to, and not exactly, the true values.
    EXPECT_NEAR(1.0 / sqrt(3.001), Vec::_rsqrtEstimateLane(3.001f), 3e-3);
    EXPECT_NE((float)(1.0 / sqrt(3.001)), Vec::_rsqrtEstimateLane(3.001f));
    EXPECT_NEAR(0.5, Vec::_reciprocalEstimateLane(2.0f), 2e-3);
}

TEST(VectorMath, MinimumMaximumAndComparisons) {
    const float a[4] = {NAN, -0.0f, 1.0f, 0.0f};
    const float b[4] = {1.0f, 0.0f, NAN, -0.0f};
    float lo[4], hi[4];
    Vec::store(lo, Vec::min(Vec::load(a), Vec::load(b)));
    Vec::store(hi, Vec::max(Vec::load(a), Vec::load(b)));
    EXPECT_TRUE(isnan(lo[0]) && isnan(hi[0]) && isnan(lo[2]) && isnan(hi[2]));
    EXPECT_TRUE(signbit(lo[1]) && signbit(lo[3]));
    EXPECT_FALSE(signbit(hi[1]) || signbit(hi[3]));
    int32_t le[4];
    // A lane with NaN is not greater, so it gives 1 where a less-or-equal comparison would give 0.
    Vec::store(le, Vec::cmpNotGt(Vec::load(a), Vec::load(b)));
    EXPECT_EQ((std::vector<int32_t>{1, 1, 1, 1}), std::vector<int32_t>(le, le + 4));
}

} // namespace

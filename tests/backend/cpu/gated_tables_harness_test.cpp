// Executions whose tables from the model (coefficients, slopes, scales, affine
// vectors) ask the allocation gate run as one-op models through the harness:
// every configuration against known results, then each allocation failing in
// turn, those tables' included, must end as out of memory.

#include <math.h>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using kvxtest::HostTensor;
using kvxtest::OpHarness;

namespace {

// Quarters in [-4, 4): products with the dyadic tables below are exact.
std::vector<float> quarters(size_t count, int seed) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) {
        // The remainder becomes an int before 16 is subtracted, since the unsigned size_t would
        // wrap below zero. For i = 0 and seed 1 it is 11, giving -5 * 0.25 = -1.25. The step 37
        // shares no factor with 32, so any 32 neighbours take each value once.
        v[i] = (float)((int)((i * 37 + seed * 11) % 32) - 16) * 0.25f;
    }
    return v;
}

TEST(GatedTablesHarness, EltwiseWeightedSum) {
    const int C = 6, H = 3, W = 5;
    const size_t n = (size_t)C * H * W;
    auto a = quarters(n, 1), b = quarters(n, 2);
    std::vector<float> want(n);
    for (size_t i = 0; i < n; ++i) {
        // The first element has a = -1.25 and b = 1.5, so 0.5 * -1.25 + 2 * 1.5 = 2.375.
        want[i] = 0.5f * a[i] + 2.0f * b[i];
    }
    EltwiseParamT param;
    param.type = EltwiseType_SUM;
    param.coeff = {0.5f, 2.0f};
    OpHarness h(OpType_Eltwise);
    h.input("a", {1, C, H, W}, a).input("b", {1, C, H, W}, b).param(param).output("y");
    h.check({HostTensor::of("y", {1, C, H, W}, want)});
}

TEST(GatedTablesHarness, PReluSlopes) {
    const int C = 7, H = 2, W = 3;
    auto x = quarters((size_t)C * H * W, 3);
    PReluParamT param;
    param.slopeCount = C;
    for (int c = 0; c < C; ++c) {
        // Positive: a zero input gives +0 whichever side it takes.
        param.slope.push_back(ldexpf(1.0f, -c));
    }
    std::vector<float> want(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        // A channel spans H * W = 6 neighbouring values. Element 13 is in channel 2 with slope
        // 1/4, so its input -3.5 becomes -0.875.
        const int c = (int)(i / (H * W));
        want[i] = x[i] < 0.0f ? x[i] * param.slope[c] : x[i];
    }
    OpHarness h(OpType_PReLU);
    h.input("x", {1, C, H, W}, x).param(param).output("y");
    h.check({HostTensor::of("y", {1, C, H, W}, want)});
}

TEST(GatedTablesHarness, ScaleAndBias) {
    const int C = 9, H = 2, W = 2;
    auto x = quarters((size_t)C * H * W, 4);
    ScaleParamT param;
    for (int c = 0; c < C; ++c) {
        // The scales run through 1/4, 1/2, 1 and 2 and the biases through halves from -2 to 2,
        // which keeps the results exact. Element 21 is in channel 5: 1.25 * 0.5 + 0.5 = 1.125.
        param.scaleData.push_back(ldexpf(1.0f, c % 4 - 2));
        param.biasData.push_back((float)(c - 4) * 0.5f);
    }
    std::vector<float> want(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const int c = (int)(i / (H * W));
        want[i] = x[i] * param.scaleData[c] + param.biasData[c];
    }
    OpHarness h(OpType_Scale);
    h.input("x", {1, C, H, W}, x).param(param).output("y");
    h.check({HostTensor::of("y", {1, C, H, W}, want)});
}

TEST(GatedTablesHarness, LayerNormGammaBeta) {
    const int rows = 6, inner = 8;
    auto x = quarters((size_t)rows * inner, 5);
    LayerNormParamT param;
    param.axis = {-1};
    param.epsilon = 1e-5f;
    for (int i = 0; i < inner; ++i) {
        param.gamma.push_back(0.5f + 0.25f * (float)i);
        param.beta.push_back(0.125f * (float)(i - 3));
    }
    std::vector<float> want(x.size());
    // Normalisation runs over the last axis, so the {2, 3, 8} input is 6 independent rows of 8.
    // The reference works in double and rounds once when it stores the result.
    for (int r = 0; r < rows; ++r) {
        double mean = 0.0, var = 0.0;
        for (int i = 0; i < inner; ++i) {
            mean += x[(size_t)r * inner + i];
        }
        mean /= inner;
        for (int i = 0; i < inner; ++i) {
            const double d = x[(size_t)r * inner + i] - mean;
            var += d * d;
        }
        // The variance divides by the 8 values, not by 7, and epsilon is added under the root,
        // where it also keeps the division defined for a row of equal values.
        var /= inner;
        for (int i = 0; i < inner; ++i) {
            const double norm = (x[(size_t)r * inner + i] - mean) / sqrt(var + param.epsilon);
            want[(size_t)r * inner + i] = (float)(norm * param.gamma[i] + param.beta[i]);
        }
    }
    OpHarness h(OpType_LayerNorm);
    h.input("x", {2, 3, inner}, x).param(param).output("y");
    // Root and division are not exact here, unlike the arithmetic of the tests above, so this
    // check passes 1e-5 along.
    h.check({HostTensor::of("y", {2, 3, inner}, want)}, 1e-5);
}

} // namespace

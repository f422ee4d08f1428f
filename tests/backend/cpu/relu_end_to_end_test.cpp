#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (float)((int)(i * 5 % 17) - 8) * 0.75f;
    return v;
}

template <typename P>
RunResult runActivation(OpType type, P param, const Feed& x, int threads) {
    kvxtest::NetBuilder b;
    auto op = kvxtest::makeOp(type, {b.tensor(x.name)}, {b.tensor("y")}, std::move(param), "y");
    return runNet(oneOpNet(b, {x}, std::move(op), "y"), {x}, "y", threads);
}

class ReluEndToEnd : public testing::TestWithParam<int> {};

TEST_P(ReluEndToEnd, ReluAndRelu6OverEveryLayoutAndTail) {
    for (auto dims : std::vector<std::vector<int>>{{7}, {1, 3}, {2, 5, 3, 3}, {1, 16, 4, 4}, {3, 41}}) {
        for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
            size_t n = 1;
            for (int d : dims) n *= d;
            auto x = floatFeed("x", dims, ramp(n), format);
            for (float slope : {0.0f, 0.125f}) {
                ReLUParamT param;
                param.slope = slope;
                auto r = runActivation(OpType_ReLU, param, x, GetParam());
                ASSERT_EQ(ERROR_NONE, r.code);
                for (size_t i = 0; i < n; ++i) {
                    const float v = x.floats[i];
                    ASSERT_EQ(v <= 0.0f ? v * slope : v, r.floats[i]) << i;
                }
            }
            ReLU6ParamT clamp;
            auto six = runActivation(OpType_ReLU6, clamp, x, GetParam());
            ASSERT_EQ(ERROR_NONE, six.code);
            clamp.minValue = -1.0f;
            clamp.maxValue = 2.0f;
            auto range = runActivation(OpType_ReLU6, clamp, x, GetParam());
            ASSERT_EQ(ERROR_NONE, range.code);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(fminf(fmaxf(x.floats[i], 0.0f), 6.0f), six.floats[i]);
                ASSERT_EQ(fminf(fmaxf(x.floats[i], -1.0f), 2.0f), range.floats[i]);
            }
        }
    }
}

TEST_P(ReluEndToEnd, PreluPerChannelAndSingleSlope) {
    const std::vector<float> slopes = {0.5f, -1.0f, 0.25f, 2.0f, -0.125f, 3.0f};
    for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
        const std::vector<int> dims = {2, 6, 2, 3};
        auto x = floatFeed("x", dims, ramp(72), format);
        PReluParamT param;
        param.slopeCount = 6;
        param.slope = slopes;
        auto r = runActivation(OpType_PReLU, param, x, GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        for (size_t i = 0; i < 72; ++i) {
            const float s = slopes[(i / 6) % 6];
            const float v = x.floats[i];
            ASSERT_EQ(v <= 0.0f ? v * s : v, r.floats[i]) << i;
        }
        PReluParamT one;
        one.slopeCount = 1;
        one.slope = {0.5f};
        auto leaky = runActivation(OpType_PReLU, one, x, GetParam());
        ASSERT_EQ(ERROR_NONE, leaky.code);
        for (size_t i = 0; i < 72; ++i) {
            ASSERT_EQ(x.floats[i] <= 0.0f ? x.floats[i] * 0.5f : x.floats[i], leaky.floats[i]);
        }
    }
}

// A slope vector shorter than its count, and fewer slopes than channels, are
// refused instead of being read past their end.
TEST_P(ReluEndToEnd, PreluWithTooFewSlopesIsRefused) {
    auto x = floatFeed("x", {1, 6, 2, 2}, ramp(24));
    PReluParamT shortVector;
    shortVector.slopeCount = 6;
    shortVector.slope = {1.0f, 2.0f};
    PReluParamT emptyVector;
    emptyVector.slopeCount = 1;
    PReluParamT fewChannels;
    fewChannels.slopeCount = 4;
    fewChannels.slope = {1.0f, 2.0f, 3.0f, 4.0f};
    for (auto* param : {&shortVector, &emptyVector, &fewChannels}) {
        kvxtest::startLogCapture();
        auto r = runActivation(OpType_PReLU, *param, x, GetParam());
        auto text = kvxtest::takeLogCapture();
        EXPECT_NE(ERROR_NONE, r.code);
        EXPECT_NE(std::string::npos, text.find("slopes")) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ReluEndToEnd, testing::Values(1, 4));

} // namespace

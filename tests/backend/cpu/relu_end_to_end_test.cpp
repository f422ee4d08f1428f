/*
 * Checks the ReLU, ReLU6 and PReLU operators against the same formulas applied element by element.
 * ramp() supplies the input, activationHarness() wires it to a single-input operator, and mapped()
 * computes the expected output. Expected tensors are always written in plain logical order, even
 * when the input is handed over packed as NC4HW4. The last test covers the slope counts that PReLU
 * has to refuse.
 */
#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    // i * 5 % 17 runs through all of 0 to 16 before repeating, so values span -6 to 6 and include
    // 0. The cast must precede the subtraction because i is unsigned.
    for (size_t i = 0; i < n; ++i) v[i] = (float)((int)(i * 5 % 17) - 8) * 0.75f;
    return v;
}

// `param` is taken by value, so a caller can change its own copy and build another harness from
// it.
template <typename P>
kvxtest::OpHarness activationHarness(OpType type, P param, const std::vector<int>& dims, const std::vector<float>& x,
                                     KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NCHW) {
    kvxtest::OpHarness h(type, "y");
    h.input("x", dims, x, format).param(std::move(param)).output("y");
    return h;
}

// `fn` is a plain function pointer, so the lambdas passed in cannot capture; slopes and limits
// have to travel through `a` and `b`.
std::vector<float> mapped(const std::vector<float>& x, float (*fn)(float, float, float), float a, float b = 0.0f) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = fn(x[i], a, b);
    return y;
}

TEST(ReluEndToEnd, ReluAndRelu6OverEveryLayoutAndTail) {
    // Cleared after the first shape and format, which limits the sweeps to {7} in the plain
    // layout.
    bool first = true;
    // NC4HW4 stores channels in blocks of four: 3, 5 and 41 channels leave the last block partly
    // filled, while 16 fill theirs exactly.
    for (auto dims : std::vector<std::vector<int>>{{7}, {1, 3}, {2, 5, 3, 3}, {1, 16, 4, 4}, {3, 41}}) {
        for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
            SCOPED_TRACE(testing::PrintToString(dims) + (format == KVX_DATA_FORMAT_NC4HW4 ? " packed" : ""));
            size_t n = 1;
            for (int d : dims) n *= d;
            auto x = ramp(n);
            // One sweep per operator, over the first shape.
            for (float slope : {0.0f, 0.125f}) {
                ReLUParamT param;
                param.slope = slope;
                activationHarness(OpType_ReLU, param, dims, x, format)
                    .sweep(first && slope == 0.0f)
                    .check({kvxtest::HostTensor::of(
                        "y", dims, mapped(x, [](float v, float s, float) { return v <= 0.0f ? v * s : v; }, slope))});
            }
            // Left as constructed on purpose: the expected limits of 0 and 6 are the parameter's
            // defaults.
            ReLU6ParamT clamp;
            activationHarness(OpType_ReLU6, clamp, dims, x, format)
                .sweep(first)
                .check({kvxtest::HostTensor::of(
                    "y", dims, mapped(x, [](float v, float lo, float hi) { return fminf(fmaxf(v, lo), hi); }, 0.0f, 6.0f))});
            // Narrower limits cut the ramp at both ends: -6 becomes -1 and 5.25 becomes 2.
            clamp.minValue = -1.0f;
            clamp.maxValue = 2.0f;
            activationHarness(OpType_ReLU6, clamp, dims, x, format)
                .sweep(false)
                .check({kvxtest::HostTensor::of(
                    "y", dims, mapped(x, [](float v, float lo, float hi) { return fminf(fmaxf(v, lo), hi); }, -1.0f, 2.0f))});
            first = false;
        }
    }
}

TEST(ReluEndToEnd, PreluPerChannelAndSingleSlope) {
    const std::vector<float> slopes = {0.5f, -1.0f, 0.25f, 2.0f, -0.125f, 3.0f};
    for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
        const std::vector<int> dims = {2, 6, 2, 3};
        auto x = ramp(72);
        PReluParamT param;
        param.slopeCount = 6;
        param.slope = slopes;
        std::vector<float> y(72);
        for (size_t i = 0; i < 72; ++i) {
            // The first 6 is the plane size (2 x 3) and the second the channel count. For i = 40,
            // 40 / 6 = 6 and 6 % 6 = 0, so the second batch starts again at the first slope.
            const float s = slopes[(i / 6) % 6];
            y[i] = x[i] <= 0.0f ? x[i] * s : x[i];
        }
        // One sweep for the operator, over the plain layout.
        activationHarness(OpType_PReLU, param, dims, x, format)
            .sweep(format == KVX_DATA_FORMAT_NCHW)
            .check({kvxtest::HostTensor::of("y", dims, y)});
        PReluParamT one;
        one.slopeCount = 1;
        one.slope = {0.5f};
        activationHarness(OpType_PReLU, one, dims, x, format)
            .sweep(false)
            .check({kvxtest::HostTensor::of(
                "y", dims, mapped(x, [](float v, float s, float) { return v <= 0.0f ? v * s : v; }, 0.5f))});
    }
}

// A slope vector shorter than its count, and fewer slopes than channels, are
// refused instead of being read past their end.
TEST(ReluEndToEnd, PreluWithTooFewSlopesIsRefused) {
    auto x = ramp(24);
    PReluParamT shortVector;
    shortVector.slopeCount = 6;
    shortVector.slope = {1.0f, 2.0f};
    PReluParamT emptyVector;
    emptyVector.slopeCount = 1;
    // Consistent in itself, with four slopes for a count of four; it only conflicts with the six
    // channels of the input used below.
    PReluParamT fewChannels;
    fewChannels.slopeCount = 4;
    fewChannels.slope = {1.0f, 2.0f, 3.0f, 4.0f};
    // The parameter table is refused at creation, the channel count at resize.
    const std::pair<PReluParamT*, ErrorCode> cases[] = {
        {&shortVector, ERROR_NOT_SUPPORTED}, {&emptyVector, ERROR_NOT_SUPPORTED}, {&fewChannels, ERROR_INVALID_VALUE}};
    for (auto& c : cases) {
        // Capture restarts for each case, so the message found afterwards belongs to that case
        // alone.
        kvxtest::startLogCapture();
        activationHarness(OpType_PReLU, *c.first, {1, 6, 2, 2}, x).expectError(c.second);
        auto text = kvxtest::takeLogCapture();
        EXPECT_NE(std::string::npos, text.find("slopes")) << text;
    }
}

} // namespace

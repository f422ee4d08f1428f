#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

kvxtest::OpHarness scaleHarness(const std::vector<int>& dims, const std::vector<float>& x, KVX_DATA_FORMAT format,
                                std::vector<float> scale, std::vector<float> bias) {
    ScaleParamT param;
    param.scaleData = std::move(scale);
    param.biasData = std::move(bias);
    kvxtest::OpHarness h(OpType_Scale, "y");
    h.input("x", dims, x, format).param(param).output("y");
    return h;
}

TEST(ScaleEndToEnd, PerChannelScaleAndBias) {
    const std::vector<float> scale = {0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.125f};
    const std::vector<float> bias = {1.0f, 0.0f, -2.0f, 0.5f, 0.25f, 4.0f};
    std::vector<float> v(2 * 6 * 2 * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((i * 11) % 17) - 8.0f;
    for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
        for (bool withBias : {true, false}) {
            std::vector<float> y(v.size());
            for (size_t i = 0; i < v.size(); ++i) {
                const int c = (int)((i / 6) % 6);
                y[i] = v[i] * scale[c] + (withBias ? bias[c] : 0.0f);
            }
            // One sweep for the operator, in each layout.
            scaleHarness({2, 6, 2, 3}, v, format, scale, withBias ? bias : std::vector<float>{})
                .sweep(withBias)
                .check({kvxtest::HostTensor::of("y", {2, 6, 2, 3}, y)});
        }
    }
}

// A packed tensor of one dimension has one channel and no channel blocks: its
// elements are scaled in place, not as blocks of four (which wrote past it).
TEST(ScaleEndToEnd, OneDimensionalPackedInputIsPlain) {
    scaleHarness({5}, {1, 2, 3, 4, 5}, KVX_DATA_FORMAT_NC4HW4, {2.0f}, {1.0f})
        .check({kvxtest::HostTensor::of("y", {5}, std::vector<float>{3, 5, 7, 9, 11})});
}

// Fewer scales than channels, or a bias of another length, are refused
// instead of being read past their end.
TEST(ScaleEndToEnd, LengthsAreChecked) {
    const std::vector<float> x(24, 1.0f);
    kvxtest::startLogCapture();
    // Too few scales for the channels are refused at resize, a bias of another length at creation.
    scaleHarness({1, 6, 2, 2}, x, KVX_DATA_FORMAT_NC4HW4, {1, 2, 3, 4}, {}).expectError(ERROR_INVALID_VALUE);
    scaleHarness({1, 6, 2, 2}, x, KVX_DATA_FORMAT_NC4HW4, {1, 2, 3, 4, 5, 6}, {1, 2}).expectError(ERROR_NOT_SUPPORTED);
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, text.find("Scale: 6 channels but 4 scale values")) << text;
    EXPECT_NE(std::string::npos, text.find("6 scale values but 2 bias values")) << text;
}

} // namespace

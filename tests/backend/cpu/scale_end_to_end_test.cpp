#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

RunResult runScale(const Feed& x, std::vector<float> scale, std::vector<float> bias, int threads) {
    kvxtest::NetBuilder b;
    ScaleParamT param;
    param.scaleData = std::move(scale);
    param.biasData = std::move(bias);
    auto op = kvxtest::makeOp(OpType_Scale, {b.tensor(x.name)}, {b.tensor("y")}, param, "y");
    return runNet(oneOpNet(b, {x}, std::move(op), "y"), {x}, "y", threads);
}

class ScaleEndToEnd : public testing::TestWithParam<int> {};

TEST_P(ScaleEndToEnd, PerChannelScaleAndBias) {
    const std::vector<float> scale = {0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.125f};
    const std::vector<float> bias = {1.0f, 0.0f, -2.0f, 0.5f, 0.25f, 4.0f};
    std::vector<float> v(2 * 6 * 2 * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((i * 11) % 17) - 8.0f;
    for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
        for (bool withBias : {true, false}) {
            auto r = runScale(floatFeed("x", {2, 6, 2, 3}, v, format), scale, withBias ? bias : std::vector<float>{},
                              GetParam());
            ASSERT_EQ(ERROR_NONE, r.code);
            for (size_t i = 0; i < v.size(); ++i) {
                const int c = (int)((i / 6) % 6);
                ASSERT_EQ(v[i] * scale[c] + (withBias ? bias[c] : 0.0f), r.floats[i]) << i;
            }
        }
    }
}

// A packed tensor of one dimension has one channel and no channel blocks: its
// elements are scaled in place, not as blocks of four (which wrote past it).
TEST_P(ScaleEndToEnd, OneDimensionalPackedInputIsPlain) {
    auto r = runScale(floatFeed("x", {5}, {1, 2, 3, 4, 5}, KVX_DATA_FORMAT_NC4HW4), {2.0f}, {1.0f}, GetParam());
    ASSERT_EQ(ERROR_NONE, r.code);
    EXPECT_EQ((std::vector<float>{3, 5, 7, 9, 11}), r.floats);
}

// Fewer scales than channels, or a bias of another length, are refused
// instead of being read past their end.
TEST_P(ScaleEndToEnd, LengthsAreChecked) {
    auto x = floatFeed("x", {1, 6, 2, 2}, std::vector<float>(24, 1.0f), KVX_DATA_FORMAT_NC4HW4);
    testing::internal::CaptureStdout();
    auto few = runScale(x, {1, 2, 3, 4}, {}, GetParam());
    auto mismatch = runScale(x, {1, 2, 3, 4, 5, 6}, {1, 2}, GetParam());
    auto text = testing::internal::GetCapturedStdout();
    EXPECT_NE(ERROR_NONE, few.code);
    EXPECT_NE(ERROR_NONE, mismatch.code);
    EXPECT_NE(std::string::npos, text.find("Scale: 6 channels but 4 scale values")) << text;
    EXPECT_NE(std::string::npos, text.find("6 scale values but 2 bias values")) << text;
}

INSTANTIATE_TEST_SUITE_P(Threads, ScaleEndToEnd, testing::Values(1, 4));

} // namespace

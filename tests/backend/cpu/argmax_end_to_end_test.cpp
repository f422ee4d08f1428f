#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

RunResult runArg(OpType type, const Feed& x, int axis, int topK, int withValues, int threshold, int threads) {
    kvxtest::NetBuilder b;
    ArgMaxParamT param;
    param.axis = axis;
    param.topK = topK;
    param.withValues = withValues;
    param.uniformThreshold = threshold;
    auto op = kvxtest::makeOp(type, {b.tensor(x.name)}, {b.tensor("y")}, param, "y");
    return runNet(oneOpNet(b, {x}, std::move(op), "y"), {x}, "y", threads);
}

class ArgMaxEndToEnd : public testing::TestWithParam<int> {};

TEST_P(ArgMaxEndToEnd, PlainLayoutFirstOccurrenceWins) {
    auto x = floatFeed("x", {2, 3}, {1, 5, 5, 7, 2, 7});
    auto mx = runArg(OpType_ArgMax, x, 1, 0, 0, 0, GetParam());
    ASSERT_EQ(ERROR_NONE, mx.code);
    EXPECT_EQ((std::vector<int32_t>{1, 0}), mx.ints);
    auto mn = runArg(OpType_ArgMin, x, 1, 0, 0, 0, GetParam());
    EXPECT_EQ((std::vector<int32_t>{0, 1}), mn.ints);
    std::vector<float> v(2 * 2 * 2 * 5);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((i * 7) % 5);
    auto last = runArg(OpType_ArgMax, floatFeed("x", {2, 2, 2, 5}, v), -1, 0, 0, 0, GetParam());
    ASSERT_EQ(ERROR_NONE, last.code);
    EXPECT_EQ((std::vector<int>{2, 2, 2}), last.shape);
    for (int r = 0; r < 8; ++r) {
        int best = 0;
        for (int k = 1; k < 5; ++k) best = v[r * 5 + k] > v[r * 5 + best] ? k : best;
        EXPECT_EQ(best, last.ints[r]);
    }
}

TEST_P(ArgMaxEndToEnd, PackedRanking) {
    auto x = floatFeed("x", {1, 8, 1, 1}, {0.1f, 0.9f, 0.05f, 0.9f, 0.3f, 0.0f, 0.2f, 0.12f}, KVX_DATA_FORMAT_NC4HW4);
    auto top = runArg(OpType_ArgMax, x, 0, 3, 1, 0, GetParam());
    ASSERT_EQ(ERROR_NONE, top.code);
    EXPECT_EQ((std::vector<float>{1, 3, 4, 0.9f, 0.9f, 0.3f}), top.floats);
    // Above 1/8 only four candidates; the fifth slot is 0.
    auto above = runArg(OpType_ArgMax, x, 0, 5, 0, 1, GetParam());
    ASSERT_EQ(ERROR_NONE, above.code);
    EXPECT_EQ((std::vector<float>{1, 3, 4, 6, 0}), above.floats);
    // ArgMin ranks the smallest first.
    auto low = runArg(OpType_ArgMin, x, 0, 2, 1, 0, GetParam());
    ASSERT_EQ(ERROR_NONE, low.code);
    EXPECT_EQ((std::vector<float>{5, 2, 0.0f, 0.05f}), low.floats);
    kvxtest::startLogCapture();
    auto noAxis = runArg(OpType_ArgMax, x, 10000, 1, 0, 0, GetParam());
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(ERROR_NONE, noAxis.code);
    EXPECT_NE(std::string::npos, text.find("error in argmax, not implemented error.")) << text;
}

INSTANTIATE_TEST_SUITE_P(Threads, ArgMaxEndToEnd, testing::Values(1, 4));

} // namespace

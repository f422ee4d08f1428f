/*
 * Checks ArgMax and ArgMin through whole models, in the plain layout and in the packed NC4HW4
 * layout. Each case builds a one-operator harness with argHarness and compares the first output
 * with a literal or with a small reference computed in the test. The plain cases expect int32
 * indexes, while the packed ones expect floats, with the ranked indexes first and the values after
 * them when requested.
 */
#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// Input "x" and output "y" are already wired up, so a caller only has to pick the sweep and the
// check.
kvxtest::OpHarness argHarness(OpType type, const std::vector<int>& dims, const std::vector<float>& x, int axis,
                              int topK, int withValues, int threshold,
                              KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NCHW) {
    ArgMaxParamT param;
    param.axis = axis;
    param.topK = topK;
    param.withValues = withValues;
    param.uniformThreshold = threshold;
    kvxtest::OpHarness h(type, "y");
    h.input("x", dims, x, format).param(param).output("y");
    return h;
}

// The output's values in order, whatever shape it has.
template <typename T>
void expectValues(const kvxtest::OpHarness& h, const std::vector<T>& want) {
    // T must match the output's element type: int32_t for the plain layout, float for the packed
    // one.
    h.forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
        EXPECT_EQ(want, outputs[0].values<T>());
    });
}

// The second row {7, 2, 7} has its maximum at 0 and at 2, and 0 is expected; in the first row {1,
// 5, 5} index 1 wins over 2.
TEST(ArgMaxEndToEnd, PlainLayoutFirstOccurrenceWins) {
    const std::vector<float> x = {1, 5, 5, 7, 2, 7};
    expectValues(argHarness(OpType_ArgMax, {2, 3}, x, 1, 0, 0, 0), std::vector<int32_t>{1, 0});
    expectValues(argHarness(OpType_ArgMin, {2, 3}, x, 1, 0, 0, 0), std::vector<int32_t>{0, 1});
    std::vector<float> v(2 * 2 * 2 * 5);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((i * 7) % 5);
    std::vector<int32_t> best(8, 0);
    for (int r = 0; r < 8; ++r) {
        // The strict comparison keeps the earlier index on a tie, which is the rule under test.
        // Here each row holds 0, 2, 4, 1, 3, so every entry of best becomes 2.
        for (int k = 1; k < 5; ++k) best[r] = v[r * 5 + k] > v[r * 5 + best[r]] ? k : best[r];
    }
    argHarness(OpType_ArgMax, {2, 2, 2, 5}, v, -1, 0, 0, 0)
        .sweep(false)
        .check({kvxtest::HostTensor::of("y", {2, 2, 2}, best)});
}

TEST(ArgMaxEndToEnd, PackedRanking) {
    const std::vector<float> x = {0.1f, 0.9f, 0.05f, 0.9f, 0.3f, 0.0f, 0.2f, 0.12f};
    const std::vector<int> dims = {1, 8, 1, 1};
    expectValues(argHarness(OpType_ArgMax, dims, x, 0, 3, 1, 0, KVX_DATA_FORMAT_NC4HW4),
                 std::vector<float>{1, 3, 4, 0.9f, 0.9f, 0.3f});
    // Above 1/8 only four candidates; the fifth slot is 0.
    expectValues(argHarness(OpType_ArgMax, dims, x, 0, 5, 0, 1, KVX_DATA_FORMAT_NC4HW4).sweep(false),
                 std::vector<float>{1, 3, 4, 6, 0});
    // ArgMin ranks the smallest first.
    expectValues(argHarness(OpType_ArgMin, dims, x, 0, 2, 1, 0, KVX_DATA_FORMAT_NC4HW4),
                 std::vector<float>{5, 2, 0.0f, 0.05f});
    // Capture starts before the harness runs, because the message is logged while the unsupported
    // axis is being refused.
    kvxtest::startLogCapture();
    argHarness(OpType_ArgMax, dims, x, 10000, 1, 0, 0, KVX_DATA_FORMAT_NC4HW4).expectError(ERROR_NOT_SUPPORTED);
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, text.find("error in argmax, not implemented error.")) << text;
}

// Without an axis the packed form ranks every line of every batch item: along
// the width when it is 2 or more, else the height, else the channels.
TEST(ArgMaxEndToEnd, PackedRankingOfEveryBatchItem) {
    struct Case {
        std::vector<int> dims;
        int lineLength; // the extent of the ranked axis
    };
    // The three shapes leave the channels, the height and the width as the ranked axis. Any axis
    // after it has extent 1, so a line is contiguous in the plain order.
    for (const Case& c : {Case{{2, 6, 1, 1}, 6}, Case{{2, 3, 4, 1}, 4}, Case{{2, 3, 2, 5}, 5}}) {
        SCOPED_TRACE(testing::PrintToString(c.dims));
        const int count = c.dims[0] * c.dims[1] * c.dims[2] * c.dims[3];
        std::vector<float> x(count);
        // 7 shares no factor with 12, 24 or 60, so the values of a case are all distinct. Without
        // ties the unstable std::sort below has only one possible result.
        for (int i = 0; i < count; ++i) x[i] = (float)((i * 7) % count);
        // Lines of the plain order (the ranked axis innermost): the best two of each.
        std::vector<float> want;
        for (int line = 0; line < count / c.lineLength; ++line) {
            std::vector<int> order(c.lineLength);
            for (int k = 0; k < c.lineLength; ++k) order[k] = k;
            std::sort(order.begin(), order.end(), [&](int a, int b) {
                return x[line * c.lineLength + a] > x[line * c.lineLength + b];
            });
            want.push_back((float)order[0]);
            want.push_back((float)order[1]);
        }
        argHarness(OpType_ArgMax, c.dims, x, 0, 2, 0, 0, KVX_DATA_FORMAT_NC4HW4)
            .sweep(false)
            .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
                EXPECT_EQ(want, outputs[0].values<float>());
            });
    }
}

} // namespace

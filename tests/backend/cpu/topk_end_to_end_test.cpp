#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "OpRunHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

struct TopK {
    std::vector<float> values;
    std::vector<int32_t> indexes;
    ErrorCode code = ERROR_NONE;
};

// TopKV2 with a constant k (and axis when given), both outputs read back.
TopK runTopK(const std::vector<int>& shape, const std::vector<float>& x, int k, bool largest, int threads,
             const int* axis = nullptr) {
    kvxtest::NetBuilder b;
    auto feed = floatFeed("x", shape, x);
    b.add(feedInput(b, feed));
    b.add(kvxtest::makeIntConst(b.tensor("k"), {1}, {k}, "k"));
    std::vector<int> ins = {b.tensor("x"), b.tensor("k")};
    if (axis != nullptr) {
        b.add(kvxtest::makeIntConst(b.tensor("axis"), {1}, {*axis}, "axis"));
        ins.push_back(b.tensor("axis"));
    }
    TopKV2ParamT param;
    param.largest = largest;
    b.add(kvxtest::makeOp(OpType_TopKV2, ins, {b.tensor("v"), b.tensor("i")}, std::move(param), "v"));
    b.output("v");
    b.output("i");
    auto bytes = b.finish();
    TopK result;
    kvxtest::startLogCapture();
    auto v = runNet(bytes, {feed}, "v", threads);
    auto i = runNet(bytes, {feed}, "i", threads);
    kvxtest::takeLogCapture();
    result.code = v.code != ERROR_NONE ? v.code : i.code;
    result.values = v.floats;
    result.indexes = i.ints;
    return result;
}

class TopKV2EndToEnd : public testing::TestWithParam<int> {};

TEST_P(TopKV2EndToEnd, TieOrderOnBothPaths) {
    struct Case {
        std::vector<float> row;
        int k;
        bool largest;
        std::vector<float> values;
        std::vector<int32_t> indexes;
    };
    const Case cases[] = {
        // Arg-max path: among equal maxima in whole blocks the lowest lane
        // (position mod 4) wins, within a lane the first position.
        {{1, 5, 0, 0, 5, 0, 0, 0}, 1, true, {5}, {4}},
        {{1, 5, 0, 0, 0, 5, 0, 0}, 1, true, {5}, {1}},
        {{2, 2, 2}, 1, true, {2}, {0}},
        {{0, 1, 2, 3, 9, 5, 9}, 1, true, {9}, {4}},
        // Selection path: the heap decides the order of equal values.
        {{3, 1, 3, 2}, 2, true, {3, 3}, {2, 0}},
        {{3, 1, 3, 2}, 1, false, {1}, {1}},
        {{4, 1, 3}, 3, true, {4, 3, 1}, {0, 2, 1}},
    };
    for (auto& c : cases) {
        auto r = runTopK({1, (int)c.row.size()}, c.row, c.k, c.largest, GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        EXPECT_EQ(c.values, r.values) << testing::PrintToString(c.row);
        EXPECT_EQ(c.indexes, r.indexes) << testing::PrintToString(c.row);
    }
}

// Against a plain sort: the values best first, each index naming its value, no index twice.
TEST_P(TopKV2EndToEnd, RowsEqualASortedReference) {
    struct Case {
        int rows, length, k;
        bool largest;
    };
    const Case cases[] = {{3, 17, 1, true}, {4, 9, 4, true}, {2, 13, 13, false}, {5, 3, 2, false}, {3, 8, 0, true}};
    for (auto& c : cases) {
        auto x = pseudoRandom((size_t)c.rows * c.length, 31);
        for (size_t i = 0; i < x.size(); i += 3) {
            x[i] = 0.25f; // repeated values
        }
        auto r = runTopK({c.rows, c.length}, x, c.k, c.largest, GetParam());
        ASSERT_EQ(ERROR_NONE, r.code);
        ASSERT_EQ((size_t)c.rows * c.k, r.values.size());
        for (int row = 0; row < c.rows; ++row) {
            std::vector<float> sorted(x.begin() + row * c.length, x.begin() + (row + 1) * c.length);
            if (c.largest) {
                std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return a > b; });
            } else {
                std::sort(sorted.begin(), sorted.end());
            }
            std::set<int> seen;
            for (int j = 0; j < c.k; ++j) {
                const int at = r.indexes[row * c.k + j];
                ASSERT_TRUE(at >= 0 && at < c.length);
                EXPECT_TRUE(seen.insert(at).second);
                EXPECT_EQ(sorted[j], r.values[row * c.k + j]);
                EXPECT_EQ(x[row * c.length + at], r.values[row * c.k + j]);
            }
        }
    }
}

TEST_P(TopKV2EndToEnd, AnotherAxisMovesLastAndBack) {
    const int axis = 1;
    auto x = pseudoRandom(4 * 10 * 6, 41);
    auto r = runTopK({4, 10, 6}, x, 3, true, GetParam(), &axis);
    ASSERT_EQ(ERROR_NONE, r.code);
    ASSERT_EQ(4u * 3 * 6, r.values.size());
    for (int o = 0; o < 4; ++o) {
        for (int i = 0; i < 6; ++i) {
            std::vector<float> column;
            for (int l = 0; l < 10; ++l) column.push_back(x[(o * 10 + l) * 6 + i]);
            std::sort(column.begin(), column.end(), [](float a, float b) { return a > b; });
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(column[j], r.values[(o * 3 + j) * 6 + i]);
                EXPECT_EQ(x[(o * 10 + r.indexes[(o * 3 + j) * 6 + i]) * 6 + i], r.values[(o * 3 + j) * 6 + i]);
            }
        }
    }
}

TEST_P(TopKV2EndToEnd, KAboveTheRowLengthIsRefused) {
    auto r = runTopK({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}, 5, true, GetParam());
    EXPECT_NE(ERROR_NONE, r.code);
    auto negative = runTopK({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}, -1, true, GetParam());
    EXPECT_NE(ERROR_NONE, negative.code);
}

INSTANTIATE_TEST_SUITE_P(Threads, TopKV2EndToEnd, testing::Values(1, 4));

} // namespace

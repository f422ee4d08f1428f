/*
 * Tests TopKV2 through graphs that take k, and optionally the axis, as constant inputs. One test
 * fixes the exact index order among equal values, which depends on whether the arg-max or the
 * selection path runs. Others compare with a sorted copy of the data and accept any index whose
 * input equals the reported value, along the last axis and along a middle one. A k outside the row
 * length must be refused.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// TopKV2 with a constant k (and axis when given); outputs values "v" and indexes "i".
kvxtest::OpHarness topK(const std::vector<int>& shape, const std::vector<float>& x, int k, bool largest,
                        const int* axis = nullptr) {
    // The axis becomes a third input only when a pointer is given; without it the op works on the
    // last dimension. The pointer is read during the call and not kept by this helper.
    TopKV2ParamT param;
    param.largest = largest;
    kvxtest::OpHarness h(OpType_TopKV2);
    h.param(std::move(param)).input("x", shape, x).constant("k", {1}, std::vector<int32_t>{k});
    if (axis != nullptr) {
        h.constant("axis", {1}, std::vector<int32_t>{*axis});
    }
    h.output("v").output("i");
    return h;
}

TEST(TopKV2EndToEnd, TieOrderOnBothPaths) {
    struct Case {
        std::vector<float> row;
        int k;
        bool largest;
        std::vector<float> values;
        std::vector<int32_t> indexes;
    };
    // In the first row the 5s sit at positions 1 and 4, lanes 1 and 0, so lane 0 wins and the
    // index is 4. In the second they are at 1 and 5, both lane 1, so the earlier one wins. The row
    // {2, 2, 2} has no whole block, and in the seven-element row both 9s lie after the only one;
    // there the first position wins. Asking for the smallest value takes the selection path even
    // with k = 1.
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
        SCOPED_TRACE(testing::PrintToString(c.row));
        // The first case of each path sweeps the allocation failures.
        topK({1, (int)c.row.size()}, c.row, c.k, c.largest)
            .sweep(&c == &cases[0] || &c == &cases[4])
            .check({kvxtest::HostTensor::of("v", {1, c.k}, c.values), kvxtest::HostTensor::of("i", {1, c.k}, c.indexes)});
    }
}

// Against a plain sort: the values best first, each index naming its value, no index twice.
TEST(TopKV2EndToEnd, RowsEqualASortedReference) {
    struct Case {
        int rows, length, k;
        bool largest;
    };
    // Covers k = 1 on a length that is not a multiple of 4, k equal to the row length, which is a
    // full sort, and k = 0, where both outputs must be empty.
    const Case cases[] = {{3, 17, 1, true}, {4, 9, 4, true}, {2, 13, 13, false}, {5, 3, 2, false}, {3, 8, 0, true}};
    for (auto& c : cases) {
        auto x = pseudoRandom((size_t)c.rows * c.length, 31);
        for (size_t i = 0; i < x.size(); i += 3) {
            x[i] = 0.25f; // repeated values
        }
        auto h = topK({c.rows, c.length}, x, c.k, c.largest);
        h.sweep(false).forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
            const auto values = outputs[0].values<float>();
            const auto indexes = outputs[1].values<int32_t>();
            ASSERT_EQ((size_t)c.rows * c.k, values.size());
            ASSERT_EQ(values.size(), indexes.size());
            for (int row = 0; row < c.rows; ++row) {
                // Sorts a copy, because x is still needed to look up the values the indexes point
                // to. Row 1 of length 9 is x[9] to x[17].
                std::vector<float> sorted(x.begin() + row * c.length, x.begin() + (row + 1) * c.length);
                if (c.largest) {
                    std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return a > b; });
                } else {
                    std::sort(sorted.begin(), sorted.end());
                }
                // Started anew for each row, since indexes count from the start of their own row.
                std::set<int> seen;
                for (int j = 0; j < c.k; ++j) {
                    const int at = indexes[row * c.k + j];
                    // Must stop the run on a bad index, because at is used to read x below.
                    ASSERT_TRUE(at >= 0 && at < c.length);
                    EXPECT_TRUE(seen.insert(at).second);
                    EXPECT_EQ(sorted[j], values[row * c.k + j]);
                    // Compares the value at the index instead of the index itself, so equal values
                    // may come in any order.
                    EXPECT_EQ(x[row * c.length + at], values[row * c.k + j]);
                }
            }
        });
    }
}

TEST(TopKV2EndToEnd, AnotherAxisMovesLastAndBack) {
    const int axis = 1;
    auto x = pseudoRandom(4 * 10 * 6, 41);
    // Sweeps the transposes around the selection.
    auto h = topK({4, 10, 6}, x, 3, true, &axis);
    h.forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
        const auto values = outputs[0].values<float>();
        const auto indexes = outputs[1].values<int32_t>();
        ASSERT_EQ((std::vector<int>{4, 3, 6}), outputs[0].shape);
        ASSERT_EQ(4u * 3 * 6, values.size());
        ASSERT_EQ(values.size(), indexes.size());
        for (int o = 0; o < 4; ++o) {
            for (int i = 0; i < 6; ++i) {
                std::vector<float> column;
                // Elements of one column are 6 apart: o = 1, l = 2, i = 3 is at (10 + 2) * 6 + 3 =
                // 75. In the output the axis has length 3, so the same o and i with j = 2 are at
                // (3 + 2) * 6 + 3 = 33.
                for (int l = 0; l < 10; ++l) column.push_back(x[(o * 10 + l) * 6 + i]);
                std::sort(column.begin(), column.end(), [](float a, float b) { return a > b; });
                for (int j = 0; j < 3; ++j) {
                    // The index is a position along the axis, 0 to 9, and not an offset into the
                    // whole tensor.
                    const int at = indexes[(o * 3 + j) * 6 + i];
                    ASSERT_TRUE(at >= 0 && at < 10);
                    EXPECT_EQ(column[j], values[(o * 3 + j) * 6 + i]);
                    EXPECT_EQ(x[(o * 10 + at) * 6 + i], values[(o * 3 + j) * 6 + i]);
                }
            }
        }
    });
}

TEST(TopKV2EndToEnd, KAboveTheRowLengthIsRefused) {
    kvxtest::startLogCapture();
    // Rows have 4 elements, so 5 is one too many; a negative k is refused with the same error. The
    // captured log text is dropped, since only the code matters here.
    topK({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}, 5, true).expectError(ERROR_COMPUTE_SIZE);
    topK({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}, -1, true).expectError(ERROR_COMPUTE_SIZE);
    kvxtest::takeLogCapture();
}

} // namespace

/*
 * Exercises both forms of strided slice: reading with four inputs and writing with a fifth input
 * that holds the new values. For reads, the input holds its own flat indexes, so naiveSelect can
 * derive the expected values from hand-written index lists, and the same case then runs through
 * the interpreter. For writes, the result is the whole input with the selected elements replaced.
 * Separate tests cover the shrink mask and the inputs the transform must refuse.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Each mask holds one bit per dimension, with bit 0 for the first. A begin or end bit makes the
// slice ignore the given bound, and a shrink bit picks one index and drops the dimension.
OpBuffer sliceOp(int beginMask = 0, int endMask = 0, int shrink = 0) {
    StridedSliceParamT p;
    p.beginMask      = beginMask;
    p.endMask        = endMask;
    p.shrinkAxisMask = shrink;
    return packOp(opOf(OpType_StridedSlice, p));
}

// Reference: indexes per dimension as the slice selects them.
std::vector<float> naiveSelect(const std::vector<int>& shape, const std::vector<std::vector<int>>& picks) {
    auto st = stridesOf(shape);
    std::vector<float> out{0.0f};
    // Each pass replaces a partial offset by one offset per picked index, which keeps row-major
    // order. For shape {4, 6} with picks {1, 2} and {0, 2, 4}, the first pass gives 6, 12 and the
    // second 6, 8, 10, 12, 14, 16. An empty pick list empties the result.
    for (size_t d = 0; d < shape.size(); ++d) {
        std::vector<float> next;
        for (float base : out) {
            for (int i : picks[d]) {
                next.push_back(base + (float)(i * st[d]));
            }
        }
        out = next;
    }
    return out;
}

TEST(StridedSliceGeometry, ReadFormTable) {
    struct Case {
        std::vector<int> shape, begin, end, stride;
        int beginMask, endMask;
        std::vector<std::vector<int>> picks;
    };
    // Negative bounds count from the end: for size 6, begin -1 is 5 and end -7 lies before index
    // 0, so step -2 picks 5, 3, 1. Begin 3 and end 1 with step 2 select nothing. In the second and
    // last cases the end mask drops an end of 0, which would be exclusive, so a negative step also
    // reaches index 0.
    std::vector<Case> cases = {
        {{4, 6}, {1, 0}, {3, 6}, {1, 2}, 0, 0, {{1, 2}, {0, 2, 4}}},
        {{5}, {4}, {0}, {-1}, 0, 1, {{4, 3, 2, 1, 0}}},
        {{5}, {3}, {1}, {2}, 0, 0, {{}}},
        {{6}, {-1}, {-7}, {-2}, 0, 0, {{5, 3, 1}}},
        {{2, 3, 4, 5}, {0, 1, 0, 0}, {2, 3, 4, 5}, {1, 1, 1, 1}, 0, 0, {{0, 1}, {1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}}},
        // Negative steps before the last three dimensions: more than three levels
        // if the step's dimension had to be one of them.
        {{3, 2, 2, 2, 2}, {2, 0, 1, 0, 0}, {0, 2, 0, 2, 2}, {-1, 1, -1, 1, 1}, 0, 0,
         {{2, 1}, {0, 1}, {1}, {0, 1}, {0, 1}}},
        {{4, 2, 3, 2}, {0, 1, 0, 0}, {4, 0, 3, 2}, {1, -1, 2, 1}, 0, 2, {{0, 1, 2, 3}, {1, 0}, {0, 2}, {0, 1}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rank " << c.shape.size() << " begin " << c.begin[0]);
        int n      = (int)c.begin.size();
        auto op    = sliceOp(c.beginMask, c.endMask);
        auto input = makeHostTensor(c.shape, iota(elementCount(c.shape)));
        TransformRun run;
        ASSERT_TRUE(run.run(op.op(), registerStridedSliceGeometry,
                            {input, makeHostTensorInt({n}, c.begin), makeHostTensorInt({n}, c.end),
                             makeHostTensorInt({n}, c.stride)}));
        EXPECT_EQ(run.values(), naiveSelect(c.shape, c.picks));
        // The same slice through the interpreter on the CPU backend.
        OpHarness h(op.op());
        h.input("x", c.shape, iota(elementCount(c.shape)))
            .constant("begin", {n}, c.begin)
            .constant("end", {n}, c.end)
            .constant("stride", {n}, c.stride)
            .output("y");
        // The expected values come from naiveSelect again, not from the transform, so both routes
        // are held to the same reference.
        h.check({HostTensor::of("y", run.out()->shape(), naiveSelect(c.shape, c.picks))});
    }
}

TEST(StridedSliceGeometry, ShrinkOutsideTheDimensionIsRefused) {
    // Bit 0 of the shrink mask turns the first dimension into a single index. Begin -1 means row 2
    // of three, whose values are 4 and 5, although an ordinary slice from 2 to 0 with step 1 would
    // be empty. Begin 3 names no row and must fail instead of being clamped.
    auto op    = sliceOp(0, 0, 1);
    auto input = makeHostTensor({3, 2}, iota(6));
    TransformRun inside;
    ASSERT_TRUE(inside.run(op.op(), registerStridedSliceGeometry,
                           {input, makeHostTensorInt({1}, {-1}), makeHostTensorInt({1}, {0}),
                            makeHostTensorInt({1}, {1})}));
    EXPECT_EQ(inside.values(), (std::vector<float>{4, 5}));
    TransformRun outside;
    EXPECT_FALSE(outside.run(op.op(), registerStridedSliceGeometry,
                             {input, makeHostTensorInt({1}, {3}), makeHostTensorInt({1}, {4}),
                              makeHostTensorInt({1}, {1})}));
}

TEST(StridedSliceGeometry, WriteFormWithVectorAndScalarValue) {
    auto op    = sliceOp();
    auto input = makeHostTensor({4}, {1, 2, 3, 4});
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerStridedSliceGeometry,
                        {input, makeHostTensorInt({1}, {1}), makeHostTensorInt({1}, {3}),
                         makeHostTensorInt({1}, {1}), makeHostTensor({2}, {7, 8})}));
    // The value has exactly the two elements that positions 1 and 2 need, so it is read directly
    // and nothing is kept in extras.
    ASSERT_EQ(regionsOf(run.out()).size(), 2u);
    EXPECT_TRUE(run.buffer.extras.empty());
    EXPECT_EQ(run.values(), (std::vector<float>{1, 7, 8, 4}));

    auto grid = makeHostTensor({3, 4}, iota(12));
    TransformRun scalar;
    // Rows are walked from 2 down and columns from 3 down in steps of 2. The expected grid has
    // columns 1 and 3 replaced in each row, so with these negative steps an end of -1 runs through
    // index 0. The single value has to serve six elements, which is what the one extra tensor is
    // for.
    ASSERT_TRUE(scalar.run(op.op(), registerStridedSliceGeometry,
                           {grid, makeHostTensorInt({2}, {2, 3}), makeHostTensorInt({2}, {-1, -1}),
                            makeHostTensorInt({2}, {-1, -2}), makeHostTensor({}, {9})}));
    EXPECT_EQ(scalar.buffer.extras.size(), 1u);
    EXPECT_EQ(scalar.values(), (std::vector<float>{0, 9, 2, 9, 4, 9, 6, 9, 8, 9, 10, 9}));

    TransformRun bad;
    // Three values for two selected positions are neither a matching count nor a scalar, so the
    // transform refuses them.
    EXPECT_FALSE(bad.run(op.op(), registerStridedSliceGeometry,
                         {input, makeHostTensorInt({1}, {1}), makeHostTensorInt({1}, {3}),
                          makeHostTensorInt({1}, {1}), makeHostTensor({3}, {7, 8, 9})}));
}

} // namespace

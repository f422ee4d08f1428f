/*
 * Checks the shapes, element types and layouts that computeShape gives the outputs of
 * OpType_Select and OpType_TopKV2, and the inputs it refuses. A bare operator record goes in with
 * tensors that mostly carry just a shape; k and the axis come with content because the TopKV2
 * result depends on their values.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::makeIntTensor;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

std::unique_ptr<OpBuffer> plainOp(OpType type) {
    OpT op;
    op.type = type;
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

} // namespace

TEST(SelectShape, BroadcastLikeX) {
    auto op   = plainOp(OpType_Select);
    // The three layouts differ, so among the inputs NHWC can only come from x. In the result the 2
    // comes from cond and y, the 3 from x and y.
    auto cond = makeShapeTensor({2, 1}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>());
    auto x    = makeShapeTensor({1, 3}, KVX_DATA_FORMAT_NHWC, halide_type_of<int8_t>());
    auto y    = makeShapeTensor({2, 3}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    auto out  = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(op->op(), {cond, x, y}, {out}));
    EXPECT_EQ(std::vector<int>({2, 3}), out->shape());
    EXPECT_EQ(halide_type_of<int8_t>(), out->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(out.get()));

    // On the last axis cond's 1 stretches to 4, and y's 3 then clashes with that 4, which is the
    // pair the message prints.
    kvxtest::startLogCapture();
    EXPECT_FALSE(computeShape(op->op(), {cond, makeShapeTensor({4}), y}, {out}));
    EXPECT_EQ("Broad cast error, dim1 = 3, dim2 = 4\n", kvxtest::takeLogCapture());
    EXPECT_FALSE(computeShape(op->op(), {cond, x}, {out}));
}

TEST(TopKV2Shape, AxisCutToK) {
    struct Case {
        std::vector<int> shape;
        int k;
        // False means two inputs, which makes the last axis the one that is cut; axis is then
        // ignored.
        bool withAxis;
        int axis;
        std::vector<int> expected;
    };
    // Only the chosen extent changes: with rank 3, axis -2 is axis 1, so 10 becomes 3. A k equal
    // to the extent (6 of 6) and a k of 0 are both accepted.
    const Case cases[] = {
            {{2, 10}, 3, false, 0, {2, 3}},
            {{4, 10, 6}, 3, true, -2, {4, 3, 6}},
            {{4, 10, 6}, 6, true, 2, {4, 10, 6}},
            {{5}, 0, false, 0, {0}},
    };
    auto op = plainOp(OpType_TopKV2);
    for (auto& c : cases) {
        auto input = makeShapeTensor(c.shape, KVX_DATA_FORMAT_NHWC, halide_type_of<uint8_t>());
        auto k     = makeIntTensor({1}, {c.k}, KVX_DATA_FORMAT_NCHW);
        std::vector<std::shared_ptr<Tensor>> inputs{input, k};
        if (c.withAxis) {
            inputs.push_back(makeIntTensor({1}, {c.axis}));
        }
        auto values = makeShapeTensor({1}), indices = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(op->op(), inputs, {values, indices}));
        EXPECT_EQ(c.expected, values->shape());
        EXPECT_EQ(c.expected, indices->shape());
        EXPECT_EQ(halide_type_of<uint8_t>(), values->getType());
        // Indices are int although the data is uint8, and their layout matches k's NCHW, not the
        // input's NHWC.
        EXPECT_EQ(halide_type_of<int>(), indices->getType());
        EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(values.get()));
        EXPECT_EQ(KVX_DATA_FORMAT_NCHW, kvxtest::formatOf(indices.get()));
    }
}

TEST(TopKV2Shape, Refusals) {
    auto op      = plainOp(OpType_TopKV2);
    auto input   = makeShapeTensor({4, 10});
    auto values  = makeShapeTensor({1});
    auto indices = makeShapeTensor({1});
    // k larger than the axis, negative k, axis outside the rank, k without content.
    EXPECT_FALSE(computeShape(op->op(), {input, makeIntTensor({1}, {11})}, {values, indices}));
    EXPECT_FALSE(computeShape(op->op(), {input, makeIntTensor({1}, {-1})}, {values, indices}));
    // Rank 2 allows axes -2 to 1, so 2 and -3 each miss by one.
    EXPECT_FALSE(computeShape(op->op(), {input, makeIntTensor({1}, {2}), makeIntTensor({1}, {2})}, {values, indices}));
    EXPECT_FALSE(computeShape(op->op(), {input, makeIntTensor({1}, {2}), makeIntTensor({1}, {-3})}, {values, indices}));
    EXPECT_FALSE(computeShape(op->op(), {input, makeShapeTensor({1})}, {values, indices}));
    // The indices need an output of their own.
    EXPECT_FALSE(computeShape(op->op(), {input, makeIntTensor({1}, {2})}, {values}));
}

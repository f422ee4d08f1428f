/*
 * Checks the output shapes of the gather operators and ScatterNd. Most results follow from the
 * input extents alone, but the axis of GatherV2 and the shape of ScatterNd can come from the
 * values in a tensor. Tensors from makeIntTensor carry such values, while those from ints have
 * extents only, and the tests use the difference to check both outcomes.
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

// Leaves the parameter unset, so that GatherV2 has to find its axis in the third input or fall
// back to 0.
std::unique_ptr<OpBuffer> plainOp(OpType type) {
    OpT op;
    op.type = type;
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

// GatherND reads the same axis field as its number of batch dimensions, so its tests pass that
// count here.
std::unique_ptr<OpBuffer> axisOp(OpType type, int axis) {
    AxisParamT param;
    param.axis = axis;
    OpT op;
    op.type = type;
    op.param.Set(param);
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

std::shared_ptr<Tensor> ints(const std::vector<int>& shape) {
    return makeShapeTensor(shape, KVX_DATA_FORMAT_NCHW, halide_type_of<int>());
}

} // namespace

// The extent at the axis is replaced by all extents of the indices. For {4, 5, 6}, axis 1 and
// indices {2, 3} the 5 gives way to 2, 3 and the result is {4, 2, 3, 6}. Axis -1 counts from the
// end and replaces the 6.
TEST(GatherShape, AxisReplacedByIndices) {
    struct Case {
        int axis;
        std::vector<int> indices;
        bool ok;
        std::vector<int> expected;
    };
    // The last case would need 3 - 1 + 8 = 10 dimensions and must be refused.
    const Case cases[] = {
            {1, {2, 3}, true, {4, 2, 3, 6}},
            {-1, {2, 3}, true, {4, 5, 2, 3}},
            {0, {}, true, {5, 6}},            // a scalar index removes the axis
            {-2, {7}, true, {4, 7, 6}},
            {3, {2}, false, {}},
            {-3, {2}, false, {}},             // -rank itself is refused
            {1, {2, 2, 2, 2, 2, 2, 2, 2}, false, {}},  // ten dimensions
    };
    for (auto& c : cases) {
        auto op     = axisOp(OpType_Gather, c.axis);
        // The uint8 type and NHWC layout differ from those of the indices, so the checks below
        // prove that both are taken from the params.
        auto params = makeShapeTensor({4, 5, 6}, KVX_DATA_FORMAT_NHWC, halide_type_of<uint8_t>());
        auto out    = makeShapeTensor({1});
        ASSERT_EQ(c.ok, computeShape(op->op(), {params, ints(c.indices)}, {out})) << c.axis;
        if (c.ok) {
            EXPECT_EQ(c.expected, out->shape()) << c.axis;
            EXPECT_EQ(halide_type_of<uint8_t>(), out->getType());
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(out.get()));
        }
    }
    // Float indices are refused without a message.
    auto op  = axisOp(OpType_Gather, 0);
    auto out = makeShapeTensor({1});
    kvxtest::startLogCapture();
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({4, 5}), makeShapeTensor({2})}, {out}));
    EXPECT_EQ("", kvxtest::takeLogCapture());
}

// Each source of the axis gives a different shape for {4, 5, 6} with two indices: input 2 says
// axis 2 and {4, 5, 2}, the parameter says axis 1 and {4, 2, 6}, and the fallback 0 gives {2, 5,
// 6}.
TEST(GatherShape, AxisFromTheThirdInputUnlessAParameter) {
    auto params = makeShapeTensor({4, 5, 6});
    auto out    = makeShapeTensor({1});
    auto v2     = plainOp(OpType_GatherV2);
    ASSERT_TRUE(computeShape(v2->op(), {params, ints({2}), makeIntTensor({1}, {2})}, {out}));
    EXPECT_EQ(std::vector<int>({4, 5, 2}), out->shape());
    // Two inputs: axis 0.
    ASSERT_TRUE(computeShape(v2->op(), {params, ints({2})}, {out}));
    EXPECT_EQ(std::vector<int>({2, 5, 6}), out->shape());
    // The parameter wins over input 2.
    auto withParam = axisOp(OpType_GatherV2, 1);
    ASSERT_TRUE(computeShape(withParam->op(), {params, ints({2}), makeIntTensor({1}, {2})}, {out}));
    EXPECT_EQ(std::vector<int>({4, 2, 6}), out->shape());
    // An axis input without content, unless the parameter makes it unnecessary.
    EXPECT_FALSE(computeShape(v2->op(), {params, ints({2}), ints({1})}, {out}));
    EXPECT_TRUE(computeShape(withParam->op(), {params, ints({2}), ints({1})}, {out}));
}

// The last extent of the indices tells how many axes of the params one index addresses; the axes
// after those are kept. Indices {2, 2} hold two indices of two axes each, which leaves the 6: {2,
// 6}. With one batch dimension, {4, 1} keeps the shared 4, addresses the 5 and gives {4, 6}.
TEST(GatherNDShape, ShapesAndMessages) {
    struct Case {
        int batchDims;
        std::vector<int> params, indices;
        std::vector<int> expected;
    };
    // Zero indices are valid and give an output with a 0 extent, {0, 6}.
    const Case cases[] = {
            {0, {4, 5, 6}, {2, 2}, {2, 6}},
            {0, {4, 5, 6}, {3, 1}, {3, 5, 6}},
            {0, {4, 5, 6}, {0, 2}, {0, 6}},
            {0, {4, 5, 6}, {2, 3}, {2}},
            {1, {4, 5, 6}, {4, 1}, {4, 6}},
    };
    for (auto& c : cases) {
        auto op     = axisOp(OpType_GatherND, c.batchDims);
        auto params = makeShapeTensor(c.params, KVX_DATA_FORMAT_NHWC);
        auto out    = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(op->op(), {params, ints(c.indices)}, {out}));
        EXPECT_EQ(c.expected, out->shape()) << ::testing::PrintToString(c.indices);
        EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(out.get()));
    }
    auto op  = plainOp(OpType_GatherND);
    auto out = makeShapeTensor({1});
    struct Failure {
        std::vector<int> params;
        std::shared_ptr<Tensor> indices;
        const char* message;
    };
    // The first case addresses 4 axes of a tensor that has 3; the last two show that a scalar is
    // refused on either side with the same text.
    const Failure failures[] = {
            {{4, 5, 6}, ints({2, 4}), "indiceNd >  params->dimensions()\n"},
            {{4, 5, 6}, makeShapeTensor({2, 2}), "Don't support not int indices\n"},
            {{}, ints({2, 1}), "params->dimensions() < 1 || indices->dimensions() < 1\n"},
            {{4}, ints({}), "params->dimensions() < 1 || indices->dimensions() < 1\n"},
    };
    for (auto& f : failures) {
        kvxtest::startLogCapture();
        EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor(f.params), f.indices}, {out}));
        EXPECT_EQ(f.message, kvxtest::takeLogCapture());
    }
    // Batch axes that leave no room for the addressed ones, or a negative count.
    EXPECT_FALSE(computeShape(axisOp(OpType_GatherND, 2)->op(), {makeShapeTensor({4, 5, 6}), ints({4, 2})}, {out}));
    // Only the sign is wrong here, since the table above accepts these shapes with a count of 1.
    // The call before fails because 2 batch and 2 addressed axes exceed the rank of 3.
    EXPECT_FALSE(computeShape(axisOp(OpType_GatherND, -1)->op(), {makeShapeTensor({4, 5, 6}), ints({4, 1})}, {out}));
}

// The shape comes from the indices, the type and layout from the data. The ranks differ, 3 against
// 2, and the call still succeeds.
TEST(GatherElementsShape, ShapedLikeIndices) {
    auto op   = plainOp(OpType_GatherElements);
    auto data = makeShapeTensor({4, 5}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    auto out  = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(op->op(), {data, ints({2, 3, 7})}, {out}));
    EXPECT_EQ(std::vector<int>({2, 3, 7}), out->shape());
    EXPECT_EQ(halide_type_of<int8_t>(), out->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, kvxtest::formatOf(out.get()));
}

// The output shape is the values {4, 4, 3} held by input 2, not its extents {3}. The NHWC layout
// can only have come from the updates.
TEST(ScatterNdShape, ShapeFromContent) {
    auto op      = plainOp(OpType_ScatterNd);
    auto updates = makeShapeTensor({2, 3}, KVX_DATA_FORMAT_NHWC, halide_type_of<int>());
    auto out     = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(op->op(), {ints({2, 1}), updates, makeIntTensor({3}, {4, 4, 3})}, {out}));
    EXPECT_EQ(std::vector<int>({4, 4, 3}), out->shape());
    EXPECT_EQ(halide_type_of<int>(), out->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(out.get()));

    // Ten extents, a negative extent, a shape without content, a missing shape input.
    EXPECT_FALSE(computeShape(op->op(), {ints({2, 1}), updates, makeIntTensor({10}, std::vector<int>(10, 1))}, {out}));
    EXPECT_FALSE(computeShape(op->op(), {ints({2, 1}), updates, makeIntTensor({2}, {4, -1})}, {out}));
    // The extent matches a valid shape input of three values, so only the missing content causes
    // the refusal.
    EXPECT_FALSE(computeShape(op->op(), {ints({2, 1}), updates, ints({3})}, {out}));
    EXPECT_FALSE(computeShape(op->op(), {ints({2, 1}), updates}, {out}));
}

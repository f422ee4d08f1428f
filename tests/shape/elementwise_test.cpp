/*
 * Checks how BinaryOp derives the shape, element type and layout of its output from two inputs,
 * and which inputs it refuses. A table of cases covers broadcasting, comparisons and the choice of
 * layout; a second test covers refusals, their log text and an op that carries no parameter. Both
 * run computeShape and then inspect the output tensor it wrote.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

// Takes a plain int, as the case table stores it, and casts it back to the enum. The caller owns
// the buffer and must keep it while using op->op().
std::unique_ptr<OpBuffer> binaryOp(int opType) {
    BinaryOpParamT param;
    param.opType = (BinaryOpOperation)opType;
    OpT op;
    op.type = OpType_BinaryOp;
    op.param.Set(param);
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

} // namespace

TEST(BinaryOpShape, BroadcastTypeAndLayout) {
    // a and b are the input shapes and fa and fb their layouts; the last three fields describe the
    // expected output.
    struct Case {
        int opType;
        std::vector<int> a, b;
        KVX_DATA_FORMAT fa, fb;
        std::vector<int> expected;
        halide_type_t type;
        KVX_DATA_FORMAT format;
    };
    const auto f32 = halide_type_of<float>();
    const auto i32 = halide_type_of<int>();
    // Shapes are aligned at the last axis and an extent of 1 stretches: {2, 1, 4} with {3, 1},
    // read as {1, 3, 1}, gives {2, 3, 4}. The input of higher rank decides the layout, so {3} with
    // {2, 3} takes that of input 1. Comparisons give int32 even though both inputs are float.
    const Case cases[] = {
            {BinaryOpOperation_ADD, {2, 3}, {3}, KVX_DATA_FORMAT_NHWC, KVX_DATA_FORMAT_NCHW, {2, 3}, f32,
             KVX_DATA_FORMAT_NHWC},
            {BinaryOpOperation_ADD, {3}, {2, 3}, KVX_DATA_FORMAT_NHWC, KVX_DATA_FORMAT_NCHW, {2, 3}, f32,
             KVX_DATA_FORMAT_NCHW},
            {BinaryOpOperation_ADD, {2, 1, 4}, {3, 1}, KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NCHW, {2, 3, 4}, f32,
             KVX_DATA_FORMAT_NCHW},
            {BinaryOpOperation_LESS, {2, 3}, {3}, KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NCHW, {2, 3}, i32,
             KVX_DATA_FORMAT_NCHW},
            {BinaryOpOperation_GREATER_EQUAL, {4}, {4}, KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NCHW, {4}, i32,
             KVX_DATA_FORMAT_NCHW},
            {BinaryOpOperation_NOT_EQUAL, {4}, {1}, KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NCHW, {4}, i32,
             KVX_DATA_FORMAT_NCHW},
            {BinaryOpOperation_MUL, {2, 3}, {2, 3}, KVX_DATA_FORMAT_NC4HW4, KVX_DATA_FORMAT_NHWC, {2, 3}, f32,
             KVX_DATA_FORMAT_NC4HW4},   // equal ranks: input 0's layout
    };
    for (auto& c : cases) {
        auto op  = binaryOp(c.opType);
        auto out = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(op->op(), {makeShapeTensor(c.a, c.fa), makeShapeTensor(c.b, c.fb)}, {out}));
        EXPECT_EQ(c.expected, out->shape());
        EXPECT_EQ(c.type, out->getType());
        EXPECT_EQ(c.format, kvxtest::formatOf(out.get()));
    }
}

TEST(BinaryOpShape, Refusals) {
    auto op  = binaryOp(BinaryOpOperation_ADD);
    auto out = makeShapeTensor({1});
    kvxtest::startLogCapture();
    // Float against int32: nothing printed.
    EXPECT_FALSE(computeShape(op->op(),
                              {makeShapeTensor({2}), makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>())},
                              {out}));
    EXPECT_EQ("", kvxtest::takeLogCapture());
    kvxtest::startLogCapture();
    // The last extents agree, but 2 and 4 differ and neither is 1, so they cannot be broadcast. In
    // the message dim1 is the 4 of input 1 and dim2 the 2 of input 0.
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({2, 3}), makeShapeTensor({4, 3})}, {out}));
    EXPECT_EQ("Broad cast error, dim1 = 4, dim2 = 2\n", kvxtest::takeLogCapture());
    // A missing second input is refused as well; only the return value is checked here.
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({2, 3})}, {out}));
    // Only the type code counts: int8 against int32 passes.
    EXPECT_TRUE(computeShape(op->op(),
                             {makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int8_t>()),
                              makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>())},
                             {out}));
    // Without a parameter the operation is ADD.
    OpT bare;
    bare.type = OpType_BinaryOp;
    OpBuffer bareOp(bare);
    ASSERT_TRUE(computeShape(bareOp.op(), {makeShapeTensor({2}), makeShapeTensor({2})}, {out}));
    // Float shows that the missing parameter was not taken for a comparison, which would have
    // given int32.
    EXPECT_EQ(halide_type_of<float>(), out->getType());
}

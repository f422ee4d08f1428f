/*
 * Checks the output shapes, refusals and cost of the two matrix product operators. matMulOp and
 * batchMatMulOp serialize an operator with its transpose flags, and the tests pass it to
 * computeShape with tensors that have shapes but no content. The cost test then gives the same
 * tensors to computeFlops, so the output already has its computed shape by that point.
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

// The buffer is returned by pointer, like that of batchMatMulOp, so that a test can choose between
// the two in one expression.
std::unique_ptr<OpBuffer> matMulOp(bool transposeA = false, bool transposeB = false) {
    MatMulParamT param;
    param.transposeA = transposeA;
    param.transposeB = transposeB;
    OpT op;
    op.type = OpType_MatMul;
    op.param.Set(param);
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

std::unique_ptr<OpBuffer> batchMatMulOp(bool transposeA = false, bool transposeB = false) {
    BatchMatMulParamT param;
    param.transposeA = transposeA;
    param.transposeB = transposeB;
    OpT op;
    op.type = OpType_BatchMatMul;
    op.param.Set(param);
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

} // namespace

TEST(MatMulShape, ShapesTable) {
    struct Case {
        bool batch;
        bool transposeA, transposeB;
        std::vector<int> a, b;
        std::vector<int> expected;
    };
    // The last two extents are the matrix and those before them are batches, aligned from the
    // right: {2, 1} against {3} gives {2, 3}. Transposing swaps the matrix extents first, so {5,
    // 4} becomes 4 x 5 and meets {5, 6} to give {4, 6}. A vector acts as a single row on the left
    // or a single column on the right, and that extent is then dropped: {5} with {2, 5, 7} gives
    // {2, 7}.
    const Case cases[] = {
            {false, false, false, {3, 4, 5}, {5, 6}, {3, 4, 6}},
            {false, false, false, {2, 1, 4, 5}, {3, 5, 6}, {2, 3, 4, 6}},
            {false, false, false, {5, 6}, {2, 6, 7}, {2, 5, 7}},  // the wider operand is B
            {false, true, false, {5, 4}, {5, 6}, {4, 6}},
            {false, false, true, {4, 5}, {6, 5}, {4, 6}},
            {false, false, false, {5}, {2, 5, 7}, {2, 7}},
            {false, true, false, {5}, {5, 7}, {7}},               // transposeA ignored for a vector
            {false, false, false, {3, 5}, {5}, {3}},
            {false, false, false, {2, 3, 5}, {5}, {2, 3}},
            {false, false, false, {5}, {5}, {}},                  // vector dot vector: a scalar
            {true, false, false, {2, 3, 4}, {2, 4, 5}, {2, 3, 5}},
            {true, false, true, {2, 3, 4}, {1, 5, 4}, {2, 3, 5}},
            {true, true, false, {4, 3}, {4, 5}, {3, 5}},
    };
    for (auto& c : cases) {
        auto op = c.batch ? batchMatMulOp(c.transposeA, c.transposeB) : matMulOp(c.transposeA, c.transposeB);
        // Only A is given the int type and the NHWC format, so finding both on the output shows
        // that they come from A and not from B.
        auto A  = makeShapeTensor(c.a, KVX_DATA_FORMAT_NHWC, halide_type_of<int>());
        auto B  = makeShapeTensor(c.b);
        auto C  = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(op->op(), {A, B}, {C})) << ::testing::PrintToString(c.a);
        EXPECT_EQ(c.expected, C->shape()) << ::testing::PrintToString(c.a) << " x " << ::testing::PrintToString(c.b);
        EXPECT_EQ(halide_type_of<int>(), C->getType());
        EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(C.get()));
    }
}

TEST(MatMulShape, Refusals) {
    auto op = matMulOp();
    auto C  = makeShapeTensor({1});
    kvxtest::startLogCapture();
    // The inner extents agree at 5, which leaves the batches as the only conflict: 2 and 3 differ
    // and neither is 1. This is the one refusal here that logs a message.
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({2, 4, 5}), makeShapeTensor({3, 5, 6})}, {C}));
    EXPECT_EQ("Don't support broadcast for MatMulOp, i0=2, i1=3\n", kvxtest::takeLogCapture());

    kvxtest::startLogCapture();
    // Inner extents that disagree, a scalar operand, a missing operand: no message.
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({2, 4}), makeShapeTensor({5, 6})}, {C}));
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({}), makeShapeTensor({5, 6})}, {C}));
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({2, 5})}, {C}));
    // The operator must carry the parameter of its type.
    OpT bare;
    bare.type = OpType_BatchMatMul;
    OpBuffer noParam(bare);
    EXPECT_FALSE(computeShape(noParam.op(), {makeShapeTensor({2, 5}), makeShapeTensor({5, 6})}, {C}));
    OpT mixed;
    mixed.type = OpType_MatMul;
    // Both parameter types have the same transpose flags, but the parameter must still match the
    // operator type.
    mixed.param.Set(BatchMatMulParamT());
    OpBuffer wrongParam(mixed);
    EXPECT_FALSE(computeShape(wrongParam.op(), {makeShapeTensor({2, 5}), makeShapeTensor({5, 6})}, {C}));
    EXPECT_EQ("", kvxtest::takeLogCapture());
}

TEST(MatMulShape, FlopsCountEveryBatch) {
    struct Case {
        std::vector<int> a, b;
        float expected;
    };
    // The cost is rows * inner extent * columns * batches, in millions. The batches are those of
    // the broadcast output: {2, 3} with {3} makes 6, not 2 or 3. A vector operand counts as one
    // row or column, so {32} with {32} costs 32.
    const Case cases[] = {
            {{8, 64, 32}, {32, 16}, 64 * 32 * 16 * 8 * 1e-6f},
            {{2, 3, 64, 32}, {3, 32, 16}, 64 * 32 * 16 * 6 * 1e-6f},
            {{32}, {4, 32, 16}, 32 * 16 * 4 * 1e-6f},
            {{4, 64, 32}, {32}, 64 * 32 * 4 * 1e-6f},
            {{32}, {32}, 32 * 1e-6f},
    };
    auto op = matMulOp();
    for (auto& c : cases) {
        auto A = makeShapeTensor(c.a), B = makeShapeTensor(c.b), C = makeShapeTensor({1});
        // Needed before the cost is asked for, because C starts as a {1} placeholder.
        ASSERT_TRUE(computeShape(op->op(), {A, B}, {C}));
        EXPECT_FLOAT_EQ(c.expected, SizeComputer::computeFlops(op->op(), {A.get(), B.get()}, {C.get()}));
    }
}

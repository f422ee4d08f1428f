/*
 * Builds products at given shapes and checks which form they take: a loop with fixed steps, a loop
 * with index tables, a single MatMul, or no command at all. ProductRun::product() computes the
 * output shape and then the geometry, and leaves the commands in the inherited buffer, which
 * loop() and steps() read afterwards.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

TensorPtr shaped(const std::vector<int>& shape) {
    return TensorPtr(Tensor::createDevice<float>(shape, Tensor::DIMENSION_NCHW));
}

struct ProductRun : TransformRun {
    bool product(OpType type, const std::vector<int>& a, const std::vector<int>& b) {
        OpBuffer op;
        if (type == OpType_MatMul) {
            op = packOp(opOf(type, MatMulParamT()));
        } else {
            op = packOp(opOf(type, BatchMatMulParamT()));
        }
        // Kept as a member because commands may point into the packed record, and the tests read
        // them after this method has returned and the local is gone.
        mOp = op;
        SizeComputerSuite::init();
        GeometryComputerRegistry::init();
        inputs = {shaped(a), shaped(b)};
        outputs = {makeOutput()};
        std::vector<Tensor*> in = {inputs[0].get(), inputs[1].get()}, out = {outputs[0].get()};
        if (!SizeComputer::computeOutputSize(mOp.op(), in, out)) {
            return false;
        }
        auto computer = GeometryComputer::search(type, Runtime::COMPILER_LOOP);
        return computer->onComputeGeometry(mOp.op(), in, out, context, buffer);
    }
    const LoopParam* loop() const {
        // Needs a product that built a loop: back() requires a command, and a plain MatMul would
        // give a null parameter.
        return buffer.command.back()->op->param_as_LoopParam();
    }
    std::vector<int> steps() const {
        auto s = loop()->commands()->Get(0)->steps();
        return std::vector<int>(s->begin(), s->end());
    }
    OpBuffer mOp;
};

// Steps are listed as output, A, B. For {5, 2, 3} x {3, 4} they are 2 * 4 = 8, 2 * 3 = 6, and 0
// because B is shared; with B at {5, 3, 4} the last becomes 3 * 4 = 12. Batches {2, 1} and {1, 3}
// give 2 * 3 = 6 rounds, and two further inputs then name the matrix of A and of B for each round.
TEST(MatMulGeometry, BatchAxesBecomeOneLoopDirectOrIndexed) {
    {
        ProductRun r;
        ASSERT_TRUE(r.product(OpType_MatMul, {5, 2, 3}, {3, 4}));
        ASSERT_EQ(1u, r.buffer.command.size());
        EXPECT_EQ(5, r.loop()->loopNumber());
        EXPECT_EQ((std::vector<int>{8, 6, 0}), r.steps());
    }
    {
        ProductRun r;
        ASSERT_TRUE(r.product(OpType_BatchMatMul, {5, 2, 3}, {5, 3, 4}));
        EXPECT_EQ((std::vector<int>{8, 6, 12}), r.steps());
    }
    {
        ProductRun r;
        ASSERT_TRUE(r.product(OpType_MatMul, {2, 1, 2, 3}, {1, 3, 3, 4}));
        auto& cmd = *r.buffer.command[0];
        ASSERT_EQ(4u, cmd.inputs.size());
        EXPECT_EQ(6, r.loop()->loopNumber());
        auto a = cmd.inputs[2]->host<int32_t>(), b = cmd.inputs[3]->host<int32_t>();
        EXPECT_EQ((std::vector<int>{0, 0, 0, 1, 1, 1}), std::vector<int>(a, a + 6));
        EXPECT_EQ((std::vector<int>{0, 1, 2, 0, 1, 2}), std::vector<int>(b, b + 6));
    }
}

TEST(MatMulGeometry, PlainProductsStayOneMatMulAlsoFromBatchMatMul) {
    for (OpType type : {OpType_MatMul, OpType_BatchMatMul}) {
        ProductRun r;
        ASSERT_TRUE(r.product(type, {2, 3}, {3, 4}));
        ASSERT_EQ(1u, r.buffer.command.size());
        EXPECT_EQ(OpType_MatMul, r.buffer.command[0]->op->type()) << type;
        ASSERT_NE(nullptr, r.buffer.command[0]->op->param_as_MatMulParam());
    }
    // An empty operand leaves a virtual output with nothing to copy.
    ProductRun r;
    ASSERT_TRUE(r.product(OpType_MatMul, {0, 3}, {3, 4}));
    EXPECT_TRUE(r.buffer.command.empty());
    EXPECT_TRUE(isVirtual(r.out()));
}

} // namespace

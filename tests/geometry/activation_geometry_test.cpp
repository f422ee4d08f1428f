/*
 * Checks how ELU, Selu, Threshold, TanH and Sigmoid are lowered into simpler commands. A packed op
 * goes through TransformRun, which computes shapes and then fills a command buffer; the tests
 * inspect that buffer's op types, its constants and the tensors linking one command to the next.
 * No input values are set and no results are computed, so the checks concern structure, not
 * numerics. The constant lifetime check clears the run's context, so it comes last for each run.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

TensorPtr input(const std::vector<int>& shape) {
    return TensorPtr(Tensor::createDevice<float>(shape, Tensor::DIMENSION_NCHW));
}

std::vector<int> opTypes(const CommandBuffer& buffer) {
    std::vector<int> types;
    for (auto& c : buffer.command) types.push_back(c->op->type());
    return types;
}

// Constants that only the context held would be gone after it is cleared;
// the command buffer keeps every constant its commands read.
void expectConstantsOutliveTheContext(TransformRun& run) {
    run.context.clear();
    for (auto& cmd : run.buffer.command) {
        for (auto t : cmd->inputs) {
            if (TensorUtils::getDescribe(t)->usage != TensorDescribe::USAGE_CONSTANT) {
                continue;
            }
            // Ownership is matched by address: an extra holding an equal value in another tensor
            // does not count.
            bool held = false;
            for (auto& e : run.buffer.extras) held = held || e.get() == t;
            EXPECT_TRUE(held) << "a constant of the commands is not in the extras";
        }
    }
}

// Reads only the first element, so it suits scalar float constants with host data.
float constantValue(const Tensor* t) {
    return t->host<float>()[0];
}

TEST(ActivationGeometry, EluAndSelu) {
    ELUParamT elu;
    elu.alpha = 1.5f;
    TransformRun a;
    auto eluOp = packOp(opOf(OpType_ELU, elu));
    ASSERT_TRUE(a.run(eluOp.op(), registerELUGeometry, {input({2, 3})}));
    EXPECT_EQ((std::vector<int>{OpType_UnaryOp, OpType_BinaryOp, OpType_BinaryOp, OpType_BinaryOp, OpType_Select}),
              opTypes(a.buffer));
    EXPECT_EQ(UnaryOpOperation_EXP, a.buffer.command[0]->op->param_as_UnaryOpParam()->opType());
    EXPECT_EQ(1.5f, constantValue(a.buffer.command[2]->inputs[1]));
    EXPECT_EQ(halide_type_of<int32_t>(), a.buffer.command[3]->outputs[0]->getType());
    // ELU is x for positive x and alpha * (exp(x) - 1) otherwise, so the select takes the
    // untouched input as one branch and the output scaled by 1.5 as the other.
    auto& select = *a.buffer.command[4];
    EXPECT_EQ(a.inputs[0].get(), select.inputs[1]);
    EXPECT_EQ(a.buffer.command[2]->outputs[0], select.inputs[2]);
    expectConstantsOutliveTheContext(a);

    SeluParamT selu;
    selu.scale = 2.0f;
    selu.alpha = 3.0f;
    // A fresh run is needed because run() reuses any outputs it already holds.
    TransformRun s;
    auto seluOp = packOp(opOf(OpType_Selu, selu));
    ASSERT_TRUE(s.run(seluOp.op(), registerELUGeometry, {input({4})}));
    EXPECT_EQ(6u, s.buffer.command.size());
    // Scale and alpha are folded into one constant, 2 * 3 = 6; the sixth command then works on the
    // select's result.
    EXPECT_EQ(6.0f, constantValue(s.buffer.command[2]->inputs[1]));
    EXPECT_EQ(s.buffer.command[4]->outputs[0], s.buffer.command[5]->inputs[1]);
    expectConstantsOutliveTheContext(s);
}

TEST(ActivationGeometry, ThresholdTanhAndSigmoid) {
    ELUParamT threshold;
    threshold.alpha = 0.5f;
    TransformRun t;
    auto op = packOp(opOf(OpType_Threshold, threshold));
    ASSERT_TRUE(t.run(op.op(), registerThresholdGeometry, {input({3})}));
    EXPECT_EQ((std::vector<int>{OpType_BinaryOp, OpType_Select}), opTypes(t.buffer));
    EXPECT_EQ(0.5f, constantValue(t.buffer.command[0]->inputs[1]));
    EXPECT_EQ(1.0f, constantValue(t.buffer.command[1]->inputs[1]));
    EXPECT_EQ(0.0f, constantValue(t.buffer.command[1]->inputs[2]));
    expectConstantsOutliveTheContext(t);

    for (auto type : {OpType_TanH, OpType_Sigmoid}) {
        TransformRun u;
        auto unary = packOp(opOf(type));
        ASSERT_TRUE(u.run(unary.op(), registerTanHSigmoidGeometry, {input({5})}));
        // Stops here on a wrong count, since command[0] is read below.
        ASSERT_EQ(1u, u.buffer.command.size());
        EXPECT_TRUE(u.buffer.extras.empty());
        EXPECT_EQ(type == OpType_TanH ? 30 : 29, u.buffer.command[0]->op->param_as_UnaryOpParam()->opType());
    }
}

} // namespace

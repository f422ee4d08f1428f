/*
 * Runs the inner product transform on records with chosen weight and bias lengths. It checks that
 * the result is a MatMul followed by a BinaryOp for the bias, that a second pass with the same
 * record reuses the constants, and that lengths that don't fit are refused.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

OpBuffer innerProduct(int outputs, int weights, int biases) {
    InnerProductParamT param;
    param.outputCount = outputs;
    param.weight.assign(weights, 0.5f);
    param.bias.assign(biases, 2.0f);
    return packOp(opOf(OpType_InnerProduct, param));
}

TensorPtr input(const std::vector<int>& shape) {
    return TensorPtr(Tensor::createDevice<float>(shape, Tensor::DIMENSION_NCHW));
}

TEST(InnerProductGeometry, CachedConstantsAndOneBiasRowForAnyBatch) {
    TransformRun run;
    auto op = innerProduct(10, 5120, 10);
    // 10 outputs times 512 input values take exactly the 5120 weights.
    ASSERT_TRUE(run.run(op.op(), registerInnerProductGeometry, {input({1, 512})}));
    ASSERT_EQ(2u, run.buffer.command.size());
    EXPECT_EQ(OpType_MatMul, run.buffer.command[0]->op->type());
    EXPECT_EQ(OpType_BinaryOp, run.buffer.command[1]->op->type());
    auto weight = run.buffer.command[0]->inputs[1];
    EXPECT_EQ((std::vector<int>{10, 512}), weight->shape());
    auto rows = run.buffer.command[1]->inputs[1];
    auto bias = regionsOf(rows)[0].origin;
    EXPECT_EQ((std::vector<int>{1, 10}), bias->shape());
    EXPECT_EQ(2.0f, bias->host<float>()[9]);
    // A later pass with another batch reuses both constants; the bias row is
    // repeated by the view.
    run.outputs.clear();
    ASSERT_TRUE(run.run(op.op(), registerInnerProductGeometry, {input({3, 512})}));
    EXPECT_EQ(weight, run.buffer.command[0]->inputs[1]);
    auto rows3 = run.buffer.command[1]->inputs[1];
    EXPECT_EQ(bias, regionsOf(rows3)[0].origin);
    EXPECT_EQ((std::vector<int>{3, 10}), rows3->shape());
    // Size 3 with source stride 0 reads the same 10 biases three times, so the constant stays one
    // row whatever the batch.
    EXPECT_EQ(3, regionsOf(rows3)[0].size[1]);
    EXPECT_EQ(0, regionsOf(rows3)[0].source.stride[1]);
}

TEST(InnerProductGeometry, MismatchedLengthsAreRefused) {
    for (auto counts : std::vector<std::vector<int>>{{10, 5120, 10}, {10, 5119, 10}, {10, 5120, 3}}) {
        TransformRun run;
        auto op = innerProduct(counts[0], counts[1], counts[2]);
        kvxtest::startLogCapture();
        // The first triple fits 512 inputs, so it gets 256, which would need 2560 weights. The
        // others keep 512 and fail through one weight too few and through 3 biases for 10 outputs.
        const bool ok = run.run(op.op(), registerInnerProductGeometry, {input({1, counts[1] == 5120 && counts[2] == 10 ? 256 : 512})});
        kvxtest::takeLogCapture();
        EXPECT_FALSE(ok) << testing::PrintToString(counts);
    }
}

} // namespace

/*
 * Checks the commands and tensor shapes that the select, determinant and top-k transforms produce,
 * without computing results. Inputs whose contents are not needed are device tensors with a shape
 * and type, while k and the axis are host tensors because the transform reads their values.
 * TransformRun holds the command buffer and outputs of one transform, and the assertions look at
 * the shapes the command sees, the views kept in extras and whether the operator's outputs are
 * virtual.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

TensorPtr shaped(const std::vector<int>& shape, halide_type_t type = halide_type_of<float>()) {
    return TensorPtr(Tensor::createDevice(shape, type, Tensor::DIMENSION_NCHW));
}

// Allocates host memory for the shape and copies the values in, so there must be no more values
// than the shape has elements.
TensorPtr ints(const std::vector<int>& shape, std::vector<int32_t> values) {
    TensorPtr t(Tensor::create<int32_t>(shape, nullptr, Tensor::DIMENSION_NCHW));
    ::memcpy(t->host<int32_t>(), values.data(), values.size() * sizeof(int32_t));
    return t;
}

TEST(SelectionGeometry, SelectViewsOnlyTheOperandsOfAnotherCount) {
    TransformRun run;
    auto op = packOp(OpType_Select);
    // The operands have 2, 6 and 3 elements and the result has 6. The condition and y therefore
    // each need a view, giving two extras, while x is passed through as the same pointer. The view
    // of the condition keeps its int32 type.
    auto c = shaped({2, 1}, halide_type_of<int32_t>());
    auto x = shaped({2, 3});
    auto y = shaped({3});
    ASSERT_TRUE(run.run(op.op(), registerSelectGeometry, {c, x, y}));
    ASSERT_EQ(1u, run.buffer.command.size());
    auto& cmd = *run.buffer.command[0];
    EXPECT_EQ(op.op(), cmd.op);
    EXPECT_EQ(2u, run.buffer.extras.size());
    EXPECT_EQ(x.get(), cmd.inputs[1]);
    EXPECT_EQ(halide_type_of<int32_t>(), cmd.inputs[0]->getType());
    EXPECT_EQ((std::vector<int>{2, 3}), cmd.inputs[2]->shape());
}

TEST(SelectionGeometry, DetAndTopKReshapeThroughViews) {
    {
        TransformRun run;
        auto op = packOp(OpType_Det);
        ASSERT_TRUE(run.run(op.op(), registerDetGeometry, {shaped({4, 3, 3})}));
        ASSERT_EQ(1u, run.buffer.command.size());
        EXPECT_EQ((std::vector<int>{4, 3, 3}), run.buffer.command[0]->inputs[0]->shape());
        // The command writes a tensor of shape {4}, one value per 3x3 matrix, and the operator's
        // own output is virtual and reads from it.
        EXPECT_EQ((std::vector<int>{4}), run.buffer.command[0]->outputs[0]->shape());
        EXPECT_TRUE(isVirtual(run.out()));
    }
    {
        TransformRun run;
        auto op = packOp(OpType_TopKV2);
        // With k = 3 on axis 1 of {4, 10, 6}, the other axes give 4 * 6 = 24 rows. The command
        // sees {24, 10} and writes {24, 3}, and the outputs come back as {4, 3, 6} through
        // regions.
        ASSERT_TRUE(run.run(op.op(), registerTopKV2Geometry, {shaped({4, 10, 6}), ints({1}, {3}), ints({1}, {1})}, 2));
        ASSERT_EQ(1u, run.buffer.command.size());
        auto& cmd = *run.buffer.command[0];
        EXPECT_EQ((std::vector<int>{24, 10}), cmd.inputs[0]->shape());
        EXPECT_EQ((std::vector<int>{24, 3}), cmd.outputs[0]->shape());
        EXPECT_EQ((std::vector<int>{4, 3, 6}), run.out(0)->shape());
        EXPECT_TRUE(isVirtual(run.out(1)));
    }
    {
        // The last axis given as -1: the plain command on inputs 0 and 1 only.
        TransformRun run;
        auto op = packOp(OpType_TopKV2);
        auto x = shaped({2, 10});
        auto k = ints({1}, {2});
        ASSERT_TRUE(run.run(op.op(), registerTopKV2Geometry, {x, k, ints({1}, {-1})}, 2));
        EXPECT_EQ((std::vector<Tensor*>{x.get(), k.get()}), run.buffer.command[0]->inputs);
    }
}

TEST(SelectionGeometry, TopKWithOneInputPrintsTheCountsAndFails) {
    auto op = packOp(OpType_TopKV2);
    auto computer = transformFor(OpType_TopKV2, registerTopKV2Geometry);
    TransformRun run;
    auto x = shaped({2, 3});
    auto v = makeOutput(), i = makeOutput();
    // The message goes to standard output, so capture starts just before the call.
    // GetCapturedStdout must follow before another capture may start, which is why it comes ahead
    // of the check on the text.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(computer->onComputeGeometry(op.op(), {x.get()}, {v.get(), i.get()}, run.context, run.buffer));
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("TopK should have 2 output and 2~3 input, get 1 in and 2 out")) << out;
}

} // namespace

/*
 * Runs the geometry step of the binary operator on small device tensors and inspects the command
 * buffer it leaves. BinaryCase passes an op and two inputs to the registered computer under a
 * chosen feature mask. The tests tell three outcomes apart: the given op on its raw inputs, a
 * While op that carries a loop, and the given op reading virtual views held in the buffer's
 * extras. The update test works on a buffer that an earlier run has filled, so the run has to come
 * first.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

TensorPtr tensorOf(const std::vector<int>& shape, KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NCHW) {
    TensorPtr t(Tensor::createDevice<float>(shape, Tensor::DIMENSION_NCHW));
    // The dimension type stays NCHW and the format alone changes, so a packed tensor keeps its
    // logical shape.
    TensorUtils::getDescribe(t.get())->format = format;
    return t;
}

OpBuffer binaryOp(int opType, int activation = 0) {
    BinaryOpParamT param;
    param.opType = (BinaryOpOperation)opType;
    param.activationType = activation;
    OpT op = opOf(OpType_BinaryOp, param);
    // The loop form puts a While op in place of this op, and its test expects to find this name
    // there.
    op.name = "add";
    return packOp(op);
}

struct BinaryCase : TransformRun {
    explicit BinaryCase(int mask) {
        context.featureMask = mask;
    }
    // Commands can point straight at op and at the tensors, so the caller keeps op, a and b alive
    // while it reads the buffer.
    bool runOn(const OpBuffer& op, TensorPtr a, TensorPtr b) {
        return run(op.op(), registerBinaryOpGeometry, {a, b});
    }
};

TEST(BinaryOpGeometry, PlainFormForASingleElement) {
    BinaryCase c(0xffff);
    // A single element needs neither a loop nor a view, even with the loop bit set.
    auto a = tensorOf({1});
    auto b = tensorOf({2, 3});
    auto op = binaryOp(0);
    ASSERT_TRUE(c.runOn(op, a, b));
    ASSERT_EQ(1u, c.buffer.command.size());
    EXPECT_EQ(op.op(), c.buffer.command[0]->op);
    EXPECT_EQ((std::vector<Tensor*>{a.get(), b.get()}), c.buffer.command[0]->inputs);
    EXPECT_TRUE(c.buffer.extras.empty());
}

TEST(BinaryOpGeometry, LoopFormReadsTheBroadcastInputInPlace) {
    BinaryCase c(0xffff);
    auto a = tensorOf({2, 3});
    auto b = tensorOf({3});
    auto op = binaryOp(1);
    ASSERT_TRUE(c.runOn(op, a, b));
    ASSERT_EQ(1u, c.buffer.command.size());
    auto& cmd = *c.buffer.command[0];
    ASSERT_NE(nullptr, cmd.buffer);
    EXPECT_EQ(OpType_While, cmd.op->type());
    EXPECT_EQ("add", cmd.op->name()->str());
    EXPECT_TRUE(c.buffer.extras.empty());
    EXPECT_EQ((std::vector<Tensor*>{a.get(), b.get()}), cmd.inputs);
    auto loop = cmd.op->param_as_LoopParam();
    ASSERT_NE(nullptr, loop);
    EXPECT_EQ(3, loop->tensorNumber());
    EXPECT_EQ(1, loop->loopNumber());
    EXPECT_EQ(0, loop->inputIndexes()->Get(0));
    EXPECT_EQ(1, loop->inputIndexes()->Get(1));
    EXPECT_EQ(2, loop->outputIndexes()->Get(0));
    ASSERT_GE(loop->commands()->size(), 1u);
    for (auto step : *loop->commands()) {
        EXPECT_EQ(BinaryOpOperation_SUB, step->op()->param_as_BinaryOpParam()->opType());
        EXPECT_EQ(-1, step->fuse());
        EXPECT_EQ(2, step->indexes()->Get(0));
        auto out = step->view()->Get(0);
        auto viewA = step->view()->Get(1);
        auto viewB = step->view()->Get(2);
        for (int k = 0; k < 3; ++k) {
            // A has the output's shape {2, 3}, so both advance alike. Moving one output row skips
            // 3 elements, which is how the row axis is recognised below.
            EXPECT_EQ(out->stride()->Get(k), viewA->stride()->Get(k));
            // B repeats along the rows: a stride of 0 wherever the size exceeds 1 there.
            if (step->size()->Get(k) > 1 && out->stride()->Get(k) == 3) {
                EXPECT_EQ(0, viewB->stride()->Get(k));
            }
        }
    }
}

TEST(BinaryOpGeometry, ViewFormWithoutTheLoopBitOrWithoutALoopExecution) {
    for (int variant = 0; variant < 2; ++variant) {
        BinaryCase c(variant == 0 ? 0 : 0xffff);
        // Variant 0 clears the mask; variant 1 keeps it but has the backend refuse to create
        // executions. Either one alone must lead to the view form.
        c.backend->canCreate = variant == 0;
        auto a = tensorOf({2, 3});
        auto b = tensorOf({3});
        auto op = binaryOp(0);
        ASSERT_TRUE(c.runOn(op, a, b));
        ASSERT_EQ(1u, c.buffer.command.size());
        ASSERT_EQ(1u, c.buffer.extras.size());
        auto view = c.buffer.extras[0].get();
        EXPECT_EQ(op.op(), c.buffer.command[0]->op);
        EXPECT_EQ((std::vector<Tensor*>{a.get(), view}), c.buffer.command[0]->inputs);
        EXPECT_TRUE(isVirtual(view));
        EXPECT_EQ((std::vector<int>{2, 3}), view->shape());
    }
}

TEST(BinaryOpGeometry, ViewFormCases) {
    struct Case {
        std::vector<int> a, b;
        KVX_DATA_FORMAT format;
        int activation;
        int opType;
        int views;
    };
    const std::vector<Case> cases = {
        {{2, 1}, {1, 3}, KVX_DATA_FORMAT_NCHW, 0, 0, 2},    // both broadcast: view form, A first
        {{1, 4, 2, 2}, {4, 2, 2}, KVX_DATA_FORMAT_NC4HW4, 0, 0, 1}, // packed, other rank: a view
        {{2, 3}, {3}, KVX_DATA_FORMAT_NCHW, 1, 0, 1},       // fused activation: no loop
        {{3}, {2, 3}, KVX_DATA_FORMAT_NCHW, 0, 10, 1},      // GREATER, A broadcast, mask 0
    };
    for (auto& k : cases) {
        // Mask 0 rules out the loop for GREATER; the other rows keep the full mask, so there the
        // shapes, format or activation must rule it out.
        BinaryCase c(k.opType == 10 ? 0 : 0xffff);
        auto a = tensorOf(k.a, k.format);
        auto b = tensorOf(k.b, k.format);
        auto op = binaryOp(k.opType, k.activation);
        ASSERT_TRUE(c.runOn(op, a, b));
        ASSERT_EQ(1u, c.buffer.command.size());
        EXPECT_EQ(op.op(), c.buffer.command[0]->op);
        ASSERT_EQ((size_t)k.views, c.buffer.extras.size()) << testing::PrintToString(k.a);
        for (auto& v : c.buffer.extras) {
            EXPECT_EQ(c.out()->shape(), v->shape());
            // A view has the type of the input it reads, also for a comparison.
            EXPECT_EQ(halide_type_float, v->getType().code);
        }
        if (k.views == 2) {
            EXPECT_EQ(c.buffer.extras[0].get(), c.buffer.command[0]->inputs[0]);
            EXPECT_EQ(c.buffer.extras[1].get(), c.buffer.command[0]->inputs[1]);
        }
    }
    // Same count and layout, another rank, plain layout: used directly.
    BinaryCase c(0);
    auto a = tensorOf({2, 3});
    auto b = tensorOf({1, 2, 3});
    auto op = binaryOp(0);
    ASSERT_TRUE(c.runOn(op, a, b));
    EXPECT_TRUE(c.buffer.extras.empty());
}

TEST(BinaryOpGeometry, UpdateReusesViewsAndRefusesTheLoopForm) {
    BinaryCase c(0);
    auto a = tensorOf({2, 1});
    auto b = tensorOf({1, 3});
    auto op = binaryOp(0);
    ASSERT_TRUE(c.runOn(op, a, b));
    ASSERT_EQ(2u, c.buffer.extras.size());
    // Looked up after the runs: each run registers the family again.
    auto computer = GeometryComputer::search(OpType_BinaryOp, Runtime::COMPILER_GEOMETRY);
    // In the first run this view served B; after the update the same object must serve A.
    auto reused = c.buffer.extras[1];
    // A weak pointer, so that the test itself does not keep the surplus view alive.
    std::weak_ptr<Tensor> dropped = c.buffer.extras[0];
    // New shapes: only A needs a view now.
    auto a2 = tensorOf({3});
    auto b2 = tensorOf({2, 3});
    c.inputs = {a2, b2};
    // The view takes the output's shape, so that shape is recomputed before the update: {3} with
    // {2, 3} gives {2, 3} again.
    ASSERT_TRUE(SizeComputer::computeOutputSize(op.op(), {a2.get(), b2.get()}, {c.out()}));
    ASSERT_TRUE(computer->onUpdateGeometry(op.op(), {a2.get(), b2.get()}, {c.out()}, c.context, c.buffer));
    ASSERT_EQ(1u, c.buffer.extras.size());
    EXPECT_EQ(reused, c.buffer.extras[0]);
    EXPECT_TRUE(dropped.expired());
    EXPECT_EQ((std::vector<Tensor*>{reused.get(), b2.get()}), c.buffer.command[0]->inputs);
    EXPECT_EQ((std::vector<int>{2, 3}), reused->shape());

    BinaryCase loop(0xffff);
    auto x = tensorOf({2, 3});
    auto y = tensorOf({3});
    ASSERT_TRUE(loop.runOn(op, x, y));
    ASSERT_EQ(OpType_While, loop.buffer.command[0]->op->type());
    // runOn has registered the family again, so the computer is looked up afresh.
    computer = GeometryComputer::search(OpType_BinaryOp, Runtime::COMPILER_GEOMETRY);
    // The buffer holds a While op instead of the given op, so the update returns false rather than
    // patching it.
    EXPECT_FALSE(computer->onUpdateGeometry(op.op(), {x.get(), y.get()}, {loop.out()}, loop.context, loop.buffer));
}

} // namespace

/*
 * Checks how a reduction is lowered into commands over three-dimensional shapes, and what is
 * produced when there is nothing to reduce. The tests pack an operator with reductionOp, give it a
 * tensor that has only a shape, and inspect the commands and the regions of the output. The
 * reduction itself is not executed, so no reduced values are compared.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// A Reduction op whose dims vector is stored even when empty.
OpBuffer reductionOp(int operation, const std::vector<int>& dims) {
    flatbuffers::FlatBufferBuilder builder;
    // The vector has to be finished before the table builder starts, since FlatBuffers does not
    // allow one object to be built inside another.
    auto dimsVector = builder.CreateVector(dims);
    ReductionParamBuilder param(builder);
    param.add_operation((ReductionType)operation);
    param.add_dims(dimsVector);
    auto p = param.Finish();
    OpBuilder op(builder);
    op.add_type(OpType_Reduction);
    op.add_param_type(OpParameter_ReductionParam);
    op.add_param(p.Union());
    builder.Finish(op.Finish());
    // Built directly: packing the object form would drop an empty vector.
    OpBuffer result;
    // The bytes are copied because the builder owns its memory and frees it on return.
    result.bytes.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    return result;
}

TensorPtr input(const std::vector<int>& shape) {
    TensorPtr t(Tensor::createDevice<float>(shape, Tensor::DIMENSION_NCHW));
    return t;
}

TEST(ReductionGeometry, StepsPerRunOfAdjacentAxes) {
    struct Case {
        std::vector<int> dims;
        std::vector<std::vector<int>> steps;
    };
    // Steps are written as outer size, reduced size, inner size. For {2, 3, 4}, the adjacent axes
    // 1 and 2 merge into one run of 12, while axes 0 and 2 need two steps, the second working on
    // the 3 x 4 values left by the first.
    const std::vector<Case> cases = {
        {{1, 2}, {{2, 12, 1}}},
        {{0, 2}, {{1, 2, 12}, {3, 4, 1}}},
        {{-1}, {{6, 4, 1}}},
    };
    for (auto& c : cases) {
        TransformRun run;
        auto op = reductionOp(0, c.dims);
        ASSERT_TRUE(run.run(op.op(), registerReductionGeometry, {input({2, 3, 4})}));
        ASSERT_EQ(c.steps.size(), run.buffer.command.size());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(c.steps[i], run.buffer.command[i]->inputs[0]->shape());
            EXPECT_EQ(OpType_Reduction, run.buffer.command[i]->op->type());
        }
        EXPECT_TRUE(isVirtual(run.out()));
        // The output owns no result of its own; its region points at what the last command wrote.
        EXPECT_EQ(run.buffer.command.back()->outputs[0], regionsOf(run.out())[0].origin);
    }
}

// An empty but present axis list reduces nothing, as the shape says.
TEST(ReductionGeometry, EmptyAxisListIsACopy) {
    TransformRun run;
    auto op = reductionOp(0, {});
    auto x = input({2, 3});
    ASSERT_TRUE(run.run(op.op(), registerReductionGeometry, {x}));
    EXPECT_TRUE(run.buffer.command.empty());
    EXPECT_EQ((std::vector<int>{2, 3}), run.out()->shape());
    ASSERT_EQ(1u, regionsOf(run.out()).size());
    EXPECT_EQ(x.get(), regionsOf(run.out())[0].origin);
    // Only the product is fixed, so the 6 elements may be split over the three sizes in different
    // ways.
    EXPECT_EQ(6, regionsOf(run.out())[0].size[0] * regionsOf(run.out())[0].size[1] * regionsOf(run.out())[0].size[2]);
}

TEST(ReductionGeometry, EmptyInputGivesTheIdentityValue) {
    for (int operation : {0, 6}) {
        TransformRun run;
        auto op = reductionOp(operation, {1});
        // Reducing the empty axis of {2, 0, 3} still leaves 2 * 3 = 6 output elements to fill.
        ASSERT_TRUE(run.run(op.op(), registerReductionGeometry, {input({2, 0, 3})}));
        EXPECT_TRUE(run.buffer.command.empty());
        // Zeros are a virtual tensor without regions; ones come from one constant.
        EXPECT_EQ(TensorDescribe::MEMORY_VIRTUAL_REGIONS, TensorUtils::getDescribe(run.out())->storageKind);
        auto& regions = regionsOf(run.out());
        if (operation != 6) {
            EXPECT_TRUE(regions.empty());
            continue;
        }
        ASSERT_EQ(1u, regions.size());
        EXPECT_EQ(6, regions[0].size[0] * regions[0].size[1] * regions[0].size[2]);
        // A source stride of 0 reads the same constant again for each step along the last axis.
        EXPECT_EQ(0, regions[0].source.stride[2]);
        EXPECT_EQ(1.0f, regions[0].origin->host<float>()[0]);
    }
}

} // namespace

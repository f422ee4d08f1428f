/*
 * Tests the transforms that rearrange or fill elements through regions: depth to space, space to
 * batch, fill and eye-like. Each test builds an operator, runs it through TransformRun and reads
 * the result back with values() or materialiseInt(), which follow the regions of a virtual output;
 * an element that no region writes reads as zero. The rearranging operators are checked by feeding
 * the output of one direction into the other and expecting the input back. Fixed expected values
 * and region counts then cover channel order, scalars, empty shapes and zero blocks.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// The same parameter type serves both directions, so the operator type alone decides between them.
// Mode 0 is DCR and mode 1 is CRD.
OpBuffer depthOp(OpType type, int block, int mode) {
    DepthToSpaceParamT p;
    p.blockSize = block;
    p.mode      = (DepthToSpaceMode)mode;
    return packOp(opOf(type, p));
}

TEST(DepthToSpaceGeometry, RoundTripsInDcrAndCrdForBothLayouts) {
    for (auto dimType : {Tensor::DIMENSION_NCHW, Tensor::DIMENSION_NHWC}) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "layout " << dimType << " mode " << mode);
            // Both shapes describe two batches of three channels on a 4 by 6 plane. With block 2
            // the NCHW one becomes {2, 12, 2, 3}: channels grow by 2 * 2 while height and width
            // halve.
            std::vector<int> shape = dimType == Tensor::DIMENSION_NHWC ? std::vector<int>{2, 4, 6, 3}
                                                                       : std::vector<int>{2, 3, 4, 6};
            auto input = makeHostTensor(shape, iota(elementCount(shape)), dimType);
            auto s2d   = depthOp(OpType_SpaceToDepth, 2, mode);
            TransformRun down;
            ASSERT_TRUE(down.run(s2d.op(), registerDepthToSpaceGeometry, {input}));
            auto d2s = depthOp(OpType_DepthToSpace, 2, mode);
            TransformRun up;
            ASSERT_TRUE(up.run(d2s.op(), registerDepthToSpaceGeometry, {down.outputs[0]}));
            EXPECT_EQ(up.out()->shape(), shape);
            // The input holds its own flat index in each element, so a misplaced element shows up
            // as a wrong number. A round trip cannot tell which channel order was used, which is
            // what the next test settles.
            EXPECT_EQ(up.values(), iota(elementCount(shape)));
        }
    }
}

TEST(DepthToSpaceGeometry, ChannelOrderOfDcrAndCrd) {
    // NCHW [1, 8, 1, 1] to [1, 2, 2, 2]: space channel ch at block p reads depth
    // channel p * 2 + ch (DCR) or ch * 4 + p (CRD).
    auto input = makeHostTensor({1, 8, 1, 1}, iota(8));
    TransformRun dcr, crd;
    ASSERT_TRUE(dcr.run(depthOp(OpType_DepthToSpace, 2, 0).op(), registerDepthToSpaceGeometry, {input}));
    ASSERT_TRUE(crd.run(depthOp(OpType_DepthToSpace, 2, 1).op(), registerDepthToSpaceGeometry, {input}));
    // The input values equal the depth channel numbers. In DCR, channel 0 takes p * 2 for p = 0 to
    // 3, giving 0, 2, 4, 6, and channel 1 takes 1, 3, 5, 7. In CRD, channel 0 takes 0 to 3 and
    // channel 1 takes 4 to 7.
    EXPECT_EQ(dcr.values(), (std::vector<float>{0, 2, 4, 6, 1, 3, 5, 7}));
    EXPECT_EQ(crd.values(), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (int mode : {0, 1}) {
        OpHarness h(depthOp(OpType_DepthToSpace, 2, mode).op());
        h.input("x", {1, 8, 1, 1}, iota(8)).output("y");
        // The transform results, already compared with fixed values above, serve as the expected
        // output for the same operator run through the harness.
        h.check({HostTensor::of("y", {1, 2, 2, 2}, (mode == 0 ? dcr : crd).values())});
    }
}

// Stores the block as a vector and the padding as a matrix with two columns, so pads must hold two
// values for each block dimension, in dimension order.
OpBuffer spaceBatchOp(OpType type, std::vector<int> block, std::vector<int> pads) {
    SpaceBatchParamT p;
    p.blockShape.reset(new BlobT);
    p.blockShape->dims     = {(int)block.size()};
    p.blockShape->dataType = DataType_INT32;
    p.blockShape->int32s   = block;
    p.padding.reset(new BlobT);
    p.padding->dims     = {(int)block.size(), 2};
    p.padding->dataType = DataType_INT32;
    p.padding->int32s   = pads;
    return packOp(opOf(type, p));
}

TEST(SpaceToBatchGeometry, RoundTripsWithPaddingInBothLayouts) {
    struct Case {
        Tensor::DimensionType dimType;
        std::vector<int> shape, block, pads;
    };
    // In the second case the height is 3 + 1 + 0 = 4 and the width is 5 + 0 + 1 = 6. Blocks of 2
    // and 3 leave a 2 by 2 plane and multiply the batch from 2 to 12. Padding has to make each
    // extent divisible by its block.
    std::vector<Case> cases = {
        {Tensor::DIMENSION_NCHW, {1, 2, 4, 4}, {2, 2}, {0, 0, 0, 0}},
        {Tensor::DIMENSION_NCHW, {2, 3, 3, 5}, {2, 3}, {1, 0, 0, 1}},
        // Channel-last with two batches: one region per batch.
        {Tensor::DIMENSION_NHWC, {2, 3, 4, 2}, {3, 2}, {0, 0, 1, 1}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "shape " << c.shape[1] << " block " << c.block[0]);
        // Values start at 1 so that no input element can be mistaken for zero padding.
        auto input = makeHostTensor(c.shape, iota(elementCount(c.shape), 1), c.dimType);
        TransformRun toBatch;
        ASSERT_TRUE(toBatch.run(spaceBatchOp(OpType_SpaceToBatchND, c.block, c.pads).op(),
                                registerSpaceToBatchNDGeometry, {input}));
        auto batched = toBatch.values();
        float sum    = 0;
        for (float v : batched) {
            sum += v;
        }
        int n = elementCount(c.shape);
        // The second case has 90 elements, so the sum is 90 * 91 / 2 = 4095. Such totals are small
        // enough for float to hold exactly, and the equality needs no tolerance.
        EXPECT_EQ(sum, (float)n * (n + 1) / 2); // every element lands once, padding is zero
        TransformRun back;
        ASSERT_TRUE(back.run(spaceBatchOp(OpType_BatchToSpaceND, c.block, c.pads).op(),
                             registerSpaceToBatchNDGeometry, {toBatch.outputs[0]}));
        EXPECT_EQ(back.out()->shape(), c.shape);
        EXPECT_EQ(back.values(), iota(n, 1));
    }
}

TEST(SpaceToBatchGeometry, BlockOfZeroDividesNothing) {
    auto input = makeHostTensor({2, 1, 2, 2}, iota(8));
    // Both directions divide or multiply by the block, so both are tried. The transform succeeds
    // and leaves an output without regions.
    for (auto type : {OpType_SpaceToBatchND, OpType_BatchToSpaceND}) {
        TransformRun run;
        ASSERT_TRUE(run.run(spaceBatchOp(type, {0, 1}, {0, 0, 0, 0}).op(), registerSpaceToBatchNDGeometry, {input}));
        EXPECT_TRUE(regionsOf(run.out()).empty());
    }
}

TEST(FillGeometry, ValueEverywhereAlsoForAScalar) {
    auto op = packOp(opOf(OpType_Fill));
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerFillGeometry, {makeHostTensorInt({2}, {2, 3}), makeHostTensor({}, {7})}));
    EXPECT_EQ(run.values(), std::vector<float>(6, 7.0f));
    TransformRun scalar;
    // An empty shape tensor asks for rank 0, which still has one element, so the value must be
    // written once and not skipped.
    ASSERT_TRUE(scalar.run(op.op(), registerFillGeometry, {makeHostTensorInt({0}, {}), makeHostTensor({}, {7})}));
    EXPECT_EQ(scalar.out()->dimensions(), 0);
    EXPECT_TRUE(isVirtual(scalar.out()));
    EXPECT_EQ(scalar.values(), std::vector<float>{7.0f});
}

TEST(FillGeometry, ZerosLikeIsVirtualWithoutRegions) {
    auto op = packOp(opOf(OpType_ZerosLike));
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerFillGeometry, {makeHostTensor({2, 2}, {1, 2, 3, 4})}));
    EXPECT_TRUE(isVirtual(run.out()));
    // The four zeros come from elements that no region covers; the input's values 1 to 4 must not
    // show through.
    EXPECT_EQ(run.values(), std::vector<float>(4, 0.0f));
}

TEST(EyeLikeGeometry, DiagonalsAndTheConstantOutlivesAClear) {
    struct Case {
        int k;
        std::vector<int> ones;
    };
    // In a 3 by 4 matrix the element at row r and column c has flat index r * 4 + c. k = 1 starts
    // at column 1 and gives 1, 6, 11; k = -1 starts at row 1 and gives 4, 9; k = 4 lies beyond the
    // last column and gives nothing.
    for (auto c : std::vector<Case>{{1, {1, 6, 11}}, {-1, {4, 9}}, {4, {}}, {0, {0, 5, 10}}}) {
        SCOPED_TRACE(c.k);
        auto op = packOp(opOf(OpType_EyeLike));
        TransformRun run;
        ASSERT_TRUE(run.run(op.op(), registerFillGeometry, {makeHostTensor({3, 4}, {}), makeHostTensorInt({}, {c.k})}));
        // The constant is a temporary of the context; the commands' buffer owns it
        // too, so an unchanged operator keeps reading live memory after a clear.
        run.context.clear();
        std::vector<float> expected(12, 0.0f);
        for (int i : c.ones) {
            expected[i] = 1.0f;
        }
        // A diagonal outside the matrix needs no source of ones, so no constant is kept for it.
        EXPECT_EQ(run.buffer.extras.size(), c.ones.empty() ? 0u : 1u);
        EXPECT_EQ(run.values(), expected);
    }
    // A batch of int32 matrices.
    auto op = packOp(opOf(OpType_EyeLike));
    TransformRun batch;
    // Without a second input the main diagonal is used. Each 2 by 2 matrix then has ones at
    // offsets 0 and 3, and both matrices of the batch get them.
    ASSERT_TRUE(batch.run(op.op(), registerFillGeometry, {makeHostTensorInt({2, 2, 2}, {})}));
    EXPECT_EQ(materialiseInt(batch.out()), (std::vector<int32_t>{1, 0, 0, 1, 1, 0, 0, 1}));
    // Only a rank-3 output is a batch: a rank-4 one gets the diagonal of its first matrix.
    TransformRun four;
    ASSERT_TRUE(four.run(op.op(), registerFillGeometry, {makeHostTensorInt({2, 3, 2, 2}, {})}));
    std::vector<int32_t> first(24, 0);
    // The shape {2, 3, 2, 2} has 24 elements, and just offsets 0 and 3 of the first matrix become
    // one.
    first[0] = first[3] = 1;
    EXPECT_EQ(materialiseInt(four.out()), first);
    // Nothing to write into an empty one.
    TransformRun empty;
    ASSERT_TRUE(empty.run(op.op(), registerFillGeometry, {makeHostTensorInt({2, 0, 2, 2}, {})}));
    EXPECT_TRUE(regionsOf(empty.out()).empty());
}

} // namespace

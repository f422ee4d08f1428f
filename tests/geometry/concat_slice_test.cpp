/*
 * Checks the geometry of Concat, Pack, Slice, Unpack, SliceTf, Tile and BroadcastTo by the values
 * their outputs take. TransformRun lets the registered geometry fill the outputs with regions and
 * then reads the values back, so region counts and offsets can be checked beside them. OpHarness
 * puts the Concat, Pack and Tile cases through a second path with the same expected values. Those
 * values are written out by hand or computed by plain loops like the one in naiveTile.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Concat reads its axis from an AxisParam, while Pack, handled by the same geometry, has a
// PackParam of its own.
OpBuffer concatOp(int axis) {
    AxisParamT p;
    p.axis = axis;
    return packOp(opOf(OpType_Concat, p));
}

TEST(ConcatGeometry, EmptyMiddleInputDoesNotMoveTheNext) {
    auto a  = makeHostTensor({2, 2}, {0, 1, 2, 3});
    auto b  = makeHostTensor({2, 0}, {});
    auto c  = makeHostTensor({2, 3}, {10, 11, 12, 13, 14, 15});
    auto op = concatOp(1);
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerConcatGeometry, {a, b, c}));
    ASSERT_EQ(regionsOf(run.out()).size(), 2u);
    // The empty input gets no region and moves nothing: c starts at column 2, right after the two
    // columns of a.
    EXPECT_EQ(regionsOf(run.out())[1].destination.offset, 2);
    EXPECT_EQ(run.values(), (std::vector<float>{0, 1, 10, 11, 12, 2, 3, 13, 14, 15}));
}

TEST(ConcatGeometry, NegativeAxisAndPack) {
    auto a = makeHostTensor({2, 3}, iota(6));
    auto b = makeHostTensor({2, 5}, iota(10, 100));
    // -1 counts from the end and means axis 1 here, so each output row is 3 values of a followed
    // by 5 of b.
    auto op = concatOp(-1);
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerConcatGeometry, {a, b}));
    EXPECT_EQ(run.values(), (std::vector<float>{0, 1, 2, 100, 101, 102, 103, 104, 3, 4, 5, 105, 106, 107, 108, 109}));

    PackParamT pack;
    // Pack inserts a new axis at position 1, so row 0 of x is followed by row 0 of y: 1, 2, 5, 6.
    pack.axis = 1;
    auto packed = packOp(opOf(OpType_Pack, pack));
    auto x = makeHostTensor({2, 2}, {1, 2, 3, 4});
    auto y = makeHostTensor({2, 2}, {5, 6, 7, 8});
    TransformRun stack;
    ASSERT_TRUE(stack.run(packed.op(), registerConcatGeometry, {x, y}));
    EXPECT_EQ(stack.out()->shape(), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(stack.values(), (std::vector<float>{1, 2, 5, 6, 3, 4, 7, 8}));

    // Both through the interpreter on the CPU backend.
    OpHarness concat(op.op());
    concat.input("a", {2, 3}, iota(6)).input("b", {2, 5}, iota(10, 100)).output("y");
    // The expected values come from the region run above, so both paths have to agree.
    concat.check({HostTensor::of("y", {2, 8}, run.values())});
    OpHarness stacked(packed.op());
    stacked.input("x", {2, 2}, std::vector<float>{1, 2, 3, 4}).input("y", {2, 2}, std::vector<float>{5, 6, 7, 8});
    stacked.output("z").check({HostTensor::of("z", {2, 2, 2}, stack.values())});
}

TEST(SliceGeometry, PartsAndUnpack) {
    SliceParamT p;
    p.axis        = 0;
    // The cut points split 4 rows into 1, 2 and 1; two points make three outputs, which is the 3
    // passed to run.
    p.slicePoints = {1, 3};
    auto op    = packOp(opOf(OpType_Slice, p));
    auto input = makeHostTensor({4, 2}, iota(8));
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerSliceGeometry, {input}, 3));
    EXPECT_EQ(run.values(0), (std::vector<float>{0, 1}));
    EXPECT_EQ(run.values(1), (std::vector<float>{2, 3, 4, 5}));
    EXPECT_EQ(run.values(2), (std::vector<float>{6, 7}));

    AxisParamT axis;
    axis.axis   = 1;
    auto unpack = packOp(opOf(OpType_Unpack, axis));
    TransformRun parts;
    ASSERT_TRUE(parts.run(unpack.op(), registerSliceGeometry, {input}, 2));
    EXPECT_EQ(parts.values(0), (std::vector<float>{0, 2, 4, 6}));
    EXPECT_EQ(parts.values(1), (std::vector<float>{1, 3, 5, 7}));
}

TEST(SliceGeometry, RefusesAnOutputReachingPastTheInput) {
    // A stale output shape left by the shape computer must not read past input 0.
    SliceParamT p;
    p.axis = 0;
    auto op    = packOp(opOf(OpType_Slice, p));
    auto input = makeHostTensor({3, 2}, iota(6));
    // The computer is called directly so that the output shapes below stay as set. Two outputs of
    // 2 rows need 4 rows, and the input has 3.
    auto computer = transformFor(OpType_Slice, registerSliceGeometry);
    auto out0 = makeVirtualTensor({2, 2});
    auto out1 = makeVirtualTensor({2, 2});
    std::shared_ptr<Backend> backend = std::make_shared<FakeBackend>();
    GeometryComputer::Context context(0xffff, backend);
    CommandBuffer buffer;
    EXPECT_FALSE(computer->onComputeGeometry(op.op(), {input.get()}, {out0.get(), out1.get()}, context, buffer));
}

TEST(SliceTfGeometry, BoxWithNegativeBegin) {
    auto op     = packOp(opOf(OpType_SliceTf));
    auto input  = makeHostTensor({5, 6}, iota(30));
    // -4 on an axis of length 6 is column 2. The box then covers rows 1 to 3 and columns 2 to 3,
    // and it starts at 1 * 6 + 2 = 8.
    auto begin  = makeHostTensorInt({2}, {1, -4});
    auto size   = makeHostTensorInt({2}, {3, 2});
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerSliceGeometry, {input, begin, size}));
    EXPECT_EQ(run.values(), (std::vector<float>{8, 9, 14, 15, 20, 21}));
    auto& r = regionsOf(run.out());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].source.offset, 8);
}

TEST(SliceTfGeometry, FiveKeptDimensionsUnroll) {
    std::vector<int> shape{2, 3, 2, 3, 2};
    auto op    = packOp(opOf(OpType_SliceTf));
    auto input = makeHostTensor(shape, iota(elementCount(shape)));
    auto begin = makeHostTensorInt({5}, {0, 1, 0, 1, 0});
    auto size  = makeHostTensorInt({5}, {2, 2, 2, 2, 2});
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerSliceGeometry, {input, begin, size}));
    auto st = stridesOf(shape);
    std::vector<float> expected;
    for (int a = 0; a < 2; ++a)
        for (int b = 1; b < 3; ++b)
            for (int c = 0; c < 2; ++c)
                for (int d = 1; d < 3; ++d)
                    for (int e = 0; e < 2; ++e)
                        expected.push_back((float)(a * st[0] + b * st[1] + c * st[2] + d * st[3] + e));
    // A region has three levels, so two of the five dimensions are unrolled: 2 * 2 = 4 regions.
    EXPECT_EQ(regionsOf(run.out()).size(), 4u);
    EXPECT_EQ(run.values(), expected);
}

std::vector<float> naiveTile(const std::vector<int>& shape, const std::vector<int>& mult) {
    int n = (int)shape.size();
    std::vector<int> outShape(n);
    for (int i = 0; i < n; ++i) {
        outShape[i] = shape[i] * mult[i];
    }
    auto inStride  = stridesOf(shape);
    auto outStride = stridesOf(outShape);
    std::vector<float> out(elementCount(outShape));
    for (int o = 0; o < (int)out.size(); ++o) {
        int src = 0;
        for (int i = 0; i < n; ++i) {
            // The first modulo gives the output coordinate, and the second wraps it back into the
            // input. For shape {2, 3} tiled {2, 1}, o = 7 is row 2, column 1; row 2 wraps to 0, so
            // src is 1.
            src += ((o / outStride[i]) % outShape[i] % shape[i]) * inStride[i];
        }
        out[o] = (float)src;
    }
    return out;
}

TEST(TileGeometry, TableOfTilings) {
    struct Case {
        std::vector<int> shape, mult;
        // Expected region count, with 0 for not checked. {2, 3, 2} doubled on each axis has six
        // levels; three stay in the region and the other three unroll to 2 * 2 * 2 = 8.
        size_t regions;
    };
    std::vector<Case> cases = {
        {{2, 3}, {2, 1}, 1},
        {{1, 3}, {4, 1}, 1},
        {{3}, {3}, 1},
        {{2, 1, 3}, {1, 4, 1}, 1},
        {{2, 3, 2}, {2, 2, 2}, 8},
        // Every dimension both longer than 1 and repeated: 12 levels, more than
        // a fixed table of 9 would hold.
        {{2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rank " << c.shape.size() << " first mult " << c.mult[0]);
        auto op    = packOp(opOf(OpType_Tile));
        auto input = makeHostTensor(c.shape, iota(elementCount(c.shape)));
        auto mult  = makeHostTensorInt({(int)c.mult.size()}, c.mult);
        TransformRun run;
        ASSERT_TRUE(run.run(op.op(), registerTileGeometry, {input, mult}));
        if (c.regions > 0) {
            EXPECT_EQ(regionsOf(run.out()).size(), c.regions);
        }
        EXPECT_EQ(run.values(), naiveTile(c.shape, c.mult));
        OpHarness h(op.op());
        h.input("x", c.shape, iota(elementCount(c.shape))).constant("mult", {(int)c.mult.size()}, c.mult).output("y");
        h.check({HostTensor::of("y", run.out()->shape(), naiveTile(c.shape, c.mult))});
    }
}

TEST(TileGeometry, ZeroMultipleGivesNoRegions) {
    auto op    = packOp(opOf(OpType_Tile));
    auto input = makeHostTensor({2, 3}, iota(6));
    auto mult  = makeHostTensorInt({2}, {0, 2});
    TransformRun run;
    // The output has no elements; this counts as success, not as a refusal.
    ASSERT_TRUE(run.run(op.op(), registerTileGeometry, {input, mult}));
    EXPECT_TRUE(isVirtual(run.out()));
    EXPECT_TRUE(regionsOf(run.out()).empty());
}

TEST(BroadcastToGeometry, WidensAndRefusesATargetThatDoesNotBroadcast) {
    auto op     = packOp(opOf(OpType_BroadcastTo));
    auto input  = makeHostTensor({2, 1}, {5, 6});
    auto target = makeHostTensorInt({2}, {2, 3});
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerBroadcastToGeometry, {input, target}));
    EXPECT_EQ(run.values(), (std::vector<float>{5, 5, 5, 6, 6, 6}));

    // With the flag set the shape takes the target unchecked.
    AxisParamT flag;
    flag.axis = 1;
    auto asGiven = packOp(opOf(OpType_BroadcastTo, flag));
    auto wide    = makeHostTensorInt({1}, {5});
    auto narrow  = makeHostTensor({3}, {1, 2, 3});
    TransformRun bad;
    // 3 is neither 5 nor 1, so the refusal has to come from the geometry step.
    EXPECT_FALSE(bad.run(asGiven.op(), registerBroadcastToGeometry, {narrow, wide}));
}

} // namespace

/*
 * Checks the OpCommonUtils helpers against values worked out by hand: reduction runs, matrix
 * sizes, strides, copy regions, answers per operator type and broadcast strides. Two local helpers
 * prepare input, one filling a region from plain numbers, the other wrapping a shape and its axes
 * into a one-operator buffer. Rows that need tensors build them inside the loop, so a region's
 * origin pointer is valid just for that pass. The cases share no state and can run in any order.
 */
#include <memory>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>
#include "KVX_generated.h"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "support/ModelBuilder.hpp"
#include "support/ShapeHelpers.hpp"

using namespace VostraKVX;
using kvxtest::makeIntTensor;
using kvxtest::makeOp;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;
typedef Tensor::InsideDescribe::Region Region;
typedef OpCommonUtils::ReduceStep Step;

namespace {

// Reads three entries from each vector without a length check, so shorter arguments are not
// allowed. The origin is kept as a bare pointer, and the caller has to keep that tensor alive
// while the region is in use.
Region makeRegion(int srcOffset, std::vector<int> srcStride, int dstOffset, std::vector<int> dstStride,
                  std::vector<int> size, Tensor* origin = nullptr) {
    Region r;
    r.source.offset      = srcOffset;
    r.destination.offset = dstOffset;
    for (int i = 0; i < 3; ++i) {
        r.source.stride[i]      = srcStride[i];
        r.destination.stride[i] = dstStride[i];
        r.size[i]               = size[i];
    }
    r.origin = origin;
    return r;
}

// Passes a single input, so the axes can come from nowhere but the parameter. With withParam false
// the operator carries none and the axes argument has no effect.
std::vector<Step> reduceWithParam(const std::vector<int>& shape, const std::vector<int>& axes, bool withParam = true) {
    auto input = makeShapeTensor(shape);
    ReductionParamT param;
    param.dims = axes;
    auto op    = withParam ? makeOp(OpType_Reduction, {0}, {1}, param) : makeOp(OpType_Reduction, {0}, {1});
    OpBuffer buffer(op);
    return OpCommonUtils::computeReduceDims({input.get()}, buffer.op());
}

} // namespace

TEST(OpCommonUtils, ComputeReduceDims) {
    struct Case {
        std::vector<int> shape, axes;
        // A step holds the elements outside the run, the extent of the run and the elements inside
        // it. Each step works on the shape the one before it left: axes {1, 3} of {2, 3, 4, 5}
        // start with (2, 3, 20), which leaves {2, 1, 4, 5}, so the next has 2 * 1 * 4 = 8 outside
        // and is (8, 5, 1).
        std::vector<Step> steps;
    };
    // Neighbouring axes merge, so {1, 2} gives one run of 3 * 4 = 12. Axis -1 counts from the end,
    // but -5 is still negative after adding the rank 4 and reduces the whole shape. Axis 7 is out
    // of range and passed over. If no run longer than 1 remains, one step of extent 1 is still
    // returned, such as (1, 1, 24).
    const Case cases[] = {
        {{2, 3, 4, 5}, {}, {Step(1, 120, 1)}},
        {{2, 3, 4, 5}, {1, 3}, {Step(2, 3, 20), Step(8, 5, 1)}},
        {{2, 3, 4, 5}, {1, 2}, {Step(2, 12, 5)}},
        {{2, 3, 4, 5}, {-1}, {Step(24, 5, 1)}},
        {{2, 1, 1, 5}, {1, 2}, {Step(1, 1, 10)}},
        {{2, 3, 4, 5}, {-5}, {Step(1, 120, 1)}},
        // A repeated axis starts a new run, already reduced to 1.
        {{2, 3, 4}, {1, 1}, {Step(2, 3, 4)}},
        {{2, 3, 4}, {2, 7}, {Step(6, 4, 1)}},
        {{2, 3, 4}, {7}, {Step(1, 1, 24)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.axes));
        EXPECT_EQ(c.steps, reduceWithParam(c.shape, c.axes));
    }
    EXPECT_EQ((std::vector<Step>{Step(1, 6, 1)}), reduceWithParam({2, 3}, {}, false));
    // Two inputs: the axes are the second input's content.
    auto input = makeShapeTensor({2, 3, 4});
    auto axes  = makeIntTensor({2}, {0, 2});
    // This operator has no parameter, so axes 0 and 2 must be read from the second tensor. The
    // first step leaves {1, 3, 4}, which puts 1 * 3 = 3 elements outside the last axis.
    OpBuffer buffer(makeOp(OpType_Reduction, {0, 1}, {2}));
    EXPECT_EQ((std::vector<Step>{Step(1, 2, 12), Step(3, 4, 1)}),
              OpCommonUtils::computeReduceDims({input.get(), axes.get()}, buffer.op()));
}

TEST(OpCommonUtils, ComputeMatMulSize) {
    struct Case {
        std::vector<int> a, b;
        bool transposeA, transposeB, ok;
        int rows, inner, columns;
    };
    // Sizes come from the last two dimensions after the transpose flags, so the leading 7 is not
    // reported. A one-dimensional a counts as one row and a one-dimensional b as one column, even
    // with its flag set. Unequal inner sizes, 3 against 5, and an empty shape are refused.
    const Case cases[] = {
        {{2, 3}, {3, 4}, false, false, true, 2, 3, 4},
        {{2, 3}, {4, 3}, false, true, true, 2, 3, 4},
        {{3, 2}, {3, 4}, true, false, true, 2, 3, 4},
        {{2, 3}, {5, 4}, false, false, false, 0, 0, 0},
        {{7, 2, 3}, {7, 3, 4}, false, false, true, 2, 3, 4},
        {{3}, {3, 4}, true, false, true, 1, 3, 4},
        {{2, 3}, {3}, false, true, true, 2, 3, 1},
        {{}, {3}, false, false, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + ::testing::PrintToString(c.b));
        auto a = makeShapeTensor(c.a);
        auto b = makeShapeTensor(c.b);
        // The outputs are compared for refused pairs too, so a call that returns false must leave
        // zeros in them.
        int rows = 0, inner = 0, columns = 0;
        EXPECT_EQ(c.ok, OpCommonUtils::computeMatMulSize(c.transposeA, c.transposeB, a.get(), b.get(), rows, inner, columns));
        EXPECT_EQ(c.rows, rows);
        EXPECT_EQ(c.inner, inner);
        EXPECT_EQ(c.columns, columns);
    }
}

TEST(OpCommonUtils, StridesAndUnravel) {
    int shape[3] = {2, 3, 4};
    // The fourth slot is a sentinel that has to survive behind the three strides 3 * 4 = 12, 4 and
    // 1.
    int strides[4] = {-7, -7, -7, -7};
    EXPECT_EQ(24, OpCommonUtils::computeStride(strides, shape, 3));
    EXPECT_EQ((std::vector<int>{12, 4, 1, -7}), std::vector<int>(strides, strides + 4));
    // A rank of zero or below yields the empty product 1 and writes nothing. Passing the second
    // slot lets a stray write just before the array show up in the first.
    int untouched[2] = {-7, -7};
    EXPECT_EQ(1, OpCommonUtils::computeStride(untouched + 1, shape, 0));
    EXPECT_EQ(1, OpCommonUtils::computeStride(untouched + 1, shape, -3));
    EXPECT_EQ(-7, untouched[0]);
    EXPECT_EQ(-7, untouched[1]);

    int coordinates[3];
    // Each coordinate is the quotient by its stride and the remainder goes on: 23 / 12 = 1 leaves
    // 11, 11 / 4 = 2 leaves 3, and 3 / 1 = 3.
    OpCommonUtils::unravelIndexHelper(coordinates, strides, 3, 23);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), std::vector<int>(coordinates, coordinates + 3));
    OpCommonUtils::unravelIndexHelper(coordinates, strides, 3, 17);
    EXPECT_EQ((std::vector<int>{1, 1, 1}), std::vector<int>(coordinates, coordinates + 3));
    // A stride of 0 gives coordinate 0 and carries the whole index on.
    int zeroStride[2] = {0, 1};
    OpCommonUtils::unravelIndexHelper(coordinates, zeroStride, 2, 5);
    EXPECT_EQ((std::vector<int>{0, 5}), std::vector<int>(coordinates, coordinates + 2));
}

TEST(OpCommonUtils, IsTranspose) {
    int srcAxis = 0, dstAxis = 0;
    // A 5 x 3 output read from a 3 x 5 source: (h, w) at h + 5w.
    EXPECT_TRUE(OpCommonUtils::isTranspose(makeRegion(0, {15, 1, 5}, 0, {15, 3, 1}, {1, 5, 3}), srcAxis, dstAxis));
    // The reported axes are those of stride 1: axis 1 in the source strides {15, 1, 5}, axis 2 in
    // the destination strides {15, 3, 1}.
    EXPECT_EQ(1, srcAxis);
    EXPECT_EQ(2, dstAxis);
    // Both sides have their unit stride on axis 2, so nothing is swapped. The axes are written
    // even though the answer is false.
    EXPECT_FALSE(OpCommonUtils::isTranspose(makeRegion(0, {15, 5, 1}, 0, {15, 5, 1}, {1, 3, 5}), srcAxis, dstAxis));
    EXPECT_EQ(2, srcAxis);
    EXPECT_EQ(2, dstAxis);
    EXPECT_FALSE(OpCommonUtils::isTranspose(makeRegion(0, {1, 1, 5}, 0, {15, 5, 1}, {2, 3, 5}), srcAxis, dstAxis));
    EXPECT_FALSE(OpCommonUtils::isTranspose(makeRegion(0, {4, 2, 3}, 0, {6, 3, 2}, {2, 3, 5}), srcAxis, dstAxis));
    EXPECT_EQ(-1, srcAxis);
    EXPECT_EQ(-1, dstAxis);
}

TEST(OpCommonUtils, PackRegions) {
    // Channels 4..7 of both batches of an NCHW {2, 8, 2, 2} into NC4HW4 of the same shape.
    auto origin = makeShapeTensor({2, 8, 2, 2}, KVX_DATA_FORMAT_NCHW);
    auto dst    = makeShapeTensor({2, 8, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    // The area is 2 * 2 = 4, so channels lie 4 elements apart and batches 8 * 4 = 32. Offset 16 is
    // therefore channel 4, the start of the second block.
    auto region = makeRegion(16, {32, 4, 1}, 16, {32, 4, 1}, {2, 4, 4}, origin.get());
    EXPECT_TRUE(OpCommonUtils::canBlitFast(region, dst.get(), 4, true));
    Region packed;
    OpCommonUtils::turnToPackRegion(region, packed, dst.get(), 4, true);
    // Strides and sizes are now counted in packs of four, while offsets stay in elements. Packed
    // data keeps the batches together inside a channel block, so batches lie 4 packs apart and
    // blocks 2 * 4 = 8. Block 1 starts at pack 8, which is element 32.
    auto expected = makeRegion(32, {4, 8, 1}, 32, {4, 8, 1}, {2, 1, 4}, origin.get());
    EXPECT_EQ(expected.source.offset, packed.source.offset);
    EXPECT_EQ(expected.destination.offset, packed.destination.offset);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expected.size[i], packed.size[i]) << i;
        EXPECT_EQ(expected.source.stride[i], packed.source.stride[i]) << i;
        EXPECT_EQ(expected.destination.stride[i], packed.destination.stride[i]) << i;
    }
    EXPECT_EQ(origin.get(), packed.origin);

    // Every channel of one batch: two channel blocks of four.
    auto single = makeShapeTensor({1, 8, 2, 2}, KVX_DATA_FORMAT_NCHW);
    auto singleDst = makeShapeTensor({1, 8, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    OpCommonUtils::turnToPackRegion(makeRegion(0, {32, 4, 1}, 0, {32, 4, 1}, {1, 8, 4}, single.get()), packed,
                                    singleDst.get(), 4, true);
    // Eight channels become 8 / 4 = 2 blocks, 4 packs apart because there is one batch. The batch
    // axis has extent 1 and gets stride 0.
    EXPECT_EQ((std::vector<int>{1, 2, 4}), std::vector<int>(packed.size, packed.size + 3));
    EXPECT_EQ((std::vector<int>{0, 4, 1}), std::vector<int>(packed.source.stride, packed.source.stride + 3));

    // Starting inside a channel block cannot be blitted by packs.
    auto inBlock = makeRegion(8, {32, 4, 1}, 16, {32, 4, 1}, {2, 4, 4}, origin.get());
    EXPECT_FALSE(OpCommonUtils::canBlitFast(inBlock, dst.get(), 4, true));
    // One axis stepping both area and channel.
    auto mixed = makeRegion(0, {32, 5, 1}, 0, {32, 5, 1}, {1, 3, 1}, origin.get());
    EXPECT_FALSE(OpCommonUtils::canBlitFast(mixed, dst.get(), 4, true));
    // Fixes no answer but requires the two overloads to agree: the tuples spell out area 4,
    // channel 8 and batch 2, which the other form has to derive from the tensors.
    EXPECT_TRUE(OpCommonUtils::canBlitFast(mixed, dst.get(), 4, false, true) ==
                OpCommonUtils::canBlitFast(mixed, std::make_tuple(4, 8, 2), std::make_tuple(4, 8, 2), 4, false, true));
    auto flat = makeShapeTensor({32});
    EXPECT_FALSE(OpCommonUtils::canBlitFast(makeRegion(0, {1, 1, 1}, 0, {1, 1, 1}, {1, 1, 4}, flat.get()), dst.get()));
}

TEST(OpCommonUtils, TurnRegionToConvert) {
    struct Case {
        std::vector<int> originShape;
        KVX_DATA_FORMAT originFormat;
        std::vector<int> dstShape;
        KVX_DATA_FORMAT dstFormat;
        Region region;
        int type, batch, channel, area;
    };
    // A whole tensor may arrive as one flat run: {1, 1, 12} covers 1 * 3 * 4 elements. The NHWC
    // rows walk the channels with stride 1 and the area with stride 3 instead.
    const Case cases[] = {
        {{1, 3, 2, 2}, KVX_DATA_FORMAT_NCHW, {1, 3, 2, 2}, KVX_DATA_FORMAT_NCHW,
         makeRegion(0, {12, 12, 1}, 0, {12, 12, 1}, {1, 1, 12}), 0, 0, 0, 0},
        {{1, 3, 2, 2}, KVX_DATA_FORMAT_NCHW, {1, 3, 2, 2}, KVX_DATA_FORMAT_NC4HW4,
         makeRegion(0, {12, 12, 1}, 0, {12, 12, 1}, {1, 1, 12}), 1, 1, 3, 4},
        {{2, 2, 2, 3}, KVX_DATA_FORMAT_NHWC, {2, 3, 2, 2}, KVX_DATA_FORMAT_NC4HW4,
         makeRegion(0, {12, 1, 3}, 0, {12, 4, 1}, {2, 3, 4}), 2, 2, 3, 4},
        {{2, 3, 2, 2}, KVX_DATA_FORMAT_NC4HW4, {2, 2, 2, 3}, KVX_DATA_FORMAT_NHWC,
         makeRegion(0, {12, 4, 1}, 0, {12, 1, 3}, {2, 3, 4}), 2, 2, 3, 4},
        // An offset, a partial copy, a wrong batch: not whole-tensor conversions.
        {{1, 3, 2, 2}, KVX_DATA_FORMAT_NCHW, {1, 3, 2, 2}, KVX_DATA_FORMAT_NC4HW4,
         makeRegion(1, {12, 12, 1}, 0, {12, 12, 1}, {1, 1, 11}), 0, 1, 3, 4},
        {{1, 3, 2, 2}, KVX_DATA_FORMAT_NCHW, {1, 3, 2, 2}, KVX_DATA_FORMAT_NC4HW4,
         makeRegion(0, {12, 12, 1}, 0, {12, 12, 1}, {1, 1, 8}), 0, 1, 3, 4},
        {{2, 2, 2, 3}, KVX_DATA_FORMAT_NHWC, {2, 3, 2, 2}, KVX_DATA_FORMAT_NC4HW4,
         makeRegion(0, {12, 1, 3}, 0, {12, 4, 1}, {1, 3, 4}), 0, 2, 3, 4},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        auto origin   = makeShapeTensor(c.originShape, c.originFormat);
        auto dst      = makeShapeTensor(c.dstShape, c.dstFormat);
        auto region   = c.region;
        // The regions in the table hold no origin. It is set on a copy, as the tensor lives just
        // for this pass.
        region.origin = origin.get();
        OpCommonUtils::TensorConvertParameter info;
        OpCommonUtils::turnRegion2Convert(region, dst.get(), info);
        EXPECT_EQ(c.type, info.type);
        // With equal formats the sizes are not compared. With convertible formats and an unfit
        // region the type is 0 but the sizes are still filled in, so those rows are checked in
        // full.
        if (c.type != 0 || c.batch != 0) {
            EXPECT_EQ(c.batch, info.batch);
            EXPECT_EQ(c.channel, info.channel);
            EXPECT_EQ(c.area, info.area);
        }
    }
}

TEST(OpCommonUtils, OperatorTables) {
    struct Case {
        OpType type;
        std::vector<bool> needContent;  // inputs 0, 1, 2
        bool lowp;
    };
    const Case cases[] = {
        {OpType_Const, {false, false, false}, false},    {OpType_Shape, {false, false, false}, false},
        {OpType_ZerosLike, {false, false, false}, false}, {OpType_Reshape, {true, false, true}, false},
        {OpType_Interp, {true, false, true}, false},     {OpType_Reduction, {true, false, true}, false},
        {OpType_GridSample, {true, true, false}, true},  {OpType_Convolution, {true, true, true}, true},
        {OpType_Raster, {true, true, true}, true},       {OpType_LayerNorm, {true, true, true}, true},
        {OpType_AbsVal, {true, true, true}, false},      {OpType_Concat, {true, true, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(EnumNameOpType(c.type));
        OpBuffer buffer(makeOp(c.type, {0}, {1}));
        // The operator is built with one input, so positions 1 and 2 are asked about without such
        // an input being there.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(c.needContent[i], OpCommonUtils::opNeedContent(buffer.op(), i)) << i;
        }
        EXPECT_EQ(c.lowp, OpCommonUtils::opCompabilityForLowp(buffer.op(), 2));
    }
    EXPECT_TRUE(OpCommonUtils::supportDynamicInputMemory(FORWARD_CPU));
    EXPECT_FALSE(OpCommonUtils::supportDynamicInputMemory((KVXForwardType)3));
    EXPECT_FALSE(OpCommonUtils::supportDynamicInputMemory((KVXForwardType)7));
    EXPECT_TRUE(OpCommonUtils::supportDynamicInputMemory((KVXForwardType)2));
    EXPECT_EQ(Tensor::DIMENSION_NHWC, OpCommonUtils::convertDimType(KVX_DATA_FORMAT_NHWC));
    EXPECT_EQ(Tensor::DIMENSION_NC4HW4, OpCommonUtils::convertDimType(KVX_DATA_FORMAT_NC4HW4));
    EXPECT_EQ(Tensor::DIMENSION_NCHW, OpCommonUtils::convertDimType(KVX_DATA_FORMAT_NHWC4));
}

TEST(OpCommonUtils, LowPrecisionOfLoops) {
    auto loopWith = [](std::vector<int> fuses, bool init) {
        LoopParamT loop;
        for (int fuse : fuses) {
            std::unique_ptr<LoopCommandT> command(new LoopCommandT);
            command->fuse = fuse;
            (init ? loop.initCommands : loop.commands).push_back(std::move(command));
        }
        return OpBuffer(makeOp(OpType_While, {0}, {1}, loop));
    };
    // With 2 as the second argument, one command whose fuse is not -1, in either list, makes the
    // loop unfit; with 4 the same loop passes. The temporary buffer lives to the end of the full
    // expression, long enough for the pointer op() returns.
    EXPECT_TRUE(OpCommonUtils::opCompabilityForLowp(loopWith({-1, -1}, false).op(), 2));
    EXPECT_FALSE(OpCommonUtils::opCompabilityForLowp(loopWith({-1, 0}, false).op(), 2));
    EXPECT_FALSE(OpCommonUtils::opCompabilityForLowp(loopWith({3}, true).op(), 2));
    EXPECT_TRUE(OpCommonUtils::opCompabilityForLowp(loopWith({3}, true).op(), 4));
    OpBuffer bare(makeOp(OpType_While, {0}, {1}));
    EXPECT_FALSE(OpCommonUtils::opCompabilityForLowp(bare.op(), 2));
    EXPECT_TRUE(OpCommonUtils::opCompabilityForLowp(bare.op(), 4));
}

TEST(OpCommonUtils, BroadcastAndRasterInputs) {
    auto output = makeShapeTensor({2, 3, 4});
    auto input0 = makeShapeTensor({3, 4});
    auto input1 = makeShapeTensor({2, 1, 4});
    int dims[9], stride[9], stride0[9], stride1[9];
    // Shapes are lined up at their last dimension: {3, 4} acts as {1, 3, 4}, and its stride 0
    // repeats it along the extent 2. Unused entries up to nine hold 1 in dims and 0 in the
    // strides.
    OpCommonUtils::broastCastComputeDim(dims, stride, stride0, stride1, input0.get(), input1.get(), output.get());
    EXPECT_EQ((std::vector<int>{2, 3, 4, 1, 1, 1, 1, 1, 1}), std::vector<int>(dims, dims + 9));
    EXPECT_EQ((std::vector<int>{12, 4, 1, 0, 0, 0, 0, 0, 0}), std::vector<int>(stride, stride + 9));
    EXPECT_EQ((std::vector<int>{0, 4, 1, 0, 0, 0, 0, 0, 0}), std::vector<int>(stride0, stride0 + 9));
    EXPECT_EQ((std::vector<int>{4, 0, 1, 0, 0, 0, 0, 0, 0}), std::vector<int>(stride1, stride1 + 9));

    auto raster = makeShapeTensor({8});
    // Refers to the vector and not to an element, so it stays valid when the reset below resizes
    // it.
    auto& regions = TensorUtils::getDescribe(raster.get())->regions;
    regions.resize(1);
    regions[0].size[2] = 5;
    // One region per input is expected afterwards. The region already there keeps its size 5 and
    // gets a new origin, while the added one starts with size 1.
    OpCommonUtils::rasterInputReset({input0.get(), input1.get()}, raster.get());
    ASSERT_EQ(2u, regions.size());
    EXPECT_EQ(input0.get(), regions[0].origin);
    EXPECT_EQ(5, regions[0].size[2]);
    EXPECT_EQ(input1.get(), regions[1].origin);
    EXPECT_EQ(1, regions[1].size[2]);
}

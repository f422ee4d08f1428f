/*
 * Checks padding, cropping and reversing, which describe their output as regions of the input. A
 * test runs an operator through TransformRun, then reads the regions with regionsOf or the
 * resulting elements with values(). Padding results are compared with short rows written by hand
 * and with a reference that maps an output position back to an input index, one dimension at a
 * time. Amounts, offsets, axes or lengths that would address elements outside the input have to
 * make the run fail.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Modes 0 to 3 are used here: constant fill, mirror without repeating the edge, mirror repeating
// it, and edge replication.
OpBuffer padOp(int mode) {
    PaddingParamT p;
    p.mode = (PadValueMode)mode;
    return packOp(opOf(OpType_Padding, p));
}

// Input index of output position o for one padded row (-1: zero / value).
int mapIndex(int o, int before, int in, int mode) {
    // A negative before works too: with before = -1, position 0 reads input 1, which crops the
    // front.
    int t = o - before;
    if (t >= 0 && t < in) {
        return t;
    }
    switch (mode) {
        case 1: return t < 0 ? -t : 2 * (in - 1) - t;
        case 2: return t < 0 ? -t - 1 : 2 * in - 1 - t;
        case 3: return t < 0 ? 0 : in - 1;
        default: return -1;
    }
}

TEST(PaddingGeometry, RowOfFourByTwoInEveryMode) {
    // a b c d = 1 2 3 4
    struct Case {
        int mode;
        std::vector<float> expected;
    };
    std::vector<Case> cases = {
        {0, {0, 0, 1, 2, 3, 4, 0, 0}},
        {1, {3, 2, 1, 2, 3, 4, 3, 2}},
        {2, {2, 1, 1, 2, 3, 4, 4, 3}},
        {3, {1, 1, 1, 2, 3, 4, 4, 4}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto op = padOp(c.mode);
        TransformRun run;
        ASSERT_TRUE(run.run(op.op(), registerCropPaddingGeometry,
                            {makeHostTensor({4}, {1, 2, 3, 4}), makeHostTensorInt({2}, {2, 2})}));
        EXPECT_EQ(run.values(), c.expected);
    }
}

TEST(PaddingGeometry, FourDimensionsAgainstAReference) {
    std::vector<int> shape{2, 3, 3, 4};
    // Amounts come in pairs, before and after, for one dimension at a time, so the output is
    // 3x4x6x7. They stay within extent - 1, the furthest that mode 1 can mirror.
    std::vector<int> pads{0, 1, 1, 0, 2, 1, 1, 2};
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        auto op = padOp(mode);
        TransformRun run;
        // The ramp starts at 1, so a 0 in the result can come from the border but not from a
        // copied element.
        ASSERT_TRUE(run.run(op.op(), registerCropPaddingGeometry,
                            {makeHostTensor(shape, iota(elementCount(shape), 1)), makeHostTensorInt({8}, pads)}));
        std::vector<int> outShape(4);
        for (int i = 0; i < 4; ++i) {
            outShape[i] = shape[i] + pads[2 * i] + pads[2 * i + 1];
        }
        auto os = stridesOf(outShape);
        auto is = stridesOf(shape);
        std::vector<float> expected(elementCount(outShape));
        for (int o = 0; o < (int)expected.size(); ++o) {
            int src = 0;
            bool zero = false;
            for (int d = 0; d < 4; ++d) {
                // Dividing by the stride and taking the remainder by the extent recovers the
                // coordinate in dimension d.
                int t = mapIndex((o / os[d]) % outShape[d], pads[2 * d], shape[d], mode);
                // One coordinate in the border makes the whole element border. src is then
                // meaningless, since -1 was added into it, and is dropped below.
                zero  = zero || t < 0;
                src += t * is[d];
            }
            expected[o] = zero ? 0.0f : (float)(src + 1);
        }
        EXPECT_EQ(run.values(), expected);
        // The same expectation is checked once more through OpHarness, with the pads as a
        // constant.
        OpHarness h(op.op());
        h.input("x", shape, iota(elementCount(shape), 1)).constant("pads", {8}, pads).output("y");
        h.check({HostTensor::of("y", outShape, expected)});
    }
}

// An optional third input supplies the fill value. The rest covers amounts that add up to zero,
// where input and output shapes are equal although the contents move.
TEST(PaddingGeometry, ConstantValueAndCancellingAmounts) {
    auto op = padOp(0);
    TransformRun valued;
    // An empty shape makes a scalar, which holds one element.
    auto value = makeHostTensor({}, {9});
    TensorUtils::getDescribe(value.get())->mutableContent = false;
    ASSERT_TRUE(valued.run(op.op(), registerCropPaddingGeometry,
                           {makeHostTensor({2}, {1, 2}), makeHostTensorInt({2}, {1, 2}), value}));
    EXPECT_EQ(valued.values(), (std::vector<float>{9, 1, 2, 9, 9}));

    // before = -after shifts the row instead of copying it in place.
    TransformRun shifted;
    // The last pair, 1 and -1, keeps the width at 4: a zero enters on the left and the last
    // element of the row drops out.
    ASSERT_TRUE(shifted.run(op.op(), registerCropPaddingGeometry,
                            {makeHostTensor({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}),
                             makeHostTensorInt({4}, {0, 0, 1, -1})}));
    EXPECT_EQ(shifted.values(), (std::vector<float>{0, 1, 2, 3, 0, 5, 6, 7}));
    TransformRun back;
    // With -1 and 1 the first element drops out, and mode 3 repeats the last one: 1 2 3 4 becomes
    // 2 3 4 4.
    ASSERT_TRUE(back.run(padOp(3).op(), registerCropPaddingGeometry,
                         {makeHostTensor({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}), makeHostTensorInt({4}, {0, 0, -1, 1})}));
    EXPECT_EQ(back.values(), (std::vector<float>{2, 3, 4, 4, 6, 7, 8, 8}));
}

// For an extent of 4, mode 1 reaches at most 3 and mode 2 at most 4. One step further, both
// formulas give index 4, just past the last element.
TEST(PaddingGeometry, MirrorFurtherThanTheInputIsRefused) {
    struct Case {
        int mode, pad;
        bool ok;
    };
    for (auto c : std::vector<Case>{{1, 3, true}, {1, 4, false}, {2, 4, true}, {2, 5, false}}) {
        SCOPED_TRACE(::testing::Message() << c.mode << " " << c.pad);
        TransformRun run;
        EXPECT_EQ(run.run(padOp(c.mode).op(), registerCropPaddingGeometry,
                          {makeHostTensor({4}, {1, 2, 3, 4}), makeHostTensorInt({2}, {c.pad, 0})}),
                  c.ok);
    }
    // An outer dimension (the mapped row would lie outside the input).
    TransformRun outer;
    // Three rows before an extent of 2 would need index 3, while 1 is the last.
    EXPECT_FALSE(outer.run(padOp(1).op(), registerCropPaddingGeometry,
                           {makeHostTensor({2, 2, 2, 2}, iota(16)), makeHostTensorInt({8}, {3, 0, 0, 0, 0, 0, 0, 0})}));
}

// Padding 0x2 by one row on both sides gives 2x2. There is nothing to copy, so the output has no
// region, and elements that no region covers read as zero.
TEST(PaddingGeometry, ZeroExtentInputIsAllZero) {
    TransformRun run;
    ASSERT_TRUE(run.run(padOp(0).op(), registerCropPaddingGeometry,
                        {makeHostTensor({0, 2}, {}), makeHostTensorInt({4}, {1, 1, 0, 0})}));
    EXPECT_TRUE(regionsOf(run.out()).empty());
    EXPECT_EQ(run.values(), std::vector<float>(4, 0.0f));
}

// The second input contributes its shape alone, and offsets apply from axis onwards: 2 to the
// height and 3 to the width.
TEST(CropGeometry, OffsetsAndShortOffsetLists) {
    CropParamT p;
    p.axis   = 2;
    p.offset = {2, 3};
    auto op    = packOp(opOf(OpType_Crop, p));
    auto input = makeHostTensor({1, 3, 10, 10}, iota(300));
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerCropPaddingGeometry, {input, makeHostTensor({1, 3, 6, 6}, {})}));
    ASSERT_EQ(regionsOf(run.out()).size(), 1u);
    // Row 2, column 3 of a width of 10 is element 2 * 10 + 3 = 23.
    EXPECT_EQ(regionsOf(run.out())[0].source.offset, 23);
    auto v = run.values();
    EXPECT_EQ(v[0], 23.0f);
    // Element 107 is the last of 3x6x6: channel 2, row 5, column 5. Adding the offsets gives row 7
    // and column 8.
    EXPECT_EQ(v[107], 2 * 100 + 7 * 10 + 8.0f);

    // Two offsets for three cropped dimensions: refused, not read past the list.
    p.axis = 1;
    auto shortOp = packOp(opOf(OpType_Crop, p));
    TransformRun bad;
    EXPECT_FALSE(bad.run(shortOp.op(), registerCropPaddingGeometry, {input, makeHostTensor({1, 2, 6, 6}, {})}));
    // An offset that pushes the box out of the input.
    p.axis   = 2;
    // Starting at 5, a box of 6 would end at 11, past the extent of 10.
    p.offset = {5};
    auto far = packOp(opOf(OpType_Crop, p));
    TransformRun outside;
    EXPECT_FALSE(outside.run(far.op(), registerCropPaddingGeometry, {input, makeHostTensor({1, 3, 6, 6}, {})}));
}

// The axis arrives as a tensor. Axis 0 swaps the two rows and axis 1 reverses within them.
TEST(ReverseGeometry, AxisTable) {
    auto input = makeHostTensor({2, 3}, iota(6));
    auto op    = packOp(opOf(OpType_Reverse));
    TransformRun rows;
    ASSERT_TRUE(rows.run(op.op(), registerReverseGeometry, {input, makeHostTensorInt({1}, {0})}));
    EXPECT_EQ(rows.values(), (std::vector<float>{3, 4, 5, 0, 1, 2}));
    TransformRun cols;
    ASSERT_TRUE(cols.run(op.op(), registerReverseGeometry, {input, makeHostTensorInt({1}, {1})}));
    EXPECT_EQ(cols.values(), (std::vector<float>{2, 1, 0, 5, 4, 3}));
    // Rank 2 accepts 0 and 1. A negative axis is refused too, rather than counted from the end.
    for (int axis : {2, -1}) {
        TransformRun bad;
        EXPECT_FALSE(bad.run(op.op(), registerReverseGeometry, {input, makeHostTensorInt({1}, {axis})}));
    }
}

// A length reverses that many leading steps of its batch and leaves the rest in place. Batch 0
// with length 3 turns steps 0 1 2 3 into 2 1 0 3, two values per step; batch 1 with length 4 is
// reversed whole.
TEST(ReverseSequenceGeometry, LengthsPerBatch) {
    ReverseSequenceParamT p;
    p.batchDim = 0;
    p.seqDim   = 1;
    auto op    = packOp(opOf(OpType_ReverseSequence, p));
    auto input = makeHostTensor({2, 4, 2}, iota(16));
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerReverseGeometry, {input, makeHostTensorInt({2}, {3, 4})}));
    EXPECT_EQ(run.values(), (std::vector<float>{4, 5, 2, 3, 0, 1, 6, 7, 14, 15, 12, 13, 10, 11, 8, 9}));
    TransformRun bad;
    // Length 5 exceeds the 4 steps, and the valid length of the other batch does not save the run.
    EXPECT_FALSE(bad.run(op.op(), registerReverseGeometry, {input, makeHostTensorInt({2}, {3, 5})}));
}

} // namespace

// A constant border on outer dimensions is filled band by band: the regions do
// not grow with the amounts, and the values match a reference (negative amounts too).
TEST(PaddingGeometry, ConstantBandsOfOuterDimensions) {
    std::vector<int> shape{2, 3, 2, 3, 4};
    // The first set gives 5x4x4x5x6. The second mixes cropping with filling and gives 2x4x4x3x3;
    // its outer dimension keeps extent 2 but is shifted by one.
    std::vector<std::vector<int>> padsCases = {
        {1, 2, 0, 1, 2, 0, 1, 1, 0, 2},
        {-1, 1, 2, -1, 1, 1, 0, 0, 1, -2},
    };
    for (auto& pads : padsCases) {
        auto value = makeHostTensor({}, {9});
        TensorUtils::getDescribe(value.get())->mutableContent = false;
        auto op = padOp(0);
        TransformRun run;
        ASSERT_TRUE(run.run(op.op(), registerCropPaddingGeometry,
                            {makeHostTensor(shape, iota(elementCount(shape), 1)), makeHostTensorInt({10}, pads), value}));
        std::vector<int> outShape(5);
        for (int i = 0; i < 5; ++i) {
            outShape[i] = shape[i] + pads[2 * i] + pads[2 * i + 1];
        }
        auto os = stridesOf(outShape);
        auto is = stridesOf(shape);
        std::vector<float> expected(elementCount(outShape));
        for (int o = 0; o < (int)expected.size(); ++o) {
            int src = 0;
            bool fill = false;
            for (int d = 0; d < 5; ++d) {
                // Mode 0 returns -1 for a border position on either side, so t < 0 is enough to
                // detect the fill.
                int t = mapIndex((o / os[d]) % outShape[d], pads[2 * d], shape[d], 0);
                fill  = fill || t < 0;
                src += t * is[d];
            }
            expected[o] = fill ? 9.0f : (float)(src + 1);
        }
        EXPECT_EQ(run.values(), expected);
    }
    // 117,440,512 rows of border on the outer dimension: a handful of regions.
    auto value = makeHostTensor({}, {9});
    TensorUtils::getDescribe(value.get())->mutableContent = false;
    auto op = padOp(0);
    TransformRun huge;
    // The output is 117440513x3x2x4, about 2.8 billion elements, more than a 32-bit signed count
    // can hold. The values are therefore not read, as that would take over 11 GB of floats.
    ASSERT_TRUE(huge.run(op.op(), registerCropPaddingGeometry,
                         {makeHostTensor({1, 2, 1, 2}, {1, 2, 3, 4}),
                          makeHostTensorInt({8}, {117440512, 0, 1, 0, 0, 1, 1, 1}), value}));
    // One region per border row would exceed this bound by far, so the fill has to cover many rows
    // with a single region.
    EXPECT_LT(regionsOf(huge.out()).size(), 64u);
}

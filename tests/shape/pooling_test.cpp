/*
 * Checks output extents, element types, layouts, refusals and flop counts of 2-D, 3-D and
 * quantized pooling. Small builders return parameter records by value, so table rows can nest
 * them. The table tests pack each row into an operator buffer, run computeShape with the log
 * captured, and look at the output only when success was expected. The flop tests call
 * SizeComputer directly and therefore run ensureShapeComputers first.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

using Shape = std::vector<int>;

// Uses one kernel and one stride for both axes. Fields not set here keep their defaults, among
// them ceilMode = true: kernel 2 and stride 2 on 5 give ceil(3 / 2) + 1 = 3, while floorMode turns
// that into 1 + 1 = 2.
PoolingParamT window(int kernel, int stride, PadMode padType = PadMode_EXPLICIT) {
    PoolingParamT p;
    p.kernelX = p.kernelY = kernel;
    p.strideX = p.strideY = stride;
    p.padType             = padType;
    return p;
}

struct PoolCase {
    const char* what;
    Shape input;
    KVX_DATA_FORMAT format;
    PoolingParamT param;
    bool ok;
    Shape output;
};

PoolingParamT floorMode(PoolingParamT p) {
    p.ceilMode = false;
    return p;
}

// Two pads are the start and end of the height only: {1, 2} makes 5 into 8. Four are height start,
// width start, height end, width end: {1, 0, 2, 3} makes 5 x 6 into 8 x 9. Any row with another
// count, such as three, expects them to have no effect.
PoolingParamT padded(PoolingParamT p, std::vector<int> pads) {
    p.pads = std::move(pads);
    return p;
}

// Each value counts on both sides of its axis: padX 1 and padY 2 turn a 5 x 5 plane into height 5
// + 4 = 9 and width 5 + 2 = 7 under a 1 x 1 window.
PoolingParamT padXY(PoolingParamT p, int padX, int padY) {
    p.padX = padX;
    p.padY = padY;
    return p;
}

PoolingParamT global() {
    PoolingParamT p;
    p.isGlobal = true;
    return p;
}

TEST(PoolingShape, WindowRules) {
    const auto nchw = KVX_DATA_FORMAT_NCHW, nhwc = KVX_DATA_FORMAT_NHWC, packed = KVX_DATA_FORMAT_NC4HW4;
    // SAME gives ceil(7 / 2) = 4 and VALID gives ceil((7 - 3 + 1) / 2) = 3. A kernel of 9 on an
    // extent of 5 is accepted and yields 1, as if it were cut to the input. In "empty output" the
    // pads take 6 from a height of 5, which leaves nothing to pool.
    const PoolCase cases[] = {
            {"ceil by default", {1, 3, 5, 5}, nchw, window(2, 2), true, {1, 3, 3, 3}},
            {"floor", {1, 3, 5, 5}, nchw, floorMode(window(2, 2)), true, {1, 3, 2, 2}},
            {"kernel beyond input", {1, 3, 5, 5}, nchw, window(9, 1), true, {1, 3, 1, 1}},
            {"same", {1, 3, 7, 7}, packed, window(3, 2, PadMode_SAME), true, {1, 3, 4, 4}},
            {"valid", {1, 3, 7, 7}, packed, window(3, 2, PadMode_VALID), true, {1, 3, 3, 3}},
            {"two pads: height only", {1, 3, 5, 5}, nchw, padded(window(1, 1), {1, 2}), true, {1, 3, 8, 5}},
            {"four pads", {1, 3, 5, 6}, nchw, padded(window(1, 1), {1, 0, 2, 3}), true, {1, 3, 8, 9}},
            {"three pads are ignored", {1, 3, 5, 5}, nchw, padded(window(1, 1), {4, 4, 4}), true, {1, 3, 5, 5}},
            {"padX and padY", {1, 3, 5, 5}, nchw, padXY(window(1, 1), 1, 2), true, {1, 3, 9, 7}},
            {"nhwc", {1, 6, 8, 5}, nhwc, window(2, 2), true, {1, 3, 4, 5}},
            {"global", {1, 64, 7, 7}, packed, global(), true, {1, 64, 1, 1}},
            {"global nhwc", {1, 7, 7, 64}, nhwc, global(), true, {1, 1, 1, 64}},
            {"zero stride", {1, 3, 5, 5}, nchw, window(2, 0), false, {}},
            {"negative stride", {1, 3, 5, 5}, nchw, window(2, -1), false, {}},
            {"same with zero stride", {1, 3, 5, 5}, nchw, window(2, 0, PadMode_SAME), false, {}},
            {"empty output", {1, 3, 5, 5}, nchw, padded(window(1, 1, PadMode_SAME), {-3, -3}), false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpBuffer op(makeOp(OpType_Pooling, {0}, {1}, c.param));
        auto input  = makeShapeTensor(c.input, c.format);
        auto output = makeShapeTensor({});
        bool ok     = false;
        captureLog([&]() { ok = computeShape(op.op(), {input}, {output}); });
        // An ASSERT returns from the whole test, so a wrong verdict also keeps the later rows from
        // running.
        ASSERT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(output->shape(), c.output);
            EXPECT_EQ(formatOf(output.get()), c.format);
            EXPECT_EQ(output->getType(), halide_type_of<float>());
        }
    }
}

TEST(PoolingShape, AbsentCeilModeRoundsUp) {
    // A parameter table without the field at all (ceilMode = true is its default).
    OpBuffer op(makeOp(OpType_PoolInt8, {0}, {1}, window(2, 2)));
    // The generated table class hides its flatbuffers::Table base, hence the cast to reach the raw
    // field lookup.
    auto table    = reinterpret_cast<const flatbuffers::Table*>(op.op()->param_as_PoolingParam());
    auto ceilSlot = table->GetOptionalFieldOffset(PoolingParam::VT_CEILMODE);
    // An offset of 0 means the field is not in the buffer. FlatBuffers leaves out scalars equal to
    // their default, which is how window() produces such a table; if the default changed, this
    // line would fail before the shape check could mislead.
    ASSERT_EQ(ceilSlot, 0);
    auto input  = makeShapeTensor({1, 3, 5, 5}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    auto output = makeShapeTensor({});
    ASSERT_TRUE(computeShape(op.op(), {input}, {output}));
    EXPECT_EQ(output->shape(), (Shape{1, 3, 3, 3}));
    EXPECT_EQ(output->getType(), halide_type_of<int8_t>());
}

TEST(PoolingShape, RefusalsAndTheirMessages) {
    auto input  = makeShapeTensor({1, 3, 7, 7}, KVX_DATA_FORMAT_NC4HW4);
    auto output = makeShapeTensor({});
    auto p      = window(3, 2, PadMode_VALID);
    // VALID admits no explicit pad, so a single nonzero padX is enough for the refusal.
    p.padX      = 1;
    OpBuffer explicitPad(makeOp(OpType_Pooling, {0}, {1}, p));
    bool ok   = true;
    auto text = captureLog([&]() { ok = computeShape(explicitPad.op(), {input}, {output}); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "tensorflow mode pool should not have explict pad value\n");

    // The record carries no pooling parameter here, and the log must still quote the operator's
    // name.
    OpBuffer noParam(makeOp(OpType_Pooling, {0}, {1}, std::string("pool")));
    text = captureLog([&]() { ok = computeShape(noParam.op(), {input}, {output}); });
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find("\"pool\""), std::string::npos);

    // The stride is a divisor in the extent formula, so zero has to be refused before the
    // division, with a message that mentions it.
    OpBuffer zeroStride(makeOp(OpType_Pooling, {0}, {1}, window(2, 0), "pool"));
    text = captureLog([&]() { ok = computeShape(zeroStride.op(), {input}, {output}); });
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find("stride"), std::string::npos);
}

// With two outputs the second takes the shape and layout of the first, but its type is int32
// although the input is float.
TEST(PoolingShape, SecondOutputHoldsInt32Indexes) {
    OpBuffer op(makeOp(OpType_Pooling, {0}, {1, 2}, window(2, 2)));
    auto input   = makeShapeTensor({2, 4, 6, 6}, KVX_DATA_FORMAT_NC4HW4);
    auto values  = makeShapeTensor({});
    auto indexes = makeShapeTensor({});
    ASSERT_TRUE(computeShape(op.op(), {input}, {values, indexes}));
    EXPECT_EQ(values->shape(), (Shape{2, 4, 3, 3}));
    EXPECT_EQ(indexes->shape(), (Shape{2, 4, 3, 3}));
    EXPECT_EQ(indexes->getType(), halide_type_of<int32_t>());
    EXPECT_EQ(formatOf(indexes.get()), KVX_DATA_FORMAT_NC4HW4);
}

TEST(PoolingShape, Flops) {
    ensureShapeComputers();
    OpBuffer op(makeOp(OpType_Pooling, {0}, {1}, window(3, 2)));
    // NC4HW4 counts the channels rounded up to 4: 4 * 3 * 3 elements.
    auto output = makeShapeTensor({1, 3, 3, 3}, KVX_DATA_FORMAT_NC4HW4);
    // The count is output elements times kernel area, 36 * 9, divided by 2^20.
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(op.op(), {}, {output.get()}), 36.0f * 9.0f / 1048576.0f);

    // Global pooling is expected to count as zero, even though the output is not empty.
    OpBuffer globalOp(makeOp(OpType_Pooling, {0}, {1}, global()));
    EXPECT_EQ(SizeComputer::computeFlops(globalOp.op(), {}, {output.get()}), 0.0f);
}

// Pads are written out as zeros because EXPLICIT mode refuses a record without them, as the
// "explicit without pads" row shows.
Pooling3DParamT window3d(int kernel, int stride, PadMode padType = PadMode_EXPLICIT) {
    Pooling3DParamT p;
    p.kernels = {kernel, kernel, kernel};
    p.strides = {stride, stride, stride};
    p.pads    = {0, 0, 0};
    p.padType = padType;
    return p;
}

// The pointer to member picks which vector to replace, so one helper serves both pads and kernels.
Pooling3DParamT with3d(Pooling3DParamT p, std::vector<int> Pooling3DParamT::*field, std::vector<int> values) {
    p.*field = std::move(values);
    return p;
}

Pooling3DParamT global3d() {
    Pooling3DParamT p;
    p.isGlobal = true;
    return p;
}

struct Pool3DCase {
    const char* what;
    Shape input;
    KVX_DATA_FORMAT format;
    Pooling3DParamT param;
    bool ok;
    Shape output;
};

TEST(Pooling3DShape, WindowRules) {
    const auto nchw = KVX_DATA_FORMAT_NCHW;
    const auto pads = &Pooling3DParamT::pads, kernels = &Pooling3DParamT::kernels;
    const Shape cube{1, 8, 16, 16, 16};
    // Explicit pads count on both sides of their axis: 16 with kernel 3 and pads 1, 0, 2 gives 16,
    // 14 and 18. SAME needs only the stride, ceil(16 / 3) = 6, so it works without kernels. An
    // extent of 0 is refused for a window but accepted for global pooling, whose spatial extents
    // are 1 regardless.
    const Pool3DCase cases[] = {
            {"explicit", cube, nchw, window3d(2, 2), true, {1, 8, 8, 8, 8}},
            {"explicit pads", cube, nchw, with3d(window3d(3, 1), pads, {1, 0, 2}), true, {1, 8, 16, 14, 18}},
            {"same", cube, nchw, window3d(2, 3, PadMode_SAME), true, {1, 8, 6, 6, 6}},
            {"valid", cube, nchw, window3d(3, 2, PadMode_VALID), true, {1, 8, 7, 7, 7}},
            {"nhwc", {1, 16, 16, 16, 8}, KVX_DATA_FORMAT_NHWC, window3d(2, 2), true, {1, 8, 8, 8, 8}},
            {"global", {1, 8, 4, 5, 6}, nchw, global3d(), true, {1, 8, 1, 1, 1}},
            {"global nhwc", {1, 4, 5, 6, 8}, KVX_DATA_FORMAT_NHWC, global3d(), true, {1, 1, 1, 1, 8}},
            {"global ignores empty spatial axes", {1, 8, 0, 5, 6}, nchw, global3d(), true, {1, 8, 1, 1, 1}},
            {"empty input extent", {1, 8, 0, 16, 16}, nchw, window3d(2, 2), false, {}},
            {"empty output", {1, 8, 2, 16, 16}, nchw, window3d(3, 1, PadMode_VALID), false, {}},
            {"explicit without pads", cube, nchw, with3d(window3d(2, 2), pads, {}), false, {}},
            {"short kernels", cube, nchw, with3d(window3d(2, 2, PadMode_VALID), kernels, {2, 2}), false, {}},
            {"same needs no kernels", cube, nchw, with3d(window3d(2, 4, PadMode_SAME), kernels, {}), true,
             {1, 8, 4, 4, 4}},
            {"zero stride", cube, nchw, window3d(2, 0, PadMode_SAME), false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpBuffer op(makeOp(OpType_Pooling3D, {0}, {1}, c.param));
        auto input  = makeShapeTensor(c.input, c.format);
        auto output = makeShapeTensor({});
        bool ok     = false;
        captureLog([&]() { ok = computeShape(op.op(), {input}, {output}); });
        ASSERT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(output->shape(), c.output);
            EXPECT_EQ(formatOf(output.get()), c.format);
        }
    }
}

TEST(Pooling3DShape, UnknownPadType) {
    auto p    = window3d(2, 2);
    // A value the shape stage does not handle must be refused, with its number in the message, and
    // not treated as one of the known modes.
    p.padType = (PadMode)3;
    OpBuffer op(makeOp(OpType_Pooling3D, {0}, {1}, p));
    auto input  = makeShapeTensor({1, 8, 16, 16, 16});
    auto output = makeShapeTensor({});
    bool ok     = true;
    auto text   = captureLog([&]() { ok = computeShape(op.op(), {input}, {output}); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "PoolPadType 3 not support\n");
}

TEST(Pooling3DShape, FlopsReadKernelsOnlyFromIntVectors) {
    ensureShapeComputers();
    auto output       = makeShapeTensor({1, 8, 8, 8, 8});
    // 8 channels times 8 * 8 * 8 positions, in units of 2^20; the expectations below multiply this
    // by the product of the kernels.
    const float count = 8.0f * 512.0f / 1048576.0f;
    OpBuffer pool(makeOp(OpType_Pooling3D, {0}, {1}, window3d(2, 2)));
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(pool.op(), {}, {output.get()}), count * 8.0f);

    // Without a kernel vector the factor is 1, not 0.
    OpBuffer noKernels(makeOp(OpType_Pooling3D, {0}, {1}, Pooling3DParamT()));
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(noKernels.op(), {}, {output.get()}), count);

    // Another table whose field at that slot is an int vector serves...
    ReductionParamT reduction;
    // The product of this vector, 2 * 3 = 6, takes the place of the kernel volume.
    reduction.dims = {2, 3};
    OpBuffer sameLayout(makeOp(OpType_Pooling3D, {0}, {1}, reduction));
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(sameLayout.op(), {}, {output.get()}), count * 6.0f);

    // ...one with a scalar there is not read as a vector.
    PoolingParamT scalarThere;
    // Taken for a vector offset, 4096 would send the read far from the field, so the kind of field
    // has to be checked before it is followed.
    scalarThere.padY = 4096;
    OpBuffer otherLayout(makeOp(OpType_Pooling3D, {0}, {1}, scalarThere));
    EXPECT_FLOAT_EQ(SizeComputer::computeFlops(otherLayout.op(), {}, {output.get()}), count);
}

// The average and max parameter records are separate types with equally named fields, so a
// template fills either one.
template <typename P>
P quantWindow(int kernel, int stride, PadMode padType) {
    P p;
    p.kernelX = p.kernelY = kernel;
    p.strideX = p.strideY = stride;
    p.padType             = padType;
    return p;
}

struct QuantPoolCase {
    const char* what;
    Shape input;
    KVX_DATA_FORMAT format;
    int kernel, stride;
    PadMode padType;
    bool ok;
    Shape output;
};

TEST(QuantizedPoolShape, AverageAndMaxAgree) {
    // SAME gives ceil(10 / 2) = 5 and ceil(12 / 2) = 6; VALID gives ceil(8 / 2) = 4 and ceil(10 /
    // 2) = 5. Unlike the float case above, a VALID kernel of 13 that exceeds the input is refused
    // and not cut down.
    const QuantPoolCase cases[] = {
            {"same nhwc", {1, 10, 12, 8}, KVX_DATA_FORMAT_NHWC, 3, 2, PadMode_SAME, true, {1, 5, 6, 8}},
            {"valid nhwc", {1, 10, 12, 8}, KVX_DATA_FORMAT_NHWC, 3, 2, PadMode_VALID, true, {1, 4, 5, 8}},
            {"explicit gives 1x1", {1, 10, 12, 8}, KVX_DATA_FORMAT_NHWC, 3, 2, PadMode_EXPLICIT, true, {1, 1, 1, 8}},
            // Channel-first layouts keep the channel at extent 1.
            {"same nchw", {1, 8, 10, 12}, KVX_DATA_FORMAT_NCHW, 3, 2, PadMode_SAME, true, {1, 8, 5, 6}},
            {"valid nc4hw4", {1, 8, 10, 12}, KVX_DATA_FORMAT_NC4HW4, 3, 2, PadMode_VALID, true, {1, 8, 4, 5}},
            {"kernel beyond input", {1, 10, 12, 8}, KVX_DATA_FORMAT_NHWC, 13, 1, PadMode_VALID, false, {}},
            {"zero stride", {1, 10, 12, 8}, KVX_DATA_FORMAT_NHWC, 3, 0, PadMode_SAME, false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpBuffer avg(makeOp(OpType_QuantizedAvgPool, {0}, {1},
                            quantWindow<QuantizedAvgPoolParamT>(c.kernel, c.stride, c.padType)));
        OpBuffer max(makeOp(OpType_QuantizedMaxPool, {0}, {1},
                            quantWindow<QuantizedMaxPoolParamT>(c.kernel, c.stride, c.padType)));
        // These pointers refer to data held by `avg` and `max`, so both buffers must outlive the
        // loop.
        for (auto op : {avg.op(), max.op()}) {
            SCOPED_TRACE(EnumNameOpType(op->type()));
            auto input  = makeShapeTensor(c.input, c.format, halide_type_of<uint8_t>());
            auto output = makeShapeTensor({});
            bool ok     = false;
            captureLog([&]() { ok = computeShape(op, {input}, {output}); });
            ASSERT_EQ(ok, c.ok);
            if (c.ok) {
                EXPECT_EQ(output->shape(), c.output);
                EXPECT_EQ(output->getType(), halide_type_of<uint8_t>());
                EXPECT_EQ(formatOf(output.get()), c.format);
            }
        }
    }
}

} // namespace

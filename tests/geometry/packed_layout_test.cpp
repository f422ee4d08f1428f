/*
 * Checks the transformation that registerPackedLayoutGeometry installs, which turns pooling and
 * resizing operators into commands on NC4HW4 tensors. A test packs an operator, sends it through
 * TransformRun and inspects the resulting command buffer, so nothing is executed and no pixel is
 * interpolated. The scale and offset arithmetic is first tested by itself through
 * computeResizeScaleAndOffset, then again through the parameter table that a rebuilt command
 * carries. Scales in that table are input extent over output extent, the inverse of the
 * enlargement factors an operator is given.
 */
#include <gtest/gtest.h>
#include <math.h>
#include "TransformTestHelpers.hpp"
#include "geometry/GeometryPackedLayout.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// The returned buffer owns the packed operator, and op() hands out a pointer, so a buffer must
// live as long as that pointer is used. A wScale or hScale of 0 leaves the operator without scales
// of its own; the output size then has to come from a second input or from the caller.
OpBuffer interpOp(int resizeType, int mode, bool alignCorners = false, bool halfPixel = false,
                  const std::string& name = "", float wScale = 0.0f, float hScale = 0.0f) {
    InterpParamT p;
    p.resizeType       = resizeType;
    // The cast lets a test pass numbers without an enumerator, as the "unknown mode" case does
    // with 9.
    p.coordinateMode   = (CoordinateTransformationMode)mode;
    p.alignCorners     = alignCorners;
    p.halfPixelCenters = halfPixel;
    p.widthScale       = wScale;
    p.heightScale      = hScale;
    auto op  = opOf(OpType_Interp, p);
    op.name  = name;
    return packOp(op);
}

// The rebuilt interpolation table of the single command.
const InterpParam* rebuilt(const TransformRun& run, int type) {
    // EXPECT records a failure but carries on, so the size is tested again before command[0] is
    // touched. Callers must assert that the result is not null before reading it.
    EXPECT_EQ(1u, run.buffer.command.size());
    if (run.buffer.command.size() != 1) {
        return nullptr;
    }
    auto op = run.buffer.command[0]->op;
    EXPECT_EQ(type, (int)op->type());
    // One input is left even when the operator came with scales or sizes: those have been folded
    // into the table, and the command reads just the image.
    EXPECT_EQ(1u, run.buffer.command[0]->inputs.size());
    return op->param_as_InterpParam();
}

// Sets the format tag without rearranging the ramp into blocks of four channels. That is enough
// here because the tests using it look at shapes, pointers and parameters, not at element values.
TensorPtr packedInput(const std::vector<int>& shape) {
    auto t = makeHostTensor(shape, iota(elementCount(shape)));
    TensorUtils::getDescribe(t.get())->format = KVX_DATA_FORMAT_NC4HW4;
    return t;
}

TEST(PackedLayoutGeometry, ScaleAndOffsetRules) {
    struct Case {
        const char* what;
        // The two flags matter under mode 0. There the half pixel shift applies to resizeType 2
        // but not to 1, and align takes precedence for the scale: 5->9 gives 0.5, not 5 / 9.
        int mode, resizeType;
        bool align, half;
        int in, out; // width; height and depth stay 1 -> 1
        float scale, offset;
    } cases[] = {
        {"half pixel 10->20", 2, 2, false, false, 10, 20, 0.5f, -0.25f},
        {"align corners 5->9", 1, 2, false, false, 5, 9, 0.5f, 0.0f},
        {"align corners to 1", 1, 2, false, false, 5, 1, 0.0f, 0.0f},
        {"pytorch 4->8", 3, 2, false, false, 4, 8, 0.5f, -0.25f},
        {"pytorch 4->1", 3, 2, false, false, 4, 1, 0.0f, 0.0f},
        {"asymmetric 3->6", 4, 1, false, false, 3, 6, 0.5f, 0.0f},
        {"tensorflow half pixel 3->6", 5, 2, false, false, 3, 6, 0.5f, 0.25f},
        {"legacy half pixel nearest", 0, 1, false, true, 4, 8, 0.5f, 0.0f},
        {"legacy half pixel bilinear", 0, 2, false, true, 4, 8, 0.5f, -0.25f},
        {"legacy half pixel nearest, align", 0, 1, true, true, 5, 9, 0.5f, 0.0f},
        {"no mode", 0, 2, false, false, 6, 4, 1.5f, 0.0f},
        {"unknown mode", 9, 2, false, false, 6, 4, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto op = interpOp(c.resizeType, c.mode, c.align, c.half);
        InterpScales s;
        // Extents are passed as width, height, depth, first for the input and then for the output.
        // The final true asks for scales computed from these extents; false keeps the ones already
        // in s.
        ASSERT_TRUE(computeResizeScaleAndOffset(op.op()->param_as_InterpParam(), s, c.in, 1, 1, c.out, 1, 1, true));
        EXPECT_EQ(c.scale, s.widthScale);
        EXPECT_EQ(c.offset, s.widthOffset);
    }
    // Given scales stay, even where a rule would compute them; align corners computes anyway.
    InterpScales given;
    // 0.25 differs from the 10 / 20 = 0.5 that the extents would give, so a recomputed scale would
    // be noticed.
    given.widthScale = 0.25f;
    auto half        = interpOp(2, 2);
    ASSERT_TRUE(computeResizeScaleAndOffset(half.op()->param_as_InterpParam(), given, 10, 1, 1, 20, 1, 1, false));
    EXPECT_EQ(0.25f, given.widthScale);
    // The offset is still derived, and from the given scale: 0.25 * 0.5 - 0.5 = -0.375, not the
    // -0.25 that belongs to 0.5. fmaf rounds once, so the comparison can be exact.
    EXPECT_EQ(fmaf(0.25f, 0.5f, -0.5f), given.widthOffset);
    auto align = interpOp(2, 1);
    // given still holds 0.25 from the call above, and the flag is false again, yet (5 - 1) / (9 -
    // 1) = 0.5 replaces it.
    ASSERT_TRUE(computeResizeScaleAndOffset(align.op()->param_as_InterpParam(), given, 5, 1, 1, 9, 1, 1, false));
    EXPECT_EQ(0.5f, given.widthScale);
}

// The refusal is checked twice: from the arithmetic function itself, including its log text, and
// as a failure of the whole transformation.
TEST(PackedLayoutGeometry, CropAndResizeModeIsRefusedWithItsMessage) {
    auto op = interpOp(2, 6);
    InterpScales s;
    std::string printed = captureLog([&]() {
        EXPECT_FALSE(computeResizeScaleAndOffset(op.op()->param_as_InterpParam(), s, 4, 4, 1, 8, 8, 1, true));
    });
    EXPECT_NE(std::string::npos,
              printed.find("Don't support CoordinateTransformationMode_TensorflowCropAndResize currently"));
    TransformRun run;
    auto input = makeHostTensor({1, 2, 4, 4}, iota(32));
    captureLog([&]() {
        // The shape computer reads the scales of the table.
        auto scaled = interpOp(2, 6, false, false, "", 2.0f, 2.0f);
        EXPECT_FALSE(run.run(scaled.op(), registerPackedLayoutGeometry, {input}));
    });
}

// A packed input passes straight through, with the caller's tensors and the original operator in
// the command. Another layout gets packed temporaries on both sides, held in extras because the
// command stores raw pointers.
TEST(PackedLayoutGeometry, PoolingKeepsPackedTensorsAndConvertsOthers) {
    PoolingParamT p;
    p.kernelX = p.kernelY = 2;
    p.strideX = p.strideY = 2;
    auto op = packOp(opOf(OpType_Pooling, p));
    {
        TransformRun run;
        auto input = packedInput({1, 3, 4, 4});
        ASSERT_TRUE(run.run(op.op(), registerPackedLayoutGeometry, {input}));
        ASSERT_EQ(1u, run.buffer.command.size());
        EXPECT_TRUE(run.buffer.extras.empty());
        EXPECT_EQ(input.get(), run.buffer.command[0]->inputs[0]);
        EXPECT_EQ(run.out(), run.buffer.command[0]->outputs[0]);
        EXPECT_EQ(op.op(), run.buffer.command[0]->op);
    }
    {
        TransformRun run;
        auto input = makeHostTensor({1, 3, 4, 4}, iota(48));
        // 8-bit executions read the quantization of the tensors the temporaries stand for.
        auto quant = std::make_shared<QuantAttributes>();
        TensorUtils::getDescribe(input.get())->quantization = quant;
        TensorUtils::getDescribe(input.get())->dataType     = DataType_INT8;
        ASSERT_TRUE(run.run(op.op(), registerPackedLayoutGeometry, {input}));
        // Comparing shared pointers demands the same quantization object, not one with equal
        // contents.
        EXPECT_EQ(quant, TensorUtils::getDescribe(run.buffer.command[0]->inputs[0])->quantization);
        EXPECT_EQ(DataType_INT8, TensorUtils::getDescribe(run.buffer.command[0]->inputs[0])->dataType);
        ASSERT_EQ(1u, run.buffer.command.size());
        // One temporary stands for the input and one for the output.
        ASSERT_EQ(2u, run.buffer.extras.size());
        auto cmd = run.buffer.command[0];
        EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, TensorUtils::getDescribe(cmd->inputs[0])->format);
        EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, TensorUtils::getDescribe(cmd->outputs[0])->format);
        // The input view reads input 0 whole; the output is a view of the temporary.
        EXPECT_EQ(iota(48), materialise(cmd->inputs[0]));
        ASSERT_TRUE(isVirtual(run.out()));
        ASSERT_EQ(1u, regionsOf(run.out()).size());
        // The command writes the temporary, and the real output reaches the result through its
        // single region, keeping its own NCHW format.
        EXPECT_EQ(cmd->outputs[0], regionsOf(run.out())[0].origin);
        EXPECT_EQ(KVX_DATA_FORMAT_NCHW, TensorUtils::getDescribe(run.out())->format);
    }
}

// A factor of 2 turns 2x2 into 4x4, and the table holds the inverse, 2 / 4 = 0.5. Both offsets are
// 0, so no half pixel shift is applied.
TEST(PackedLayoutGeometry, ResizeRunsAsBilinearInterp) {
    ResizeParamT p;
    p.xScale = p.yScale = 2.0f;
    auto op = packOp(opOf(OpType_Resize, p));
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerPackedLayoutGeometry, {packedInput({1, 3, 2, 2})}));
    auto param = rebuilt(run, OpType_Interp);
    ASSERT_NE(nullptr, param);
    EXPECT_EQ(2, param->resizeType());
    EXPECT_EQ(0.5f, param->heightScale());
    EXPECT_EQ(0.5f, param->widthScale());
    EXPECT_EQ(0.0f, param->widthOffset());
    EXPECT_EQ(0.0f, param->heightOffset());
}

// The type and length of the second input decide its meaning, and each block below covers one
// form.
TEST(PackedLayoutGeometry, SecondInputAsScalesOrSizes) {
    // Four float entries: per-axis scales, read the same way by the shape computer.
    {
        TransformRun run;
        // Entries follow the dimension order, so the last two are height and width: 5 * 2 = 10 and
        // 7 * 2 = 14.
        auto scales = makeHostTensor({4}, {1, 1, 2, 2});
        auto op     = interpOp(1, 4, false, false, "up");
        ASSERT_TRUE(run.run(op.op(), registerPackedLayoutGeometry, {packedInput({1, 3, 5, 7}), scales}));
        EXPECT_EQ((std::vector<int>{1, 3, 10, 14}), run.out()->shape());
        auto param = rebuilt(run, OpType_Interp);
        ASSERT_NE(nullptr, param);
        EXPECT_EQ(0.5f, param->widthScale());
        EXPECT_EQ(0.5f, param->heightScale());
        EXPECT_EQ(1, param->resizeType());
        ASSERT_NE(nullptr, run.buffer.command[0]->op->name());
        EXPECT_STREQ("up", run.buffer.command[0]->op->name()->c_str());
    }
    // Scales given that the extents do not reproduce: taken from the input.
    {
        TransformRun run;
        // Height 5 * 1.5 = 7.5 is cut to 7. Extents would then give 5 / 7, about 0.714, where the
        // given scale means 1 / 1.5, about 0.667; using the former would shift the sampled rows.
        auto scales = makeHostTensor({4}, {1, 1, 1.5f, 3.0f});
        // The temporary operator buffer dies at the end of this statement, while the command's
        // operator is read below, so the rebuilt table must have storage of its own.
        ASSERT_TRUE(run.run(interpOp(2, 4).op(), registerPackedLayoutGeometry, {packedInput({1, 3, 5, 3}), scales}));
        EXPECT_EQ((std::vector<int>{1, 3, 7, 9}), run.out()->shape());
        auto param = rebuilt(run, OpType_Interp);
        ASSERT_NE(nullptr, param);
        EXPECT_EQ(1.0f / 1.5f, param->heightScale());
        EXPECT_EQ(1.0f / 3.0f, param->widthScale());
    }
    // Two float entries: sizes; the scales come from the extents.
    {
        TransformRun run;
        // Height comes first: 3 / 6 = 0.5 and 2 / 8 = 0.25.
        auto sizes = makeHostTensor({2}, {6, 8});
        ASSERT_TRUE(run.run(interpOp(2, 4).op(), registerPackedLayoutGeometry, {packedInput({1, 3, 3, 2}), sizes}));
        EXPECT_EQ((std::vector<int>{1, 3, 6, 8}), run.out()->shape());
        auto param = rebuilt(run, OpType_Interp);
        ASSERT_NE(nullptr, param);
        EXPECT_EQ(0.5f, param->heightScale());
        EXPECT_EQ(0.25f, param->widthScale());
    }
    // Int32 sizes per dimension.
    {
        TransformRun run;
        // Mode 2 adds the half pixel shift to the scale from the extents: 2 / 4 = 0.5, then 0.5 *
        // 0.5 - 0.5 = -0.25.
        auto sizes = makeHostTensorInt({4}, {1, 3, 4, 4});
        ASSERT_TRUE(run.run(interpOp(2, 2).op(), registerPackedLayoutGeometry, {packedInput({1, 3, 2, 2}), sizes}));
        auto param = rebuilt(run, OpType_Interp);
        ASSERT_NE(nullptr, param);
        EXPECT_EQ(0.5f, param->widthScale());
        EXPECT_EQ(-0.25f, param->widthOffset());
    }
}

TEST(PackedLayoutGeometry, FiveDimensionInterpRunsAsInterp3D) {
    TransformRun run;
    auto input = packedInput({1, 2, 2, 3, 4});
    // The helper sets no depth scale, so the depth factor of 2 has to come from the second input,
    // whose entry 2 is depth.
    auto op    = interpOp(1, 2, false, false, "", 2.0f, 2.0f);
    auto scales = makeHostTensor({5}, {1, 1, 2, 2, 2});
    ASSERT_TRUE(run.run(op.op(), registerPackedLayoutGeometry, {input, scales}));
    EXPECT_EQ((std::vector<int>{1, 2, 4, 6, 8}), run.out()->shape());
    auto param = rebuilt(run, OpType_Interp3D);
    ASSERT_NE(nullptr, param);
    EXPECT_EQ(0.5f, param->depthScale());
    EXPECT_EQ(-0.25f, param->depthOffset());
    EXPECT_EQ(0.5f, param->heightScale());
    EXPECT_EQ(0.5f, param->widthScale());
}

// These blocks call the computer directly, bypassing the shape stage of TransformRun::run, so they
// must add an output and give it a shape themselves.
TEST(PackedLayoutGeometry, Interp3DAndInterpWithoutParameterTable) {
    {
        InterpParamT p;
        p.resizeType = 1;
        auto op      = packOp(opOf(OpType_Interp3D, p));
        TransformRun run;
        run.outputs.push_back(makeOutput());
        auto input = packedInput({1, 2, 2, 2, 2});
        std::vector<Tensor*> in{input.get()}, out{run.out()};
        TensorUtils::copyShape(input.get(), run.out(), true);
        auto computer = transformFor(OpType_Interp3D, registerPackedLayoutGeometry);
        ASSERT_TRUE(computer->onComputeGeometry(op.op(), in, out, run.context, run.buffer));
        ASSERT_EQ(1u, run.buffer.command.size());
        // An Interp3D operator is passed on by pointer, without a rebuilt table.
        EXPECT_EQ(op.op(), run.buffer.command[0]->op);
    }
    {
        // Packed without parameters, the operator has no InterpParam table to read; the computer
        // must report that and return false.
        auto op = packOp(OpType_Interp);
        TransformRun run;
        auto input = packedInput({1, 2, 2, 2});
        run.outputs.push_back(makeOutput());
        TensorUtils::copyShape(input.get(), run.out(), true);
        std::vector<Tensor*> in{input.get()}, out{run.out()};
        auto computer = transformFor(OpType_Interp, registerPackedLayoutGeometry);
        std::string printed =
            captureLog([&]() { EXPECT_FALSE(computer->onComputeGeometry(op.op(), in, out, run.context, run.buffer)); });
        EXPECT_NE(std::string::npos, printed.find("InterpParam"));
    }
}

} // namespace

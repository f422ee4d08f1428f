/*
 * Tests shape and cost computation for the operators that share the 2-D convolution parameter:
 * convolutions and their int8 and quantized forms, Dilation2D, Im2Col, Col2Im, the filter gradient
 * and deconvolution. A Window holds the settings, commonOf turns it into the common table and
 * convOp wraps that in an operator, after which computeShape or computeFlops runs on tensors made
 * for the case. Expected values are worked out by hand from the window. Several operators accept
 * extra inputs that replace or override parts of the parameter, and these are tested apart from
 * the plain tables.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::makeIntTensor;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

typedef std::shared_ptr<Tensor> TensorPtr;

// One number serves both directions, so windows built from this are square. The pads and outPads
// lists are separate because their entries can differ by side or direction, and leaving them empty
// is a case of its own.
struct Window {
    int kernel    = 3;
    int stride    = 1;
    int dilate    = 1;
    int pad       = 0;
    PadMode mode  = PadMode_EXPLICIT;
    int group     = 1;
    int outputs   = 32;
    int inputs    = 0;
    std::vector<int> pads;
    std::vector<int> outPads;
    bool hasOutputShape = false;
};

std::unique_ptr<Convolution2DCommonT> commonOf(const Window& w) {
    std::unique_ptr<Convolution2DCommonT> common(new Convolution2DCommonT);
    common->kernelX = common->kernelY = w.kernel;
    common->strideX = common->strideY = w.stride;
    common->dilateX = common->dilateY = w.dilate;
    common->padX = common->padY = w.pad;
    common->padMode        = w.mode;
    common->group          = w.group;
    common->outputCount    = w.outputs;
    common->inputCount     = w.inputs;
    common->pads           = w.pads;
    common->outPads        = w.outPads;
    common->hasOutputShape = w.hasOutputShape;
    return common;
}

std::unique_ptr<OpBuffer> convOp(OpType type, const Window& w, DataType outputType = DataType_INT8,
                                 bool withQuant = false) {
    Convolution2DParamT param;
    param.common = commonOf(w);
    // Without this table outputType goes nowhere, so passing a type has an effect only together
    // with withQuant.
    if (withQuant) {
        param.int8Weights.reset(new Int8QuantParamT);
        param.int8Weights->outputDataType = outputType;
    }
    OpT op;
    op.type = type;
    op.param.Set(param);
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

// The single extent of 1 is a placeholder that a successful computation has to replace.
TensorPtr out() {
    return makeShapeTensor({1});
}

} // namespace

TEST(ConvolutionShape, ModesTable) {
    struct Case {
        Window window;
        std::vector<int> input;
        KVX_DATA_FORMAT format;
        std::vector<int> expected;
    };
    auto window = [](int kernel, int stride, int pad, PadMode mode, std::vector<int> pads = {}, int dilate = 1) {
        Window w;
        w.kernel = kernel;
        w.stride = stride;
        w.pad    = pad;
        w.mode   = mode;
        w.pads   = pads;
        w.dilate = dilate;
        return w;
    };
    // With kernel 3 and stride 2 on 224, explicit pad 1 gives (224 + 2 - 3) / 2 + 1 = 112, SAME
    // rounds 224 / 2 up to 112, and VALID gives (224 - 3) / 2 + 1 = 111. The pads list holds both
    // begins and then both ends, so {0, 0, 1, 1} adds 1 in each direction: 4 + 1 - 3 + 1 = 3.
    const Case cases[] = {
            {window(3, 2, 1, PadMode_EXPLICIT), {1, 3, 224, 224}, KVX_DATA_FORMAT_NCHW, {1, 32, 112, 112}},
            {window(3, 2, 0, PadMode_SAME), {1, 3, 224, 224}, KVX_DATA_FORMAT_NCHW, {1, 32, 112, 112}},
            {window(3, 2, 0, PadMode_VALID), {1, 3, 224, 224}, KVX_DATA_FORMAT_NCHW, {1, 32, 111, 111}},
            {window(3, 2, 1, PadMode_EXPLICIT), {1, 224, 224, 3}, KVX_DATA_FORMAT_NHWC, {1, 112, 112, 32}},
            {window(3, 2, 1, PadMode_EXPLICIT), {1, 3, 224, 224}, KVX_DATA_FORMAT_NC4HW4, {1, 32, 112, 112}},
            {window(3, 1, 0, PadMode_EXPLICIT, {0, 0, 1, 1}), {1, 3, 4, 4}, KVX_DATA_FORMAT_NCHW, {1, 32, 3, 3}},
            // A padded extent below the window gives 0; without pads the negative result is kept.
            {window(3, 1, 0, PadMode_EXPLICIT, {0, 0, 1, 1}), {1, 3, 1, 1}, KVX_DATA_FORMAT_NCHW, {1, 32, 0, 0}},
            {window(3, 1, 0, PadMode_EXPLICIT), {1, 3, 1, 1}, KVX_DATA_FORMAT_NCHW, {1, 32, -1, -1}},
            // Dilation 2 makes a 3x3 window span 5x5 in every mode but SAME.
            {window(3, 1, 0, PadMode_EXPLICIT, {}, 2), {1, 3, 10, 10}, KVX_DATA_FORMAT_NCHW, {1, 32, 6, 6}},
            {window(3, 1, 0, PadMode_VALID, {}, 2), {1, 3, 10, 10}, KVX_DATA_FORMAT_NCHW, {1, 32, 6, 6}},
            {window(3, 1, 0, PadMode_EXPLICIT, {0, 0, 0, 0}, 2), {1, 3, 10, 10}, KVX_DATA_FORMAT_NCHW, {1, 32, 6, 6}},
            {window(3, 1, 0, PadMode_SAME, {}, 2), {1, 3, 10, 10}, KVX_DATA_FORMAT_NCHW, {1, 32, 10, 10}},
            {window(3, 3, 0, PadMode_SAME), {1, 3, 10, 11}, KVX_DATA_FORMAT_NCHW, {1, 32, 4, 4}},
    };
    for (auto& c : cases) {
        auto op     = convOp(OpType_Convolution, c.window);
        auto input  = makeShapeTensor(c.input, c.format, halide_type_of<int8_t>());
        auto output = out();
        // Even the rows with extents of 0 or -1 must succeed; such sizes are passed on as results
        // and not refused.
        ASSERT_TRUE(computeShape(op->op(), {input}, {output})) << ::testing::PrintToString(c.input);
        EXPECT_EQ(c.expected, output->shape());
        EXPECT_EQ(c.format, kvxtest::formatOf(output.get()));
        EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
    }
}

TEST(ConvolutionShape, WeightInputGivesTheWindow) {
    Window w;
    // An output count of 0 makes the weight tensor decide. {16, 3, 5, 5} supplies 16 outputs and a
    // 5x5 kernel, so the plane is 10 - 5 + 1 = 6.
    w.outputs  = 0;
    auto op    = convOp(OpType_Convolution, w);
    auto input = makeShapeTensor({1, 3, 10, 10});
    auto output = out();
    ASSERT_TRUE(computeShape(op->op(), {input, makeShapeTensor({16, 3, 5, 5})}, {output}));
    EXPECT_EQ(std::vector<int>({1, 16, 6, 6}), output->shape());
    // A count in the parameter keeps the parameter's window.
    w.outputs = 8;
    ASSERT_TRUE(computeShape(convOp(OpType_Convolution, w)->op(), {input, makeShapeTensor({16, 3, 5, 5})}, {output}));
    EXPECT_EQ(std::vector<int>({1, 8, 8, 8}), output->shape());
}

TEST(ConvolutionShape, ChannelCheckOnlyForOneInputConvolution) {
    Window w;
    // The parameter expects 3 channels and the input has 4, which is refused with the log text
    // below. The same mismatch passes for a depthwise convolution and when weights come as a
    // second input.
    w.inputs    = 3;
    w.outputs   = 8;
    auto input  = makeShapeTensor({1, 4, 8, 8});
    auto output = out();
    kvxtest::startLogCapture();
    EXPECT_FALSE(computeShape(convOp(OpType_Convolution, w)->op(), {input}, {output}));
    EXPECT_EQ("\t**Tensor shape**: 1, 4, 8, 8, \n"
              "Error for compute convolution shape, inputCount:3, outputCount:8, KH:3, KW:3, group:1\n"
              "inputChannel: 4, batch:1, width:8, height:8. Input data channel may be mismatch with filter channel "
              "count\n",
              kvxtest::takeLogCapture());
    EXPECT_TRUE(computeShape(convOp(OpType_ConvolutionDepthwise, w)->op(), {input}, {output}));
    EXPECT_TRUE(computeShape(convOp(OpType_Convolution, w)->op(), {input, makeShapeTensor({8, 3, 3, 3})}, {output}));
    // Two channels in each of two groups account for the 4 input channels, so the check passes.
    w.inputs = 2;
    w.group  = 2;
    EXPECT_TRUE(computeShape(convOp(OpType_Convolution, w)->op(), {input}, {output}));
}

TEST(ConvolutionShape, OutputTypeOfInt8Convolutions) {
    Window w;
    auto input  = makeShapeTensor({1, 4, 8, 8}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    auto output = out();
    // The input is int8, so the float result can only come from outputDataType. The same output
    // tensor is reused, which makes the next call prove that int8 is written back over float.
    ASSERT_TRUE(computeShape(convOp(OpType_ConvInt8, w, DataType_FLOAT, true)->op(), {input}, {output}));
    EXPECT_EQ(halide_type_of<float>(), output->getType());
    ASSERT_TRUE(computeShape(convOp(OpType_ConvInt8, w, DataType_INT8, true)->op(), {input}, {output}));
    EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
    // No quantization table is attached here, and the output is int8.
    ASSERT_TRUE(computeShape(convOp(OpType_DepthwiseConvInt8, w)->op(), {input}, {output}));
    EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
}

TEST(ConvolutionShape, QuantizedWindowFromItsOwnParameter) {
    TfQuantizedConv2DParamT param;
    Window w;
    w.stride     = 2;
    w.outputs    = 6;
    // The window sits in a different parameter table, so convOp cannot build this operator. Each
    // direction gives (9 - 3) / 2 + 1 = 4, with the 6 channels last because the format is NHWC.
    param.common = commonOf(w);
    OpT record;
    record.type = OpType_TfQuantizedConv2D;
    record.param.Set(param);
    OpBuffer op(record);
    auto output = out();
    ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor({1, 9, 9, 2}, KVX_DATA_FORMAT_NHWC)}, {output}));
    EXPECT_EQ(std::vector<int>({1, 4, 4, 6}), output->shape());
}

TEST(ConvolutionShape, Refusals) {
    auto output = out();
    auto input  = makeShapeTensor({1, 3, 8, 8});
    Window zeroStride;
    zeroStride.stride = 0;
    Window shortPads;
    shortPads.pads = {1, 1};
    // A stride of 0 cannot divide the extent, and a pads list of two entries does not cover four
    // sides.
    for (auto& w : {zeroStride, shortPads}) {
        EXPECT_FALSE(computeShape(convOp(OpType_Convolution, w)->op(), {input}, {output}));
    }
    // SAME divides by the stride too, so changing the mode does not make a zero stride acceptable.
    zeroStride.mode = PadMode_SAME;
    EXPECT_FALSE(computeShape(convOp(OpType_Convolution, zeroStride)->op(), {input}, {output}));
    // Fewer than two input dimensions, no window table, a weight input without dimensions.
    EXPECT_FALSE(computeShape(convOp(OpType_Convolution, Window())->op(), {makeShapeTensor({8})}, {output}));
    OpT bare;
    bare.type = OpType_Convolution;
    EXPECT_FALSE(computeShape(OpBuffer(bare).op(), {input}, {output}));
    Window fromWeights;
    // A count of 0 sends the computation to the weight tensor, which has no dimensions to read
    // here.
    fromWeights.outputs = 0;
    EXPECT_FALSE(computeShape(convOp(OpType_Convolution, fromWeights)->op(), {input, makeShapeTensor({})}, {output}));
}

// The executions walk 4-D planes: a 3-D input has no room for the width and
// height it would be given, and is refused (it once got a hidden width of 1).
TEST(ConvolutionShape, ThreeDimensionalInputIsRefused) {
    Window w;
    w.kernel    = 1;
    auto output = out();
    EXPECT_FALSE(computeShape(convOp(OpType_Convolution, w)->op(), {makeShapeTensor({2, 3, 7})}, {output}));
}

TEST(ConvolutionShape, Flops) {
    Window w;
    w.outputs   = 32;
    auto input  = makeShapeTensor({1, 16, 10, 10});
    auto output = makeShapeTensor({1, 32, 10, 10});
    // The tensors already carry their final shapes, so the cost is computed without a shape pass
    // before it.
    auto flops  = [&](OpType type, const Window& window) {
        auto op = convOp(type, window);
        return SizeComputer::computeFlops(op->op(), {input.get()}, {output.get()});
    };
    // In millions: 16 input channels * 32 outputs * 9 kernel points * 100 positions = 460800, or
    // 0.4608.
    EXPECT_FLOAT_EQ(0.4608f, flops(OpType_Convolution, w));
    Window grouped = w;
    grouped.group  = 4;
    EXPECT_FLOAT_EQ(0.4608f / 4, flops(OpType_Convolution, grouped));
    // inputCount differing from the channels gives the group as channels / inputCount.
    Window counted = w;
    // 16 channels over an inputCount of 4 means 4 groups, which is the same cost as setting the
    // group to 4.
    counted.inputs = 4;
    EXPECT_FLOAT_EQ(0.4608f / 4, flops(OpType_Convolution, counted));
    Window zeroGroup = w;
    // A group of 0 costs the same as a group of 1.
    zeroGroup.group  = 0;
    EXPECT_FLOAT_EQ(0.4608f, flops(OpType_Convolution, zeroGroup));
    // A quantized depthwise convolution counts one input channel per output.
    TfQuantizedConv2DParamT param;
    param.common = commonOf(w);
    OpT record;
    record.type = OpType_QuantizedDepthwiseConv2D;
    record.param.Set(param);
    OpBuffer depthwise(record);
    EXPECT_FLOAT_EQ(0.4608f / 16, SizeComputer::computeFlops(depthwise.op(), {input.get()}, {output.get()}));
    // Dilation2D: N * H * W * C * kernelY * kernelX.
    EXPECT_FLOAT_EQ(3200 * 9 * 1e-6f, flops(OpType_Dilation2D, w));
}

TEST(ConvolutionShape, Dilation2DUsesTheConvolutionShape) {
    Window w;
    w.outputs   = 4;
    // A kernel of 3 with dilation 2 spans 5, so 9 - 5 + 1 = 5 in each direction.
    w.dilate    = 2;
    auto output = out();
    ASSERT_TRUE(computeShape(convOp(OpType_Dilation2D, w)->op(), {makeShapeTensor({1, 4, 9, 9})}, {output}));
    EXPECT_EQ(std::vector<int>({1, 4, 5, 5}), output->shape());
}

TEST(Im2ColShape, ColumnsOfEveryPosition) {
    Window w;
    auto op     = convOp(OpType_Im2Col, w);
    auto output = out();
    ASSERT_TRUE(computeShape(op->op(), {makeShapeTensor({2, 3, 8, 8})}, {output}));
    // A column has 3 channels * 3 * 3 = 27 values. There are 6 * 6 = 36 window positions per
    // image, and the batch of 2 doubles them to 72.
    EXPECT_EQ(std::vector<int>({27, 72}), output->shape());
    EXPECT_EQ(KVX_DATA_FORMAT_NCHW, kvxtest::formatOf(output.get()));
    Window zeroStride;
    zeroStride.stride = 0;
    EXPECT_FALSE(computeShape(convOp(OpType_Im2Col, zeroStride)->op(), {makeShapeTensor({2, 3, 8, 8})}, {output}));
}

TEST(Col2ImShape, ImageFromColumns) {
    Window w;
    auto op = convOp(OpType_Col2Im, w);
    struct Case {
        std::vector<int> columns;
        TensorPtr size;
        std::vector<int> expected;
    };
    // The channels are the column length over the window area, 27 / 9 = 3, and columns without a
    // batch dimension count as batch 1. The requested size is used without comparing it to the 36
    // columns: 6x7 has room for only 4 * 5 = 20 positions and is still accepted. A size tensor
    // with three values instead of two gives a 1x1 image.
    const Case cases[] = {
            {{1, 27, 36}, makeIntTensor({2}, {8, 8}), {1, 3, 8, 8}},
            {{27, 36}, makeIntTensor({2}, {6, 7}), {1, 3, 6, 7}},
            {{1, 27, 36}, makeIntTensor({3}, {8, 8, 8}), {1, 3, 1, 1}},
    };
    for (auto& c : cases) {
        auto output = out();
        ASSERT_TRUE(computeShape(op->op(), {makeShapeTensor(c.columns), c.size}, {output}));
        EXPECT_EQ(c.expected, output->shape());
    }
    auto output = out();
    Window empty;
    // A window without area leaves nothing to divide the column length by.
    empty.kernel = 0;
    EXPECT_FALSE(computeShape(convOp(OpType_Col2Im, empty)->op(), {makeShapeTensor({1, 27, 36}), makeIntTensor({2}, {8, 8})},
                              {output}));
    // A negative height is refused, and so are a size tensor given only a shape and a missing size
    // input.
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({1, 27, 36}), makeIntTensor({2}, {-8, 8})}, {output}));
    EXPECT_FALSE(computeShape(op->op(),
                              {makeShapeTensor({1, 27, 36}),
                               makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>())},
                              {output}));
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({1, 27, 36})}, {output}));
}

TEST(Conv2DBackPropFilterShape, FilterOfTheForwardConvolution) {
    Window w;
    w.group     = 2;
    auto output = out();
    // Both tensors are NHWC, so the channels are their last extents. The filter has 6 outputs, 10
    // / 2 = 5 input channels per group and the parameter's 3x3 kernel. The result is float and
    // NCHW although the first input is an int tensor in NHWC.
    ASSERT_TRUE(computeShape(convOp(OpType_Conv2DBackPropFilter, w)->op(),
                             {makeShapeTensor({1, 8, 10, 10}, KVX_DATA_FORMAT_NHWC, halide_type_of<int>()),
                              makeShapeTensor({1, 8, 8, 6}, KVX_DATA_FORMAT_NHWC)},
                             {output}));
    EXPECT_EQ(std::vector<int>({6, 5, 3, 3}), output->shape());
    EXPECT_EQ(halide_type_of<float>(), output->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NCHW, kvxtest::formatOf(output.get()));
    // The input channels are divided by the group, so 0 is refused.
    w.group = 0;
    EXPECT_FALSE(computeShape(convOp(OpType_Conv2DBackPropFilter, w)->op(),
                              {makeShapeTensor({1, 8, 10, 10}), makeShapeTensor({1, 6, 8, 8})}, {output}));
}

TEST(DeconvolutionShape, ShapesTable) {
    struct Case {
        Window window;
        std::vector<int> input;
        KVX_DATA_FORMAT format;
        std::vector<int> expected;
    };
    auto window = [](PadMode mode, std::vector<int> pads, std::vector<int> outPads = {}) {
        Window w;
        w.kernel  = 4;
        w.stride  = 2;
        w.outputs = 5;
        w.mode    = mode;
        w.pads    = pads;
        w.outPads = outPads;
        return w;
    };
    // An empty pads list makes the single pad count on every side, so this window matches the rows
    // with {1, 1, 1, 1}.
    Window explicitPads = window(PadMode_EXPLICIT, {});
    explicitPads.pad    = 1;
    // An explicit extent is (n - 1) * stride + kernel - pads: 6 * 2 + 4 - 2 = 14. Output pads are
    // height first, so {1, 0} gives 15 by 14. VALID has no pads and gives 16, while SAME is 7 * 2
    // = 14 and ignores the output pads.
    const Case cases[] = {
            {window(PadMode_EXPLICIT, {1, 1, 1, 1}), {1, 3, 7, 7}, KVX_DATA_FORMAT_NCHW, {1, 5, 14, 14}},
            {window(PadMode_EXPLICIT, {1, 1, 1, 1}, {1, 0}), {1, 3, 7, 7}, KVX_DATA_FORMAT_NCHW, {1, 5, 15, 14}},
            {window(PadMode_SAME, {}, {1, 0}), {1, 3, 7, 7}, KVX_DATA_FORMAT_NCHW, {1, 5, 14, 14}},
            {window(PadMode_VALID, {}), {1, 3, 7, 7}, KVX_DATA_FORMAT_NCHW, {1, 5, 16, 16}},
            {explicitPads, {2, 7, 6, 3}, KVX_DATA_FORMAT_NHWC, {2, 14, 12, 5}},
    };
    for (auto& c : cases) {
        auto op     = convOp(OpType_Deconvolution, c.window);
        auto output = out();
        ASSERT_TRUE(computeShape(op->op(), {makeShapeTensor(c.input, c.format, halide_type_of<int8_t>())}, {output}));
        EXPECT_EQ(c.expected, output->shape());
        EXPECT_EQ(c.format, kvxtest::formatOf(output.get()));
        EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
    }
}

TEST(DeconvolutionShape, RequestedOutputShape) {
    Window w;
    w.kernel         = 4;
    w.stride         = 2;
    w.outputs        = 5;
    w.pads           = {1, 1, 1, 1};
    w.hasOutputShape = true;
    auto op          = convOp(OpType_Deconvolution, w);
    auto input       = makeShapeTensor({1, 3, 7, 7});
    auto weight      = makeShapeTensor({3, 5, 4, 4});
    auto output      = out();
    // The shape input is read in NHWC order even though the data is NCHW: 20 is the height and 30
    // the width. Its last value, 8, is not used; the 5 channels come from the parameter.
    ASSERT_TRUE(computeShape(op->op(), {input, weight, makeIntTensor({4}, {1, 20, 30, 8})}, {output}));
    EXPECT_EQ(std::vector<int>({1, 5, 20, 30}), output->shape());
    // A zero height falls back to the computed size.
    ASSERT_TRUE(computeShape(op->op(), {input, weight, makeIntTensor({4}, {1, 0, 30, 8})}, {output}));
    EXPECT_EQ(std::vector<int>({1, 5, 14, 14}), output->shape());
    // The shape input must hold three values; the data input alone cannot be it.
    EXPECT_FALSE(computeShape(op->op(), {input, weight, makeIntTensor({2}, {1, 20})}, {output}));
    EXPECT_FALSE(computeShape(op->op(), {makeIntTensor({1, 3, 7, 7}, {})}, {output}));
    // Output pads need both entries.
    Window oneOutPad = w;
    // Turned off so that the single output pad is the reason for the refusal, not a missing shape
    // input.
    oneOutPad.hasOutputShape = false;
    oneOutPad.outPads        = {1};
    EXPECT_FALSE(computeShape(convOp(OpType_Deconvolution, oneOutPad)->op(), {input}, {output}));
}

TEST(DeconvolutionShape, Flops) {
    Window w;
    w.kernel    = 4;
    w.outputs   = 8;
    w.group     = 2;
    auto input  = makeShapeTensor({1, 6, 7, 7});
    auto output = makeShapeTensor({1, 8, 14, 14});
    auto op     = convOp(OpType_DeconvolutionDepthwise, w);
    // The factors are the 4x4 kernel, the 7 * 7 = 49 input positions and 6 * 8 / 2 = 24 for the
    // channels over the group, scaled to millions.
    EXPECT_FLOAT_EQ(4 * (1e-6f * 4 * 49 * 24), SizeComputer::computeFlops(op->op(), {input.get()}, {output.get()}));
    // Unlike the convolution above, a deconvolution with a group of 0 reports no cost at all.
    w.group = 0;
    EXPECT_EQ(0.0f, SizeComputer::computeFlops(convOp(OpType_Deconvolution, w)->op(), {input.get()}, {output.get()}));
}

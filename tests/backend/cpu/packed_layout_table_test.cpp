// Every CPU operator, and the lowerings that build loops, answers the same for
// an input declared in the packed channel layout (NC4HW4) as for the same model
// with the input declared plain (NCHW): equal outputs, or the same refusal.

#include <math.h>
#include <string.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "core/OpManifest.hpp"
#include "fuzz/FindingModels.hpp"
#include "support/ModelBuilder.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>

using namespace VostraKVX;
using kvxtest::HostTensor;
using kvxtest::OpHarness;

namespace {

const KVX_DATA_FORMAT kPlain = KVX_DATA_FORMAT_NCHW;
const KVX_DATA_FORMAT kPacked = KVX_DATA_FORMAT_NC4HW4;

// n distinct values (n not a multiple of 7), a quarter apart, around zero.
std::vector<float> distinct(size_t n) {
    // Stepping by 7 modulo n visits each residue once, so distinct(24) starts -3, -1.25, 0.5 and
    // spans -3 to 2.75. With n = 14 only two values would appear, -1.75 and 0, and swapped
    // elements could go unnoticed. Quarters are exact in binary floating point, so small sums and
    // scalings of them add no rounding of their own.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = ((float)((i * 7) % n) - (float)(n / 2)) * 0.25f;
    return v;
}

// Levels from 0 to 250. As 251 is prime, the first 251 entries differ for any step that is not a
// multiple of it; the default step gives 11, 48, 85 and so on. Another step gives a second operand
// with a different order.
std::vector<uint8_t> bytes(size_t n, int step = 37) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)((i * step + 11) % 251);
    return v;
}

// Three channels do not fill a group of four, so the packed form carries one padding lane per
// position: 2 x 4 x 2 x 2 = 32 stored values for 24 logical ones. An operator that walks the
// packed memory as if it were plain therefore reads both misplaced values and padding.
const std::vector<int> kShape = {2, 3, 2, 2};
const std::vector<float> kX = distinct(24);

// The operator of `type` over x (and further operands) declared in format f.
using Build = std::function<OpHarness(KVX_DATA_FORMAT)>;

// One row of the table. expectSameAnswer() calls build once with kPlain and once with kPacked, so
// a build must make a fresh model on each call and let nothing but the declared format depend on
// its argument.
struct LayoutCase {
    std::string name;
    // CoversEveryCPUCreator counts this type, not the one in the built model. The two differ where
    // an operator is reached through another, as in the ConvInt8 row, whose model holds a
    // Convolution.
    OpType type;  // the operator type the row stands for
    Build build;
    ErrorCode refusal = ERROR_NONE; // both declarations refuse with this code (else equal bytes)
    bool valuesOnly = false;        // compare the numbers, whatever shape and type hold them
    bool sweep = false;             // fail each allocation of the packed model in turn
};

// Widens the elements to double so that outputs of different types can be compared, such as float
// indexes with int32 indexes. Types other than float32, int32 and the 8-bit ones give an empty
// list, so a valuesOnly row needs an output of one of these.
std::vector<double> numbers(const HostTensor& t) {
    std::vector<double> v;
    if (t.type.code == halide_type_float && t.type.bits == 32) {
        for (float f : t.values<float>()) v.push_back(f);
    } else if (t.type.code == halide_type_int && t.type.bits == 32) {
        for (int32_t i : t.values<int32_t>()) v.push_back(i);
    } else if (t.type.bits == 8) {
        // The bytes are stored unsigned. A signed type has to pass through int8_t first, so 0xFF
        // counts as -1 there and as 255 for an unsigned type.
        for (uint8_t b : t.bytes) v.push_back(t.type.code == halide_type_uint ? (double)b : (double)(int8_t)b);
    }
    return v;
}

void expectSame(const HostTensor& got, const HostTensor& want, const LayoutCase& c) {
    if (c.valuesOnly) {
        EXPECT_EQ(numbers(got), numbers(want)) << "output " << want.name;
        return;
    }
    EXPECT_EQ(got.shape, want.shape) << "output " << want.name;
    // Type and size are asserted before the contents because equal bytes mean equal values only
    // under the same type. The final comparison is by bit pattern: it tells 0.0 from -0.0 and
    // accepts a NaN that matches bit for bit.
    ASSERT_TRUE(got.type == want.type) << "output " << want.name;
    ASSERT_EQ(got.bytes.size(), want.bytes.size()) << "output " << want.name;
    EXPECT_EQ(got.bytes, want.bytes) << "output " << want.name;
}

// Runs a row in both declarations. A refusal row needs the same error code from both and compares
// no output; any other row takes its reference from the plain model and holds each run of the
// packed model against it. Fatal assertions in here leave this function or the current callback
// only, so the rows after a failed one still run.
void expectSameAnswer(const LayoutCase& c) {
    SCOPED_TRACE(c.name);
    if (c.refusal != ERROR_NONE) {
        kvxtest::startLogCapture();
        c.build(kPlain).sweep(false).threads({1}).expectError(c.refusal);
        c.build(kPacked).sweep(false).threads({1}).expectError(c.refusal);
        kvxtest::takeLogCapture();
        return;
    }
    // The plain model's first run is the reference of every run of the packed one.
    std::vector<HostTensor> want;
    c.build(kPlain).sweep(false).threads({1}).forEachRun(
        [&](const kvxtest::HarnessRun&, const std::vector<HostTensor>& outputs) {
            // Later runs of the plain model are ignored, since the first one has filled want.
            if (want.empty()) want = outputs;
        });
    // Without this check a plain model that never reached the callback would leave nothing to
    // compare with.
    ASSERT_FALSE(want.empty()) << "the plain model does not run";
    // threads() is not called here, so the packed model runs with the harness's own thread
    // settings while the reference comes from one thread.
    c.build(kPacked).sweep(c.sweep).forEachRun([&](const kvxtest::HarnessRun&, const std::vector<HostTensor>& outputs) {
        // The count is asserted first because the loop indexes outputs by the size of want.
        ASSERT_EQ(outputs.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            expectSame(outputs[i], want[i], c);
        }
    });
}

// Model with a parameter, one input x and one output y. The defaults are the shared shape and
// values, so most rows pass only their parameter and the format.
template <typename P>
OpHarness unary(OpType type, P param, const std::vector<int>& shape = kShape, const std::vector<float>& x = kX,
                KVX_DATA_FORMAT f = kPlain) {
    OpHarness h(type);
    h.param(std::move(param)).input("x", shape, x, f).output("y");
    return h;
}

// Same as unary() but for operators without a parameter. The name refers to the missing parameter,
// not to the layout, which is still f.
OpHarness plainUnary(OpType type, KVX_DATA_FORMAT f, const std::vector<int>& shape = kShape,
                     const std::vector<float>& x = kX) {
    OpHarness h(type);
    h.input("x", shape, x, f).output("y");
    return h;
}

std::unique_ptr<QuantizedParamT> quant(int zero, float scale) {
    std::unique_ptr<QuantizedParamT> q(new QuantizedParamT);
    q->zeroPoint = zero;
    q->scale = scale;
    return q;
}

// SAME padding and a square kernel; fields not set here keep the defaults of the generated type.
std::unique_ptr<Convolution2DCommonT> common(int kernel, int outputs, int inputs, int group = 1) {
    std::unique_ptr<Convolution2DCommonT> c(new Convolution2DCommonT);
    c->kernelX = c->kernelY = kernel;
    c->outputCount = outputs;
    c->inputCount = inputs;
    c->group = group;
    c->padMode = PadMode_SAME;
    return c;
}

Convolution2DParamT convolution(int kernel, int outputs, int inputs, int group) {
    Convolution2DParamT p;
    p.common = common(kernel, outputs, inputs, group);
    // One kernel per output and per input of its group. The product is formed before the division:
    // convolution(3, 3, 3, 3) gives 9 x 3 x 3 / 3 = 27 weights, and convolution(3, 5, 3, 1) gives
    // 135. Inputs must be divisible by group, and a count divisible by 7 would make distinct()
    // repeat values.
    p.weight = distinct((size_t)kernel * kernel * outputs * inputs / group);
    p.bias = distinct((size_t)outputs);
    return p;
}

Int8QuantParamT int8Scale(float scale) {
    Int8QuantParamT q;
    q.tensorScale = {scale};
    return q;
}

// A 3 x 3 uint8 convolution of `outputs` channels (depthwise: one per input
// channel) over x [1, 5, 3, 4] declared f.
OpHarness uint8Convolution(OpType type, int outputs, KVX_DATA_FORMAT f) {
    // The two operators differ in the weight count alone: depthwise holds one 3 x 3 kernel per
    // channel, 9 x 5 = 45 bytes, while the full convolution to two outputs holds 9 x 2 x 5 = 90.
    const bool depthwise = type == OpType_QuantizedDepthwiseConv2D;
    TfQuantizedConv2DParamT p;
    p.common = common(3, outputs, 5);
    p.weight = bytes((size_t)9 * outputs * (depthwise ? 1 : 5), 13);
    p.bias = std::vector<int32_t>{3, -5, 7, 0, 1};
    // The list is written for five channels and cut to the output count, so two outputs keep 3 and
    // -5. More than five outputs would get zeros for the rest.
    p.bias.resize(outputs);
    p.filterQuantizedParam = quant(120, 0.02f);
    p.inputQuantizedParam = quant(130, 0.05f);
    p.outputQuantizedParam = quant(110, 0.1f);
    OpHarness h(type);
    // Five channels take two groups of four in the packed form, which leaves three padding lanes
    // in the second group.
    h.param(std::move(p)).input("x", {1, 5, 3, 4}, bytes(60), f).output("y");
    return h;
}

// A 2 x 2 uint8 pooling of stride 1, SAME padding, over x [1, 3, 3, 5] declared f.
template <typename P>
OpHarness uint8Pool(OpType type, KVX_DATA_FORMAT f) {
    P p;
    p.kernelX = p.kernelY = 2;
    p.strideX = p.strideY = 1;
    p.padType = PadMode_SAME;
    // 255 is the top of the uint8 range, so the upper activation bound clips nothing.
    p.outputActivationMax = 255;
    OpHarness h(type);
    h.param(p).input("x", {1, 3, 3, 5}, bytes(45), f).output("y");
    return h;
}

// x (declared f) -> FloatToInt8 (x / 0.125) -> `op` on 8-bit levels (none: straight on)
// -> Int8ToFloat (x 0.125) -> y.
OpHarness int8Chain(KVX_DATA_FORMAT f, const std::vector<int>& shape, kvxtest::OpPtr op, int operands = 1) {
    kvxtest::NetBuilder b;
    InputParamT input;
    input.dims = shape;
    // The format belongs to the model's own input operator here. The later h.input() call passes
    // values and no format.
    input.dataFormat = f;
    b.add(kvxtest::makeOp(OpType_Input, {}, {b.tensor("x")}, std::move(input), "x"));
    b.add(kvxtest::makeOp(OpType_FloatToInt8, {b.tensor("x")}, {b.tensor("q")}, int8Scale(8.0f), "quant"));
    std::string levels = "q";
    if (op != nullptr) {
        // The indexes have to be set before the operator is moved into the builder.
        op->inputIndexes.assign((size_t)operands, b.tensor("q"));
        op->outputIndexes = {b.tensor("r")};
        b.add(std::move(op));
        levels = "r";
    }
    b.add(kvxtest::makeOp(OpType_Int8ToFloat, {b.tensor(levels)}, {b.tensor("y")}, int8Scale(0.125f), "dequant"));
    b.output("y");
    auto h = OpHarness::ofModel(b.finish());
    h.input("x", shape, kX).output("y");
    return h;
}

// x and y (declared f) 8-bit quantized, scale 0.25: the float convolution runs on levels.
OpHarness int8Convolution(KVX_DATA_FORMAT f, OpType type, int group) {
    Convolution2DParamT p;
    // Grouped, three outputs stay one per channel; ungrouped, six outputs each read all three
    // inputs. With a 1 x 1 kernel that makes 3 x 3 / 3 = 3 weights or 6 x 3 = 18.
    p.common = common(1, 3 * (group > 1 ? 1 : 2), 3, group);
    const int weights = p.common->outputCount * 3 / group;
    p.quantizedWeights.reset(new WeightQuantParamT);
    p.quantizedWeights->encoding = WeightEncoding_INT8;
    // The expression stays within -5 to 5: i = 0, 1, 2, 3 give -5, 0, 5, -1. At the scale of 0.125
    // the first one stands for -0.625.
    for (int i = 0; i < weights; ++i) p.quantizedWeights->encodedWeights.push_back((int8_t)(i * 5 % 11 - 5));
    p.quantizedWeights->scales = std::vector<float>(p.common->outputCount, 0.125f);
    p.quantizedWeights->scaleMultiplier = 1.0f;
    p.quantizedWeights->inputScale = 0.25f;
    p.quantizedWeights->outputScale = 0.25f;
    p.bias.assign(p.common->outputCount, 0.5f);
    OpHarness h(type);
    // The model is written as a float convolution; the quantization of x and y is what turns it to
    // levels. At a scale of 0.25 each value of kX is a whole level from -12 to 11.
    h.param(std::move(p)).input("x", kShape, kX, f).output("y").quantization("x", 0.25f, 0).quantization("y", 0.25f, 0);
    return h;
}

// Builds the whole table anew on each call. Where an operator has an axis, it is often the channel
// axis, the one whose elements the packed form spreads over lanes. Operands declared f vary
// between the two builds; those without a format are plain in both.
std::vector<LayoutCase> cases() {
    std::vector<LayoutCase> rows;
    auto add = [&](std::string name, OpType type, Build build) {
        LayoutCase c;
        c.name = std::move(name);
        c.type = type;
        c.build = std::move(build);
        rows.push_back(std::move(c));
        // This pointer is good only until the next add(), which may reallocate rows. Callers use
        // it at once, and the ArgMax rows assign it again after their second add().
        return &rows.back();
    };
    add("CropAndResize", OpType_CropAndResize, [](KVX_DATA_FORMAT f) {
        CropAndResizeParamT p;
        OpHarness h(OpType_CropAndResize);
        h.input("x", {1, 3, 4, 2}, distinct(24), f)
            .constant("boxes", {2, 4}, std::vector<float>{0, 0, 1, 1, 0.25f, 0.5f, 0.75f, 1})
            .constant("ids", {2}, std::vector<int32_t>{0, 0})
            .constant("size", {2}, std::vector<int32_t>{2, 3})
            .param(p)
            .output("y");
        return h;
    });
    for (OpType type : {OpType_ArgMax, OpType_ArgMin}) {
        // The packed form ranks: with topK 1 its float indexes are the plain form's.
        auto row = add(EnumNameOpType(type), type, [type](KVX_DATA_FORMAT f) {
            // Axis 1 is the packed axis. A padding lane taken for a fourth channel could win the
            // ranking and give the index 3, which does not exist.
            ArgMaxParamT p;
            p.axis = 1;
            p.topK = 1;
            return unary(type, p, kShape, kX, f);
        });
        row->valuesOnly = true;
        row = add(std::string(EnumNameOpType(type)) + " rank 2", type, [type](KVX_DATA_FORMAT f) {
            ArgMaxParamT p;
            p.axis = 1;
            p.topK = 1;
            // With two dimensions the channels are the last axis: eight rows of three, each padded
            // to four when packed.
            return unary(type, p, {8, 3}, kX, f);
        });
        row->valuesOnly = true;
    }
    add("Scale", OpType_Scale, [](KVX_DATA_FORMAT f) {
        ScaleParamT p;
        // The factors differ per channel in size and sign, so a channel read from the wrong lane
        // changes the output.
        p.scaleData = {0.5f, -1.0f, 2.0f};
        p.biasData = {1.0f, 0.0f, -2.0f};
        return unary(OpType_Scale, p, kShape, kX, f);
    });
    add("Select", OpType_Select, [](KVX_DATA_FORMAT f) {
        std::vector<int32_t> c(24);
        // Every third element is nonzero. The condition is packed along with a and b, so all three
        // must be read in the same element order.
        for (size_t i = 0; i < c.size(); ++i) c[i] = (int)(i % 3 == 0);
        OpHarness h(OpType_Select);
        h.input("c", kShape, c, f).input("a", kShape, kX, f).input("b", kShape, distinct(25), f).output("y");
        return h;
    });
    add("Softmax", OpType_Softmax, [](KVX_DATA_FORMAT f) {
        AxisParamT p;
        p.axis = 1;
        return unary(OpType_Softmax, p, kShape, kX, f);
    });
    add("DetectionPostProcess", OpType_DetectionPostProcess, [](KVX_DATA_FORMAT f) {
        DetectionPostProcessParamT p;
        p.maxDetections = 2;
        p.maxClassesPerDetection = 1;
        p.nmsScoreThreshold = 0.1f;
        p.iouThreshold = 0.5f;
        p.numClasses = 2;
        p.centerSizeEncoding = {10, 10, 5, 5};
        OpHarness h(OpType_DetectionPostProcess);
        h.param(p)
            .input("enc", {1, 2, 4}, std::vector<float>{0, 0, 0, 0, 5, -2, 1, 0.5f}, f)
            .input("cls", {1, 2, 3}, std::vector<float>{0.99f, 0.3f, 0.6f, 0.0f, 0.7f, 0.2f}, f)
            .input("anc", {2, 4}, std::vector<float>{0.5f, 0.5f, 1, 1, 2.5f, 2.5f, 1, 2}, f)
            .output("boxes")
            .output("classes")
            .output("scores")
            .output("count");
        return h;
    });
    add("Cast", OpType_Cast, [](KVX_DATA_FORMAT f) {
        CastParamT p;
        p.dstType = DataType_INT32;
        return unary(OpType_Cast, p, kShape, kX, f);
    });
    add("Proposal", OpType_Proposal, [](KVX_DATA_FORMAT f) {
        ProposalParamT p;
        p.featStride = 16;
        p.baseSize = 16;
        p.afterNmsTopN = 3;
        p.nmsThreshold = 0.5f;
        // One ratio times one scale makes a single anchor per position, which is why score has 2
        // channels and delta has 4.
        p.ratios.reset(new BlobT);
        p.ratios->float32s = {1.0f};
        p.scales.reset(new BlobT);
        p.scales->float32s = {1.0f};
        OpHarness h(OpType_Proposal);
        h.param(std::move(p))
            .input("score", {1, 2, 2, 2}, std::vector<float>{0, 0, 0, 0, 0.9f, 0.8f, 0.7f, 0.6f}, f)
            .input("delta", {1, 4, 2, 2}, distinct(16), f)
            .input("info", {3}, std::vector<float>{32, 32, 1}, f)
            .output("rois")
            .output("scores");
        return h;
    });
    add("Interp", OpType_Interp, [](KVX_DATA_FORMAT f) {
        InterpParamT p;
        p.resizeType = 2;
        p.outputWidth = 3;
        p.outputHeight = 5;
        return unary(OpType_Interp, p, kShape, kX, f);
    });
    add("GridSample", OpType_GridSample, [](KVX_DATA_FORMAT f) {
        GridSampleParamT p;
        OpHarness h(OpType_GridSample);
        h.param(p)
            .input("x", kShape, kX, f)
            .input("g", {2, 3, 1, 2}, std::vector<float>{-1, -1, 0.5f, 0, 0.25f, 1, 1, 1, -0.5f, 0.5f, 0, 0}, f)
            .output("y");
        return h;
    })->sweep = true;
    add("DetectionOutput", OpType_DetectionOutput, [](KVX_DATA_FORMAT f) {
        DetectionOutputParamT p;
        p.classCount = 3;
        p.nmsThreshold = 1.0f / 3.0f;
        p.keepTopK = 2;
        p.confidenceThreshold = 0.2f;
        OpHarness h(OpType_DetectionOutput);
        h.param(p)
            .input("loc", {1, 8, 1, 1}, std::vector<float>(8, 0.0f), f)
            .input("conf", {1, 6, 1, 1}, std::vector<float>{0.99f, 0.9f, 0.2f, 0.99f, 0.8f, 0.95f}, f)
            .input("prior", {1, 2, 8, 1},
                   std::vector<float>{0, 0, 1, 1, 0.5f, 0, 1.5f, 1, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f}, f)
            .output("y");
        return h;
    });
    add("UnravelIndex", OpType_UnravelIndex, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_UnravelIndex);
        // Flat indexes into a 3 x 4 shape, so each has to stay below 12: 7 becomes (1, 3) and 11
        // becomes (2, 3).
        h.input("x", {2, 3}, std::vector<int32_t>{7, 0, 5, 11, 3, 2}, f)
            .constant("d", {2}, std::vector<int32_t>{3, 4})
            .output("y");
        return h;
    });
    add("MatMul", OpType_MatMul, [](KVX_DATA_FORMAT f) {
        MatMulParamT p;
        OpHarness h(OpType_MatMul);
        // Here the packed axis is the columns: five in a and six in b, both padded to eight.
        h.param(p).input("a", {3, 5}, distinct(15), f).input("b", {5, 6}, distinct(30), f).output("y");
        return h;
    });
    add("MatMul batched", OpType_MatMul, [](KVX_DATA_FORMAT f) {
        MatMulParamT p;
        OpHarness h(OpType_MatMul);
        h.param(p).input("a", kShape, kX, f).constant("b", {2, 3, 2, 2}, distinct(25)).output("y");
        return h;
    });
    add("MatMul batched broadcast", OpType_BatchMatMul, [](KVX_DATA_FORMAT f) {
        BatchMatMulParamT p;
        OpHarness h(OpType_BatchMatMul);
        // b lines up with the last three axes of a and repeats over the leading 2. Its packed axis
        // is the rows of its matrices, while that of a is a batch axis, so each operand needs its
        // own conversion.
        h.param(p).input("a", kShape, kX, f).input("b", {3, 2, 3}, distinct(18), f).output("y");
        return h;
    });
    add("Moments", OpType_Moments, [](KVX_DATA_FORMAT f) {
        MomentsParamT p;
        p.dim = {2, 3};
        OpHarness h(OpType_Moments);
        h.param(p).input("x", kShape, kX, f).output("mean").output("var");
        return h;
    });
    add("Segment", OpType_Segment, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_Segment);
        // Both batches belong to segment 0, so the result joins rows that lie a whole batch apart.
        h.input("x", kShape, kX, f).constant("ids", {2}, std::vector<int32_t>{0, 0}).output("y");
        return h;
    })->sweep = true;
    add("InstanceNorm", OpType_InstanceNorm, [](KVX_DATA_FORMAT f) {
        InstanceNormParamT p;
        p.channels = 3;
        p.scaleData = {0.5f, 2.0f, -1.0f};
        p.biasData = {0.0f, 1.0f, 0.25f};
        OpHarness h(OpType_InstanceNorm);
        h.param(p)
            .input("x", kShape, kX, f)
            .input("mean", {2, 3, 1, 1}, distinct(6), f)
            .input("var", {2, 3, 1, 1}, std::vector<float>{1, 2, 0.5f, 0.25f, 4, 1}, f)
            .output("y");
        return h;
    });
    add("QuantizedLogistic", OpType_QuantizedLogistic, [](KVX_DATA_FORMAT f) {
        QuantizedLogisticParamT p;
        p.inputQuantizedParam = quant(100, 1.0f / 16);
        OpHarness h(OpType_QuantizedLogistic);
        h.param(std::move(p)).input("x", {1, 6, 2, 2}, bytes(24), f).output("y");
        return h;
    });
    add("Where", OpType_Where, [](KVX_DATA_FORMAT f) {
        std::vector<float> c(24, 0.0f);
        // The output lists the positions of the nonzero elements, so it depends directly on the
        // order of the scan. Reading packed memory in sequence would report other coordinates.
        for (int i : {1, 6, 7, 17, 23}) c[i] = 1.0f;
        return plainUnary(OpType_Where, f, kShape, c);
    });
    add("QuantizedMaxPool", OpType_QuantizedMaxPool,
        [](KVX_DATA_FORMAT f) { return uint8Pool<QuantizedMaxPoolParamT>(OpType_QuantizedMaxPool, f); });
    add("Deconvolution", OpType_Deconvolution, [](KVX_DATA_FORMAT f) {
        return unary(OpType_Deconvolution, convolution(2, 2, 3, 1), kShape, kX, f);
    });
    add("BinaryOp", OpType_BinaryOp, [](KVX_DATA_FORMAT f) {
        BinaryOpParamT p;
        p.opType = BinaryOpOperation_SUB;
        OpHarness h(OpType_BinaryOp);
        // b broadcasts over the last three axes of a, so its packed axis has extent 1 and is not
        // the channel axis of a. Subtraction also shows swapped operands, which a sum would hide.
        h.param(p).input("a", kShape, kX, f).input("b", {3, 1, 2}, distinct(6), f).output("y");
        return h;
    });
    add("QuantizedDepthwiseConv2D", OpType_QuantizedDepthwiseConv2D,
        [](KVX_DATA_FORMAT f) { return uint8Convolution(OpType_QuantizedDepthwiseConv2D, 5, f); });
    add("QuantizedSoftmax", OpType_QuantizedSoftmax, [](KVX_DATA_FORMAT f) {
        QuantizedSoftmaxParamT p;
        p.beta = 1.0f;
        p.inputScale = 0.1f;
        OpHarness h(OpType_QuantizedSoftmax);
        h.param(p).input("x", {2, 6}, bytes(12), f).output("y");
        return h;
    });
    add("Pooling", OpType_Pooling, [](KVX_DATA_FORMAT f) {
        PoolingParamT p;
        p.kernelX = p.kernelY = 2;
        p.strideX = p.strideY = 1;
        p.type = PoolType_AVEPOOL;
        return unary(OpType_Pooling, p, kShape, kX, f);
    });
    add("Det", OpType_Det, [](KVX_DATA_FORMAT f) {
        return plainUnary(OpType_Det, f, {2, 3, 3},
                          std::vector<float>{2, 1, 0, 1, 3, 1, 0, 1, 4, 1, 2, 3, 0, 1, 4, 5, 6, 0});
    });
    add("Histogram", OpType_Histogram, [](KVX_DATA_FORMAT f) {
        ArgMaxParamT p;
        p.withValues = 4;
        p.topK = 3;
        p.axis = -1;
        p.uniformThreshold = -3;
        return unary(OpType_Histogram, p, kShape, kX, f);
    });
    // The one row with a refusal: this model, which has no parameter, must fail with the same code
    // in both declarations.
    add("Plugin", OpType_Plugin, [](KVX_DATA_FORMAT f) { return plainUnary(OpType_Plugin, f); })->refusal =
        ERROR_COMPUTE_SIZE;
    add("Int8ToFloat", OpType_Int8ToFloat, [](KVX_DATA_FORMAT f) {
        return int8Chain(f, kShape, nullptr);
    });
    add("DynamicQuant", OpType_DynamicQuant, [](KVX_DATA_FORMAT f) {
        // All positive: a padding lane read as a value would lower the minimum.
        std::vector<float> x = kX;
        // kX starts at -3, so the shift puts x between 0.125 and 5.875.
        for (auto& v : x) v += 3.125f;
        OpHarness h(OpType_DynamicQuant);
        h.input("x", kShape, x, f).output("y").output("scale").output("zero");
        return h;
    });
    for (OpType type : {OpType_ROIAlign, OpType_ROIPooling}) {
        add(EnumNameOpType(type), type, [type](KVX_DATA_FORMAT f) {
            ROIPoolingParamT p;
            p.pooledHeight = 2;
            p.pooledWidth = 2;
            p.spatialScale = 1.0f;
            p.samplingRatio = 2;
            OpHarness h(type);
            h.param(p)
                .input("x", {2, 3, 4, 5}, distinct(120 + 1), f)
                .input("r", {2, 5}, std::vector<float>{0, 0.5f, 0.5f, 3, 2.5f, 1, 1, 0, 4, 3}, f)
                .output("y");
            return h;
        });
    }
    add("TopKV2", OpType_TopKV2, [](KVX_DATA_FORMAT f) {
        TopKV2ParamT p;
        OpHarness h(OpType_TopKV2);
        h.param(p).input("x", kShape, kX, f).constant("k", {1}, std::vector<int32_t>{1}).output("v").output("i");
        return h;
    });
    add("Reduction", OpType_Reduction, [](KVX_DATA_FORMAT f) {
        ReductionParamT p;
        p.operation = ReductionType_MAXIMUM;
        // The maximum over the channels exposes padding. The first position holds -3, -2 and -1; a
        // padding lane of 0 counted as a channel would give 0 instead of -1.
        p.dims = {1};
        return unary(OpType_Reduction, p, kShape, kX, f);
    });
    add("UnaryOp", OpType_UnaryOp, [](KVX_DATA_FORMAT f) {
        UnaryOpParamT p;
        p.opType = UnaryOpOperation_SQUARE;
        return unary(OpType_UnaryOp, p, kShape, kX, f);
    });
    add("ReLU", OpType_ReLU, [](KVX_DATA_FORMAT f) {
        ReLUParamT p;
        p.slope = 0.25f;
        return unary(OpType_ReLU, p, kShape, kX, f);
    });
    add("PReLU", OpType_PReLU, [](KVX_DATA_FORMAT f) {
        PReluParamT p;
        p.slopeCount = 3;
        // One slope per channel, each different, so the channel order matters.
        p.slope = {0.5f, -1.0f, 0.25f};
        return unary(OpType_PReLU, p, kShape, kX, f);
    });
    add("ReLU6", OpType_ReLU6, [](KVX_DATA_FORMAT f) {
        ReLU6ParamT p;
        // Both bounds lie inside the range of kX, so the lower and the upper clamp each take
        // effect.
        p.minValue = -1.0f;
        p.maxValue = 1.5f;
        return unary(OpType_ReLU6, p, kShape, kX, f);
    });
    add("Unique", OpType_Unique, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_Unique);
        // Given as a constant because the output length depends on the values. Four of the six are
        // different: 5, 7, 9 and 1. A padding lane taken for data could add a value or shift the
        // indexes.
        h.constant("x", {2, 3}, std::vector<int32_t>{5, 7, 5, 9, 7, 1}, f).output("v").output("i");
        return h;
    });
    add("ImageProcess", OpType_ImageProcess, [](KVX_DATA_FORMAT f) {
        ImageProcessParamT p;
        p.filter = 1;
        p.srcFormat = 1;
        p.dstFormat = 2;
        p.mean = {10.0f, 20.0f, 30.0f, 40.0f};
        p.scale = {0.5f, 0.25f, 2.0f, 1.0f};
        p.transform = {2, 0, 0, 0, 2, 0, 0, 0, 1};
        p.shape = {1, 3, 3, 2};
        p.outputType = DataType_FLOAT;
        OpHarness h(OpType_ImageProcess);
        h.param(p).input("image", {1, 3, 6, 4}, bytes(72), f).output("y");
        return h;
    });
    // The row stands for the int8 kernel, while the model holds a ConvolutionDepthwise whose x and
    // y are quantized. Three groups give one weight per channel.
    add("DepthwiseConvInt8", OpType_DepthwiseConvInt8, [](KVX_DATA_FORMAT f) {
        return int8Convolution(f, OpType_ConvolutionDepthwise, 3);
    });
    add("OneHot", OpType_OneHot, [](KVX_DATA_FORMAT f) {
        OneHotParamT p;
        OpHarness h(OpType_OneHot);
        h.param(p)
            .input("idx", {2, 3}, std::vector<int32_t>{0, 2, 1, 3, 2, 0}, f)
            .constant("depth", {1}, std::vector<int32_t>{3})
            .constant("on", {1}, std::vector<float>{1.0f})
            .constant("off", {1}, std::vector<float>{-1.0f})
            .output("y");
        return h;
    });
    add("PoolInt8", OpType_PoolInt8, [](KVX_DATA_FORMAT f) {
        PoolingParamT p;
        p.kernelX = p.kernelY = 2;
        p.strideX = p.strideY = 1;
        return int8Chain(f, kShape, kvxtest::makeOp(OpType_PoolInt8, {}, {}, p, "pool"));
    });
    add("MatrixBandPart", OpType_MatrixBandPart, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_MatrixBandPart);
        h.input("x", {2, 3, 4}, kX, f)
            .constant("lo", {1}, std::vector<int32_t>{1})
            .constant("up", {1}, std::vector<int32_t>{0})
            .output("y");
        return h;
    });
    add("QuantizedAdd", OpType_QuantizedAdd, [](KVX_DATA_FORMAT f) {
        QuantizedAddParamT p;
        p.input1QuantizedParam = quant(0, 0.5f);
        p.input2QuantizedParam = quant(3, 0.25f);
        p.outputQuantizedParam = quant(7, 0.5f);
        OpHarness h(OpType_QuantizedAdd);
        h.param(std::move(p)).input("a", kShape, bytes(24), f).input("b", kShape, bytes(24, 5), f).output("y");
        return h;
    });
    add("DeconvolutionDepthwise", OpType_DeconvolutionDepthwise, [](KVX_DATA_FORMAT f) {
        return unary(OpType_DeconvolutionDepthwise, convolution(2, 3, 3, 3), kShape, kX, f);
    });
    add("FloatToInt8", OpType_FloatToInt8,
        [](KVX_DATA_FORMAT f) { return int8Chain(f, {2, 3, 2, 3}, nullptr); });
    add("LinSpace", OpType_LinSpace, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_LinSpace);
        // The seven points from -1 to 2 are 0.5 apart.
        h.input("start", {1}, std::vector<float>{-1.0f}, f)
            .input("stop", {1}, std::vector<float>{2.0f}, f)
            .constant("num", {1}, std::vector<int32_t>{7})
            .output("y");
        return h;
    });
    add("NonMaxSuppressionV2", OpType_NonMaxSuppressionV2, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_NonMaxSuppressionV2);
        // The first two boxes share 0.9 of a union of 1.1, about 0.82, which is over the limit of
        // 0.5. The lower score of the two is dropped and the third box, which touches neither, is
        // kept.
        h.input("boxes", {3, 4}, std::vector<float>{0, 0, 1, 1, 0, 0.1f, 1, 1.1f, 2, 2, 3, 3}, f)
            .input("scores", {3}, std::vector<float>{0.9f, 0.8f, 0.7f}, f)
            .constant("max", {1}, std::vector<int32_t>{3})
            .constant("iou", {1}, std::vector<float>{0.5f})
            .output("y");
        return h;
    });
    add("Dequantize", OpType_Dequantize, [](KVX_DATA_FORMAT f) {
        DequantizeParamT p;
        p.inputQuantizedParam = quant(3, 0.5f);
        p.type = DataType_QUINT8;
        OpHarness h(OpType_Dequantize);
        h.param(std::move(p))
            .input("x", kShape, bytes(24), f)
            .constant("min", {1}, std::vector<float>{-2.0f})
            .constant("max", {1}, std::vector<float>{6.0f})
            .output("y");
        return h;
    });
    add("Raster", OpType_Raster, [](KVX_DATA_FORMAT f) {
        // The regions of a model's raster address its tensors' logical elements.
        ExtraParamT extra;
        std::unique_ptr<AttributeT> region(new AttributeT), shape(new AttributeT);
        region->key = "region";
        region->list.reset(new AttributeListT);
        // src offset, strides; dst offset, strides; sizes: the transpose of the two middle axes.
        region->list->ints = {0, 12, 4, 1, 0, 12, 1, 3, 2, 3, 4};
        shape->key = "shape";
        shape->list.reset(new AttributeListT);
        shape->list->ints = {2, 4, 3};
        extra.attr.emplace_back(std::move(region));
        extra.attr.emplace_back(std::move(shape));
        return unary(OpType_Raster, std::move(extra), {2, 3, 4}, kX, f);
    });
    add("While", OpType_While, [](KVX_DATA_FORMAT f) {
        // y = x + x over the elements of the logical order, one row of four per iteration.
        LoopParamT loop;
        // Tensor 0 is x and tensor 1 is the result.
        loop.tensorNumber = 2;
        loop.inputIndexes = {0};
        loop.outputIndexes = {1};
        loop.loopNumber = 6;
        std::unique_ptr<LoopCommandT> step(new LoopCommandT);
        step->op.reset(new OpT);
        step->op->type = OpType_BinaryOp;
        BinaryOpParamT add;
        add.opType = BinaryOpOperation_ADD;
        step->op->param.Set(add);
        // The result comes first, then the two operands, which are both x.
        step->indexes = {1, 0, 0};
        for (int v = 0; v < 3; ++v) {
            std::unique_ptr<TensorViewT> view(new TensorViewT);
            view->stride = {4, 4, 1};
            step->view.push_back(std::move(view));
        }
        // Each iteration handles four elements and moves on by four: iteration 2 covers elements 8
        // to 11, and six iterations cover all 24. The loop number, size and steps must keep this
        // product equal to the element count.
        step->size = {1, 1, 4};
        step->steps = {4, 4, 4};
        step->iterIndexes = {-1, -1, -1};
        loop.commands.push_back(std::move(step));
        // The result tensor exists only inside the loop's description, so its shape is given here.
        std::unique_ptr<TensorInfoT> info(new TensorInfoT);
        info->index = 1;
        info->blob.reset(new BlobT);
        info->blob->dims = {2, 3, 4};
        loop.extraTensorInfos.push_back(std::move(info));
        return unary(OpType_While, std::move(loop), {2, 3, 4}, kX, f);
    });
    add("ConvolutionDepthwise", OpType_ConvolutionDepthwise, [](KVX_DATA_FORMAT f) {
        return unary(OpType_ConvolutionDepthwise, convolution(3, 3, 3, 3), kShape, kX, f);
    });
    add("Range", OpType_Range, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_Range);
        // The sequence is 0.5, 1, 1.5, 2, 2.5; the limit itself is left out.
        h.constant("start", {1}, std::vector<float>{0.5f}, f)
            .constant("limit", {1}, std::vector<float>{3.0f}, f)
            .constant("delta", {1}, std::vector<float>{0.5f}, f)
            .output("y");
        return h;
    });
    add("TfQuantizedConv2D", OpType_TfQuantizedConv2D,
        [](KVX_DATA_FORMAT f) { return uint8Convolution(OpType_TfQuantizedConv2D, 2, f); });
    add("Interp3D", OpType_Interp3D, [](KVX_DATA_FORMAT f) {
        InterpParamT p;
        p.resizeType = 1;
        p.depthScale = 1.0f / 1.5f;
        p.heightScale = 0.5f;
        p.widthScale = 1.0f;
        OpHarness h(OpType_Interp3D);
        // Five dimensions: three channels followed by depth, height and width, so a packed
        // conversion has to count all three extents after the channels.
        h.param(p).input("x", {1, 3, 2, 2, 2}, kX, f).output("y");
        return h;
    });
    add("QuantizedAvgPool", OpType_QuantizedAvgPool,
        [](KVX_DATA_FORMAT f) { return uint8Pool<QuantizedAvgPoolParamT>(OpType_QuantizedAvgPool, f); });
    add("Convolution", OpType_Convolution, [](KVX_DATA_FORMAT f) {
        return unary(OpType_Convolution, convolution(3, 5, 3, 1), kShape, kX, f);
    });
    add("ConvInt8", OpType_ConvInt8, [](KVX_DATA_FORMAT f) {
        return int8Convolution(f, OpType_Convolution, 1);
    });
    add("RNNSequenceGRU", OpType_RNNSequenceGRU, [](KVX_DATA_FORMAT f) {
        RNNSequenceGRUParamT p;
        p.numUnits = 2;
        p.keepAllOutputs = true;
        OpHarness h(OpType_RNNSequenceGRU);
        h.param(std::move(p))
            .input("x", {2, 3, 3}, distinct(18), f)
            .constant("wg", {5, 4}, distinct(20))
            .constant("bg", {4}, distinct(4))
            .constant("wc", {5, 2}, distinct(10))
            .constant("bc", {2}, distinct(2))
            .constant("rb", {6}, distinct(6))
            .output("y")
            .output("h");
        return h;
    });
    add("Eltwise", OpType_Eltwise, [](KVX_DATA_FORMAT f) {
        EltwiseParamT p;
        p.type = EltwiseType_SUM;
        // Different coefficients make the operands distinguishable: swapping a and b would change
        // the sum.
        p.coeff = {0.5f, 2.0f};
        OpHarness h(OpType_Eltwise);
        h.param(p).input("a", kShape, kX, f).input("b", kShape, distinct(25), f).output("y");
        return h;
    });
    for (OpType type : {OpType_RandomUniform, OpType_RandomNormal}) {
        add(EnumNameOpType(type), type, [type](KVX_DATA_FORMAT f) {
            RandomUniformParamT p;
            // The outputs are compared byte for byte, so both models have to draw the same
            // numbers, which fixed seeds allow.
            p.seed = 3;
            p.seed2 = 5;
            OpHarness h(type);
            h.param(p).constant("shape", {2}, std::vector<int32_t>{3, 4}, f).output("y");
            return h;
        });
    }
    add("SetDiff1D", OpType_SetDiff1D, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_SetDiff1D);
        // Removing 2 and 5 leaves 1, 3 and 8. As in the Unique row, the length of the output
        // depends on the values, and x is a matrix so that packing pads its rows.
        h.constant("x", {2, 3}, std::vector<int32_t>{1, 2, 2, 3, 5, 8}, f)
            .constant("y", {2}, std::vector<int32_t>{2, 5}, f)
            .output("o");
        return h;
    });
    add("EltwiseInt8", OpType_EltwiseInt8, [](KVX_DATA_FORMAT f) {
        EltwiseInt8ParamT p;
        // Each of the three quantization blocks gets its own object with one scale per channel. A
        // kernel that took a scale from the wrong lane would give other levels.
        for (auto q : {&p.input0Quant, &p.input1Quant, &p.outputQuant}) {
            q->reset(new Int8QuantParamT);
            (*q)->tensorScale = {0.5f, 1.0f, 2.0f};
        }
        // Two operands mean that q is added to itself.
        return int8Chain(f, kShape, kvxtest::makeOp(OpType_EltwiseInt8, {}, {}, std::move(p), "sum"), 2);
    });
    add("Svd", OpType_Svd, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_Svd);
        h.input("a", {4, 3}, distinct(12), f).output("w").output("u").output("vt");
        return h;
    });
    add("LayerNorm", OpType_LayerNorm, [](KVX_DATA_FORMAT f) {
        LayerNormParamT p;
        p.axis = {-1};
        p.epsilon = 1e-5f;
        // The last axis has extent 2, so gamma and beta hold two entries each.
        p.gamma = {0.5f, 1.0f};
        p.beta = {0.25f, -1.0f};
        return unary(OpType_LayerNorm, p, kShape, kX, f);
    });
    add("LayerNorm axis 1", OpType_LayerNorm, [](KVX_DATA_FORMAT f) {
        LayerNormParamT p;
        // Normalizing over the channels gathers values from different lanes. No gamma or beta is
        // set in this row.
        p.axis = {1};
        p.epsilon = 1e-5f;
        return unary(OpType_LayerNorm, p, kShape, kX, f);
    })->sweep = true;
    add("Const", OpType_Const, [](KVX_DATA_FORMAT f) {
        // A constant declared packed holds its values packed.
        BinaryOpParamT sum;
        OpHarness h(OpType_BinaryOp);
        // Only the constant follows f. The addition of a plain x brings the two layouts together
        // in one operator.
        h.param(sum).constant("c", kShape, kX, f).input("x", kShape, distinct(25)).output("y");
        return h;
    });
    add("TrainableParam", OpType_TrainableParam, [](KVX_DATA_FORMAT f) {
        // Its blob holds the values in the layout it declares.
        auto bytes = HostTensor::of("c", kShape, kX);
        // Only the stored order changes. The blob's extents stay logical, and its format tells the
        // reader how to take the values.
        if (f == kPacked) bytes.bytes = kvxtest::packedBytes(bytes);
        BlobT blob;
        blob.dims = kShape;
        blob.dataFormat = f;
        blob.float32s = bytes.values<float>();
        kvxtest::NetBuilder b;
        b.add(kvxtest::makeOp(OpType_TrainableParam, {}, {b.tensor("c")}, std::move(blob), "c"));
        b.output("c");
        auto h = OpHarness::ofModel(b.finish());
        h.output("c");
        return h;
    });
    // Lowerings that build loops and regions from the logical extents.
    add("GatherND", OpType_GatherND, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_GatherND);
        // The index pairs pick the planes x[1, 1] and x[0, 2], each 2 x 2. Channel 2 of batch 0 is
        // found in another lane, not in a following plane, when x is packed.
        h.input("x", kShape, kX, f).constant("i", {2, 2}, std::vector<int32_t>{1, 1, 0, 2}).output("y");
        return h;
    })->sweep = true;
    add("GatherElements", OpType_GatherElements, [](KVX_DATA_FORMAT f) {
        std::vector<int32_t> idx(24);
        // The result lies between 0 and 2, the valid indexes along the channel axis.
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = (int)((i * 5) % 3);
        OpHarness h(OpType_GatherElements);
        h.input("x", kShape, kX, f)
            .constant("i", kShape, idx)
            .constant("axis", {1}, std::vector<int32_t>{1})
            .output("y");
        return h;
    });
    add("GatherV2", OpType_GatherV2, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_GatherV2);
        h.input("x", kShape, kX, f)
            .constant("i", {4}, std::vector<int32_t>{2, 0, 1, 2})
            .constant("axis", {1}, std::vector<int32_t>{1})
            .output("y");
        return h;
    });
    add("ScatterNd", OpType_ScatterNd, [](KVX_DATA_FORMAT f) {
        OpHarness h(OpType_ScatterNd);
        // The first 2 x 2 slice of u belongs at [1, 1] and the second at [0, 2]. Both u and the
        // base x follow f, while the shape s has to equal the shape of x.
        h.constant("i", {2, 2}, std::vector<int32_t>{1, 1, 0, 2})
            .input("u", {2, 2, 2}, distinct(8), f)
            .constant("s", {4}, std::vector<int32_t>{2, 3, 2, 2})
            .input("x", kShape, kX, f)
            .output("y");
        return h;
    });
    for (OpType type : {OpType_LSTM, OpType_RNN}) {
        add(EnumNameOpType(type), type, [type](KVX_DATA_FORMAT f) {
            // G counts the weight blocks per direction, four for the LSTM and one for the plain
            // RNN. It sizes w, r and b together: the LSTM has 4 x 2 x 3 = 24 input weights, the
            // RNN 6.
            const int T = 3, N = 2, I = 3, H = 2, G = type == OpType_RNN ? 1 : 4;
            LSTMParamT p;
            p.outputCount = H;
            OpHarness h(type);
            h.param(std::move(p))
                .input("x", {T, N, I}, distinct(18), f)
                .constant("w", {1, G * H, I}, distinct(G * H * I))
                .constant("r", {1, G * H, H}, distinct(G * H * H))
                .constant("b", {1, G * H}, distinct(G * H))
                .output("y")
                .output("h");
            if (type == OpType_LSTM) h.output("c");
            return h;
        });
    }
    add("Col2Im", OpType_Col2Im, [](KVX_DATA_FORMAT f) {
        Convolution2DParamT param;
        param.common.reset(new Convolution2DCommonT);
        param.common->kernelX = param.common->kernelY = 2;
        param.common->outputCount = 3;
        OpHarness h(OpType_Col2Im);
        h.param(std::move(param))
            .input("col", {2, 12, 4}, distinct(97), f)
            .constant("size", {2}, std::vector<int32_t>{3, 3})
            .output("o");
        return h;
    });
    add("CumSum", OpType_CumSum, [](KVX_DATA_FORMAT f) {
        CumSumParamT p;
        OpHarness h(OpType_CumSum);
        // The running sum goes over the channels, so each step moves to another lane; the padding
        // lane must take no part.
        h.param(p).input("x", kShape, kX, f).constant("axis", {1}, std::vector<int32_t>{1}).output("y");
        return h;
    });
    add("CumProd", OpType_CumProd, [](KVX_DATA_FORMAT f) {
        AxisParamT p;
        p.axis = 1;
        return unary(OpType_CumProd, p, kShape, kX, f);
    });
    return rows;
}

TEST(PackedLayoutTable, EveryOperatorAnswersAsForPlainInputs) {
    auto rows = cases();
    for (auto& row : rows) {
        expectSameAnswer(row);
    }
}

// Fails when a type listed by KVX_CPU_CREATORS has no row, so a new operator there needs an entry
// in cases(). The types go into a set, which makes the count 1 even where several rows share a
// type.
TEST(PackedLayoutTable, CoversEveryCPUCreator) {
    std::set<int> covered;
    for (auto& row : cases()) covered.insert(row.type);
#define KVX_TABLE_COVERS(TYPE, FUNCTION) EXPECT_EQ(covered.count(TYPE), 1u) << EnumNameOpType(TYPE);
    KVX_CPU_CREATORS(KVX_TABLE_COVERS)
#undef KVX_TABLE_COVERS
}

// The kept findings of packed inputs into plain-row operators: each model gives
// the values of its twin with the input declared plain.
TEST(PackedLayoutTable, PackedInputFindingsGiveTheirPlainTwinsValues) {
    for (auto type : kvxfuzz::packedInputFindingTypes()) {
        LayoutCase c;
        c.name = EnumNameOpType(type);
        c.type = type;
        c.valuesOnly = type == OpType_ArgMax || type == OpType_ArgMin;
        c.build = [type](KVX_DATA_FORMAT f) {
            auto h = OpHarness::ofModel(kvxfuzz::packedInputNet(type, f));
            // The network carries its own input declaration, so this call supplies the values. The
            // shape has to match the one built into packedInputNet() for the type.
            h.input("x", type == OpType_ArgMin ? std::vector<int>{8, 3} : kShape, kX);
            if (type == OpType_ScatterNd) {
                h.input("u", {1, 2, 2}, distinct(4));
            }
            h.output("y");
            return h;
        };
        // refusal keeps its default, so both twins have to run.
        expectSameAnswer(c);
    }
}

// Output "y" of `model` (x declared f), as numbers, after resizing x to each shape in turn.
std::vector<std::vector<double>> resizedRuns(const std::vector<uint8_t>& model,
                                             const std::vector<std::vector<int>>& shapes) {
    std::vector<std::vector<double>> results;
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
    EXPECT_NE(net, nullptr);
    // The function returns a value, and fatal gtest assertions need a void function. The failure
    // is recorded above and the empty result stops the caller at its own size check.
    if (net == nullptr) return results;
    ScheduleConfig config;
    auto session = net->createSession(config);
    auto x = net->getSessionInput(session, "x");
    for (auto& shape : shapes) {
        // The new extents take effect with resizeSession(), so the copy into x has to come after
        // it.
        net->resizeTensor(x, shape);
        EXPECT_EQ(net->resizeSession(session), ERROR_NONE);
        std::unique_ptr<Tensor> host(Tensor::create(shape, halide_type_of<float>(), nullptr, Tensor::DIMENSION_NCHW));
        // All positive: a padding lane read as a value would lower the minimum.
        for (size_t i = 0; i < host->usize() / sizeof(float); ++i) host->host<float>()[i] = distinct(25)[i % 25] + 3.5f;
        EXPECT_TRUE(x->copyFromHostTensor(host.get()));
        EXPECT_EQ(net->runSession(session), ERROR_NONE);
        auto y = net->getSessionOutput(session, "y");
        // The output shape can change with each resize, so y is fetched again and a matching plain
        // host tensor is made from it. The copy into that tensor yields logical order.
        std::unique_ptr<Tensor> out(new Tensor(y, Tensor::DIMENSION_NCHW));
        EXPECT_TRUE(y->copyToHostTensor(out.get()));
        // Only type and bytes are filled because numbers() reads nothing else.
        HostTensor values;
        values.type = out->getType();
        values.bytes.assign(out->host<uint8_t>(), out->host<uint8_t>() + out->size());
        results.push_back(numbers(values));
    }
    return results;
}

// x -> `op` -> y, with x declared `format`.
std::vector<uint8_t> oneOpNet(kvxtest::OpPtr op, KVX_DATA_FORMAT format, const std::vector<std::string>& outputs) {
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), kShape, "x", format));
    op->inputIndexes = {b.tensor("x")};
    for (auto& name : outputs) op->outputIndexes.push_back(b.tensor(name));
    b.add(std::move(op));
    b.output("y");
    return b.finish();
}

// A resize that changes the rank drops the conversions (a rank-1 packed tensor
// holds the plain bytes) and brings them back; each shape still gives the plain
// model's values.
TEST(PackedLayoutTable, ResizesAcrossRanksKeepThePlainValues) {
    // The first shape returns at the end, so a conversion dropped for the rank-1 shape has to be
    // there again.
    const std::vector<std::vector<int>> shapes = {{2, 3, 2, 2}, {24}, {3, 5, 2}, {2, 3, 2, 2}};
    LayerNormParamT norm;
    norm.axis = {-1};
    norm.epsilon = 1e-5f;
    // These are lambdas because oneOpNet() consumes its operator: each of the two models needs a
    // new one.
    auto quant = [] { return kvxtest::makeOp(OpType_DynamicQuant, {}, {}, "q"); };
    auto layer = [&] { return kvxtest::makeOp(OpType_LayerNorm, {}, {}, norm, "n"); };
    for (bool lowered : {false, true}) {
        SCOPED_TRACE(lowered ? "LayerNorm" : "DynamicQuant");
        const std::vector<std::string> outputs =
            lowered ? std::vector<std::string>{"y"} : std::vector<std::string>{"y", "scale", "zero"};
        // The operator and the shapes are the same in both calls; the declared format is the
        // single difference.
        auto want = resizedRuns(oneOpNet(lowered ? layer() : quant(), kPlain, outputs), shapes);
        auto got = resizedRuns(oneOpNet(lowered ? layer() : quant(), kPacked, outputs), shapes);
        // Stops before want[1] is read if the model could not be created.
        ASSERT_EQ(want.size(), shapes.size());
        // Also shows that numbers() knew the output type: an unknown type would give empty lists,
        // which compare as equal.
        EXPECT_EQ(want[1].size(), 24u);
        EXPECT_EQ(got, want);
    }
}

} // namespace

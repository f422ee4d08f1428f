/*
 * Builds small serialized nets in memory and gathers a chosen set of them, with file names, into
 * one list. Each net function fills its own local Builder: b.tensor turns a name into an index, so
 * operators are wired together by repeating names, b.output marks results and b.finish returns the
 * bytes. Sizes, types and counts are parameters or constants set by hand, and many disagree on
 * purpose with what the operator would need. findingModels calls the builders, attaches resize
 * scripts through withScript and appends the image calls of imageFindings. The builders after it
 * take their varying value from the caller and are not in that list.
 */
#ifndef KVX_TESTS_FUZZ_FINDING_MODELS_HPP
#define KVX_TESTS_FUZZ_FINDING_MODELS_HPP

// Small models of faults found by fuzzing the public interface, each with the call
// script that reached it. The tests build them to show each fault; the seed writer
// puts them into the fuzz corpus and, with --findings, into tests/fuzz/findings.
#include <ctype.h>
#include <math.h>
#include <string>
#include <utility>
#include <vector>
#include "fuzz/PublicApiDriver.hpp"
#include "support/ModelBuilder.hpp"

namespace kvxfuzz {

using kvxtest::makeOp;
using Builder = kvxtest::NetBuilder;

// x (NCHW float) -> Reduction `kind` over `axis` (kept dims) -> `follower` -> y.
inline std::vector<uint8_t> reductionNet(std::vector<int> dims, VostraKVX::ReductionType kind, int axis,
                                         VostraKVX::BinaryOpOperation follower, bool unaryFollower) {
    using namespace VostraKVX;
    // The reduced tensor r has two possible consumers. With unaryFollower set, r goes alone into
    // ABS and `follower` is ignored; otherwise x is used a second time, as the left operand of
    // `follower`, with r on the right.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), std::move(dims), "x", KVX_DATA_FORMAT_NCHW));
    ReductionParamT reduce;
    reduce.operation = kind;
    reduce.dims      = {axis};
    // The binary form needs the reduced axis kept as 1 so that r broadcasts against x: for x [2,
    // 4] and axis 1, r is [2, 1]. The unary form drops the axis, so x [3, 4] over axis 0 gives r
    // [4].
    reduce.keepDims  = !unaryFollower;
    b.add(makeOp(OpType_Reduction, {b.tensor("x")}, {b.tensor("r")}, reduce, "reduce"));
    if (unaryFollower) {
        UnaryOpParamT unary;
        unary.opType = UnaryOpOperation_ABS;
        b.add(makeOp(OpType_UnaryOp, {b.tensor("r")}, {b.tensor("y")}, unary, "abs"));
    } else {
        BinaryOpParamT binary;
        binary.opType = follower;
        b.add(makeOp(OpType_BinaryOp, {b.tensor("x"), b.tensor("r")}, {b.tensor("y")}, binary, "sub"));
    }
    b.output("y");
    return b.finish();
}

// A constant [1, 40, 4, 4] NCHW into a 1x1 convolution of 40 -> 8 channels: folded whole.
inline std::vector<uint8_t> constantConvolutionNet(std::vector<float>* constant = nullptr,
                                                   std::vector<float>* weights = nullptr, int channels = 40) {
    using namespace VostraKVX;
    // The net has no Input operator, so y depends on constants alone. With the default of 40
    // channels there are 40 * 16 = 640 constant values and 8 * 40 = 320 weights, one weight for
    // each pair of output and input channel.
    const int C = channels, O = 8, P = 16;
    std::vector<float> values(C * P);
    for (size_t i = 0; i < values.size(); ++i) {
        // The remainder is cast to int before 6 is taken away, because in size_t the difference
        // would wrap for remainders below 6. The values run from -1.5 to 1.5 in steps of 0.25,
        // which floats hold exactly, so a caller can compute the expected result from them.
        values[i] = (float)((int)(i % 13) - 6) * 0.25f;
    }
    Builder b;
    b.add(kvxtest::makeConst(b.tensor("k"), {1, C, 4, 4}, values, "k"));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->inputCount  = C;
    conv.common->outputCount = O;
    conv.weight.resize(O * C);
    for (size_t i = 0; i < conv.weight.size(); ++i) {
        conv.weight[i] = (float)((int)(i % 7) - 3) * 0.125f;
    }
    conv.bias.assign(O, 0.5f);
    // The optional out parameters hand the caller the very numbers stored in the net. They have to
    // be filled here, since the weights leave with conv when it is moved into the operator below.
    if (constant != nullptr) {
        *constant = values;
    }
    if (weights != nullptr) {
        *weights = conv.weight;
    }
    b.add(makeOp(OpType_Convolution, {b.tensor("k")}, {b.tensor("y")}, std::move(conv), "conv"));
    b.output("y");
    return b.finish();
}

// x [1, 2, 4, 4] -> one operator of `type` (of `inputs` inputs, all x) -> y, as a
// static-shape net: `declared` is y's stated shape.
inline std::vector<uint8_t> staticShapeNet(VostraKVX::OpType type, std::vector<int> declared,
                                           VostraKVX::DataType inputType = VostraKVX::DataType_FLOAT,
                                           VostraKVX::DataType outputType = VostraKVX::DataType_FLOAT,
                                           int inputs = 1) {
    using namespace VostraKVX;
    // The net states y's shape and element type instead of leaving them to be worked out. Nothing
    // here compares `declared` with what the operator yields, so the caller decides whether the
    // two agree.
    Builder b;
    VostraKVX::InputParamT input;
    input.dims       = {1, 2, 4, 4};
    input.dataType   = inputType;
    input.dataFormat = KVX_DATA_FORMAT_NCHW;
    b.add(makeOp(OpType_Input, {}, {b.tensor("x")}, std::move(input), "x"));
    // Each operand is the same index, that of x. The count is the caller's as well: with the
    // default of 1, a BinaryOp is built with a single operand.
    std::vector<int> in(inputs, b.tensor("x"));
    kvxtest::OpPtr op;
    switch (type) {
        case OpType_PReLU: {
            PReluParamT prelu;
            // One slope for each of x's two channels; slopeCount and the length of slope have to
            // be changed together, and with the channel count in input.dims.
            prelu.slopeCount = 2;
            prelu.slope      = {0.5f, 0.25f};
            op = makeOp(type, in, {b.tensor("y")}, prelu, "op");
            break;
        }
        case OpType_Softmax: {
            AxisParamT axis;
            axis.axis = 1;
            op = makeOp(type, in, {b.tensor("y")}, axis, "op");
            break;
        }
        case OpType_UnaryOp: {
            UnaryOpParamT unary;
            unary.opType = UnaryOpOperation_NEG;
            op = makeOp(type, in, {b.tensor("y")}, unary, "op");
            break;
        }
        case OpType_BinaryOp: {
            BinaryOpParamT binary;
            binary.opType = BinaryOpOperation_ADD;
            op = makeOp(type, in, {b.tensor("y")}, binary, "op");
            break;
        }
        case OpType_Interp: {
            InterpParamT interp;
            // Twice the 4 x 4 plane of x, so a matching declared shape is [1, 2, 8, 8].
            interp.outputWidth  = 8;
            interp.outputHeight = 8;
            interp.resizeType   = 2;
            op = makeOp(type, in, {b.tensor("y")}, interp, "op");
            break;
        }
        // Other types receive the ReLU parameter table whatever they are. An operator that reads a
        // different table needs its own case.
        default:
            op = makeOp(type, in, {b.tensor("y")}, ReLUParamT(), "op");
            break;
    }
    b.add(std::move(op));
    b.output("y");
    // The usage flag and the tensor info below belong together: the flag marks the shapes as
    // fixed, and the info, tied to y by its index, is where the shape of y is stated.
    b.net().usage = NetUsage_STATIC_SHAPE;
    std::unique_ptr<TensorInfoT> info(new TensorInfoT);
    info->index = b.tensor("y");
    info->blob.reset(new BlobT);
    // Only a description is stored, with no values. For a ReLU of x, which has 1 * 2 * 4 * 4 = 32
    // elements, a declared [1, 2, 8, 8] claims 128.
    info->blob->dims       = std::move(declared);
    info->blob->dataType   = outputType;
    info->blob->dataFormat = KVX_DATA_FORMAT_NCHW;
    b.net().tensorInfos.emplace_back(std::move(info));
    return b.finish();
}

// Two operators writing tensor "y": an arg-max and a constant, or a concat and a flatten.
inline std::vector<uint8_t> twoProducersNet(bool argMaxAndConst) {
    using namespace VostraKVX;
    // Both operators ask for the name y and so get the same index, which is all it takes to give
    // one tensor two writers.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {2, 3}, "x", KVX_DATA_FORMAT_NCHW));
    if (argMaxAndConst) {
        b.add(makeOp(OpType_ArgMax, {b.tensor("x")}, {b.tensor("y")}, ArgMaxParamT(), "argmax"));
        b.add(kvxtest::makeConst(b.tensor("y"), {1}, {1.0f}, "const"));
    } else {
        AxisParamT axis;
        axis.axis = 0;
        // Joining x [2, 3] to itself along axis 0 gives 12 elements, while the flatten of x gives
        // 6, so the two writers also disagree on the size of y.
        b.add(makeOp(OpType_Concat, {b.tensor("x"), b.tensor("x")}, {b.tensor("y")}, axis, "concat"));
        b.add(makeOp(OpType_Flatten, {b.tensor("x")}, {b.tensor("y")}, FlattenParamT(), "flatten"));
    }
    b.output("y");
    return b.finish();
}

// x of `dims` (default layout) -> Interp bilinear to 8 x 9 -> y.
inline std::vector<uint8_t> interpNet(std::vector<int> dims) {
    using namespace VostraKVX;
    // The input is declared NCHW whatever its rank, and the output plane is fixed by the parameter
    // rather than scaled from x. A shape such as {1024} therefore reaches the operator with no
    // height or width of its own.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), std::move(dims), "x", KVX_DATA_FORMAT_NCHW));
    InterpParamT interp;
    interp.outputWidth  = 8;
    interp.outputHeight = 9;
    interp.resizeType   = 2;
    b.add(makeOp(OpType_Interp, {b.tensor("x")}, {b.tensor("y")}, interp, "interp"));
    b.output("y");
    return b.finish();
}

// x [1, 3, 4, 4] -> Shape -> Resize x2 -> y: a resize of a rank-1 tensor.
inline std::vector<uint8_t> resizeOfShapeNet() {
    using namespace VostraKVX;
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 3, 4, 4}, "x", KVX_DATA_FORMAT_NCHW));
    // The Shape output s holds one number for each dimension of x, here four values in a rank-1
    // tensor. The resize below then has scales for two plane axes that s does not possess.
    b.add(makeOp(OpType_Shape, {b.tensor("x")}, {b.tensor("s")}, std::string("shape")));
    ResizeParamT resize;
    resize.xScale = 2.0f;
    resize.yScale = 2.0f;
    b.add(makeOp(OpType_Resize, {b.tensor("s")}, {b.tensor("y")}, resize, "resize"));
    b.output("y");
    return b.finish();
}

// x [2, 3, 200, 16] NCHW -> max pooling 2x2 stride 2 with an index output -> y, i.
inline std::vector<uint8_t> poolingWithIndexNet() {
    using namespace VostraKVX;
    // Windows of 2 at stride 2 halve the 200 x 16 plane to 100 x 8. The second output of the
    // operator is what asks for the index tensor beside the pooled values.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {2, 3, 200, 16}, "x", KVX_DATA_FORMAT_NCHW));
    PoolingParamT pool;
    pool.kernelX = pool.kernelY = 2;
    pool.strideX = pool.strideY = 2;
    b.add(makeOp(OpType_Pooling, {b.tensor("x")}, {b.tensor("y"), b.tensor("i")}, pool, "pool"));
    b.output("y");
    // Marking i as a net output too makes it a result of its own, not a tensor that nobody reads.
    b.output("i");
    return b.finish();
}

// x [n] in the default packed layout -> Softmax over axis 0 -> y.
inline std::vector<uint8_t> softmaxRankOneNet(int n) {
    using namespace VostraKVX;
    // No layout is passed for x, so it takes the default one, while its single dimension is also
    // the softmax axis. A length such as 5 is not a multiple of 4.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {n}, "x"));
    AxisParamT axis;
    axis.axis = 0;
    b.add(makeOp(OpType_Softmax, {b.tensor("x")}, {b.tensor("y")}, axis, "softmax"));
    b.output("y");
    return b.finish();
}

// Segment of x [5, 2] by constant ids whose last is `lastId`: lastId + 1 output rows.
inline std::vector<uint8_t> segmentNet(int lastId) {
    using namespace VostraKVX;
    Builder b;
    // The ids are ascending only while lastId is at least 2. Id 1 never occurs, so its output row
    // has no source. The number of output rows comes from the last id and not from x: 234881026
    // asks for 234881027 rows of 2 values from an input of 10.
    b.add(kvxtest::makeIntConst(b.tensor("ids"), {5}, {0, 0, 2, 2, lastId}, "ids"));
    b.add(kvxtest::makeInput(b.tensor("x"), {5, 2}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(makeOp(OpType_Segment, {b.tensor("x"), b.tensor("ids")}, {b.tensor("y")}, std::string("segment")));
    b.output("y");
    return b.finish();
}

// Conv2DBackPropFilter of x [2, 4, 7, 7] and dy [2, 5, 262144, 4] with a kernel
// 1048579 rows tall: its gradient fits, the column matrix of x does not.
inline std::vector<uint8_t> tallKernelFilterGradientNet() {
    using namespace VostraKVX;
    // The operator takes x and dy and produces the filter's gradient, so no weights are stored;
    // the gradient's shape has to come from the kernel, the output count and x's channels.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {2, 4, 7, 7}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeInput(b.tensor("dy"), {2, 5, 262144, 4}, "dy", KVX_DATA_FORMAT_NCHW));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->kernelX     = 3;
    // The gradient has 5 * 4 * 1048579 * 3 = 62914740 values. One column of x would hold 4 * 3 *
    // 1048579 = 12582948 values, and dy has 262144 * 4 = 1048576 positions for each image, so the
    // full matrix runs past 10^13 values.
    conv.common->kernelY     = 1048579;
    conv.common->strideX     = conv.common->strideY = 2;
    conv.common->padX        = conv.common->padY = 1;
    conv.common->outputCount = 5;
    b.add(makeOp(OpType_Conv2DBackPropFilter, {b.tensor("x"), b.tensor("dy")}, {b.tensor("y")}, std::move(conv),
                 "filter-gradient"));
    b.output("y");
    return b.finish();
}

// PoolGrad (average) of x, y, dy [2, 3, 4, 4] with a 3 x 1478426627 kernel.
inline std::vector<uint8_t> wideKernelPoolGradNet() {
    using namespace VostraKVX;
    // The gradient operator needs the forward input, the forward output and the incoming gradient,
    // in that order. All three share one shape, as the loop shows, so the kernel is the only
    // extreme quantity in the net.
    Builder b;
    for (const char* name : {"x", "y", "dy"}) {
        b.add(kvxtest::makeInput(b.tensor(name), {2, 3, 4, 4}, name, KVX_DATA_FORMAT_NCHW));
    }
    PoolingParamT pool;
    pool.type    = PoolType_AVEPOOL;
    // Each side fits an int, but the area does not: 3 * 1478426627 = 4435279881, which is beyond
    // 2^32 as well as 2^31. An average needs that area, or the part of it inside the plane, as its
    // divisor.
    pool.kernelX = 1478426627;
    pool.kernelY = 3;
    pool.strideX = pool.strideY = 1;
    pool.padX = pool.padY = 1;
    b.add(makeOp(OpType_PoolGrad, {b.tensor("x"), b.tensor("y"), b.tensor("dy")}, {b.tensor("dx")}, pool, "grad"));
    b.output("dx");
    return b.finish();
}

// x [1, 8, 6, 6] -> softmax -> q (8-bit, zero point NaN) -> ReLU -> y.
inline std::vector<uint8_t> nanZeroPointNet() {
    using namespace VostraKVX;
    // The operators are ordinary; what sets the net apart is the quantization info added after
    // them. Asking for x and q by name again returns their existing indexes, which ties each info
    // to its tensor.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 8, 6, 6}, "x"));
    AxisParamT axis;
    axis.axis = 1;
    b.add(makeOp(OpType_Softmax, {b.tensor("x")}, {b.tensor("q")}, axis, "softmax"));
    b.add(makeOp(OpType_ReLU, {b.tensor("q")}, {b.tensor("y")}, ReLUParamT(), "y"));
    b.output("y");
    const float zeros[] = {0.0f, NAN};
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<TensorInfoT> info(new TensorInfoT);
        info->index = b.tensor(i == 0 ? "x" : "q");
        info->quantInfo.reset(new TensorQuantInfoT);
        info->quantInfo->scale = 0.05f;
        // Only q gets the NaN; x has the same scale with zero point 0, and y has no info at all. A
        // NaN compares false with every number, so a range test written as a pair of comparisons
        // may not catch it.
        info->quantInfo->zero  = zeros[i];
        b.net().tensorInfos.emplace_back(std::move(info));
    }
    return b.finish();
}

// x [1, 4, 6, 6] -> `type` whose parameter is a Blob of one value -> y.
inline std::vector<uint8_t> blobParameterNet(VostraKVX::OpType type) {
    using namespace VostraKVX;
    // The blob stands where the operator would normally have its own table; softmaxRankOneNet, for
    // instance, gives Softmax an AxisParamT. Only dims is set here, and the blob's other fields
    // keep their defaults.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 6, 6}, "x"));
    BlobT blob;
    blob.dims = {1};
    b.add(makeOp(type, {b.tensor("x")}, {b.tensor("y")}, std::move(blob), "blob-param"));
    b.output("y");
    return b.finish();
}

// x [1, channels, 5, 5] -> 3x3 convolution of 2 groups, inputCount 4, 4 outputs -> y.
inline std::vector<uint8_t> groupedConvolutionNet(int channels) {
    using namespace VostraKVX;
    // The weights are fixed for 4 input channels, while `channels` changes only the shape of x.
    // The two can thus differ from the start, or come apart later through a resize of x.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, channels, 5, 5}, "x"));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->kernelX = conv.common->kernelY = 3;
    conv.common->padX = conv.common->padY = 1;
    conv.common->group       = 2;
    conv.common->inputCount  = 4;
    conv.common->outputCount = 4;
    // 4 outputs * 2 inputs in each group * 9 taps = 72 weights. An x of 8 channels in 2 groups
    // would have 4 inputs in each group and call for 144.
    conv.weight.assign(4 * 2 * 9, 0.5f);
    conv.bias.assign(4, 0.0f);
    b.add(makeOp(OpType_Convolution, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "conv"));
    b.output("y");
    return b.finish();
}

// A [e, 4] x constant B [4, h] + a constant bias of `biasCount` values -> y.
inline std::vector<uint8_t> matMulBiasNet(int e, int h, int biasCount) {
    using namespace VostraKVX;
    // The product is [e, h], so a bias with one value for each column has h of them. biasCount is
    // separate so that a caller can give fewer: e = 1, h = 1281 and biasCount = 1 leave one value
    // for 1281 columns.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("a"), {e, 4}, "a", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeConst(b.tensor("b"), {4, h}, std::vector<float>(4 * h, 0.5f), "b"));
    b.add(kvxtest::makeConst(b.tensor("bias"), {biasCount}, std::vector<float>(biasCount, 1.0f), "bias"));
    b.add(makeOp(OpType_MatMul, {b.tensor("a"), b.tensor("b"), b.tensor("bias")}, {b.tensor("y")}, MatMulParamT(),
                 "matmul"));
    b.output("y");
    return b.finish();
}

// ROIAlign, aligned, sampling ratio 0, of one region `row` (batch, x1, y1, x2, y2).
inline std::vector<uint8_t> roiAlignNet(std::vector<float> row) {
    using namespace VostraKVX;
    // `row` has to hold exactly five values, because the constant is declared [1, 5] whatever the
    // vector's length. The coordinates are stored as given, so a region may be reversed: x1 = 1e21
    // with x2 = 2 has a width of about -1e21.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 5, 5}, "x"));
    b.add(kvxtest::makeConst(b.tensor("r"), {1, 5}, std::move(row), "r"));
    ROIPoolingParamT p;
    p.pooledHeight  = 2;
    p.pooledWidth   = 2;
    // By the usual ROIAlign convention a ratio of 0 derives the samples in each cell from the
    // region's size, so the region's coordinates also decide how much work is done.
    p.samplingRatio = 0;
    p.spatialScale  = 1.0f;
    p.aligned       = true;
    b.add(makeOp(OpType_ROIAlign, {b.tensor("x"), b.tensor("r")}, {b.tensor("y")}, p, "roi"));
    b.output("y");
    return b.finish();
}

// A LayerNorm whose parameter type names LayerNormParam with no table stored.
inline std::vector<uint8_t> layerNormWithoutTableNet() {
    using namespace VostraKVX;
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {2, 3}, "x", KVX_DATA_FORMAT_NCHW));
    auto op        = makeOp(OpType_LayerNorm, {b.tensor("x")}, {b.tensor("y")}, std::string("norm"));
    // makeOp got only a name, so no table was attached. Setting the tag alone leaves the tag and
    // the stored value in disagreement, whereas param.Set, as in fixedLoopNet, fills both. This
    // must happen before the operator is moved into the builder.
    op->param.type = OpParameter_LayerNormParam;
    b.add(std::move(op));
    b.output("y");
    return b.finish();
}

// x [1, 3, 6, 6] -> 3x3 convolution with stride `stride` (same padding) -> y.
inline std::vector<uint8_t> strideConvolutionNet(int stride) {
    using namespace VostraKVX;
    // inputCount is not set, so the channel count is implied by the weights: 54 / (2 outputs * 9
    // taps) = 3. Resizing x to 4 or 8 channels later leaves these weights as they are.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 3, 6, 6}, "x"));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->kernelX = conv.common->kernelY = 3;
    // With SAME padding the output side is 6 / stride rounded up, which is 1 for any stride of 6
    // or more. The common form (6 + stride - 1) / stride reaches 2147483652 for the largest int,
    // so it needs more than 32 bits.
    conv.common->strideX = conv.common->strideY = stride;
    conv.common->padMode     = PadMode_SAME;
    conv.common->outputCount = 2;
    conv.weight.assign(2 * 3 * 9, 0.25f);
    conv.bias.assign(2, 0.0f);
    b.add(makeOp(OpType_Convolution, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "conv"));
    b.output("y");
    return b.finish();
}

// A 1x1 convolution of 4 -> 2 channels whose quantized weights are one dense index
// into `denseCount` weights.
inline std::vector<uint8_t> denseIndexConvolutionNet(int denseCount) {
    using namespace VostraKVX;
    // The plain weight array stays empty, so the weights can come only from quantizedWeights. A
    // 1x1 kernel over 4 inputs and 2 outputs has 8 of them.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 2, 2}, "x"));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->outputCount = 2;
    conv.bias.assign(2, 0.0f);
    conv.quantizedWeights.reset(new WeightQuantParamT);
    conv.quantizedWeights->scales       = {1.0f};
    // One stored index stands against a count chosen by the caller. The count is a claim about the
    // size of the dense weights, and nothing in the net backs it with data.
    conv.quantizedWeights->denseIndexes = {0};
    conv.quantizedWeights->denseCount   = denseCount;
    b.add(makeOp(OpType_Convolution, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "conv"));
    b.output("y");
    return b.finish();
}

// x [1] -> Raster copying x's one element 2^31 - 1 times onto y's one element.
inline std::vector<uint8_t> repeatingRasterNet() {
    using namespace VostraKVX;
    // Raster takes its work from attributes, not from a typed table. The region attribute
    // describes the copy and the shape attribute gives y its single element.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1}, "x", KVX_DATA_FORMAT_NCHW));
    ExtraParamT extra;
    // Of the eleven region numbers, the eight zeros keep the source and the destination on element
    // 0, and the last three are the extents 1 * 1 * 2147483647. Both tensors stay tiny while the
    // copy count is the largest int.
    for (auto pair : {std::make_pair(std::string("region"), std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                                                2147483647}),
                      std::make_pair(std::string("shape"), std::vector<int>{1})}) {
        std::unique_ptr<AttributeT> attr(new AttributeT);
        attr->key = pair.first;
        attr->list.reset(new AttributeListT);
        attr->list->ints = pair.second;
        extra.attr.emplace_back(std::move(attr));
    }
    b.add(makeOp(OpType_Raster, {b.tensor("x")}, {b.tensor("y")}, std::move(extra), "raster"));
    b.output("y");
    return b.finish();
}

// x [4, 4] -> UnaryOp -> a -> Transpose -> y, with the transpose listed first.
inline std::vector<uint8_t> consumerBeforeProducerNet() {
    using namespace VostraKVX;
    // The operators are listed as x, perm, transpose, abs, so the transpose names tensor a before
    // the operator that writes it has appeared. Moving the last two b.add calls would undo the
    // case.
    Builder b;
    // Tensor indexes in a fixed order: x 0, perm 1, a 2, y 3.
    for (auto name : {"x", "perm", "a", "y"}) {
        b.tensor(name);
    }
    b.add(kvxtest::makeInput(b.tensor("x"), {4, 4}, "x", KVX_DATA_FORMAT_NCHW));
    BlobT perm;
    perm.dims     = {2};
    perm.dataType = DataType_INT32;
    perm.int32s   = {1, 0};
    b.add(makeOp(OpType_Const, {}, {b.tensor("perm")}, std::move(perm), "perm"));
    b.add(makeOp(OpType_Transpose, {b.tensor("a"), b.tensor("perm")}, {b.tensor("y")}, std::string("transpose")));
    b.add(makeOp(OpType_UnaryOp, {b.tensor("x")}, {b.tensor("a")}, UnaryOpParamT(), "abs"));
    b.output("y");
    return b.finish();
}

// x [1, 4, 6, 6] of element type `type` -> one float operator of `op` -> y; a MatMul
// takes a float x [4, 6] and a constant B [6, 3] of `type` instead.
inline std::vector<uint8_t> typedInputNet(VostraKVX::OpType op, VostraKVX::DataType type) {
    using namespace VostraKVX;
    // `type` lands on x, or on the constant operand when the operator is a MatMul. The other
    // parameters, such as the convolution weights, remain float, so an integer `type` sets up a
    // mix of element types.
    Builder b;
    InputParamT input;
    input.dims       = op == OpType_MatMul ? std::vector<int>{4, 6} : std::vector<int>{1, 4, 6, 6};
    input.dataType   = op == OpType_MatMul ? DataType_FLOAT : type;
    input.dataFormat = KVX_DATA_FORMAT_NC4HW4;
    b.add(makeOp(OpType_Input, {}, {b.tensor("x")}, std::move(input), "x"));
    switch (op) {
        case OpType_ConvolutionDepthwise: {
            Convolution2DParamT conv;
            conv.common.reset(new Convolution2DCommonT);
            conv.common->kernelX = conv.common->kernelY = 3;
            conv.common->outputCount = 4;
            conv.common->group       = 4;
            // One 3x3 filter for each of the 4 channels gives 36 weights; group, outputCount and
            // x's channel count have to stay equal for this to hold.
            conv.weight.assign(4 * 9, 0.25f);
            conv.bias.assign(4, 0.0f);
            b.add(makeOp(op, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "depthwise"));
            break;
        }
        case OpType_Pooling: {
            PoolingParamT pool;
            pool.kernelX = pool.kernelY = 2;
            pool.strideX = pool.strideY = 2;
            b.add(makeOp(op, {b.tensor("x")}, {b.tensor("y")}, pool, "pool"));
            break;
        }
        case OpType_MatMul: {
            BlobT blob;
            blob.dims     = {6, 3};
            blob.dataType = type;
            // The 18 values are the 6 * 3 elements of B and must go into the field that fits the
            // type. Anything but float is stored as 18 single bytes, which matches only element
            // types of one byte.
            if (type == DataType_FLOAT) {
                blob.float32s.assign(18, 0.5f);
            } else {
                blob.uint8s.assign(18, 3);
            }
            b.add(makeOp(OpType_Const, {}, {b.tensor("b")}, std::move(blob), "b"));
            b.add(makeOp(op, {b.tensor("x"), b.tensor("b")}, {b.tensor("y")}, MatMulParamT(), "matmul"));
            break;
        }
        // Other operators get the ReLU6 table, so a new operator that needs a different one has to
        // have its own case above.
        default:
            b.add(makeOp(op, {b.tensor("x")}, {b.tensor("y")}, ReLU6ParamT(), "clip"));
            break;
    }
    b.output("y");
    return b.finish();
}

// x of `dims` (default layout) -> one operator of `type` whose executions walk
// height and width planes -> y. Weights and side inputs fit x's channels (dims[1]
// when present, else 4).
inline std::vector<uint8_t> planeOperatorNet(VostraKVX::OpType type, std::vector<int> dims) {
    using namespace VostraKVX;
    // Taken before the net is built, so that the weights and the group count follow the shape: {1,
    // 8, 5} gives 8 channels and {2, 4, 3, 5, 2} gives 4. A rank-1 shape has no second dimension,
    // and 4 stands in for it.
    const int C = dims.size() > 1 ? dims[1] : 4;
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), dims, "x"));
    // The operand list starts with x, and the cases that need a side input append to it. The order
    // matters, since operators tell their operands apart by position.
    std::vector<int> in = {b.tensor("x")};
    switch (type) {
        case OpType_Pooling: {
            PoolingParamT pool;
            pool.kernelX = pool.kernelY = 2;
            pool.strideX = pool.strideY = 2;
            b.add(makeOp(type, in, {b.tensor("y")}, pool, "op"));
            break;
        }
        case OpType_ROIAlign:
        case OpType_ROIPooling: {
            // One region of batch 0 from (0, 0) to (2, 2). The rank of x can vary, but the region
            // always has its five columns.
            b.add(kvxtest::makeConst(b.tensor("rois"), {1, 5}, {0, 0, 0, 2, 2}, "rois"));
            in.push_back(b.tensor("rois"));
            ROIPoolingParamT roi;
            roi.pooledWidth = roi.pooledHeight = 2;
            roi.spatialScale  = 1.0f;
            roi.samplingRatio = 2;
            b.add(makeOp(type, in, {b.tensor("y")}, roi, "op"));
            break;
        }
        case OpType_GridSample: {
            // A 3 x 3 grid of coordinate pairs for one batch, 18 numbers in all, each point being
            // (0.25, 0.25). A batch larger than 1 in `dims` is not matched here.
            b.add(kvxtest::makeConst(b.tensor("grid"), {1, 3, 3, 2}, std::vector<float>(18, 0.25f), "grid"));
            in.push_back(b.tensor("grid"));
            b.add(makeOp(type, in, {b.tensor("y")}, GridSampleParamT(), "op"));
            break;
        }
        default: {
            // The convolutions: 3x3, padding 1; grouped (2 groups) or depthwise.
            const bool depthwise = type == OpType_ConvolutionDepthwise || type == OpType_DeconvolutionDepthwise;
            const bool deconv    = type == OpType_Deconvolution || type == OpType_DeconvolutionDepthwise;
            // Depthwise forms have one group for each channel, the plain deconvolution a single
            // group and the plain convolution 2, so C has to be even for the plain convolution.
            const int group      = depthwise ? C : (deconv ? 1 : 2);
            Convolution2DParamT conv;
            conv.common.reset(new Convolution2DCommonT);
            conv.common->kernelX = conv.common->kernelY = 3;
            conv.common->padX = conv.common->padY = 1;
            conv.common->group       = group;
            // This is the channel count of one group, while groupedConvolutionNet states the
            // total. The weight count below uses the same quotient.
            conv.common->inputCount  = C / group;
            conv.common->outputCount = depthwise ? C : 4;
            // Outputs * inputs in each group * 9 taps. A convolution of 8 channels has 4 * (8 / 2)
            // * 9 = 144 weights and a depthwise one of 4 channels has 4 * 1 * 9 = 36. The cast
            // makes the whole product a size_t.
            conv.weight.assign((size_t)(depthwise ? C : 4) * (C / group) * 9, 0.25f);
            conv.bias.assign(depthwise ? C : 4, 0.5f);
            b.add(makeOp(type, in, {b.tensor("y")}, std::move(conv), "op"));
            break;
        }
    }
    b.output("y");
    return b.finish();
}

// x [dims] (default layout) -> FloatToInt8 of 7 channel scales -> Int8ToFloat -> y.
inline std::vector<uint8_t> quantizeRoundTripNet(std::vector<int> dims,
                                                 VostraKVX::KVX_DATA_FORMAT format = VostraKVX::KVX_DATA_FORMAT_NC4HW4) {
    using namespace VostraKVX;
    // The seven scales are fixed, whatever `dims` says. They fit a second dimension of 7, as in
    // {5, 7}; for a rank-1 shape such as {4096} there is no such dimension to apply them to.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), std::move(dims), "x", format));
    Int8QuantParamT to;
    to.tensorScale = {1.0f, 2.0f, 3.0f, 0.5f, 0.25f, 4.0f, 1.5f};
    to.zeroPoint   = 2;
    b.add(makeOp(OpType_FloatToInt8, {b.tensor("x")}, {b.tensor("q")}, to, "quant"));
    Int8QuantParamT back;
    // One scale serves all channels on the way back, so the trip does not restore x in general:
    // channel 1 has factors 2.0 and 0.5, which cancel, while channel 0 has 1.0 and 0.5, which do
    // not.
    back.tensorScale = {0.5f};
    b.add(makeOp(OpType_Int8ToFloat, {b.tensor("q")}, {b.tensor("y")}, back, "dequant"));
    b.output("y");
    return b.finish();
}

// x [1, 4, 8, 8] -> 3x3 convolution of 8 outputs (the Winograd path) with padding
// `pad` on both axes -> y.
inline std::vector<uint8_t> widePaddingConvolutionNet(int pad) {
    using namespace VostraKVX;
    // With a padding of 9 the 8 x 8 plane grows to 26 a side and the output to 24. The windows
    // starting at 0 to 6 cover positions 0 to 8 at most, so the first seven in each direction hold
    // padding and no input.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 8, 8}, "x"));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->kernelX = conv.common->kernelY = 3;
    conv.common->padX = conv.common->padY = pad;
    conv.common->inputCount  = 4;
    conv.common->outputCount = 8;
    conv.weight.resize(8 * 4 * 9);
    for (size_t i = 0; i < conv.weight.size(); ++i) {
        // The 8 * 4 * 9 = 288 weights repeat the seven values from -0.375 to 0.375. The cast to
        // int comes before the subtraction so that small remainders become negative and do not
        // wrap.
        conv.weight[i] = (float)((int)(i % 7) - 3) * 0.125f;
    }
    conv.bias.assign(8, 0.25f);
    b.add(makeOp(OpType_Convolution, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "conv"));
    b.output("y");
    return b.finish();
}

// A tensor array of `size` elements of shape [1], one of them scattered from x [1, 1], read back whole.
inline std::vector<uint8_t> largeTensorArrayScatterNet(int size) {
    using namespace VostraKVX;
    // The array's length comes from a constant, so the net itself stays small for any `size`. With
    // 1 << 22 there are 4194304 elements, and the one row of x goes to element 2097152.
    Builder b;
    TensorArrayParamT array;
    array.identicalElementShapes = true;
    array.elementShape           = {1};
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 1}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeIntConst(b.tensor("size"), {1}, {size}, "size"));
    // Half the size is a valid index for any positive `size`, and for a large one it leaves long
    // unwritten stretches on both sides.
    b.add(kvxtest::makeIntConst(b.tensor("at"), {1}, {size / 2}, "at"));
    auto arrayOp = makeOp(OpType_TensorArray, {b.tensor("size")}, {b.tensor("h"), b.tensor("f0")}, array, "array");
    arrayOp->defaultFormat = KVX_DATA_FORMAT_NCHW;
    b.add(std::move(arrayOp));
    // The values f0 and f1 carry the order of the steps: the scatter takes f0 from the array
    // operator and yields f1, which the concat takes. Giving the concat f0 would drop its
    // dependence on the scatter.
    b.add(makeOp(OpType_TensorArrayScatter, {b.tensor("h"), b.tensor("at"), b.tensor("x"), b.tensor("f0")},
                 {b.tensor("f1")}, array, "scatter"));
    b.add(makeOp(OpType_TensorArrayConcat, {b.tensor("h"), b.tensor("f1")}, {b.tensor("y")}, array, "concat"));
    b.output("y");
    return b.finish();
}

// ---- Plane operators of rank 5, 8-bit walks of packed rank-1 inputs,
// ---- QuantizedSoftmax of other ranks, loops of fixed extents.

// x of `dims` (packed) -> Interp (nearest, 6 x 4 from its parameter) or Resize
// (twice each way) -> y.
inline std::vector<uint8_t> resampleNet(VostraKVX::OpType type, std::vector<int> dims) {
    using namespace VostraKVX;
    // Resize multiplies the plane it finds, whereas Interp has a fixed target of 6 x 4. Any type
    // other than Resize is given the Interp table.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), std::move(dims), "x"));
    if (type == OpType_Resize) {
        ResizeParamT resize;
        resize.xScale = resize.yScale = 2.0f;
        b.add(makeOp(type, {b.tensor("x")}, {b.tensor("y")}, resize, "op"));
    } else {
        InterpParamT interp;
        interp.outputWidth  = 6;
        interp.outputHeight = 4;
        interp.resizeType   = InterpResizeType_NEAREST;
        b.add(makeOp(type, {b.tensor("x")}, {b.tensor("y")}, interp, "op"));
    }
    b.output("y");
    return b.finish();
}

// x [n] (packed float) -> FloatToInt8 (multiplier 0.5) -> EltwiseInt8 of that and
// itself (factors 1) -> Int8ToFloat (scale 0.5) -> y.
inline std::vector<uint8_t> eltwiseInt8SumNet(int n) {
    using namespace VostraKVX;
    // The same scale of 0.5 is used on the way in and on the way out, with a doubling between
    // them. For x = 4 this gives q = 2, s = 4 and y = 2, so y is half of x apart from rounding and
    // saturation.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {n}, "x"));
    Int8QuantParamT half;
    half.tensorScale = {0.5f};
    b.add(makeOp(OpType_FloatToInt8, {b.tensor("x")}, {b.tensor("q")}, half, "quant"));
    EltwiseInt8ParamT sum;
    // The three quantization tables are owned by separate pointers, so each needs an allocation of
    // its own. They all hold the factor 1, which makes the step a plain sum of q and q.
    for (auto* q : {&sum.input0Quant, &sum.input1Quant, &sum.outputQuant}) {
        q->reset(new Int8QuantParamT);
        (*q)->tensorScale = {1.0f};
    }
    b.add(makeOp(OpType_EltwiseInt8, {b.tensor("q"), b.tensor("q")}, {b.tensor("s")}, std::move(sum), "sum"));
    b.add(makeOp(OpType_Int8ToFloat, {b.tensor("s")}, {b.tensor("y")}, half, "dequant"));
    b.output("y");
    return b.finish();
}

// x (uint8 of `dims` in `format`) -> QuantizedSoftmax (beta 1, input scale 0.16) -> y.
inline std::vector<uint8_t> quantizedSoftmaxNet(std::vector<int> dims, VostraKVX::KVX_DATA_FORMAT format) {
    using namespace VostraKVX;
    // The input's table is filled by hand because the element type has to be uint8, as the
    // quantized operator expects. Rank and layout come from the caller and are not checked against
    // each other.
    Builder b;
    InputParamT input;
    input.dims       = std::move(dims);
    input.dataFormat = format;
    input.dataType   = DataType_UINT8;
    b.add(makeOp(OpType_Input, {}, {b.tensor("x")}, std::move(input), "x"));
    QuantizedSoftmaxParamT softmax;
    softmax.beta       = 1.0f;
    softmax.inputScale = 0.16f;
    b.add(makeOp(OpType_QuantizedSoftmax, {b.tensor("x")}, {b.tensor("y")}, softmax, "softmax"));
    b.output("y");
    return b.finish();
}

// x0, x1 of `dims` -> While of 7 iterations, each adding row i of both into row
// i of y: fixed extents (no iteration tables) for inputs [7, 5], y declared
// [7, 5] by the loop.
inline std::vector<uint8_t> fixedLoopNet(std::vector<int> dims = {7, 5}) {
    using namespace VostraKVX;
    // Inside the loop the tensors have numbers of their own: 0 and 1 are the inputs in the order
    // of the operator's operand list, and 2 is y. These are not the indexes that b.tensor returns.
    Builder b;
    for (const char* name : {"x0", "x1"}) {
        b.add(kvxtest::makeInput(b.tensor(name), dims, name, KVX_DATA_FORMAT_NCHW));
    }
    LoopParamT loop;
    loop.tensorNumber  = 3;
    loop.inputIndexes  = {0, 1};
    loop.outputIndexes = {2};
    loop.loopNumber    = 7;
    loop.parallel      = false;
    std::unique_ptr<LoopCommandT> step(new LoopCommandT);
    step->op.reset(new OpT);
    step->op->type = OpType_BinaryOp;
    BinaryOpParamT add;
    add.opType = BinaryOpOperation_ADD;
    step->op->param.Set(add);
    // The output comes first, then the two operands. The steps, iterIndexes and views below follow
    // the same order, so entry 0 of each of them belongs to y.
    step->indexes     = {2, 0, 1};
    // Each iteration moves every tensor on by 5 elements, so iteration i works on elements 5i to
    // 5i + 4, and the seventh on 30 to 34. These numbers fit 35 elements and do not follow the
    // inputs: at [7, 4] an input has only 28, and iteration 5 already reaches element 29.
    step->steps       = {5, 5, 5};
    step->size        = {1, 1, 5};
    step->iterIndexes = {-1, -1, -1};
    for (int k = 0; k < 3; ++k) {
        std::unique_ptr<TensorViewT> view(new TensorViewT);
        // With the extents {1, 1, 5} only the last stride is ever applied, so a row is read as
        // five neighbouring elements.
        view->stride = {5, 5, 1};
        step->view.push_back(std::move(view));
    }
    loop.commands.push_back(std::move(step));
    // This info has no index because it describes the loop's own output. It fixes y at [7, 5] even
    // after the inputs have been resized.
    std::unique_ptr<TensorInfoT> info(new TensorInfoT);
    info->blob.reset(new BlobT);
    info->blob->dims       = {7, 5};
    info->blob->dataType   = DataType_FLOAT;
    info->blob->dataFormat = KVX_DATA_FORMAT_NCHW;
    loop.extraTensorInfos.push_back(std::move(info));
    b.add(makeOp(OpType_While, {b.tensor("x0"), b.tensor("x1")}, {b.tensor("y")}, std::move(loop), "loop"));
    b.output("y");
    return b.finish();
}

// x [1, 4, 8, 3] (packed) + a constant of that shape -> FloatToInt8 (steps of 0.05) ->
// Int8ToFloat -> y. Resized to [4, 8, 3] and back, the quantize's second rebuild freed
// the packed twin its output was still described by, and the dequantize read it.
inline std::vector<uint8_t> packedQuantizeChainNet() {
    using namespace VostraKVX;
    // The constant keeps its four dimensions while x is resized to rank 3, so under the usual
    // broadcasting the sum keeps the shape [1, 4, 8, 3]. What changes between the resizes is the
    // rank and layout of x, not the amount of data.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 8, 3}, "x"));
    // 4 * 8 * 3 = 96 values, the full size of x, so the add is element by element at the first
    // shape. They run from -0.625 to 0.625.
    std::vector<float> constant(96);
    for (size_t i = 0; i < constant.size(); ++i) {
        constant[i] = (float)((int)(i % 11) - 5) * 0.125f;
    }
    b.add(kvxtest::makeConst(b.tensor("c"), {1, 4, 8, 3}, constant, "c"));
    BinaryOpParamT add;
    add.opType = BinaryOpOperation_ADD;
    b.add(makeOp(OpType_BinaryOp, {b.tensor("x"), b.tensor("c")}, {b.tensor("s")}, add, "add"));
    Int8QuantParamT to;
    // A factor of 20 is the inverse of the 0.05 used on the way back, so y is the sum rounded to
    // steps of 0.05, within the 8-bit range.
    to.tensorScale = {20.0f};
    b.add(makeOp(OpType_FloatToInt8, {b.tensor("s")}, {b.tensor("q")}, to, "quant"));
    Int8QuantParamT back;
    back.tensorScale = {0.05f};
    b.add(makeOp(OpType_Int8ToFloat, {b.tensor("q")}, {b.tensor("y")}, back, "dequant"));
    b.output("y");
    return b.finish();
}

// x [8, 16] (plain) -> Gather of the constant rows {7, 5} -> y. Resized to [1, 8, 16]
// both rows fall outside, no command reads x, and x kept the address the replaced
// memory plan had given it.
inline std::vector<uint8_t> gatherOfConstantRowsNet() {
    using namespace VostraKVX;
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {8, 16}, "x", KVX_DATA_FORMAT_NCHW));
    // The rows are valid for the 8 rows of the first shape. After a resize to [1, 8, 16] the first
    // axis has length 1, so neither 7 nor 5 exists, while the constant itself stays the same.
    b.add(kvxtest::makeIntConst(b.tensor("rows"), {2}, {7, 5}, "rows"));
    b.add(makeOp(OpType_GatherV2, {b.tensor("x"), b.tensor("rows")}, {b.tensor("y")}, "gather"));
    b.output("y");
    return b.finish();
}

// x [2, 5, rows, 17] (NCHW) -> depthwise deconvolution of 5 channels, kernel
// 4 x kernelY with 40 weights of 0.25 and no bias, stride 4 x 3, dilation
// dilateX x 1, SAME padding -> y [2, 5, 3 rows, 68]. Found with kernelY or
// dilateX near 2^31: the window bounds and the kernel area overflowed an int.
inline std::vector<uint8_t> wideDepthwiseDeconvolutionNet(int rows, int kernelY, int dilateX) {
    using namespace VostraKVX;
    // The weight count is fixed at 40, which is 5 channels * 4 * 2 taps and so right only for
    // kernelY = 2. Any other kernelY gives a kernel whose taps the stored weights do not cover.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {2, 5, rows, 17}, "x", KVX_DATA_FORMAT_NCHW));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    // A shorthand for the table owned by conv. It must not be used after conv has been moved into
    // the operator.
    auto& c = *conv.common;
    c.padX = c.padY = 1;
    c.kernelX = 4;
    c.kernelY = kernelY;
    c.strideX = 4;
    c.strideY = 3;
    // With dilateX = 2147483632 the four taps span 3 * 2147483632 + 1 = 6442450897 columns, though
    // the factors fit an int one by one. In the same way 4 * 2147483632 = 8589934528 is the area
    // for a kernelY of that size.
    c.dilateX = dilateX;
    c.padMode = PadMode_SAME;
    c.group = c.outputCount = c.inputCount = 5;
    conv.weight.assign(40, 0.25f);
    conv.bias.assign(5, 0.0f);
    b.add(makeOp(OpType_DeconvolutionDepthwise, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "deconv"));
    b.output("y");
    return b.finish();
}

// Windows whose coordinates passed 32 bits: kernels, dilations, strides and pads
// near 2^31 in every convolution and pooling form. Each net has one input x; the
// weights fit the kernel up to 4096 of them and are 16 otherwise (the window is
// refused before they are counted).
inline void addUint8Input(Builder& b, const std::string& name, std::vector<int> dims,
                          VostraKVX::KVX_DATA_FORMAT format); // below
// Returns how many weights to store for a window, `perTap` being the weights at one kernel
// position. The product is formed in double because two sides near 2^31 would overflow an int. A 2
// x 2 window with 16 a tap gives 64, and exactly 4096 is still stored in full. Beyond that the net
// gets 16, so a small file can describe a huge kernel.
inline int windowWeightCount(const VostraKVX::Convolution2DCommonT& w, int perTap) {
    const double count = (double)w.kernelX * w.kernelY * perTap;
    return count > 4096.0 ? 16 : (int)count;
}

// x [1, 4, 5, 6] -> `type` over `window`, 4 channels in and out -> y. x is packed
// float (plain for Im2Col); quantized to 8 bits first for ConvInt8, whose int8
// weights give a float output; uint8 for the uint8-quantized convolutions.
inline std::vector<uint8_t> windowConvolutionNet(VostraKVX::OpType type,
                                                 const VostraKVX::Convolution2DCommonT& window) {
    using namespace VostraKVX;
    // These types have one filter for each channel, hence 4 weights a tap where the others need 4
    // * 4 = 16. Dilation2D belongs here for its weight count but keeps a single group, which is
    // why it is excluded again below.
    const bool perChannel = type == OpType_ConvolutionDepthwise || type == OpType_DeconvolutionDepthwise ||
                            type == OpType_QuantizedDepthwiseConv2D || type == OpType_Dilation2D;
    // Works on a copy, so the caller's window keeps its own channel and group counts and can be
    // used for several types.
    std::unique_ptr<Convolution2DCommonT> common(new Convolution2DCommonT(window));
    common->inputCount = common->outputCount = 4;
    common->group = perChannel && type != OpType_Dilation2D ? 4 : 1;
    const int count = windowWeightCount(window, perChannel ? 4 : 16);
    Builder b;
    std::string in = "x";
    // The uint8 convolutions have a parameter table of another type and a uint8 input, so they are
    // finished and returned here, before the float input x would be added under the same name.
    if (type == OpType_TfQuantizedConv2D || type == OpType_QuantizedDepthwiseConv2D) {
        addUint8Input(b, "x", {1, 4, 5, 6}, KVX_DATA_FORMAT_NC4HW4);
        auto quant = [](int zero, float scale) {
            std::unique_ptr<QuantizedParamT> q(new QuantizedParamT);
            q->zeroPoint = zero;
            q->scale = scale;
            return q;
        };
        TfQuantizedConv2DParamT conv;
        conv.common = std::move(common);
        conv.weight.assign(count, 3);
        // In the usual affine scheme a weight byte of 3 with zero point 120 and scale 0.02 stands
        // for (3 - 120) * 0.02 = -2.34.
        conv.filterQuantizedParam = quant(120, 0.02f);
        conv.inputQuantizedParam = quant(3, 0.05f);
        conv.outputQuantizedParam = quant(110, 0.1f);
        b.add(makeOp(type, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "window"));
        b.output("y");
        return b.finish();
    }
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 5, 6}, "x",
                             type == OpType_Im2Col ? KVX_DATA_FORMAT_NCHW : KVX_DATA_FORMAT_NC4HW4));
    Convolution2DParamT conv;
    conv.common = std::move(common);
    // The 8-bit convolution reads q, the quantized copy of x, so the operand name is switched
    // along with the weights. Its weights are int8 values with one scale for each of the four
    // outputs, and they replace the float array, which stays empty.
    if (type == OpType_ConvInt8) {
        Int8QuantParamT toInt8;
        toInt8.tensorScale = {1.0f};
        b.add(makeOp(OpType_FloatToInt8, {b.tensor("x")}, {b.tensor("q")}, toInt8, "q"));
        in = "q";
        conv.quantizedWeights.reset(new WeightQuantParamT);
        conv.quantizedWeights->encoding = WeightEncoding_INT8;
        conv.quantizedWeights->encodedWeights.assign(count, 1);
        conv.quantizedWeights->scaleMultiplier = 1.0f;
        conv.quantizedWeights->inputScale = conv.quantizedWeights->outputScale = 1.0f;
        conv.quantizedWeights->scales.assign(4, 1.0f);
        conv.int8Weights.reset(new Int8QuantParamT);
        // States the result as float, so y needs no dequantizing operator after the convolution.
        conv.int8Weights->outputDataType = DataType_FLOAT;
    } else if (type != OpType_Im2Col) {
        // Im2Col only rearranges its input and therefore goes without weights, although the bias
        // below is set for it too.
        conv.weight.assign(count, 0.5f);
    }
    conv.bias.assign(4, 0.0f);
    b.add(makeOp(type, {b.tensor(in)}, {b.tensor("y")}, std::move(conv), "window"));
    b.output("y");
    return b.finish();
}

// Columns x [1, 16, 30] and the image size [5, 6] -> Col2Im over `window` -> y.
inline std::vector<uint8_t> windowColumnsNet(const VostraKVX::Convolution2DCommonT& window) {
    using namespace VostraKVX;
    // Col2Im cannot tell the image size from the columns, so the size comes as a second operand.
    // For a 2 x 2 window the 16 values of a column are 4 channels of 4 taps.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 16, 30}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeIntConst(b.tensor("size"), {2}, {5, 6}, "size"));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT(window));
    b.add(makeOp(OpType_Col2Im, {b.tensor("x"), b.tensor("size")}, {b.tensor("y")}, std::move(conv), "window"));
    b.output("y");
    return b.finish();
}

// x [1, 4, 5, 6] and dy [1, 4, 4, 5] -> Conv2DBackPropFilter over `window` of
// `group` groups -> the filter gradient y.
inline std::vector<uint8_t> windowFilterGradientNet(const VostraKVX::Convolution2DCommonT& window, int group = 1) {
    using namespace VostraKVX;
    // The shapes are fixed for a 2 x 2 window with stride 1 and no padding: a 5 x 6 plane then
    // gives 5 - 2 + 1 = 4 rows and 6 - 2 + 1 = 5 columns, the plane of dy. Other windows are
    // stored with the same two inputs.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 5, 6}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeInput(b.tensor("dy"), {1, 4, 4, 5}, "dy", KVX_DATA_FORMAT_NCHW));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT(window));
    // Must equal the channel count of dy, which is 4.
    conv.common->outputCount = 4;
    conv.common->group = group;
    b.add(makeOp(OpType_Conv2DBackPropFilter, {b.tensor("x"), b.tensor("dy")}, {b.tensor("y")}, std::move(conv),
                 "window"));
    b.output("y");
    return b.finish();
}

// x [batch, 2, 3, 5, 6] (plain) -> Convolution3D or ConvTranspose3D over `window`
// to `outputs` channels, with weights of 0.5 when the kernel has up to 4096 of
// them (16 otherwise) -> y.
inline std::vector<uint8_t> window3DNet(VostraKVX::OpType type, const VostraKVX::Convolution3DCommonT& window,
                                        int outputs = 2, std::vector<int> dims = {1, 2, 3, 5, 6}) {
    using namespace VostraKVX;
    Builder b;
    // `dims` is copied here and not moved, because its channel count is read again below for the
    // number of weights.
    b.add(kvxtest::makeInput(b.tensor("x"), dims, "x", KVX_DATA_FORMAT_NCHW));
    Convolution3DParamT conv;
    conv.common.reset(new Convolution3DCommonT(window));
    conv.common->outputCount = outputs;
    // Counted in double for the same reason as in windowWeightCount. Two channels into two outputs
    // with a 3 x 3 x 3 kernel need 2 * 2 * 27 = 108 weights; a kernel of 2048 on each side makes
    // 2^35 and falls back to 16.
    double taps = (double)dims[1] * outputs;
    for (int k : window.kernels) {
        taps *= k;
    }
    conv.weight.assign(taps > 4096.0 ? 16 : (size_t)taps, 0.5f);
    conv.bias.assign(outputs, 0.0f);
    b.add(makeOp(type, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "window"));
    b.output("y");
    return b.finish();
}

// x [1, 4, 5, 6] (packed) -> FloatToInt8 (scale 1) -> PoolInt8 of `pool` -> y.
inline std::vector<uint8_t> windowPoolInt8Net(const VostraKVX::PoolingParamT& pool) {
    using namespace VostraKVX;
    // The pooling table is the caller's and is stored unchanged. The quantize step is there
    // because PoolInt8 works on 8-bit data, while the net's input is float.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 5, 6}, "x"));
    Int8QuantParamT toInt8;
    toInt8.tensorScale = {1.0f};
    b.add(makeOp(OpType_FloatToInt8, {b.tensor("x")}, {b.tensor("q")}, toInt8, "q"));
    b.add(makeOp(OpType_PoolInt8, {b.tensor("q")}, {b.tensor("y")}, pool, "window"));
    b.output("y");
    return b.finish();
}

// x (uint8 [1, 4, 5, 6] packed) -> QuantizedAvgPool of `pool` -> y.
inline std::vector<uint8_t> windowQuantizedAvgPoolNet(const VostraKVX::QuantizedAvgPoolParamT& pool) {
    using namespace VostraKVX;
    // The input is uint8 from the start, so no quantizing operator is needed before the pooling,
    // unlike in windowPoolInt8Net.
    Builder b;
    addUint8Input(b, "x", {1, 4, 5, 6}, KVX_DATA_FORMAT_NC4HW4);
    b.add(makeOp(OpType_QuantizedAvgPool, {b.tensor("x")}, {b.tensor("y")}, pool, "window"));
    b.output("y");
    return b.finish();
}

// One entry of the list: `bytes` is the complete content, script included, and `name` says how to
// read it, with .kvx for a net and .call for an image-process call. As the names serve as file
// names, they have to stay distinct.
struct FindingModel {
    std::string name;
    std::vector<uint8_t> bytes;
};

// An image-process call from `src` to `dst` format, sizes and element type, with
// the identity matrix scaled by `scale`.
inline ImageCall imageCall(int src, int dst, int iw, int ih, int ow, int oh, int bpp, halide_type_t type,
                           float scale = 1.0f) {
    // Sizes, bpp and element type are stored as given, with no check that they agree with the
    // formats, so a call can claim pixels that its format does not have.
    ImageCall call;
    call.srcFormat = src;
    call.dstFormat = dst;
    call.filter = call.edge = 0;
    call.iw = iw;
    call.ih = ih;
    call.stride = 0;
    call.ow = ow;
    call.oh = oh;
    call.bpp = bpp;
    // The type is taken apart into code and bit width. The lane count of halide_type_t is not
    // kept.
    call.typeCode = type.code;
    call.typeBits = type.bits;
    // Three rows of three, with `scale` on the first two diagonal entries and 1 on the last, so x
    // and y are scaled alike and nothing is shifted.
    const float matrix[9] = {scale, 0.0f, 0.0f, 0.0f, scale, 0.0f, 0.0f, 0.0f, 1.0f};
    ::memcpy(call.matrix, matrix, sizeof(matrix));
    return call;
}

// Image-process calls that once wrote past the destination or overflowed.
inline std::vector<FindingModel> imageFindings() {
    using namespace VostraKVX;
    // Starts from the ordinary uint8 type and clears only the width, so the type code remains that
    // of an unsigned integer.
    halide_type_t noBytes = halide_type_of<uint8_t>();
    noBytes.bits = 0;
    // 45 bytes are the 5 * 3 pixels of 3 channels that the first call reads. The other two calls
    // are given the same buffer, whatever their stated sizes.
    std::vector<uint8_t> pixels(45);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // The arithmetic runs in size_t and the cast keeps the low byte: i = 6 gives 233 and i = 7
        // gives 270, stored as 14.
        pixels[i] = (uint8_t)(i * 37 + 11);
    }
    return {
        // RGB to HSV_FULL into elements of 0 bits: 0 bytes a pixel passed the size check.
        {"image-hsv-full-of-elements-without-bytes.call",
         imageCallBytes(imageCall(CV::RGB, CV::HSV_FULL, 5, 3, 5, 3, 3, noBytes), pixels)},
        // The widest row of an empty destination: counting its runs overflowed.
        {"image-widest-empty-destination.call",
         imageCallBytes(imageCall(CV::GRAY, CV::GRAY, 4, 4, 2147483647, 0, 1, halide_type_of<uint8_t>(), 0.5f),
                        pixels)},
        // An empty destination claiming pixels of 1461906872 x 12 bytes: their size overflowed an int.
        {"image-empty-destination-of-huge-pixels.call",
         imageCallBytes(imageCall(CV::NV21, CV::RGB, 8, 8, 0, 8, 1461906872, halide_type_t(halide_type_int, 96)),
                        pixels)},
    };
}

// Script steps: resize input 0 to `dims`, then resize the session and run.
inline std::vector<int32_t> resizeSteps(const std::vector<std::vector<int>>& shapes) {
    // Each shape becomes the input number, the rank, the dimensions and then -1, which closes the
    // step. {{0, 4}, {3, 4}} turns into 0 2 0 4 -1 0 2 3 4 -1. Only input 0 is ever changed, so a
    // net whose two inputs must change together needs a script written by hand.
    std::vector<int32_t> script;
    for (auto& dims : shapes) {
        script.push_back(0);
        script.push_back((int32_t)dims.size());
        script.insert(script.end(), dims.begin(), dims.end());
        script.push_back(-1);
    }
    return script;
}

// ---- Packed inputs into operators that walk plain rows; the loop-form MatMul bias ----

// x [2, 3, 2, 2] ([8, 3] for ArgMin) declared `format` -> `type` with the
// constant operands of its finding -> y. Each ran the packed tensor as plain rows.
inline std::vector<uint8_t> packedInputNet(VostraKVX::OpType type, VostraKVX::KVX_DATA_FORMAT format) {
    using namespace VostraKVX;
    Builder b;
    // Both shapes have 24 elements, 8 * 3 and 2 * 3 * 2 * 2. The 24-value constants of the cases
    // below were sized for that and have to be changed with it.
    const std::vector<int> shape = type == OpType_ArgMin ? std::vector<int>{8, 3} : std::vector<int>{2, 3, 2, 2};
    b.add(kvxtest::makeInput(b.tensor("x"), shape, "x", format));
    const int x = b.tensor("x"), y = b.tensor("y");
    switch (type) {
        case OpType_LayerNorm: {
            LayerNormParamT p;
            p.axis    = {-1};
            p.epsilon = 1e-5f;
            b.add(makeOp(type, {x}, {y}, p, "op"));
            break;
        }
        case OpType_Segment:
            // One id for each of x's two rows along the first axis, both 0, so the rows are joined
            // into a single output row.
            b.add(kvxtest::makeIntConst(b.tensor("ids"), {2}, {0, 0}, "ids"));
            b.add(makeOp(type, {x, b.tensor("ids")}, {y}, ReductionParamT(), "op"));
            break;
        case OpType_ArgMax:
        case OpType_ArgMin: {
            ArgMaxParamT p;
            p.axis = 1;
            p.topK = 1;
            b.add(makeOp(type, {x}, {y}, p, "op"));
            break;
        }
        case OpType_CumSum:
            b.add(kvxtest::makeIntConst(b.tensor("axis"), {1}, {1}, "axis"));
            b.add(makeOp(type, {x, b.tensor("axis")}, {y}, CumSumParamT(), "op"));
            break;
        // The operator has two results, values and positions. Only y is marked as a net output at
        // the end; i is there because the operator writes it.
        case OpType_TopKV2:
            b.add(kvxtest::makeIntConst(b.tensor("k"), {1}, {1}, "k"));
            b.add(makeOp(type, {x, b.tensor("k")}, {y, b.tensor("i")}, TopKV2ParamT(), "op"));
            break;
        case OpType_GatherND:
            // The pair (1, 1) addresses the first two axes of x, so y is the 2 x 2 plane of batch
            // 1, channel 1.
            b.add(kvxtest::makeIntConst(b.tensor("i"), {1, 2}, {1, 1}, "i"));
            b.add(makeOp(type, {x, b.tensor("i")}, {y}, "op"));
            break;
        case OpType_GatherElements: {
            // The index has the shape of x and holds only zeros, so each output along axis 1
            // repeats channel 0. The axis is given twice, as a constant operand and in the
            // parameter, and the two have to agree.
            b.add(kvxtest::makeIntConst(b.tensor("i"), shape, std::vector<int32_t>(24, 0), "i"));
            b.add(kvxtest::makeIntConst(b.tensor("axis"), {1}, {1}, "axis"));
            AxisParamT p;
            p.axis = 1;
            b.add(makeOp(type, {x, b.tensor("i"), b.tensor("axis")}, {y}, p, "op"));
            break;
        }
        case OpType_ScatterNd:
            // x [1, 1] becomes the plain update u.
            b.add(kvxtest::makeIntConst(b.tensor("i"), {1, 2}, {1, 1}, "i"));
            b.add(kvxtest::makeInput(b.tensor("u"), {1, 2, 2}, "u", KVX_DATA_FORMAT_NCHW));
            b.add(kvxtest::makeIntConst(b.tensor("s"), {4}, shape, "s"));
            // Here x is the last operand, the data being updated, and not the first as in the
            // other cases. The constant s repeats the shape of x.
            b.add(makeOp(type, {b.tensor("i"), b.tensor("u"), b.tensor("s"), x}, {y}, "op"));
            break;
        // Reached by MatMul, and by any type without a case, since the operator is written out as
        // MatMul and not taken from `type`. The other factor has x's shape, so the last two axes
        // form 2 x 2 products.
        default:
            b.add(kvxtest::makeConst(b.tensor("m"), shape, std::vector<float>(24, 0.5f), "m"));
            b.add(makeOp(OpType_MatMul, {x, b.tensor("m")}, {y}, MatMulParamT(), "op"));
            break;
    }
    b.output("y");
    return b.finish();
}

// a [a] x b [b] transposed + a constant bias of one value -> y: with a of rank 3
// and b [2, 7] the batch loop form of two columns.
inline std::vector<uint8_t> matMulOneBiasNet(std::vector<int> a, std::vector<int> bShape) {
    using namespace VostraKVX;
    // With b transposed, its row count becomes the number of columns of y. [1, 7] by [1, 7] gives
    // one column, which the single bias value fits, while [1, 1, 7] by [2, 7] gives [1, 1, 2], two
    // columns for the same value.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("a"), std::move(a), "a", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeInput(b.tensor("b"), std::move(bShape), "b", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeConst(b.tensor("bias"), {1}, {0.5f}, "bias"));
    MatMulParamT p;
    p.transposeB = true;
    b.add(makeOp(OpType_MatMul, {b.tensor("a"), b.tensor("b"), b.tensor("bias")}, {b.tensor("y")}, p, "matmul"));
    b.output("y");
    return b.finish();
}

// The packed-input findings: their operator types.
inline std::vector<VostraKVX::OpType> packedInputFindingTypes() {
    using namespace VostraKVX;
    return {OpType_LayerNorm, OpType_Segment,  OpType_ArgMax,         OpType_ArgMin,    OpType_CumSum,
            OpType_TopKV2,    OpType_GatherND, OpType_GatherElements, OpType_ScatterNd, OpType_MatMul};
}

// Builds the whole list anew on each call. An entry is either a net that shows its case as built
// or one wrapped in withScript, where the case depends on the resizes that follow. The name is the
// entry's identity, while the arguments carry the case, so altering a number here changes what the
// entry shows.
inline std::vector<FindingModel> findingModels() {
    using namespace VostraKVX;
    std::vector<FindingModel> models;
    // The sum runs over axis 0, which the first resize makes 0 long: four sums of nothing. The
    // second resize brings back [3, 4].
    models.push_back({"reduction-of-an-empty-input.kvx",
                      withScript(reductionNet({3, 4}, ReductionType_SUM, 0, BinaryOpOperation_SUB, true),
                                 resizeSteps({{0, 4}, {3, 4}}))});
    // At [2, 0] the maximum has no element to choose from, and the kept r of [2, 1] is larger than
    // x itself. The two later shapes then grow from that empty state.
    models.push_back({"reduction-empty-then-grown.kvx",
                      withScript(reductionNet({2, 4}, ReductionType_MAXIMUM, 1, BinaryOpOperation_SUB, false),
                                 resizeSteps({{2, 0}, {1, 4}, {1, 1}}))});
    models.push_back({"constant-into-a-1x1-convolution.kvx", constantConvolutionNet()});
    models.push_back({"static-shape-interp-of-other-types.kvx",
                      staticShapeNet(OpType_Interp, {1, 2, 8, 8}, DataType_UINT8, DataType_INT8)});
    models.push_back({"static-shape-relu-declared-larger.kvx", staticShapeNet(OpType_ReLU, {1, 2, 8, 8})});
    models.push_back({"static-shape-binary-with-one-input.kvx", staticShapeNet(OpType_BinaryOp, {1, 2, 4, 4})});
    models.push_back({"two-producers-of-one-tensor.kvx", twoProducersNet(false)});
    models.push_back({"interp-of-a-rank-1-input.kvx", interpNet({1024})});
    models.push_back({"resize-of-a-shape-output.kvx", resizeOfShapeNet()});
    models.push_back({"pooling-index-of-a-plain-input.kvx", poolingWithIndexNet()});
    models.push_back({"softmax-of-a-rank-1-packed-input.kvx", softmaxRankOneNet(5)});
    // The weights stay those of 4 channels while the resize gives x 8 of them.
    models.push_back({"grouped-convolution-of-more-channels.kvx",
                      withScript(groupedConvolutionNet(4), resizeSteps({{1, 8, 5, 5}}))});
    models.push_back({"convolution-of-more-channels.kvx",
                      withScript(strideConvolutionNet(1), resizeSteps({{1, 4, 6, 6}, {2, 8, 3, 1}}))});
    models.push_back({"matmul-single-row-short-bias.kvx", matMulBiasNet(1, 1281, 1)});
    models.push_back({"roialign-reversed-huge-region.kvx", roiAlignNet({0.0f, 1e21f, 1.0f, 2.0f, 2.0f})});
    models.push_back({"layernorm-without-its-table.kvx", layerNormWithoutTableNet()});
    models.push_back({"convolution-stride-near-2-31.kvx", strideConvolutionNet(2147483647)});
    models.push_back({"dense-index-count-near-2-31.kvx", denseIndexConvolutionNet(2147483647)});
    models.push_back({"int8-input-into-a-float-depthwise-convolution.kvx",
                      typedInputNet(OpType_ConvolutionDepthwise, DataType_INT8)});
    models.push_back({"bfloat16-input-into-pooling.kvx", typedInputNet(OpType_Pooling, DataType_BFLOAT16)});
    models.push_back({"uint8-constant-into-matmul.kvx", typedInputNet(OpType_MatMul, DataType_UINT8)});
    models.push_back({"uint16-input-into-a-clip.kvx", typedInputNet(OpType_ReLU6, DataType_UINT16)});
    models.push_back({"raster-repeating-one-element.kvx", repeatingRasterNet()});
    models.push_back({"consumer-listed-before-its-producer.kvx", consumerBeforeProducerNet()});
    // 234881027 rows of 2 floats come to 1879048216 bytes, which is still below 2^31.
    models.push_back({"segment-of-a-huge-last-id.kvx", segmentNet(234881026)});
    models.push_back({"filter-gradient-of-a-tall-kernel.kvx", tallKernelFilterGradientNet()});
    models.push_back({"pool-gradient-of-a-wide-kernel.kvx", wideKernelPoolGradNet()});
    models.push_back({"int8-zero-point-nan.kvx", nanZeroPointNet()});
    models.push_back({"softmax-with-a-blob-parameter.kvx",
                      withScript(blobParameterNet(OpType_Softmax), resizeSteps({{8, 4, 16, 16}, {65536, 1, 7, 2}}))});
    models.push_back({"quantize-of-a-rank-1-input.kvx", quantizeRoundTripNet({4096})});
    models.push_back({"quantize-of-a-rank-2-plain-input.kvx", quantizeRoundTripNet({5, 7}, KVX_DATA_FORMAT_NCHW)});
    models.push_back({"winograd-window-wholly-in-the-padding.kvx", widePaddingConvolutionNet(9)});
    models.push_back({"tensor-array-scatter-of-4m-elements.kvx", largeTensorArrayScatterNet(1 << 22)});
    models.push_back({"depthwise-deconvolution-of-a-rank-1-input.kvx",
                      planeOperatorNet(OpType_DeconvolutionDepthwise, {4})});
    models.push_back({"depthwise-deconvolution-resized-to-rank-1.kvx",
                      withScript(planeOperatorNet(OpType_DeconvolutionDepthwise, {1, 4, 6, 6}),
                                 resizeSteps({{5}, {1, 4, 6, 6}}))});
    models.push_back({"grouped-convolution-of-a-rank-2-input.kvx", planeOperatorNet(OpType_Convolution, {1, 8})});
    models.push_back({"grouped-convolution-of-a-rank-3-input.kvx", planeOperatorNet(OpType_Convolution, {1, 8, 5})});
    // The shape {2, 4, 3, 5, 2} has one axis more than batch, channel, height and width. The table
    // pairs each operator with the word that starts its file name.
    const std::pair<OpType, const char*> rankFive[] = {
        {OpType_Convolution, "convolution"},
        {OpType_ConvolutionDepthwise, "depthwise-convolution"},
        {OpType_Deconvolution, "deconvolution"},
        {OpType_DeconvolutionDepthwise, "depthwise-deconvolution"},
        {OpType_Pooling, "pooling"},
    };
    for (auto& plane : rankFive) {
        models.push_back({std::string(plane.second) + "-of-a-rank-5-input.kvx",
                          planeOperatorNet(plane.first, {2, 4, 3, 5, 2})});
    }
    models.push_back({"interp-of-a-rank-5-input.kvx", resampleNet(OpType_Interp, {2, 4, 3, 5, 2})});
    models.push_back({"resize-of-a-rank-5-input.kvx", resampleNet(OpType_Resize, {1, 5, 1, 1, 5})});
    // Goes up to rank 5 and back to the first shape, so the operator has to rebuild for a plane it
    // cannot describe and then recover.
    models.push_back({"depthwise-deconvolution-resized-to-rank-5.kvx",
                      withScript(planeOperatorNet(OpType_DeconvolutionDepthwise, {1, 4, 3, 8}),
                                 resizeSteps({{1, 4, 3, 8, 2}, {1, 4, 3, 8}}))});
    models.push_back({"eltwise-int8-of-a-rank-1-packed-input.kvx", eltwiseInt8SumNet(8)});
    models.push_back({"eltwise-int8-of-262144-packed-elements.kvx", eltwiseInt8SumNet(262144)});
    models.push_back({"quantized-softmax-of-a-rank-3-input.kvx", quantizedSoftmaxNet({1, 3, 16}, KVX_DATA_FORMAT_NHWC)});
    // Written by hand because both inputs have to change before the session is resized: 0 2 7 4
    // sets x0 to [7, 4], 1 2 7 4 does the same for x1, and -1 closes the step. The second half
    // restores [7, 5].
    models.push_back({"loop-of-fixed-extents-resized-smaller.kvx",
                      withScript(fixedLoopNet(), {0, 2, 7, 4, 1, 2, 7, 4, -1, 0, 2, 7, 5, 1, 2, 7, 5, -1})});
    models.push_back({"packed-quantize-chain-resized-to-rank-3-and-back.kvx",
                      withScript(packedQuantizeChainNet(), resizeSteps({{4, 8, 3}, {1, 4, 8, 3}}))});
    models.push_back({"gather-of-rows-all-outside-after-a-resize.kvx",
                      withScript(gatherOfConstantRowsNet(), resizeSteps({{1, 8, 16}}))});
    // The first entry keeps kernelY at 2, which its 40 weights fit, and stretches the dilation;
    // the second stretches kernelY instead, with a small dilation.
    models.push_back({"depthwise-deconvolution-dilation-near-2-31.kvx",
                      wideDepthwiseDeconvolutionNet(3, 2, 2147483632)});
    models.push_back({"depthwise-deconvolution-kernel-near-2-31.kvx",
                      wideDepthwiseDeconvolutionNet(9, 2147483632, 3)});
    // Packed inputs into plain-row operators; the loop-form MatMul bias, short from the start or after a resize.
    for (auto type : packedInputFindingTypes()) {
        std::string name = EnumNameOpType(type);
        for (auto& c : name) {
            // tolower is defined only for EOF and the values of unsigned char, so a plain char
            // that may be negative is converted first. LayerNorm becomes
            // packed-input-into-layernorm.kvx.
            c = (char)tolower((unsigned char)c);
        }
        models.push_back({"packed-input-into-" + name + ".kvx", packedInputNet(type, KVX_DATA_FORMAT_NC4HW4)});
    }
    models.push_back({"matmul-loop-form-short-bias.kvx", matMulOneBiasNet({1, 1, 7}, {2, 7})});
    // Starts with one column, where the single bias value is enough. The script then sets input 0
    // to [1, 1, 7] and input 1 to [2, 7] in one step, which turns y into two columns.
    models.push_back({"matmul-bias-resized-to-two-columns.kvx",
                      withScript(matMulOneBiasNet({1, 7}, {1, 7}), {0, 3, 1, 1, 7, 1, 2, 2, 7, -1})});
    {
        // Window coordinates past 32 bits in the other convolution and pooling forms.
        auto window = [](int kernel, int stride, int dilateX, int dilateY, int pad, PadMode mode,
                         std::vector<int> pads = {}) {
            // The same kernel, stride and pad serve both axes, while the dilations are separate so
            // that one axis alone can be stretched. `pads` stays empty unless it is given, also
            // for the EXPLICIT mode.
            Convolution2DCommonT w;
            w.kernelX = w.kernelY = kernel;
            w.strideX = w.strideY = stride;
            w.dilateX = dilateX, w.dilateY = dilateY;
            w.padX = w.padY = pad;
            w.padMode = mode;
            w.pads = std::move(pads);
            return w;
        };
        auto window3D = [](std::vector<int> kernels, std::vector<int> strides) {
            Convolution3DCommonT w;
            w.kernels = std::move(kernels);
            w.strides = std::move(strides);
            w.dilates = {1, 1, 1};
            w.pads = {0, 0, 0};
            w.padMode = PadMode_SAME;
            return w;
        };
        // The largest int. The smallest is written as -big - 1 further down, because the literal
        // 2147483648 does not fit an int and negating big gives only -2147483647.
        const int big = 2147483647;
        // Two taps at a dilation of 2147483632 span 2147483633 columns. That still fits an int,
        // but sums made from it with a position or padding soon do not.
        models.push_back({"convolution-same-dilation-near-2-31.kvx",
                          windowConvolutionNet(OpType_Convolution, window(2, 1, big - 15, 1, 0, PadMode_SAME))});
        // A 1x1 kernel has no second tap, so its span is (1 - 1) * dilation + 1 = 1 and the plane
        // fits it at every position. The huge dilation is a number that must not matter.
        models.push_back({"depthwise-convolution-1x1-dilation-near-2-31.kvx",
                          windowConvolutionNet(OpType_ConvolutionDepthwise, window(1, 1, big, big, 0, PadMode_VALID))});
        models.push_back({"uint8-convolution-1x1-dilation-near-2-31.kvx",
                          windowConvolutionNet(OpType_TfQuantizedConv2D, window(1, 1, big, big, 0, PadMode_VALID))});
        models.push_back({"deconvolution-same-dilation-near-2-31.kvx",
                          windowConvolutionNet(OpType_Deconvolution, window(2, 1, 1, big, 0, PadMode_SAME))});
        // A third window position would start at 2 * 2^30 = 2^31, one past the largest int.
        models.push_back({"im2col-stride-2-30.kvx",
                          windowConvolutionNet(OpType_Im2Col, window(3, 1 << 30, 1, 1, 0, PadMode_SAME))});
        // A padding of big on both sides adds 4294967294 to the image size.
        models.push_back({"col2im-pads-near-2-31.kvx", windowColumnsNet(window(2, 1, 1, 1, big, PadMode_EXPLICIT))});
        models.push_back({"filter-gradient-pads-of-minus-2-31.kvx",
                          windowFilterGradientNet(window(2, 1, 1, 1, -big - 1, PadMode_EXPLICIT))});
        models.push_back({"convolution3d-kernel-of-2-33-taps.kvx",
                          window3DNet(OpType_Convolution3D, window3D({2048, 2048, 2048}, {1, 1, 1}))});
        // From a single voxel to 16384 channels. The kernel has 1024 * 1024 * 2047 taps, so the
        // net holds the 16 stand-by weights of window3DNet.
        models.push_back({"transposed-3d-slabs-past-2-63.kvx",
                          window3DNet(OpType_ConvTranspose3D, window3D({1024, 1024, 2047}, {1, 128, 128}), 16384,
                                      {1, 1, 1, 1, 1})});
        PoolingParamT pool;
        pool.kernelX = pool.kernelY = 2;
        pool.strideX = pool.strideY = big;
        pool.padX = pool.padY = 1;
        models.push_back({"pool-int8-stride-near-2-31.kvx", windowPoolInt8Net(pool)});
        QuantizedAvgPoolParamT avg;
        avg.kernelX = avg.kernelY = 2;
        avg.strideX = avg.strideY = 1;
        avg.padX = avg.padY = big;
        // Leaves the upper end of the uint8 range open, so the activation limit does not clip the
        // averages.
        avg.outputActivationMax = 255;
        models.push_back({"quantized-avg-pool-pads-near-2-31.kvx", windowQuantizedAvgPoolNet(avg)});
    }
    // The list returned by imageFindings lives until the loop ends, so its entries can be moved
    // out instead of copied.
    for (auto& call : imageFindings()) {
        models.push_back(std::move(call));
    }
    return models;
}

// A uint8 input `name` of `dims` in `format` on `b`.
inline void addUint8Input(Builder& b, const std::string& name, std::vector<int> dims,
                          VostraKVX::KVX_DATA_FORMAT format) {
    using namespace VostraKVX;
    // Fills the input table directly, as the element type must be uint8. The name serves both as
    // the tensor's and as the operator's, and `dims` is moved, so the caller's argument is used
    // up.
    InputParamT param;
    param.dims       = std::move(dims);
    param.dataFormat = format;
    param.dataType   = DataType_UINT8;
    b.add(makeOp(OpType_Input, {}, {b.tensor(name)}, std::move(param), name));
}

// x (uint8 [1, 4, 2, 2] packed) -> `type` (QuantizedAdd of x and x, TfQuantizedConv2D,
// QuantizedDepthwiseConv2D or QuantizedLogistic) whose input zero point is `zero` -> y.
inline std::vector<uint8_t> uint8ZeroPointNet(VostraKVX::OpType type, int zero) {
    using namespace VostraKVX;
    // `zero` always belongs to the first quantized input, and the other zero points and scales are
    // fixed. No range is applied here, so values outside 0 to 255 are stored as they are.
    Builder b;
    addUint8Input(b, "x", {1, 4, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    auto quant = [](int z, float scale) {
        std::unique_ptr<QuantizedParamT> q(new QuantizedParamT);
        q->zeroPoint = z;
        q->scale     = scale;
        return q;
    };
    if (type == OpType_QuantizedAdd) {
        QuantizedAddParamT p;
        // Both operands are the same tensor x but are read through different tables: a byte v
        // counts as (v - zero) * 0.02 on one side and (v - 3) * 0.01 on the other.
        p.input1QuantizedParam = quant(zero, 0.02f);
        p.input2QuantizedParam = quant(3, 0.01f);
        p.outputQuantizedParam = quant(7, 0.05f);
        b.add(makeOp(type, {b.tensor("x"), b.tensor("x")}, {b.tensor("y")}, std::move(p), "add"));
    } else if (type == OpType_QuantizedLogistic) {
        QuantizedLogisticParamT p;
        p.inputQuantizedParam = quant(zero, 1.0f / 16);
        b.add(makeOp(type, {b.tensor("x")}, {b.tensor("y")}, std::move(p), "logistic"));
    } else {
        TfQuantizedConv2DParamT p;
        p.common.reset(new Convolution2DCommonT);
        p.common->kernelX = p.common->kernelY = 1;
        p.common->outputCount = 4;
        // A 1x1 window over 4 channels needs 4 * 4 = 16 weights for the full convolution and 4,
        // one for each channel, for the depthwise form. Any type not handled above ends up in this
        // branch.
        p.weight.assign(type == OpType_TfQuantizedConv2D ? 16 : 4, 3);
        p.filterQuantizedParam = quant(120, 0.02f);
        p.inputQuantizedParam  = quant(zero, 0.05f);
        p.outputQuantizedParam = quant(110, 0.1f);
        b.add(makeOp(type, {b.tensor("x")}, {b.tensor("y")}, std::move(p), "conv"));
    }
    b.output("y");
    return b.finish();
}

// x (uint8 [1, 3, 3, 2] channel-last) -> QuantizedMaxPool of a kernelX x kernelY
// window, SAME padding -> y.
inline std::vector<uint8_t> uint8MaxPoolNet(int kernelX, int kernelY) {
    using namespace VostraKVX;
    // Channel-last, so [1, 3, 3, 2] is a 3 x 3 plane of 2 channels. With stride 1 and SAME padding
    // the output keeps that plane for any kernel size, so a window far larger than the image still
    // gives 3 x 3.
    Builder b;
    addUint8Input(b, "x", {1, 3, 3, 2}, KVX_DATA_FORMAT_NHWC);
    QuantizedMaxPoolParamT p;
    p.kernelX = kernelX;
    p.kernelY = kernelY;
    p.strideX = p.strideY = 1;
    p.padType = PadMode_SAME;
    b.add(makeOp(OpType_QuantizedMaxPool, {b.tensor("x")}, {b.tensor("y")}, std::move(p), "pool"));
    b.output("y");
    return b.finish();
}

// x [1, channels, 8, 8] and `regions` constant rows (0, 1, 1, 6, 7) -> ROIAlign
// 7 x 7 of sampling ratio `ratio` -> y.
inline std::vector<uint8_t> roiAlignSamplingNet(int channels, int regions, int ratio) {
    using namespace VostraKVX;
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, channels, 8, 8}, "x"));
    std::vector<float> rows;
    for (int i = 0; i < regions; ++i) {
        // Each region is the same box in batch 0, 5 wide and 6 tall, so the rows of y should all
        // be equal. The row count must match the `regions` in the constant's shape below.
        rows.insert(rows.end(), {0.0f, 1.0f, 1.0f, 6.0f, 7.0f});
    }
    b.add(kvxtest::makeConst(b.tensor("r"), {regions, 5}, rows, "r"));
    ROIPoolingParamT p;
    p.pooledHeight  = 7;
    p.pooledWidth   = 7;
    p.samplingRatio = ratio;
    p.spatialScale  = 1.0f;
    b.add(makeOp(OpType_ROIAlign, {b.tensor("x"), b.tensor("r")}, {b.tensor("y")}, p, "roi"));
    b.output("y");
    return b.finish();
}

// x (8-bit [1, 16, 4, 4]) -> depthwise convolution with int8 weights, 1 x 1 window,
// pad `pad` and stride `pad` along x -> y (8-bit).
inline std::vector<uint8_t> int8DepthwisePadNet(int pad) {
    using namespace VostraKVX;
    // The weights are one int8 value of 1 for each of the 16 channels, with a scale of 0.01 each,
    // and the tensor infos at the end declare x and y as quantized.
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 16, 4, 4}, "x"));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->outputCount = 16;
    conv.common->inputCount  = 16;
    conv.common->group       = 16;
    conv.common->padX        = pad;
    // Since stride and padding are equal, windows along x start at -pad, 0, pad and so on. For pad
    // = 4 and a width of 4 that makes (4 + 8 - 1) / 4 + 1 = 3 columns, of which only the middle
    // one reads a pixel. As it is also the stride, `pad` must not be 0.
    conv.common->strideX     = pad;
    conv.quantizedWeights.reset(new WeightQuantParamT);
    conv.quantizedWeights->encoding        = WeightEncoding_INT8;
    conv.quantizedWeights->encodedWeights  = std::vector<int8_t>(16, 1);
    conv.quantizedWeights->scales          = std::vector<float>(16, 0.01f);
    conv.quantizedWeights->scaleMultiplier = 1.0f;
    conv.quantizedWeights->inputScale      = 0.25f;
    conv.quantizedWeights->outputScale     = 0.5f;
    conv.bias.assign(16, 0.0f);
    b.add(makeOp(OpType_ConvolutionDepthwise, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "dw"));
    b.output("y");
    // The infos can be added only by index, so they look up x and y after both names exist. Both
    // tensors get the scale 0.25 and the symmetric range from -127 to 127.
    for (const char* name : {"x", "y"}) {
        std::unique_ptr<TensorInfoT> info(new TensorInfoT);
        info->index = b.tensor(name);
        info->quantInfo.reset(new TensorQuantInfoT);
        info->quantInfo->scale = 0.25f;
        info->quantInfo->zero  = 0.0f;
        info->quantInfo->min   = -127.0f;
        info->quantInfo->max   = 127.0f;
        b.net().tensorInfos.emplace_back(std::move(info));
    }
    return b.finish();
}

// x [1, 4, 6, 6] (packed, element type `type`) -> PriorBox of x over x: min size
// 30, max size 60, aspect ratio 2 flipped (four priors a position) -> y.
inline std::vector<uint8_t> priorBoxNet(VostraKVX::DataType type) {
    using namespace VostraKVX;
    // Only the shape of x should matter to the priors, so `type` can vary without changing y. x
    // serves as both operands, the feature map and the image.
    Builder b;
    InputParamT input;
    input.dims       = {1, 4, 6, 6};
    input.dataType   = type;
    input.dataFormat = KVX_DATA_FORMAT_NC4HW4;
    b.add(makeOp(OpType_Input, {}, {b.tensor("x")}, std::move(input), "x"));
    PriorBoxParamT prior;
    prior.minSizes     = {30.0f};
    prior.maxSizes     = {60.0f};
    // With the flip, the ratio 2 also yields 1/2. Together with one box for the minimum size and
    // one of side sqrt(30 * 60), about 42.4, that makes four at a position and 6 * 6 * 4 = 144
    // over the plane.
    prior.aspectRatios = {2.0f};
    prior.flip         = true;
    prior.variances    = {0.1f, 0.1f, 0.2f, 0.2f};
    b.add(makeOp(OpType_PriorBox, {b.tensor("x"), b.tensor("x")}, {b.tensor("y")}, std::move(prior), "prior"));
    b.output("y");
    return b.finish();
}

} // namespace kvxfuzz

#endif

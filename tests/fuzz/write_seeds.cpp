// Writes the fixture models into a directory as the fuzzer's starting corpus.
#include <stdio.h>
#include <string.h>
#include <functional>
#include <memory>
#include <string>
#include "fuzz/FindingModels.hpp"
#include "support/ModelBuilder.hpp"

using namespace VostraKVX;
using kvxtest::makeOp;
using Builder = kvxtest::NetBuilder;

namespace {

// Returns the operator without adding it, so the caller must pass it to b.add. The values become a
// rank 1 int32 tensor: {0, 2, 3, 1} gives dims {4}, and an empty list would give dims {0}. Other
// operators refer to the result through b.tensor with the same name.
kvxtest::OpPtr intConst(Builder& b, const std::string& name, std::vector<int> values) {
    BlobT blob;
    // The length has to be read before values is moved into the blob two lines on; a moved-from
    // vector no longer promises its size.
    blob.dims     = {(int)values.size()};
    blob.dataType = DataType_INT32;
    blob.int32s   = std::move(values);
    return makeOp(OpType_Const, {}, {b.tensor(name)}, std::move(blob), name);
}

// Builds an attribute that holds a key and a list of integers, with its own list object. The
// caller owns the result and moves it into the attr vector of an ExtraParamT, as the raster net
// below does with its region and its shape.
std::unique_ptr<AttributeT> intsAttr(const std::string& key, std::vector<int> ints) {
    std::unique_ptr<AttributeT> attr(new AttributeT);
    attr->key = key;
    attr->list.reset(new AttributeListT);
    attr->list->ints = std::move(ints);
    return attr;
}

// One small net per operator family that runs on the CPU: each starts from an
// input "x" of `dims` and ends in "y".
std::vector<std::pair<std::string, std::vector<uint8_t>>> operatorNets() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> nets;
    // Finishes a net: y is marked as an output first, because b.finish() serializes the net as it
    // stands at that moment. Each block must therefore have added the operator that writes y, and
    // marked further outputs of its own, before it calls add.
    auto add = [&](const std::string& name, Builder& b) {
        b.output("y");
        nets.emplace_back(name, b.finish());
    };
    {
        // Transpose -> Reshape -> SliceTf -> Concat -> Padding.
        Builder b;
        // The 120 elements of {2, 3, 4, 5} run through the whole chain: the permutation {0, 2, 3,
        // 1} gives {2, 4, 5, 3}, which is then reshaped to {8, 15}. A change to one of these
        // extents needs a matching change to the shape constant, as 8 * 15 must stay 120.
        b.add(kvxtest::makeInput(b.tensor("x"), {2, 3, 4, 5}, "x", KVX_DATA_FORMAT_NCHW));
        b.add(intConst(b, "perm", {0, 2, 3, 1}));
        b.add(makeOp(OpType_Transpose, {b.tensor("x"), b.tensor("perm")}, {b.tensor("t")}, std::string("t")));
        b.add(intConst(b, "shape", {8, 15}));
        ReshapeParamT reshape;
        reshape.dimType = KVX_DATA_FORMAT_NCHW;
        b.add(makeOp(OpType_Reshape, {b.tensor("t"), b.tensor("shape")}, {b.tensor("r")}, reshape, "r"));
        // Start and size for each dimension: rows 1 to 5 of 8 and columns 2 to 11 of 15, which
        // leaves {5, 10}.
        b.add(intConst(b, "begin", {1, 2}));
        b.add(intConst(b, "size", {5, 10}));
        b.add(makeOp(OpType_SliceTf, {b.tensor("r"), b.tensor("begin"), b.tensor("size")}, {b.tensor("s")},
                     std::string("s")));
        // The slice is joined to itself along the columns, so {5, 10} twice becomes {5, 20}. Using
        // one tensor as both inputs also has the operator read the same memory twice.
        AxisParamT axis;
        axis.axis = 1;
        b.add(makeOp(OpType_Concat, {b.tensor("s"), b.tensor("s")}, {b.tensor("c")}, axis, "c"));
        // Two values for each dimension, hence four for the rank 2 tensor c.
        b.add(intConst(b, "pads", {1, 0, 0, 2}));
        b.add(makeOp(OpType_Padding, {b.tensor("c"), b.tensor("pads")}, {b.tensor("y")}, std::string("y")));
        add("data_movement.kvx", b);
    }
    {
        // Broadcast add, ReLU, ReLU6, PReLU on packed channels.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 3, 4, 4}, "x"));
        // One value for each of the three channels of x; the extents of 1 are broadcast over the 4
        // x 4 plane.
        b.add(kvxtest::makeConst(b.tensor("k"), {1, 3, 1, 1}, {0.5f, -1.0f, 2.0f}, "k"));
        BinaryOpParamT binary;
        binary.opType = BinaryOpOperation_ADD;
        b.add(makeOp(OpType_BinaryOp, {b.tensor("x"), b.tensor("k")}, {b.tensor("a")}, binary, "a"));
        b.add(makeOp(OpType_ReLU, {b.tensor("a")}, {b.tensor("r")}, ReLUParamT(), "r"));
        b.add(makeOp(OpType_ReLU6, {b.tensor("r")}, {b.tensor("r6")}, ReLU6ParamT(), "r6"));
        PReluParamT prelu;
        // The count has to agree with the length of the slope list and with the three channels
        // that reach this operator.
        prelu.slopeCount = 3;
        prelu.slope      = {0.1f, 0.2f, 0.3f};
        b.add(makeOp(OpType_PReLU, {b.tensor("r6")}, {b.tensor("y")}, prelu, "y"));
        add("elementwise.kvx", b);
    }
    {
        // Max pooling, average pooling, then bilinear resize.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 8, 8}, "x"));
        PoolingParamT pool;
        pool.kernelX = pool.kernelY = 3;
        pool.strideX = pool.strideY = 2;
        pool.padX = pool.padY = 1;
        b.add(makeOp(OpType_Pooling, {b.tensor("x")}, {b.tensor("p")}, pool, "p"));
        // The record of the first pooling is edited for the second one, so a field not set again
        // would carry over. Type, kernel, padding and stride are all replaced here, which leaves
        // nothing of the 3 x 3 max pooling.
        pool.type = PoolType_AVEPOOL;
        pool.kernelX = pool.kernelY = 2;
        pool.padX = pool.padY = 0;
        pool.strideX = pool.strideY = 1;
        b.add(makeOp(OpType_Pooling, {b.tensor("p")}, {b.tensor("q")}, pool, "q"));
        InterpParamT interp;
        // The output size is given outright, so it stays 7 wide and 5 high when the input is
        // resized. The interp records further down use scales instead, and their output follows
        // the input.
        interp.outputWidth  = 7;
        interp.outputHeight = 5;
        interp.resizeType   = 2;
        b.add(makeOp(OpType_Interp, {b.tensor("q")}, {b.tensor("y")}, interp, "y"));
        add("pooling_resize.kvx", b);
    }
    // The two kernels give two files, convolution_1.kvx and convolution_3.kvx. Padding of kernel /
    // 2 is 0 and 1, which keeps the 6 x 6 plane at a stride of 1, and only the 3 x 3 net has the
    // fused ReLU.
    for (int kernel : {1, 3}) {
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 3, 6, 6}, "x"));
        Convolution2DParamT conv;
        conv.common.reset(new Convolution2DCommonT);
        conv.common->kernelX = conv.common->kernelY = kernel;
        conv.common->padX = conv.common->padY = kernel / 2;
        conv.common->inputCount  = 3;
        conv.common->outputCount = 4;
        conv.common->relu        = kernel == 3;
        // Outputs times inputs times kernel area: 12 weights for the 1 x 1 kernel and 108 for the
        // 3 x 3 one.
        conv.weight.resize(4 * 3 * kernel * kernel);
        for (size_t i = 0; i < conv.weight.size(); ++i) {
            // The remainder is cast to int before 3 is subtracted, since an unsigned subtraction
            // would wrap for remainders below 3. The weights repeat seven values from -0.75 to
            // 0.75, so both signs and zero occur.
            conv.weight[i] = (float)((int)(i % 7) - 3) * 0.25f;
        }
        conv.bias = {0.1f, -0.2f, 0.3f, 0.0f};
        b.add(makeOp(OpType_Convolution, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "y"));
        add("convolution_" + std::to_string(kernel) + ".kvx", b);
    }
    {
        // Unary, cast and softmax.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {2, 5}, "x", KVX_DATA_FORMAT_NCHW));
        UnaryOpParamT unary;
        unary.opType = UnaryOpOperation_NEG;
        b.add(makeOp(OpType_UnaryOp, {b.tensor("x")}, {b.tensor("u")}, unary, "u"));
        AxisParamT axis;
        axis.axis = 1;
        b.add(makeOp(OpType_Softmax, {b.tensor("u")}, {b.tensor("s")}, axis, "s"));
        CastParamT cast;
        cast.dstType = DataType_INT32;
        b.add(makeOp(OpType_Cast, {b.tensor("s")}, {b.tensor("y")}, cast, "y"));
        add("unary_softmax_cast.kvx", b);
    }
    {
        // Strided slice, tile and a raster of model regions.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {4, 6}, "x", KVX_DATA_FORMAT_NCHW));
        // The negative stride walks the rows backwards from 3 and stops before 0, giving rows 3, 2
        // and 1. The columns are 0, 2 and 4, so {4, 6} becomes {3, 3}.
        b.add(intConst(b, "begin", {3, 0}));
        b.add(intConst(b, "end", {0, 6}));
        b.add(intConst(b, "strides", {-1, 2}));
        b.add(makeOp(OpType_StridedSlice, {b.tensor("x"), b.tensor("begin"), b.tensor("end"), b.tensor("strides")},
                     {b.tensor("s")}, StridedSliceParamT(), "s"));
        // Two copies down and three across turn {3, 3} into {6, 9}, the source the raster reads.
        b.add(intConst(b, "multiples", {2, 3}));
        b.add(makeOp(OpType_Tile, {b.tensor("s"), b.tensor("multiples")}, {b.tensor("t")}, std::string("t")));
        ExtraParamT extra;
        extra.attr.emplace_back(intsAttr("region", {0, 9, 1, 1, 0, 1, 6, 1, 6, 6, 1}));
        // The raster has no operator that could tell it its result, so the output extents travel
        // as an attribute. 6 x 6 takes 36 elements, fewer than the 54 of the tiled source.
        extra.attr.emplace_back(intsAttr("shape", {6, 6}));
        b.add(makeOp(OpType_Raster, {b.tensor("t")}, {b.tensor("y")}, std::move(extra), "y"));
        add("slice_tile_raster.kvx", b);
    }
    {
        // A slice that is empty: its rows lie past the input.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {2, 3}, "x", KVX_DATA_FORMAT_NCHW));
        // Begin 300 and end 400 both clamp to the 2 rows there are, so the range holds no row and
        // the result is {0, 3}. The columns stay whole, which makes the tensor empty through one
        // dimension only.
        b.add(intConst(b, "begin", {300, 0}));
        b.add(intConst(b, "end", {400, 3}));
        b.add(intConst(b, "strides", {1, 1}));
        b.add(makeOp(OpType_StridedSlice, {b.tensor("x"), b.tensor("begin"), b.tensor("end"), b.tensor("strides")},
                     {b.tensor("y")}, StridedSliceParamT(), "y"));
        add("empty_slice.kvx", b);
    }
    {
        // EyeLike and a constant padding of outer dimensions.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 2, 3, 3}, "x", KVX_DATA_FORMAT_NCHW));
        // Eight values for four dimensions, two each, so the batch and the channels grow as well
        // as the plane.
        b.add(intConst(b, "pads", {1, 1, 0, 2, 1, 0, 0, 1}));
        // An empty dims list makes a tensor of rank 0, which still holds one element: the 9 used
        // as the fill value.
        b.add(kvxtest::makeConst(b.tensor("v"), {}, {9.0f}, "v"));
        b.add(makeOp(OpType_Padding, {b.tensor("x"), b.tensor("pads"), b.tensor("v")}, {b.tensor("p")},
                     std::string("p")));
        b.add(makeOp(OpType_EyeLike, {b.tensor("p")}, {b.tensor("y")}, std::string("y")));
        add("padding_eyelike.kvx", b);
    }
    {
        // Eltwise, arg-max and layer norm.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {3, 4}, "x", KVX_DATA_FORMAT_NCHW));
        b.add(makeOp(OpType_UnaryOp, {b.tensor("x")}, {b.tensor("m")}, UnaryOpParamT(), "m"));
        EltwiseParamT eltwise;
        eltwise.type = EltwiseType_SUM;
        b.add(makeOp(OpType_Eltwise, {b.tensor("m"), b.tensor("m")}, {b.tensor("e")}, eltwise, "e"));
        ArgMaxParamT argmax;
        argmax.axis = 1;
        // This is a side branch: the layer norm reads e and not a, and add marks only y as an
        // output.
        b.add(makeOp(OpType_ArgMax, {b.tensor("e")}, {b.tensor("a")}, argmax, "a"));
        LayerNormParamT norm;
        // An axis of -1 counts from the end, so the four values of each row are normalized
        // together.
        norm.axis    = {-1};
        norm.epsilon = 1e-5f;
        b.add(makeOp(OpType_LayerNorm, {b.tensor("e")}, {b.tensor("y")}, norm, "y"));
        add("eltwise_argmax_norm.kvx", b);
    }
    {
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 3, 4, 4}, "x"));
        ScaleParamT scale;
        // One scale and one bias for each of the three channels; channel 1, for example, becomes 2
        // * x + 1.
        scale.scaleData = {1.0f, 2.0f, 0.5f};
        scale.biasData  = {0.0f, 1.0f, -1.0f};
        b.add(makeOp(OpType_Scale, {b.tensor("x")}, {b.tensor("y")}, scale, "y"));
        add("scale.kvx", b);
    }
    // The families of the last fuzz round's findings; the resized ones carry
    // their call script (resizes that change the rank or shrink the operands).
    auto addScripted = [&](const std::string& name, Builder& b, const std::vector<std::vector<int>>& resizes) {
        b.output("y");
        // The script goes behind the finished model bytes, where splitScript finds it by its last
        // eight bytes and cuts it off before the load. Unlike add above, this stores no copy
        // without a script, so the driver runs these nets through the listed shapes alone.
        nets.emplace_back(name, kvxfuzz::withScript(b.finish(), kvxfuzz::resizeSteps(resizes)));
    };
    {
        // Operators that walk plain rows, each reading the packed x; every result an output.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {2, 3, 2, 2}, "x"));
        LayerNormParamT norm;
        norm.axis    = {-1};
        norm.epsilon = 1e-5f;
        b.add(makeOp(OpType_LayerNorm, {b.tensor("x")}, {b.tensor("y")}, norm, "norm"));
        // One id for each of the two rows of the first dimension. Both name segment 0, so the
        // maximum is taken over the two rows and the result is {1, 3, 2, 2}.
        b.add(intConst(b, "ids", {0, 0}));
        ReductionParamT segment;
        segment.operation = ReductionType_MAXIMUM;
        b.add(makeOp(OpType_Segment, {b.tensor("x"), b.tensor("ids")}, {b.tensor("segment")}, segment, "segment"));
        ArgMaxParamT argmax;
        argmax.axis = 1;
        argmax.topK = 1;
        b.add(makeOp(OpType_ArgMax, {b.tensor("x")}, {b.tensor("argmax")}, argmax, "argmax"));
        // One constant in three roles: the axis of CumSum, the k of TopKV2 and the axis of
        // GatherElements. A new value would change all three operators at once.
        b.add(intConst(b, "one", {1}));
        b.add(makeOp(OpType_CumSum, {b.tensor("x"), b.tensor("one")}, {b.tensor("cumsum")}, CumSumParamT(), "cumsum"));
        b.add(makeOp(OpType_TopKV2, {b.tensor("x"), b.tensor("one")}, {b.tensor("topk"), b.tensor("index")},
                     TopKV2ParamT(), "topk"));
        // A single index tuple, (1, 1), which picks the 2 x 2 block x[1, 1]. GatherND reads that
        // block and ScatterNd below writes to the same place, so dims {1, 2} is also what fixes
        // the update's shape.
        BlobT at;
        at.dims     = {1, 2};
        at.dataType = DataType_INT32;
        at.int32s   = {1, 1};
        b.add(makeOp(OpType_Const, {}, {b.tensor("at")}, at, "at"));
        b.add(makeOp(OpType_GatherND, {b.tensor("x"), b.tensor("at")}, {b.tensor("gathernd")}, std::string("nd")));
        // The indices have the shape of x, one for each of its 24 elements. All are 0 along axis
        // 1, so every position of the result takes its value from channel 0.
        BlobT zeros;
        zeros.dims     = {2, 3, 2, 2};
        zeros.dataType = DataType_INT32;
        zeros.int32s.assign(24, 0);
        b.add(makeOp(OpType_Const, {}, {b.tensor("zeros")}, zeros, "zeros"));
        AxisParamT axis;
        axis.axis = 1;
        b.add(makeOp(OpType_GatherElements, {b.tensor("x"), b.tensor("zeros"), b.tensor("one")},
                     {b.tensor("elements")}, axis, "elements"));
        // One index tuple times the 2 x 2 block it addresses gives {1, 2, 2}, that is four values.
        b.add(kvxtest::makeConst(b.tensor("update"), {1, 2, 2}, {1.0f, 2.0f, 3.0f, 4.0f}, "update"));
        b.add(intConst(b, "shape", {2, 3, 2, 2}));
        b.add(makeOp(OpType_ScatterNd, {b.tensor("at"), b.tensor("update"), b.tensor("shape"), b.tensor("x")},
                     {b.tensor("scatter")}, std::string("scatter")));
        // The product works on the last two dimensions, 2 x 2 by 2 x 2, and repeats over the 2 * 3
        // leading ones.
        b.add(kvxtest::makeConst(b.tensor("half"), {2, 3, 2, 2}, std::vector<float>(24, 0.5f), "half"));
        b.add(makeOp(OpType_MatMul, {b.tensor("x"), b.tensor("half")}, {b.tensor("matmul")}, MatMulParamT(),
                     "matmul"));
        // These outputs have to be named before add is called, since add marks only y and then
        // serializes the net.
        for (const char* name : {"segment", "argmax", "cumsum", "topk", "gathernd", "elements", "scatter", "matmul"}) {
            b.output(name);
        }
        add("packed_rows.kvx", b);
    }
    {
        // Plane operators resized to 5 dimensions and back.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 6, 6}, "x"));
        Convolution2DParamT depthwise;
        depthwise.common.reset(new Convolution2DCommonT);
        depthwise.common->kernelX = depthwise.common->kernelY = 3;
        depthwise.common->padX = depthwise.common->padY = 1;
        // With as many groups as outputs each channel has a kernel of its own, so the weights are
        // 4 * 9 = 36 and not 4 * 4 * 9.
        depthwise.common->outputCount = depthwise.common->group = 4;
        depthwise.weight.assign(4 * 9, 0.25f);
        depthwise.bias.assign(4, 0.5f);
        b.add(makeOp(OpType_ConvolutionDepthwise, {b.tensor("x")}, {b.tensor("d")}, std::move(depthwise),
                     "depthwise"));
        PoolingParamT pool;
        // The pooling halves the 6 x 6 plane to 3 x 3 and the resize by 2.0 brings it back to 6 x
        // 6.
        pool.kernelX = pool.kernelY = 2;
        pool.strideX = pool.strideY = 2;
        b.add(makeOp(OpType_Pooling, {b.tensor("d")}, {b.tensor("p")}, pool, "pool"));
        ResizeParamT resize;
        resize.xScale = resize.yScale = 2.0f;
        b.add(makeOp(OpType_Resize, {b.tensor("p")}, {b.tensor("y")}, resize, "resize"));
        // The rank goes from 4 to 5, back to 4 and to 5 again. State that an operator keeps from
        // one resize thus meets a plane of another layout each time, with the return to the first
        // shape in between.
        addScripted("plane_rank5.kvx", b, {{1, 4, 6, 6, 2}, {1, 4, 6, 6}, {2, 4, 3, 5, 1}});
    }
    // The 8-bit sum of a packed rank-1 input with a tail of 3; QuantizedSoftmax of rank 3.
    nets.emplace_back("eltwise_int8_rank1.kvx", kvxfuzz::eltwiseInt8SumNet(11));
    nets.emplace_back("quantized_softmax_rank3.kvx", kvxfuzz::quantizedSoftmaxNet({2, 3, 5}, KVX_DATA_FORMAT_NHWC));
    // A loop of fixed extents over two inputs, the first resized smaller, larger and back.
    nets.emplace_back("loop_fixed.kvx",
                      kvxfuzz::withScript(kvxfuzz::fixedLoopNet(), kvxfuzz::resizeSteps({{7, 4}, {7, 6}, {7, 5}})));
    {
        // Gather of constant indices that a rank-changing resize puts out of range.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {8, 16}, "x", KVX_DATA_FORMAT_NCHW));
        // The indices are checked against the first extent of x, which the script changes: 7 and 5
        // fit in the 8 rows of {8, 16}, but {1, 8, 16} has only 1 and {2, 4, 16} only 2. The valid
        // shape in the middle shows whether the net recovers after the first of them.
        b.add(intConst(b, "indices", {7, 5}));
        b.add(makeOp(OpType_Gather, {b.tensor("x"), b.tensor("indices")}, {b.tensor("y")}, std::string("gather")));
        addScripted("gather_out_of_range.kvx", b, {{1, 8, 16}, {8, 16}, {2, 4, 16}});
    }
    {
        // A packed binary operation into a quantize round trip, resized to another rank and back.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 8, 3}, "x"));
        // The constant keeps its rank of 4 when the script turns x into {4, 8, 3}. Both still hold
        // 96 elements, so the change lies in the rank alone.
        b.add(kvxtest::makeConst(b.tensor("k"), {1, 4, 8, 3}, std::vector<float>(96, 0.5f), "k"));
        BinaryOpParamT plus;
        plus.opType = BinaryOpOperation_ADD;
        b.add(makeOp(OpType_BinaryOp, {b.tensor("x"), b.tensor("k")}, {b.tensor("a")}, plus, "add"));
        Int8QuantParamT quant;
        quant.tensorScale = {16.0f};
        b.add(makeOp(OpType_FloatToInt8, {b.tensor("a")}, {b.tensor("q")}, quant, "quant"));
        // The second scale is the reciprocal of the first, 16 * 0.0625 = 1, so the round trip
        // returns the input up to rounding and the int8 range.
        quant.tensorScale = {0.0625f};
        b.add(makeOp(OpType_Int8ToFloat, {b.tensor("q")}, {b.tensor("y")}, quant, "dequant"));
        addScripted("packed_quantize_chain.kvx", b, {{4, 8, 3}, {1, 4, 8, 3}});
    }
    return nets;
}

// The number of weights is passed in ready-made and not derived, since it depends on the operator:
// outputs * inputs / group * kernel area for a convolution, and 0 for Im2Col, which gets none. The
// caller must keep it in step with the other arguments. The bias is one value for each output.
Convolution2DParamT convParam(int kernel, int stride, int outputs, int group, int weights) {
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->kernelX = conv.common->kernelY = kernel;
    conv.common->strideX = conv.common->strideY = stride;
    conv.common->padX = conv.common->padY = kernel / 2;
    conv.common->outputCount = outputs;
    conv.common->group       = group;
    conv.weight.resize(weights);
    for (size_t i = 0; i < conv.weight.size(); ++i) {
        // Five values from -1 to 1 in steps of 0.5; the cast to int comes first so that the
        // subtraction can go below zero.
        conv.weight[i] = (float)((int)(i % 5) - 2) * 0.5f;
    }
    conv.bias.assign(outputs, 0.25f);
    return conv;
}

// x [1, 4, 6, 6] -> one operator of every family the CPU runs -> y; `extra` builds
// its other inputs. Each is written as it stands and in four variants: with a call
// script of odd resizes (zero extents, other ranks), as a static-shape net, with an
// 8-bit input, and with a constant in place of x.
struct OneOp {
    // Becomes the middle of the file name, and oneOperatorNets compares it with "matmul" to choose
    // the input shape. Only the pointer is kept, so it must refer to text that outlives the list,
    // such as a literal or a generated enum name.
    const char* name;
    // Takes the builder and the index of x. It may add constants to the builder on its way, but
    // returns the operator itself without adding it, and that operator has to write y. It is
    // called once for each variant, each time with a new builder, so it must not use up what it
    // captured.
    std::function<kvxtest::OpPtr(Builder&, std::vector<int>)> make;
};

// The other families the CPU runs, each from x [1, 4, 6, 6] (with constant side
// inputs) to y; parameters are plain values the fuzzer mutates from.
std::vector<OneOp> moreOperatorFamilies() {
    // For operators without a parameter record; the string handed to makeOp is the operator's
    // name. The inner lambda captures by value because it is kept in the list after bare has
    // returned.
    auto bare = [](OpType type, const char* name) {
        return [=](Builder& b, std::vector<int> in) { return makeOp(type, in, {b.tensor("y")}, std::string(name)); };
    };
    // x, then int32 constants `sides` (each named by its position) as further inputs.
    auto withInts = [](OpType type, std::vector<std::vector<int>> sides, const char* name) {
        return [=](Builder& b, std::vector<int> in) {
            for (size_t i = 0; i < sides.size(); ++i) {
                // The position keeps the names apart when an operator has several sides, as with
                // "band-0" and "band-1". With equal names both constants would be written to one
                // tensor.
                const std::string side = std::string(name) + "-" + std::to_string(i);
                b.add(intConst(b, side, sides[i]));
                // The order of these pushes is the order of the operator's inputs. The list is a
                // by-value parameter, so the caller's copy stays at x alone.
                in.push_back(b.tensor(side));
            }
            return makeOp(type, in, {b.tensor("y")}, std::string(name));
        };
    };
    std::vector<OneOp> ops = {
        {"sigmoid", bare(OpType_Sigmoid, "sigmoid")},
        {"tanh", bare(OpType_TanH, "tanh")},
        {"identity", bare(OpType_Identity, "identity")},
        {"zeros_like", bare(OpType_ZerosLike, "zeros")},
        {"zero_grad", bare(OpType_ZeroGrad, "zero-grad")},
        {"size", bare(OpType_Size, "size")},
        {"rank", bare(OpType_Rank, "rank")},
        {"determinant", bare(OpType_Det, "det")},
        {"svd", bare(OpType_Svd, "svd")},
        {"where", bare(OpType_Where, "where")},
        {"unique", bare(OpType_Unique, "unique")},
        {"spatial_product", [](Builder& b, std::vector<int> in) {
             // x is its own second operand. push_back may be given an element of the same vector,
             // even when it has to reallocate.
             in.push_back(in[0]);
             return makeOp(OpType_SpatialProduct, in, {b.tensor("y")}, std::string("product"));
         }},
        {"select", [](Builder& b, std::vector<int> in) {
             // x serves as the condition and as both branches, so all three have one shape
             // whatever a resize makes of it.
             in.push_back(in[0]);
             in.push_back(in[0]);
             return makeOp(OpType_Select, in, {b.tensor("y")}, std::string("select"));
         }},
        {"batch_matmul", [](Builder& b, std::vector<int> in) {
             // The last two extents are 6 x 6, so x can be multiplied by itself. Some of the
             // script's shapes are not square there, {2, 8, 3, 1} for one, and then the operands
             // no longer fit.
             in.push_back(in[0]);
             return makeOp(OpType_BatchMatMul, in, {b.tensor("y")}, BatchMatMulParamT(), "bmm");
         }},
        {"reverse", withInts(OpType_Reverse, {{1}}, "reverse")},
        {"expand_dims", withInts(OpType_ExpandDims, {{0}}, "expand")},
        {"broadcast_to", withInts(OpType_BroadcastTo, {{2, 4, 6, 6}}, "broadcast")},
        {"gather", withInts(OpType_Gather, {{2, 0, 1}}, "gather")},
        {"matrix_band_part", withInts(OpType_MatrixBandPart, {{1}, {2}}, "band")},
        {"cosine_similarity", [](Builder& b, std::vector<int> in) {
             in.push_back(in[0]);
             b.add(intConst(b, "dim", {1}));
             in.push_back(b.tensor("dim"));
             return makeOp(OpType_CosineSimilarity, in, {b.tensor("y")}, std::string("cosine"));
         }},
        {"elu", [](Builder& b, std::vector<int> in) {
             ELUParamT elu;
             elu.alpha = 0.5f;
             return makeOp(OpType_ELU, in, {b.tensor("y")}, elu, "elu");
         }},
        {"threshold", [](Builder& b, std::vector<int> in) {
             ELUParamT threshold;
             // Threshold takes its number from the alpha field of an ELU record.
             threshold.alpha = 0.25f;
             return makeOp(OpType_Threshold, in, {b.tensor("y")}, threshold, "threshold");
         }},
        {"selu", [](Builder& b, std::vector<int> in) {
             SeluParamT selu;
             selu.scale = 1.05f;
             selu.alpha = 1.67f;
             return makeOp(OpType_Selu, in, {b.tensor("y")}, selu, "selu");
         }},
        {"lrn", [](Builder& b, std::vector<int> in) {
             LRNParamT lrn;
             lrn.localSize = 3;
             lrn.alpha     = 1e-4f;
             lrn.beta      = 0.75f;
             return makeOp(OpType_LRN, in, {b.tensor("y")}, lrn, "lrn");
         }},
        {"normalize", [](Builder& b, std::vector<int> in) {
             NormalizeParamT norm;
             norm.scale = {1.0f, 0.5f, 2.0f, 1.0f};
             norm.eps   = 1e-6f;
             return makeOp(OpType_Normalize, in, {b.tensor("y")}, norm, "normalize");
         }},
        {"squeeze", [](Builder& b, std::vector<int> in) {
             SqueezeParamT squeeze;
             // Dimension 0 has extent 1 and can be dropped, which gives {4, 6, 6}. Once a resize
             // makes the batch 2 or 0, that no longer holds.
             squeeze.squeezeDims = {0};
             return makeOp(OpType_Squeeze, in, {b.tensor("y")}, squeeze, "squeeze");
         }},
        {"unsqueeze", [](Builder& b, std::vector<int> in) {
             SqueezeParamT unsqueeze;
             unsqueeze.squeezeDims = {2};
             return makeOp(OpType_Unsqueeze, in, {b.tensor("y")}, unsqueeze, "unsqueeze");
         }},
        {"pack", [](Builder& b, std::vector<int> in) {
             in.push_back(in[0]);
             PackParamT pack;
             // Two tensors stacked along a new dimension 1 raise the rank to 5: {1, 2, 4, 6, 6}.
             pack.axis = 1;
             return makeOp(OpType_Pack, in, {b.tensor("y")}, pack, "pack");
         }},
        {"unpack", [](Builder& b, std::vector<int> in) {
             AxisParamT axis;
             // Axis 1 has extent 4, which is why the operator lists four outputs. The number of
             // outputs is fixed in the model, so a resize to 8 channels breaks the match.
             axis.axis = 1;
             return makeOp(OpType_Unpack, in, {b.tensor("y"), b.tensor("u1"), b.tensor("u2"), b.tensor("u3")}, axis,
                           "unpack");
         }},
        {"slice", [](Builder& b, std::vector<int> in) {
             SliceParamT slice;
             slice.axis        = 1;
             // The points are where the 4 channels are cut: channel 0, channels 1 and 2, channel
             // 3. Two points therefore need three outputs.
             slice.slicePoints = {1, 3};
             return makeOp(OpType_Slice, in, {b.tensor("y"), b.tensor("s1"), b.tensor("s2")}, slice, "slice");
         }},
        {"crop", [](Builder& b, std::vector<int> in) {
             // Only the extents of this tensor matter to the crop. From axis 2 on the offsets are
             // 1 and 2, so rows 1 to 3 and columns 2 to 5 are kept; the columns end exactly at the
             // edge, 2 + 4 = 6.
             b.add(kvxtest::makeConst(b.tensor("like"), {1, 4, 3, 4}, std::vector<float>(48, 1.0f), "like"));
             in.push_back(b.tensor("like"));
             CropParamT crop;
             crop.axis   = 2;
             crop.offset = {1, 2};
             return makeOp(OpType_Crop, in, {b.tensor("y")}, crop, "crop");
         }},
        {"depth_to_space", [](Builder& b, std::vector<int> in) {
             DepthToSpaceParamT param;
             // A block of 2 takes 2 * 2 = 4 channels for each output channel, all that x has, so
             // the result is {1, 1, 12, 12}.
             param.blockSize = 2;
             return makeOp(OpType_DepthToSpace, in, {b.tensor("y")}, param, "d2s");
         }},
        {"space_to_depth", [](Builder& b, std::vector<int> in) {
             DepthToSpaceParamT param;
             param.blockSize = 2;
             return makeOp(OpType_SpaceToDepth, in, {b.tensor("y")}, param, "s2d");
         }},
        {"space_to_batch", [](Builder& b, std::vector<int> in) {
             b.add(intConst(b, "block", {2, 2}));
             // Height gets no padding and width one on each side. Both are then divisible by the
             // block of 2: 6 / 2 = 3 and 8 / 2 = 4, and the batch grows to 4.
             b.add(intConst(b, "pads", {0, 0, 1, 1}));
             in.push_back(b.tensor("block"));
             in.push_back(b.tensor("pads"));
             return makeOp(OpType_SpaceToBatchND, in, {b.tensor("y")}, SpaceBatchParamT(), "s2b");
         }},
        {"batch_to_space", [](Builder& b, std::vector<int> in) {
             b.add(intConst(b, "block", {1, 2}));
             b.add(intConst(b, "crops", {0, 0, 0, 0}));
             in.push_back(b.tensor("block"));
             in.push_back(b.tensor("crops"));
             return makeOp(OpType_BatchToSpaceND, in, {b.tensor("y")}, SpaceBatchParamT(), "b2s");
         }},
        {"cumsum", [](Builder& b, std::vector<int> in) {
             b.add(intConst(b, "axis", {2}));
             in.push_back(b.tensor("axis"));
             CumSumParamT cum;
             // The sum runs from the far end, so 1, 2, 3 would give 6, 5, 3. The cumprod entry
             // below sets the other flag, exclusive, where the same values give 1, 1, 2; together
             // the two entries cover both flags.
             cum.reverse = true;
             return makeOp(OpType_CumSum, in, {b.tensor("y")}, cum, "cumsum");
         }},
        {"cumprod", [](Builder& b, std::vector<int> in) {
             b.add(intConst(b, "axis", {3}));
             in.push_back(b.tensor("axis"));
             CumSumParamT cum;
             cum.exclusive = true;
             return makeOp(OpType_CumProd, in, {b.tensor("y")}, cum, "cumprod");
         }},
        {"reverse_sequence", [](Builder& b, std::vector<int> in) {
             // One length for each batch item, and x has one. With seqDim 2 the first three of the
             // six rows are reversed, giving the order 2, 1, 0, 3, 4, 5.
             b.add(intConst(b, "lengths", {3}));
             in.push_back(b.tensor("lengths"));
             ReverseSequenceParamT param;
             param.batchDim = 0;
             param.seqDim   = 2;
             return makeOp(OpType_ReverseSequence, in, {b.tensor("y")}, param, "reverse");
         }},
        {"inner_product", [](Builder& b, std::vector<int> in) {
             InnerProductParamT inner;
             inner.outputCount = 3;
             // Each of the three outputs has a weight for all 4 * 6 * 6 = 144 values of x. The
             // count is fixed here, so a resize that changes the size of x no longer matches it.
             inner.weight.assign(3 * 144, 0.125f);
             inner.bias = {0.5f, -0.5f, 0.0f};
             return makeOp(OpType_InnerProduct, in, {b.tensor("y")}, inner, "inner");
         }},
        {"dilation2d", [](Builder& b, std::vector<int> in) {
             return makeOp(OpType_Dilation2D, in, {b.tensor("y")}, convParam(3, 1, 4, 4, 4 * 9), "dilation");
         }},
        {"im2col", [](Builder& b, std::vector<int> in) {
             return makeOp(OpType_Im2Col, in, {b.tensor("y")}, convParam(3, 2, 4, 1, 0), "im2col");
         }},
        {"crop_and_resize", [](Builder& b, std::vector<int> in) {
             // Two boxes as corners in fractions of the image: the first is the whole picture, the
             // second a part of it. Both entries of box-index are 0, the only batch item x has.
             b.add(kvxtest::makeConst(b.tensor("boxes"), {2, 4}, {0, 0, 1, 1, 0.25f, 0.5f, 0.75f, 1}, "boxes"));
             b.add(intConst(b, "box-index", {0, 0}));
             b.add(intConst(b, "crop", {3, 2}));
             // The operator tells its inputs apart by position, so boxes, box indices and crop
             // size must follow x in this order.
             for (auto side : {"boxes", "box-index", "crop"}) {
                 in.push_back(b.tensor(side));
             }
             return makeOp(OpType_CropAndResize, in, {b.tensor("y")}, CropAndResizeParamT(), "crop");
         }},
        // The boxes of x's positions over x as the image, computed at resize time.
        {"prior_box", [](Builder& b, std::vector<int> in) {
             PriorBoxParamT prior;
             prior.minSizes     = {30.0f};
             prior.maxSizes     = {60.0f};
             prior.aspectRatios = {2.0f};
             // With flip set, the ratio 2 is joined by its inverse 1 / 2.
             prior.flip         = true;
             prior.clip         = true;
             prior.variances    = {0.1f, 0.1f, 0.2f, 0.2f};
             in.push_back(in[0]);
             return makeOp(OpType_PriorBox, in, {b.tensor("y")}, prior, "prior");
         }},
    };
    return ops;
}

std::vector<OneOp> oneOperatorFamilies() {
    // Wraps an operator whose one input is x and whose one output is y. The record is captured by
    // value and is const inside the lambda, so the five variants of a family are all built from
    // the same values.
    auto op = [](OpType type, auto param, const char* name) {
        return [=](Builder& b, std::vector<int> in) { return makeOp(type, in, {b.tensor("y")}, param, name); };
    };
    // Adds a constant and returns its tensor index, so it can stand inside a push_back. The
    // constant is then in the net before the operator that reads it.
    auto constIn = [](Builder& b, const std::string& name, std::vector<int> dims, std::vector<float> values) {
        b.add(kvxtest::makeConst(b.tensor(name), dims, values, name));
        return b.tensor(name);
    };
    BinaryOpParamT add;
    add.opType = BinaryOpOperation_ADD;
    ArgMaxParamT argmax;
    argmax.axis = 1;
    CastParamT cast;
    cast.dstType = DataType_INT32;
    EltwiseParamT eltwise;
    eltwise.type = EltwiseType_SUM;
    InstanceNormParamT instance;
    instance.channels  = 4;
    instance.scaleData = {1.0f, 0.5f, 2.0f, 1.0f};
    instance.biasData  = {0.0f, 1.0f, 0.0f, -1.0f};
    InterpParamT interp;
    // Scales and not fixed sizes, so the output follows every resize: 6 x 6 becomes 12 x 12, and
    // an extent of 0 stays 0.
    interp.widthScale = interp.heightScale = 2.0f;
    interp.resizeType = 2;
    // Copied from interp after its scales are set, so the two entries differ in the resize type
    // alone.
    InterpParamT nearest = interp;
    nearest.resizeType   = 1;
    LayerNormParamT norm;
    norm.axis    = {-1};
    norm.epsilon = 1e-5f;
    MomentsParamT moments;
    moments.dim = {2, 3};
    PReluParamT prelu;
    prelu.slopeCount = 4;
    prelu.slope      = {0.1f, 0.2f, 0.3f, 0.4f};
    PoolingParamT maxPool;
    maxPool.kernelX = maxPool.kernelY = 2;
    maxPool.strideX = maxPool.strideY = 2;
    PoolingParamT avgPool;
    avgPool.type    = PoolType_AVEPOOL;
    avgPool.kernelX = avgPool.kernelY = 3;
    avgPool.strideX = avgPool.strideY = 1;
    avgPool.padX = avgPool.padY = 1;
    ReductionParamT mean;
    mean.operation = ReductionType_MEAN;
    mean.dims      = {1};
    ScaleParamT scale;
    scale.scaleData = {1.0f, 2.0f, 0.5f, -1.0f};
    scale.biasData  = {0.0f, 1.0f, -1.0f, 0.5f};
    AxisParamT axis;
    axis.axis = 1;
    ROIPoolingParamT roi;
    roi.pooledWidth = roi.pooledHeight = 2;
    roi.spatialScale  = 1.0f;
    roi.samplingRatio = 2;
    // The last argument of each convParam call has to match the ones before it. For
    // convolution_strided, 8 outputs in 2 groups over the 4 channels of x see 2 inputs each, so 8
    // * 2 * 9 weights; the deconvolution has 4 * 4 kernels of 2 x 2.
    std::vector<OneOp> ops = {
        {"binary", [=](Builder& b, std::vector<int> in) {
             in.push_back(in[0]);
             return makeOp(OpType_BinaryOp, in, {b.tensor("y")}, add, "add");
         }},
        {"argmax", op(OpType_ArgMax, argmax, "argmax")},
        {"argmin", op(OpType_ArgMin, argmax, "argmin")},
        {"cast", op(OpType_Cast, cast, "cast")},
        {"eltwise", [=](Builder& b, std::vector<int> in) {
             in.push_back(in[0]);
             return makeOp(OpType_Eltwise, in, {b.tensor("y")}, eltwise, "eltwise");
         }},
        {"instance_norm", op(OpType_InstanceNorm, instance, "instance")},
        {"interp_bilinear", op(OpType_Interp, interp, "interp")},
        {"interp_nearest", op(OpType_Interp, nearest, "interp")},
        {"layer_norm", op(OpType_LayerNorm, norm, "norm")},
        {"moments", [=](Builder& b, std::vector<int> in) {
             return makeOp(OpType_Moments, in, {b.tensor("y"), b.tensor("var")}, moments, "moments");
         }},
        {"prelu", op(OpType_PReLU, prelu, "prelu")},
        {"relu", op(OpType_ReLU, ReLUParamT(), "relu")},
        {"relu6", op(OpType_ReLU6, ReLU6ParamT(), "relu6")},
        {"max_pool", op(OpType_Pooling, maxPool, "pool")},
        {"max_pool_index", [=](Builder& b, std::vector<int> in) {
             // The same record as max_pool, but with a second output for the operator to fill.
             return makeOp(OpType_Pooling, in, {b.tensor("y"), b.tensor("index")}, maxPool, "pool");
         }},
        {"avg_pool", op(OpType_Pooling, avgPool, "pool")},
        {"reduction_mean", op(OpType_Reduction, mean, "mean")},
        {"scale", op(OpType_Scale, scale, "scale")},
        {"softmax", op(OpType_Softmax, axis, "softmax")},
        {"convolution_3x3", op(OpType_Convolution, convParam(3, 1, 4, 1, 4 * 4 * 9), "conv")},
        {"convolution_strided", op(OpType_Convolution, convParam(3, 2, 8, 2, 8 * 2 * 9), "conv")},
        {"depthwise", op(OpType_ConvolutionDepthwise, convParam(3, 1, 4, 4, 4 * 9), "depthwise")},
        {"deconvolution", op(OpType_Deconvolution, convParam(2, 2, 4, 1, 4 * 4 * 4), "deconv")},
        {"deconvolution_depthwise", op(OpType_DeconvolutionDepthwise, convParam(3, 1, 4, 4, 4 * 9), "deconv")},
        {"grid_sample", [=](Builder& b, std::vector<int> in) {
             // Nine sample points in a 3 x 3 grid with two coordinates each, 18 values, all at
             // 0.25.
             in.push_back(constIn(b, "grid", {1, 3, 3, 2}, std::vector<float>(18, 0.25f)));
             return makeOp(OpType_GridSample, in, {b.tensor("y")}, GridSampleParamT(), "grid");
         }},
        {"roi_align", [=](Builder& b, std::vector<int> in) {
             // Two regions of five numbers: the batch index, 0 for both, then the two corners of
             // the region, from (0, 0) to (4, 4) and from (1, 2) to (5, 5).
             in.push_back(constIn(b, "rois", {2, 5}, {0, 0, 0, 4, 4, 0, 1, 2, 5, 5}));
             return makeOp(OpType_ROIAlign, in, {b.tensor("y")}, roi, "roi");
         }},
        {"roi_pooling", [=](Builder& b, std::vector<int> in) {
             in.push_back(constIn(b, "rois", {2, 5}, {0, 0, 0, 4, 4, 0, 1, 2, 5, 5}));
             return makeOp(OpType_ROIPooling, in, {b.tensor("y")}, roi, "roi");
         }},
        {"matmul", [=](Builder& b, std::vector<int> in) {
             // Fits the {4, 6} input that oneOperatorNets gives this family by name: {4, 6} times
             // {6, 3} is {4, 3}.
             in.push_back(constIn(b, "b", {6, 3}, std::vector<float>(18, 0.5f)));
             return makeOp(OpType_MatMul, in, {b.tensor("y")}, MatMulParamT(), "matmul");
         }},
    };
    for (int code : {UnaryOpOperation_EXP, UnaryOpOperation_SQRT, UnaryOpOperation_TANH, UnaryOpOperation_SIGN}) {
        UnaryOpParamT unary;
        unary.opType = (UnaryOpOperation)code;
        // The enum's own name becomes the family name, so each code in the list must be a
        // different one or its files would overwrite each other.
        ops.push_back({EnumNameUnaryOpOperation(unary.opType), op(OpType_UnaryOp, unary, "unary")});
    }
    for (auto& more : moreOperatorFamilies()) {
        ops.push_back(std::move(more));
    }
    return ops;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> oneOperatorNets() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> nets;
    // One script serves all families. It takes x to zero extents, other channel counts and ranks 1
    // and 2, and returns to {1, 4, 6, 6} in the middle and at the end, so a refused shape is
    // followed by one that most nets can run.
    const std::vector<int32_t> oddResizes = kvxfuzz::resizeSteps(
        {{1, 4, 6, 6}, {0, 4, 6, 6}, {1, 4, 0, 6}, {2, 8, 3, 1}, {1, 4, 6, 6}, {5}, {3, 1}, {1, 4, 6, 6}});
    for (auto& family : oneOperatorFamilies()) {
        // The choice hangs on the text of the family's name: if that entry is renamed in
        // oneOperatorFamilies, this test has to change with it, or the operator gets a rank 4
        // input.
        const bool matrix = std::string(family.name) == "matmul";
        const std::vector<int> dims = matrix ? std::vector<int>{4, 6} : std::vector<int>{1, 4, 6, 6};
        // Each variant starts with a new builder, since finish closes a net and the variants
        // differ in how x is made.
        for (int variant = 0; variant < 5; ++variant) {
            Builder b;
            int x = b.tensor("x");
            if (variant == 4) {
                // Sized to the dims chosen above, 4 * 6 or 4 * 6 * 6. The values cycle from -2 to
                // 2. There is no Input operator in this variant, so everything the operator needs
                // is known from the model.
                std::vector<float> values(matrix ? 24 : 144);
                for (size_t i = 0; i < values.size(); ++i) {
                    values[i] = (float)((int)(i % 9) - 4) * 0.5f;
                }
                b.add(kvxtest::makeConst(x, dims, values, "x"));
            } else {
                InputParamT input;
                input.dims       = dims;
                // Only the declared type of x changes; the operator and its record are the same as
                // for a float input.
                input.dataType   = variant == 3 ? DataType_INT8 : DataType_FLOAT;
                input.dataFormat = matrix ? KVX_DATA_FORMAT_NCHW : KVX_DATA_FORMAT_NC4HW4;
                b.add(makeOp(OpType_Input, {}, {x}, std::move(input), "x"));
            }
            // The argument is evaluated before b.add runs, so constants that make adds to the
            // builder come ahead of the operator that uses them.
            b.add(family.make(b, {x}));
            b.output("y");
            // Indexed by the variant number, so the order here must agree with the tests on 1, 2,
            // 3 and 4 in this loop.
            static const char* const kVariants[] = {"", "-resized", "-static", "-int8", "-constant"};
            if (variant == 2) {
                // This variant states the shape and the format of y in the model itself. The
                // description repeats the extents of x for every family and is not worked out from
                // the operator.
                b.net().usage = NetUsage_STATIC_SHAPE;
                std::unique_ptr<TensorInfoT> info(new TensorInfoT);
                info->index = b.tensor("y");
                info->blob.reset(new BlobT);
                info->blob->dims       = dims;
                info->blob->dataFormat = matrix ? KVX_DATA_FORMAT_NCHW : KVX_DATA_FORMAT_NC4HW4;
                b.net().tensorInfos.emplace_back(std::move(info));
            }
            auto bytes = b.finish();
            if (variant == 1) {
                // The script is a trailer on the serialized bytes and no part of the net, so it
                // can be added only after finish.
                bytes = kvxfuzz::withScript(std::move(bytes), oddResizes);
            }
            nets.emplace_back(std::string("op-") + family.name + kVariants[variant] + ".kvx", std::move(bytes));
        }
    }
    return nets;
}

// 8-bit nets: x [1, 8, 6, 6] (float, quantized on entry) -> one 8-bit operator
// -> q -> float ReLU -> y. The type pass inserts the conversions; each net is
// also written with a call script of odd resizes.
struct QuantOp {
    const char* name;
    // Called once with a builder that already holds the input. It has to read x and write q, the
    // names that quantizedNets gives scales to and that the closing ReLU reads.
    std::function<kvxtest::OpPtr(Builder&)> make;
};

// The bit pattern of a float as an integer, for lists that can hold only int32: 0.125f becomes
// 0x3e000000. Copying the bytes keeps the pattern, where a cast would round the value to 0.
int32_t bitsOf(float f) {
    int32_t b;
    ::memcpy(&b, &f, 4);
    return b;
}

// Repeatable int8 weights. i * 29 % 255 lies in 0 to 254, so the result lies in -127 to 127 and
// -128 does not occur: the first two are -127 and -98. With zeroEvery above 0 only the indexes
// divisible by it keep their value, so 3 leaves one in three.
std::vector<int8_t> levels(size_t count, int zeroEvery = 0) {
    std::vector<int8_t> w(count);
    for (size_t i = 0; i < count; ++i) {
        w[i] = zeroEvery > 0 && i % zeroEvery != 0 ? 0 : (int8_t)((int)(i * 29 % 255) - 127);
    }
    return w;
}

// A convolution on int8 levels of one scale per output channel.
Convolution2DParamT int8Conv(int ic, int oc, int kernel, int stride, int dilate, int group) {
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    auto& c       = *conv.common;
    c.outputCount = oc;
    // Inputs seen by one group, so ic must be divisible by group. The weight count below uses the
    // same quotient: 8 * 4 * 9 = 288 for the grouped case and 8 * 1 * 9 = 72 for the depthwise
    // one.
    c.inputCount  = ic / group;
    c.group       = group;
    c.kernelX = c.kernelY = kernel;
    c.strideX = c.strideY = stride;
    c.dilateX = c.dilateY = dilate;
    c.padX = c.padY = kernel / 2;
    // The weights live only in this record; conv.weight stays empty. A variant that drops the
    // record, as convint8_int32_bias does, has to supply its weights elsewhere.
    conv.quantizedWeights.reset(new WeightQuantParamT);
    auto& q           = *conv.quantizedWeights;
    q.encoding        = WeightEncoding_INT8;
    q.scaleMultiplier = 1.0f;
    q.encodedWeights  = levels((size_t)oc * (ic / group) * kernel * kernel);
    // One scale for each output channel. The largest level, 127, stands for a weight of about
    // 0.51.
    q.scales.assign(oc, 0.004f);
    conv.bias.assign(oc, 0.125f);
    return conv;
}

void addArgs(Convolution2DParamT& conv, const std::vector<std::pair<const char*, int>>& args) {
    // Starts a new record, so a second call on the same convolution would replace the arguments of
    // the first.
    conv.sparse.reset(new SparseParamT);
    for (auto& a : args) {
        conv.sparse->args.emplace_back(new AttributeT);
        conv.sparse->args.back()->key      = a.first;
        conv.sparse->args.back()->intValue = a.second;
    }
}

// One Winograd unit of a 3x3 kernel, output tile `unit`: input scales, zero
// points and weight scales of every transform position.
std::vector<int32_t> winogradAttribute(int oc, int unit) {
    // The transform of a 3-wide kernel with a tile of unit outputs works on unit + 2 points a
    // side: 4 for unit 2, which is 16 positions, and 6 for unit 4, which is 36.
    const int alpha = 3 + unit - 1, positions = alpha * alpha;
    // Six leading integers, then the three lists in a fixed order: input scales, zero points,
    // weight scales. For 4 outputs that is 6 + 16 + 16 + 64 = 102 values with unit 2, and 6 + 36 +
    // 36 + 144 = 222 with unit 4.
    std::vector<int32_t> record = {0, 0, 3, 3, unit, unit};
    for (int p = 0; p < positions; ++p) {
        record.push_back(bitsOf(0.125f));
    }
    for (int p = 0; p < positions; ++p) {
        // Zero points are stored as plain integers from -2 to 2, unlike the scales on either side
        // of them, which are float bit patterns.
        record.push_back(p % 5 - 2);
    }
    for (int p = 0; p < positions * oc; ++p) {
        record.push_back(bitsOf(1.0f / 64));
    }
    // The record's length goes in front of it, so the record has to be complete before this line.
    std::vector<int32_t> attr = {0, 1, (int32_t)record.size()};
    attr.insert(attr.end(), record.begin(), record.end());
    return attr;
}

std::vector<QuantOp> quantOperators() {
    // Must equal the channel extent of x in quantizedNets, because the weight counts and the
    // per-channel lists below are computed from it.
    const int C = 8;
    auto conv = [](OpType type, Convolution2DParamT param, const char* name) {
        // Copies of the returned function share one record through the pointer. Each call hands
        // makeOp a copy of it, so the record stays intact however often the function is called.
        auto shared = std::make_shared<Convolution2DParamT>(std::move(param));
        return [=](Builder& b) {
            return makeOp(type, {b.tensor("x")}, {b.tensor("q")}, Convolution2DParamT(*shared), name);
        };
    };
    std::vector<QuantOp> ops;
    ops.push_back({"conv3x3", conv(OpType_Convolution, int8Conv(C, 12, 3, 1, 1, 1), "conv")});
    ops.push_back({"conv_strided_dilated", conv(OpType_Convolution, int8Conv(C, 4, 3, 2, 2, 1), "conv")});
    ops.push_back({"conv1x1", conv(OpType_Convolution, int8Conv(C, 16, 1, 1, 1, 1), "conv")});
    ops.push_back({"conv_grouped", conv(OpType_Convolution, int8Conv(C, 8, 3, 1, 1, 2), "conv")});
    ops.push_back({"depthwise", conv(OpType_ConvolutionDepthwise, int8Conv(C, C, 3, 1, 1, C), "depthwise")});
    ops.push_back({"depthwise_strided", conv(OpType_ConvolutionDepthwise, int8Conv(C, C, 5, 2, 1, C), "dw")});
    {
        auto sparse = int8Conv(C, 12, 1, 1, 1, 1);
        // Of the 12 * 8 = 96 weights those at 0, 3, 6 up to 93 are kept, which is 32 and none of
        // them 0. The NNZElement argument below states the same number and has to follow a change
        // to either figure.
        sparse.quantizedWeights->encodedWeights = levels(12 * C, 3);
        addArgs(sparse, {{"NNZElement", 32}, {"blockNumber", 32}, {"sparseBlockOC", 4}});
        ops.push_back({"sparse1x1", conv(OpType_Convolution, std::move(sparse), "sparse")});
    }
    for (int unit : {2, 4}) {
        auto wino = int8Conv(C, 4, 3, 1, 1, 1);
        wino.int8Weights.reset(new Int8QuantParamT);
        // The first argument is the number of outputs and must match the 4 given to int8Conv, as
        // the attribute holds a weight scale for each position and output.
        wino.int8Weights->winogradAttr    = winogradAttribute(4, unit);
        wino.int8Weights->zeroPoint       = 3;
        wino.int8Weights->outputZeroPoint = -4;
        wino.quantizedWeights->inputScale  = 0.125f;
        wino.quantizedWeights->outputScale = 0.25f;
        ops.push_back({unit == 2 ? "winograd2" : "winograd4", conv(OpType_Convolution, std::move(wino), "wino")});
    }
    {
        // Int32 biases and the weights in the 8-bit record itself.
        Convolution2DParamT c8 = int8Conv(C, 4, 3, 1, 1, 1);
        c8.int8Weights.reset(new Int8QuantParamT);
        // The levels are copied out before quantizedWeights is reset further down, which would
        // destroy them.
        c8.int8Weights->weight = c8.quantizedWeights->encodedWeights;
        c8.int8Weights->scale.assign(4, 0.004f);
        // One integer bias for each of the 4 outputs. The float biases that int8Conv filled in are
        // cleared below, so only these remain.
        c8.int8Weights->bias = {100, -200, 0, 7};
        c8.quantizedWeights.reset();
        c8.bias.clear();
        ops.push_back({"convint8_int32_bias", conv(OpType_ConvInt8, std::move(c8), "c8")});
        Convolution2DParamT f8 = int8Conv(C, 4, 3, 1, 1, 1);
        // Here the weights stay in quantizedWeights; the 8-bit record adds only the float output
        // type and a zero point.
        f8.int8Weights.reset(new Int8QuantParamT);
        f8.int8Weights->outputDataType = DataType_FLOAT;
        f8.int8Weights->zeroPoint      = 2;
        ops.push_back({"convint8_float_output", conv(OpType_ConvInt8, std::move(f8), "c8")});
    }
    ops.push_back({"deconvolution", conv(OpType_Deconvolution, int8Conv(C, 4, 2, 2, 1, 1), "deconv")});
    ops.push_back({"deconvolution3x3", conv(OpType_Deconvolution, int8Conv(C, 4, 3, 1, 1, 1), "deconv")});
    PoolingParamT maxPool;
    maxPool.kernelX = maxPool.kernelY = 3;
    maxPool.strideX = maxPool.strideY = 2;
    maxPool.padX = maxPool.padY = 1;
    ops.push_back({"max_pool", [=](Builder& b) {
                       return makeOp(OpType_Pooling, {b.tensor("x")}, {b.tensor("q")}, maxPool, "pool");
                   }});
    // Copied from the max pooling, so kernel, stride and padding are still set to 3, 2 and 1
    // although the pooling is global.
    PoolingParamT avgPool = maxPool;
    avgPool.type          = PoolType_AVEPOOL;
    avgPool.isGlobal      = true;
    ops.push_back({"global_avg_pool", [=](Builder& b) {
                       return makeOp(OpType_Pooling, {b.tensor("x")}, {b.tensor("q")}, avgPool, "pool");
                   }});
    for (int code : {BinaryOpOperation_ADD, BinaryOpOperation_MUL, BinaryOpOperation_MAXIMUM}) {
        BinaryOpParamT binary;
        binary.opType = (BinaryOpOperation)code;
        ops.push_back({EnumNameBinaryOpOperation(binary.opType), [=](Builder& b) {
                           return makeOp(OpType_BinaryOp, {b.tensor("x"), b.tensor("x")}, {b.tensor("q")}, binary,
                                         "binary");
                       }});
    }
    UnaryOpParamT abs;
    abs.opType = UnaryOpOperation_ABS;
    ops.push_back({"abs", [=](Builder& b) {
                       return makeOp(OpType_UnaryOp, {b.tensor("x")}, {b.tensor("q")}, abs, "abs");
                   }});
    ScaleParamT scale;
    // One entry for each channel of x.
    scale.scaleData.assign(C, 0.5f);
    scale.biasData.assign(C, 0.25f);
    ops.push_back({"scale", [=](Builder& b) {
                       return makeOp(OpType_Scale, {b.tensor("x")}, {b.tensor("q")}, scale, "scale");
                   }});
    InterpParamT interp;
    interp.widthScale = interp.heightScale = 2.0f;
    interp.resizeType                      = 2;
    ops.push_back({"interp", [=](Builder& b) {
                       return makeOp(OpType_Interp, {b.tensor("x")}, {b.tensor("q")}, interp, "interp");
                   }});
    AxisParamT axis;
    axis.axis = 1;
    ops.push_back({"softmax", [=](Builder& b) {
                       return makeOp(OpType_Softmax, {b.tensor("x")}, {b.tensor("q")}, axis, "softmax");
                   }});
    return ops;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> quantizedNets() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> nets;
    // The shapes cover an empty height, a batch of 2 with odd sizes, a single point, rank 2 and a
    // tall narrow plane. {1, 8, 4096, 1} has 32768 elements, below the limit of shrinkLarge, so
    // the driver applies it as written.
    const std::vector<int32_t> oddResizes = kvxfuzz::resizeSteps(
        {{1, 8, 6, 6}, {1, 8, 0, 6}, {2, 8, 9, 3}, {1, 8, 1, 1}, {3, 2}, {1, 8, 4096, 1}, {1, 8, 6, 6}});
    for (auto& family : quantOperators()) {
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 8, 6, 6}, "x"));
        b.add(family.make(b));
        // Gives the net a float operator after the 8-bit one; y gets no scale below, so the way
        // from q back to float is exercised too.
        b.add(makeOp(OpType_ReLU, {b.tensor("q")}, {b.tensor("y")}, ReLUParamT(), "y"));
        b.output("y");
        // Scale and zero point for the two tensors around the 8-bit operator. At 1/32 a step the
        // int8 levels of x reach to about 4 either way, and level -3 of q stands for 0.
        const struct {
            const char* name;
            float scale, zero;
        } quant[] = {{"x", 1.0f / 32, 0.0f}, {"q", 0.05f, -3.0f}};
        for (auto& q : quant) {
            std::unique_ptr<TensorInfoT> info(new TensorInfoT);
            info->index = b.tensor(q.name);
            info->quantInfo.reset(new TensorQuantInfoT);
            info->quantInfo->scale = q.scale;
            info->quantInfo->zero  = q.zero;
            b.net().tensorInfos.emplace_back(std::move(info));
        }
        auto bytes = b.finish();
        // The bytes are copied here because the scripted copies below still need them; only the
        // last use moves them, so that one has to stay last.
        nets.emplace_back(std::string("int8-") + family.name + ".kvx", bytes);
        // {1, 8, 65536, 1} has 524288 elements, half of the 1 << 20 above which shrinkLarge would
        // cut the longest extent, so the tall shape reaches the engine unchanged.
        if (std::string(family.name) == "winograd2") {
            // A tall 8-bit Winograd pass: large legitimate work the driver must still
            // run (about 4 s for both sessions under the sanitizers).
            nets.emplace_back(std::string("int8-") + family.name + "-tall.kvx",
                              kvxfuzz::withScript(bytes, kvxfuzz::resizeSteps({{1, 8, 65536, 1}})));
        }
        nets.emplace_back(std::string("int8-") + family.name + "-resized.kvx",
                          kvxfuzz::withScript(std::move(bytes), oddResizes));
    }
    return nets;
}

kvxtest::OpPtr typedInput(Builder& b, const std::string& name, std::vector<int> dims, DataType type,
                          KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NCHW) {
    InputParamT input;
    input.dims       = std::move(dims);
    input.dataType   = type;
    input.dataFormat = format;
    return makeOp(OpType_Input, {}, {b.tensor(name)}, std::move(input), name);
}

// Returns a raw pointer that the caller owns; each use here passes it straight to the reset of a
// smart pointer. A stored value v stands for (v - zero) * scale.
QuantizedParamT* quantParam(int zero, float scale) {
    auto q       = new QuantizedParamT;
    q->zeroPoint = zero;
    q->scale     = scale;
    return q;
}

// Nets of the other recent operator families, each from inputs the fuzz driver
// fills and resizes (shapes, counts and indexes among them) to output "y".
std::vector<std::pair<std::string, std::vector<uint8_t>>> recentOperatorNets() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> nets;
    // `scriptedOnly`: no copy whose resizes come from its bytes (a sequence over
    // 65536 batch items would take a CI fuzz run's minute on its own).
    auto add = [&](const std::string& name, Builder& b, std::vector<std::vector<int>> resizes,
                   bool scriptedOnly = false) {
        // Every net of this function ends in y, and further outputs have to be marked before this
        // call, since the next line serializes the net.
        b.output("y");
        auto bytes = b.finish();
        if (!scriptedOnly) {
            nets.emplace_back(name + ".kvx", bytes);
        }
        // The second file of a net; it is written in either case, so a scriptedOnly net still gets
        // a seed. The move is allowed because the plain copy above has already been stored.
        nets.emplace_back(name + "-resized.kvx", kvxfuzz::withScript(std::move(bytes), kvxfuzz::resizeSteps(resizes)));
    };
    {
        // Weights kept int8 by a float convolution, and a float convolution of half-precision weights.
        for (int encoding : {(int)WeightEncoding_INT8, (int)WeightEncoding_HALF}) {
            Builder b;
            b.add(kvxtest::makeInput(b.tensor("x"), {1, 8, 6, 6}, "x"));
            auto conv = int8Conv(8, 8, 3, 1, 1, 1);
            conv.quantizedWeights->keepInt8 = encoding == WeightEncoding_INT8;
            if (encoding == WeightEncoding_HALF) {
                conv.quantizedWeights->encoding = encoding;
                // Two bytes for each of the 8 * 8 * 9 weights. With both bytes 0x3c each
                // half-precision weight is 0x3c3c, about 1.06, whichever byte comes first.
                conv.quantizedWeights->encodedWeights.assign(8 * 8 * 9 * 2, 0x3c);
                // The scales belong to the int8 levels that were just replaced.
                conv.quantizedWeights->scales.clear();
            }
            b.add(makeOp(OpType_Convolution, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "conv"));
            add(encoding == WeightEncoding_INT8 ? "kept-int8-weights" : "half-weights", b,
                {{1, 8, 0, 6}, {2, 8, 9, 3}, {1, 3, 6, 6}, {1, 8, 6, 6}});
        }
    }
    {
        // Explicit conversions: float -> int8 -> float, and DynamicQuant.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 6, 3, 3}, "x"));
        Int8QuantParamT quant;
        // One scale for each of the 6 channels. The script later asks for 7 channels with {2, 7,
        // 5, 1}, which this list does not cover.
        quant.tensorScale = {2.0f, 1.0f, 0.5f, 4.0f, 8.0f, 0.25f};
        quant.zeroPoint   = 3;
        b.add(makeOp(OpType_FloatToInt8, {b.tensor("x")}, {b.tensor("q")}, quant, "quant"));
        // The way back uses a single scale for all channels, while the zero point of 3 carries
        // over from the record above.
        quant.tensorScale = {0.5f};
        b.add(makeOp(OpType_Int8ToFloat, {b.tensor("q")}, {b.tensor("f")}, quant, "dequant"));
        b.add(makeOp(OpType_DynamicQuant, {b.tensor("f")}, {b.tensor("y"), b.tensor("scale"), b.tensor("zero")},
                     std::string("dynamic")));
        add("int8-conversions", b, {{1, 6, 0, 3}, {2, 7, 5, 1}, {3}, {1, 6, 3, 3}});
    }
    for (DataType type : {DataType_QUINT8, DataType_QINT16, DataType_QINT32}) {
        // Dequantize of a uint8 input with its range as two inputs.
        Builder b;
        b.add(typedInput(b, "x", {2, 5}, DataType_UINT8));
        // The ends of the range are inputs and not constants, so the driver fills them and the
        // operator must cope with whatever values they get.
        b.add(kvxtest::makeInput(b.tensor("lo"), {1}, "lo", KVX_DATA_FORMAT_NCHW));
        b.add(kvxtest::makeInput(b.tensor("hi"), {1}, "hi", KVX_DATA_FORMAT_NCHW));
        DequantizeParamT dequant;
        dequant.type = type;
        b.add(makeOp(OpType_Dequantize, {b.tensor("x"), b.tensor("lo"), b.tensor("hi")}, {b.tensor("y")}, dequant,
                     "dequantize"));
        add(std::string("dequantize-") + EnumNameDataType(type), b, {{0, 5}, {7}, {2, 5}});
    }
    {
        // uint8 fixed-point operators.
        QuantizedAddParamT sum;
        sum.input1QuantizedParam.reset(quantParam(3, 0.5f));
        sum.input2QuantizedParam.reset(quantParam(128, 0.25f));
        // The result has a scale and a zero point of its own, different from both inputs, so the
        // addition has to rescale each operand.
        sum.outputQuantizedParam.reset(quantParam(10, 0.75f));
        sum.activationType = FusedActivation_RELU6;
        Builder b;
        b.add(typedInput(b, "x", {1, 6, 3, 3}, DataType_UINT8, KVX_DATA_FORMAT_NC4HW4));
        b.add(typedInput(b, "x2", {1, 6, 3, 3}, DataType_UINT8, KVX_DATA_FORMAT_NC4HW4));
        b.add(makeOp(OpType_QuantizedAdd, {b.tensor("x"), b.tensor("x2")}, {b.tensor("s")}, std::move(sum), "add"));
        QuantizedAvgPoolParamT avg;
        avg.kernelX = avg.kernelY = 2;
        avg.strideX = avg.strideY = 1;
        avg.outputActivationMax   = 255;
        b.add(makeOp(OpType_QuantizedAvgPool, {b.tensor("s")}, {b.tensor("a")}, avg, "avg"));
        QuantizedLogisticParamT logistic;
        // Repeats the output scale and zero point of the addition, because the pooling in between
        // has no such fields and passes the levels on in the same units.
        logistic.inputQuantizedParam.reset(quantParam(10, 0.75f));
        // A logistic result lies between 0 and 1, and 256 levels of 1/256 cover that range from
        // zero point 0.
        logistic.outputQuantizedParam.reset(quantParam(0, 1.0f / 256));
        b.add(makeOp(OpType_QuantizedLogistic, {b.tensor("a")}, {b.tensor("y")}, std::move(logistic), "logistic"));
        add("uint8-add-pool-logistic", b, {{1, 6, 0, 3}, {2, 5, 4, 4}, {3, 1}, {1, 6, 3, 3}});
    }
    for (bool depthwise : {false, true}) {
        TfQuantizedConv2DParamT conv;
        conv.common.reset(new Convolution2DCommonT);
        conv.common->kernelX = conv.common->kernelY = 3;
        conv.common->padX = conv.common->padY = 1;
        conv.common->outputCount = 4;
        conv.common->inputCount  = depthwise ? 1 : 4;
        conv.common->group       = depthwise ? 4 : 1;
        // The full convolution has 4 * 4 * 9 weights and the depthwise one 4 * 9. Against the
        // filter's zero point of 128 and scale of 0.02, the level 130 is a weight of 0.04.
        conv.weight.assign(4 * (depthwise ? 1 : 4) * 9, 130);
        conv.bias                = {1, -2, 3, 400};
        conv.depthMultiplier     = 1;
        conv.filterQuantizedParam.reset(quantParam(128, 0.02f));
        conv.inputQuantizedParam.reset(quantParam(5, 0.5f));
        conv.outputQuantizedParam.reset(quantParam(7, 0.3f));
        conv.activationType = FusedActivation_RELU;
        Builder b;
        b.add(typedInput(b, "x", {1, 4, 5, 5}, DataType_UINT8, KVX_DATA_FORMAT_NHWC));
        b.add(makeOp(depthwise ? OpType_QuantizedDepthwiseConv2D : OpType_TfQuantizedConv2D, {b.tensor("x")},
                     {b.tensor("y")}, std::move(conv), "conv"));
        add(depthwise ? "uint8-depthwise" : "uint8-convolution", b, {{1, 4, 0, 5}, {2, 4, 1, 9}, {1, 4, 5, 5}});
    }
    {
        // Generators whose extents come from filled inputs.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {4}, "x", KVX_DATA_FORMAT_NCHW));
        // From 0 in steps of 3 below 11 gives 0, 3, 6 and 9: four values, to match the four of x
        // in the multiplication below.
        b.add(intConst(b, "start", {0}));
        b.add(intConst(b, "limit", {11}));
        b.add(intConst(b, "delta", {3}));
        b.add(makeOp(OpType_Range, {b.tensor("start"), b.tensor("limit"), b.tensor("delta")}, {b.tensor("r")},
                     std::string("range")));
        CastParamT toFloat;
        // The range is int32 and x is float, so it is converted before the two are multiplied.
        toFloat.dstType = DataType_FLOAT;
        b.add(makeOp(OpType_Cast, {b.tensor("r")}, {b.tensor("f")}, toFloat, "cast"));
        BinaryOpParamT mul;
        mul.opType = BinaryOpOperation_MUL;
        b.add(makeOp(OpType_BinaryOp, {b.tensor("f"), b.tensor("x")}, {b.tensor("y")}, mul, "mul"));
        add("range", b, {{0}, {2}, {}, {4}});
    }
    for (OpType type : {OpType_RandomUniform, OpType_RandomNormal}) {
        Builder b;
        // The shape operand is a constant, so the output is always 2 x 3 and the net has no input.
        // runScript then skips the resizes but still carries out the steps that resize the session
        // and run.
        b.add(intConst(b, "x", {2, 3}));
        RandomUniformParamT random;
        random.seed = 7;
        b.add(makeOp(type, {b.tensor("x")}, {b.tensor("y")}, random, "random"));
        add(std::string("generator-") + EnumNameOpType(type), b, {{0}, {5}, {}});
    }
    {
        Builder b;
        // The driver fills inputs byte by byte, so these are not small indexes: the first bytes
        // are 11, 48, 85 and 122, which a little-endian machine reads as 0x7a55300b, far beyond
        // the depth of 5.
        b.add(typedInput(b, "x", {4}, DataType_INT32));
        b.add(intConst(b, "depth", {5}));
        b.add(kvxtest::makeConst(b.tensor("on"), {}, {1.0f}, "on"));
        b.add(kvxtest::makeConst(b.tensor("off"), {}, {0.0f}, "off"));
        b.add(makeOp(OpType_OneHot, {b.tensor("x"), b.tensor("depth"), b.tensor("on"), b.tensor("off")},
                     {b.tensor("y")}, OneHotParamT(), "onehot"));
        add("onehot", b, {{0}, {3, 2}, {4}});
    }
    {
        // Gathers and scatters whose indexes are filled inputs.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {4, 6}, "x", KVX_DATA_FORMAT_NCHW));
        b.add(typedInput(b, "i", {3}, DataType_INT32));
        b.add(makeOp(OpType_GatherV2, {b.tensor("x"), b.tensor("i")}, {b.tensor("g")}, std::string("gather")));
        // Two index pairs into the rank 2 result of the first gather, so y has two elements. Like
        // i above, they hold whatever the driver's fill writes.
        b.add(typedInput(b, "nd", {2, 2}, DataType_INT32));
        b.add(makeOp(OpType_GatherND, {b.tensor("g"), b.tensor("nd")}, {b.tensor("y")}, std::string("gathernd")));
        add("gathers", b, {{0, 6}, {7, 1}, {4, 6}});
    }
    {
        Builder b;
        // Three index tuples of one number each, one for each value of u, addressing the 8 places
        // of the result.
        b.add(typedInput(b, "x", {3, 1}, DataType_INT32));
        b.add(kvxtest::makeConst(b.tensor("u"), {3}, {1.0f, 2.0f, 3.0f}, "u"));
        b.add(intConst(b, "shape", {8}));
        b.add(makeOp(OpType_ScatterNd, {b.tensor("x"), b.tensor("u"), b.tensor("shape")}, {b.tensor("s")},
                     std::string("scatter")));
        // The three operators are chained, each with an index input of its own, so the later ones
        // run only if the earlier ones accept their indexes.
        b.add(typedInput(b, "e", {2}, DataType_INT32));
        b.add(kvxtest::makeConst(b.tensor("v"), {2}, {5.0f, 6.0f}, "v"));
        b.add(makeOp(OpType_ScatterElements, {b.tensor("s"), b.tensor("e"), b.tensor("v")}, {b.tensor("r")},
                     std::string("elements")));
        b.add(typedInput(b, "ge", {4}, DataType_INT32));
        b.add(intConst(b, "axis", {0}));
        b.add(makeOp(OpType_GatherElements, {b.tensor("r"), b.tensor("ge"), b.tensor("axis")}, {b.tensor("y")},
                     std::string("gatherelements")));
        add("scatters", b, {{0, 1}, {5, 1}, {3, 1}});
    }
    {
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {3, 8}, "x", KVX_DATA_FORMAT_NCHW));
        // The script also tries rows shorter than this: {3, 0} has no value to choose 3 from.
        b.add(intConst(b, "k", {3}));
        b.add(makeOp(OpType_TopKV2, {b.tensor("x"), b.tensor("k")}, {b.tensor("y"), b.tensor("index")},
                     TopKV2ParamT(), "topk"));
        add("topk", b, {{3, 0}, {1, 9}, {3, 8}});
    }
    {
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {6, 4}, "x", KVX_DATA_FORMAT_NCHW));
        // One score for each of the 6 boxes. The script's shapes with 0 and 9 boxes leave this
        // input at 6, so the two counts disagree until the last step.
        b.add(kvxtest::makeInput(b.tensor("scores"), {6}, "scores", KVX_DATA_FORMAT_NCHW));
        b.add(intConst(b, "max", {4}));
        b.add(kvxtest::makeConst(b.tensor("iou"), {1}, {0.5f}, "iou"));
        b.add(makeOp(OpType_NonMaxSuppressionV2, {b.tensor("x"), b.tensor("scores"), b.tensor("max"), b.tensor("iou")},
                     {b.tensor("y")}, std::string("nms")));
        add("nms", b, {{0, 4}, {9, 4}, {6, 4}});
    }
    {
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 6, 4}, "x", KVX_DATA_FORMAT_NCHW));
        // Three columns of scores for a numClasses of 2, one more than the classes to be detected.
        b.add(kvxtest::makeInput(b.tensor("cls"), {1, 6, 3}, "cls", KVX_DATA_FORMAT_NCHW));
        b.add(kvxtest::makeInput(b.tensor("anc"), {6, 4}, "anc", KVX_DATA_FORMAT_NCHW));
        DetectionPostProcessParamT post;
        post.maxDetections          = 4;
        post.maxClassesPerDetection = 1;
        post.detectionsPerClass     = 3;
        post.nmsScoreThreshold      = 0.1f;
        post.iouThreshold           = 0.5f;
        post.numClasses             = 2;
        post.centerSizeEncoding     = {10.0f, 10.0f, 5.0f, 5.0f};
        b.add(makeOp(OpType_DetectionPostProcess, {b.tensor("x"), b.tensor("cls"), b.tensor("anc")},
                     {b.tensor("y"), b.tensor("classes"), b.tensor("scores"), b.tensor("count")}, post, "post"));
        add("detection-post-process", b, {{1, 0, 4}, {1, 9, 4}, {1, 6, 4}});
    }
    {
        // A tensor array written, split, read, gathered and concatenated.
        Builder b;
        TensorArrayParamT array;
        // Each element has the fixed shape {2, 2}, the same as x, which is what gets written.
        array.identicalElementShapes = true;
        array.elementShape           = {2, 2};
        b.add(kvxtest::makeInput(b.tensor("x"), {2, 2}, "x", KVX_DATA_FORMAT_NCHW));
        // Two places, of which only number 1 is written. The gather order {1, 0} therefore also
        // asks for the place that was never filled.
        b.add(intConst(b, "size", {2}));
        b.add(intConst(b, "at", {1}));
        b.add(intConst(b, "order", {1, 0}));
        auto arrayOp = makeOp(OpType_TensorArray, {b.tensor("size")}, {b.tensor("h"), b.tensor("f0")}, array, "a");
        // The format is a field of the operator and not of its record, so the operator is held in
        // a variable until it has been set.
        arrayOp->defaultFormat = KVX_DATA_FORMAT_NCHW;
        b.add(std::move(arrayOp));
        // The write takes f0 and yields f1, and the later operators take f1. That dependency is
        // what puts them after the write.
        b.add(makeOp(OpType_TensorArrayWrite, {b.tensor("h"), b.tensor("at"), b.tensor("x"), b.tensor("f0")},
                     {b.tensor("f1")}, array, "write"));
        b.add(makeOp(OpType_TensorArrayRead, {b.tensor("h"), b.tensor("at"), b.tensor("f1")}, {b.tensor("r")}, array,
                     "read"));
        b.add(makeOp(OpType_TensorArrayGather, {b.tensor("h"), b.tensor("order"), b.tensor("f1")}, {b.tensor("g")},
                     array, "gather"));
        b.add(makeOp(OpType_TensorArrayConcat, {b.tensor("h"), b.tensor("f1")}, {b.tensor("y")}, array, "concat"));
        b.add(makeOp(OpType_TensorArraySize, {b.tensor("h"), b.tensor("f1")}, {b.tensor("count")}, array, "size"));
        b.output("r");
        b.output("g");
        add("tensor-array", b, {{0, 2}, {3, 1}, {2, 2}});
    }
    {
        // A GRU over [time, batch, features], one direction, all outputs.
        const int T = 3, N = 2, I = 4, U = 3;
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {T, N, I}, "x", KVX_DATA_FORMAT_NCHW));
        // The gates see the input and the state side by side, I + U = 7 rows, and there are two of
        // them, hence 2 * U = 6 columns. The candidate state below needs only U columns.
        b.add(kvxtest::makeConst(b.tensor("wg"), {I + U, 2 * U}, std::vector<float>((I + U) * 2 * U, 0.1f), "wg"));
        b.add(kvxtest::makeConst(b.tensor("bg"), {2 * U}, std::vector<float>(2 * U, 0.2f), "bg"));
        b.add(kvxtest::makeConst(b.tensor("wc"), {I + U, U}, std::vector<float>((I + U) * U, -0.1f), "wc"));
        b.add(kvxtest::makeConst(b.tensor("bc"), {U}, std::vector<float>(U, 0.0f), "bc"));
        b.add(kvxtest::makeConst(b.tensor("rb"), {3 * U}, std::vector<float>(3 * U, 0.05f), "rb"));
        RNNSequenceGRUParamT gru;
        gru.numUnits       = U;
        gru.keepAllOutputs = true;
        b.add(makeOp(OpType_RNNSequenceGRU,
                     {b.tensor("x"), b.tensor("wg"), b.tensor("bg"), b.tensor("wc"), b.tensor("bc"), b.tensor("rb")},
                     {b.tensor("y"), b.tensor("last")}, gru, "gru"));
        // The final true asks for the scripted file only. extentFrom can return 65536, and {3,
        // 65536, 4} with its 786432 elements is still under the limit of shrinkLarge.
        add("gru", b, {{0, 2, 4}, {5, 1, 4}, {3, 2, 7}, {3, 2, 4}}, true);
    }
    {
        // 3-D convolution and pooling of [1, 2, 4, 4, 4].
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 2, 4, 4, 4}, "x", KVX_DATA_FORMAT_NCHW));
        Convolution3DParamT conv;
        conv.common.reset(new Convolution3DCommonT);
        // Depth, height and width. With the strides and pads below, 4 x 4 x 4 becomes 3 x 2 x 4,
        // and the pooling that follows leaves 3 x 1 x 3.
        conv.common->kernels     = {2, 3, 3};
        conv.common->strides     = {1, 2, 1};
        conv.common->pads        = {0, 1, 1};
        conv.common->dilates     = {1, 1, 1};
        conv.common->outputCount = 3;
        // 3 outputs times 2 inputs times the 2 * 3 * 3 = 18 points of the kernel.
        conv.weight.assign(3 * 2 * 18, 0.25f);
        conv.bias = {0.0f, 1.0f, -1.0f};
        b.add(makeOp(OpType_Convolution3D, {b.tensor("x")}, {b.tensor("c")}, std::move(conv), "conv3d"));
        Pooling3DParamT pool;
        pool.kernels = {1, 2, 2};
        pool.strides = {1, 1, 1};
        pool.pads    = {0, 0, 0};
        b.add(makeOp(OpType_Pooling3D, {b.tensor("c")}, {b.tensor("y")}, std::move(pool), "pool3d"));
        add("convolution-3d", b, {{1, 2, 0, 4, 4}, {2, 2, 1, 9, 2}, {1, 2, 4, 4}, {1, 2, 4, 4, 4}});
    }
    {
        // Image processing of a uint8 NHWC picture, then ROIAlign over filled regions.
        Builder b;
        b.add(typedInput(b, "x", {1, 12, 16, 3}, DataType_UINT8, KVX_DATA_FORMAT_NHWC));
        ImageProcessParamT image;
        image.filter     = 1;
        image.srcFormat  = 1;
        image.dstFormat  = 2;
        image.mean       = {10.0f, 20.0f, 30.0f, 40.0f};
        image.scale      = {0.5f, 0.25f, 2.0f, 1.0f};
        // Maps a point of the 8 x 6 result to the 16 x 12 picture: twice the coordinate plus 0.5,
        // so column 7 reads at 14.5. The shape below has to stay in proportion to this for the
        // reads to fall inside.
        image.transform  = {2.0f, 0.0f, 0.5f, 0.0f, 2.0f, 0.5f, 0.0f, 0.0f, 1.0f};
        image.shape      = {1, 3, 6, 8};
        image.outputType = DataType_FLOAT;
        b.add(makeOp(OpType_ImageProcess, {b.tensor("x")}, {b.tensor("image")}, image, "process"));
        // The regions are filled by the driver, so their batch index and corners are unlikely to
        // be sensible numbers.
        b.add(kvxtest::makeInput(b.tensor("rois"), {2, 5}, "rois", KVX_DATA_FORMAT_NCHW));
        ROIPoolingParamT roi;
        roi.pooledWidth = roi.pooledHeight = 2;
        roi.spatialScale  = 0.5f;
        roi.samplingRatio = 2;
        b.add(makeOp(OpType_ROIAlign, {b.tensor("image"), b.tensor("rois")}, {b.tensor("y")}, roi, "roi"));
        add("image-process-roialign", b, {{1, 0, 16, 3}, {1, 5, 3, 1}, {1, 12, 16, 4}, {1, 12, 16, 3}});
    }
    return nets;
}

// Nets reading the external file `name`: a constant (and a trainable parameter)
// of 16 floats at `offset`, and a 1x1 convolution whose weights and bias are there.
std::vector<std::pair<std::string, std::vector<uint8_t>>> externalFileNets(const std::string& name) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> nets;
    for (OpType type : {OpType_Const, OpType_TrainableParam}) {
        // Every constant takes 64 bytes. From offset 0 they lie inside the 256 bytes that
        // externalFileBytes provides; from 200 they would end at 264, so the second net asks for
        // more than the file has.
        for (int64_t offset : {0, 200}) {
            Builder b;
            b.add(kvxtest::makeInput(b.tensor("x"), {16}, "x", KVX_DATA_FORMAT_NCHW));
            BlobT blob;
            blob.dims     = {16};
            blob.dataType = DataType_FLOAT;
            // Offset and length in bytes; the length is the 16 floats of dims. The blob itself
            // carries no values.
            blob.external = {offset, 64};
            auto k        = makeOp(type, {}, {b.tensor("k")}, std::move(blob), "k");
            // The path is set on the operator and not in the blob, so the operator is completed
            // here before it is added.
            k->externalPath = name;
            b.add(std::move(k));
            BinaryOpParamT add;
            add.opType = BinaryOpOperation_ADD;
            b.add(makeOp(OpType_BinaryOp, {b.tensor("x"), b.tensor("k")}, {b.tensor("y")}, add, "add"));
            b.output("y");
            nets.emplace_back(std::string("external-") + EnumNameOpType(type) + "-" + std::to_string(offset) + ".kvx",
                              b.finish());
        }
    }
    Builder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 3, 3}, "x"));
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    conv.common->inputCount  = 4;
    conv.common->outputCount = 4;
    // Weights from offset 0: 64 bytes are the 4 * 4 floats of a 1 x 1 kernel, and the 16 after
    // them are the 4 biases.
    conv.external            = {0, 64, 16};
    auto op                  = makeOp(OpType_Convolution, {b.tensor("x")}, {b.tensor("y")}, std::move(conv), "conv");
    op->externalPath         = name;
    b.add(std::move(op));
    b.output("y");
    nets.emplace_back("external-convolution.kvx", b.finish());
    return nets;
}

} // namespace

// Overwrites a file of the same name; the directory must exist already. False covers a failed
// open, a short write and a failed close.
static bool save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    auto path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. It also flushes the
    // buffer, so a full disk may show up only here.
    return fclose(f) == 0 && ok;
}

// Returns 0 when all files were written, 1 when at least one failed and 2 for a missing argument.
int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR | --findings DIR\n", argv[0]);
        return 2;
    }
    // --findings DIR writes the models of kept findings (with their call scripts) only.
    if (std::string(argv[1]) == "--findings") {
        // Any other argument count makes ok false, and the test on ok in the loop then keeps
        // argv[2] from being used. This loop stops saving at the first failure.
        bool ok = argc == 3;
        for (auto& finding : kvxfuzz::findingModels()) {
            ok = ok && save(argv[2], finding.name, finding.bytes);
        }
        return ok ? 0 : 1;
    }
    std::string dir = argv[1];
    bool ok = save(dir, "small.kvx", kvxtest::makeSmallNet());

    kvxtest::NetBuilder loop;
    LoopParamT param;
    param.commands.emplace_back(new LoopCommandT);
    // The operator sits inside the loop's command and has no tensors of its own. It is not in the
    // net's operator list, so a reader gets to it only through the loop's record.
    param.commands[0]->op = kvxtest::makeOp(OpType_UnaryOp, {}, {}, UnaryOpParamT());
    std::unique_ptr<TensorInfoT> info(new TensorInfoT);
    info->index = 0;
    info->quantInfo.reset(new TensorQuantInfoT);
    loop.add(kvxtest::makeOp(OpType_While, {loop.tensor("a")}, {loop.tensor("b")}, std::move(param)));
    loop.net().tensorInfos.emplace_back(std::move(info));
    // save comes before ok here and in the lines that follow, so a failure is remembered but the
    // remaining seeds are still written.
    ok = save(dir, "loop.kvx", loop.finish()) && ok;

    kvxtest::NetBuilder extra;
    ExtraParamT attrs;
    std::unique_ptr<AttributeT> attr(new AttributeT);
    attr->key = "shape";
    attr->list.reset(new AttributeListT);
    attr->list->ints = {1, 2, 3};
    attrs.attr.emplace_back(std::move(attr));
    // This raster has a shape but no region, unlike the one in operatorNets. The net info set
    // below adds another optional table for the loader to read.
    extra.add(kvxtest::makeOp(OpType_Raster, {extra.tensor("x")}, {extra.tensor("y")}, std::move(attrs)));
    extra.net().info.reset(new NetInfoT);
    extra.net().info->version = "2.9.5";
    ok = save(dir, "raster.kvx", extra.finish()) && ok;
    // Image-process calls: the common conversions of each source family.
    std::vector<uint8_t> pixels(96);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // 96 bytes are enough for every call, because driveImageProcess repeats them until the
        // source image is full.
        pixels[i] = (uint8_t)(i * 53 + 7);
    }
    const kvxfuzz::ImageCall calls[] = {
        kvxfuzz::imageCall(CV::RGB, CV::BGR, 8, 6, 4, 3, 0, halide_type_of<uint8_t>(), 2.0f),
        kvxfuzz::imageCall(CV::NV21, CV::RGB, 8, 8, 8, 8, 3, halide_type_of<float>()),
        kvxfuzz::imageCall(CV::RGBA, CV::GRAY, 6, 5, 6, 5, 0, halide_type_of<uint8_t>()),
        kvxfuzz::imageCall(CV::RGB, CV::HSV_FULL, 5, 3, 5, 3, 0, halide_type_of<uint8_t>()),
        kvxfuzz::imageCall(CV::BGR, CV::RGBA, 7, 3, 9, 4, 4, halide_type_of<float>(), 0.75f),
    };
    for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i) {
        // Files are numbered by position in the array, so new calls go at its end if the existing
        // names are to stay.
        ok = save(dir, "image-" + std::to_string(i) + ".call", kvxfuzz::imageCallBytes(calls[i], pixels)) && ok;
    }
    for (auto& net : operatorNets()) {
        ok = save(dir, net.first, net.second) && ok;
    }
    // The same models that --findings writes alone, so a plain run has them in the corpus too.
    for (auto& finding : kvxfuzz::findingModels()) {
        ok = save(dir, finding.name, finding.bytes) && ok;
    }
    for (auto& net : oneOperatorNets()) {
        ok = save(dir, net.first, net.second) && ok;
    }
    for (auto& net : quantizedNets()) {
        ok = save(dir, net.first, net.second) && ok;
    }
    for (auto& net : recentOperatorNets()) {
        ok = save(dir, net.first, net.second) && ok;
    }
    // Read from a file beside the one they name (the driver's file mode).
    for (auto& net : externalFileNets(kvxfuzz::kExternalFileName)) {
        // The prefix makes the driver write the model to a file of its own directory, next to one
        // called kExternalFileName. The nets have to be built with that same name, or the path
        // they carry would lead nowhere.
        ok = save(dir, net.first, kvxfuzz::asFileModel(net.second)) && ok;
    }
    return ok ? 0 : 1;
}

// Writes the fixture models into a directory as the fuzzer's starting corpus.
#include <stdio.h>
#include <string>
#include "support/ModelBuilder.hpp"

using namespace VostraKVX;
using kvxtest::makeOp;
using Builder = kvxtest::NetBuilder;

namespace {

kvxtest::OpPtr intConst(Builder& b, const std::string& name, std::vector<int> values) {
    BlobT blob;
    blob.dims     = {(int)values.size()};
    blob.dataType = DataType_INT32;
    blob.int32s   = std::move(values);
    return makeOp(OpType_Const, {}, {b.tensor(name)}, std::move(blob), name);
}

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
    auto add = [&](const std::string& name, Builder& b) {
        b.output("y");
        nets.emplace_back(name, b.finish());
    };
    {
        // Transpose -> Reshape -> SliceTf -> Concat -> Padding.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {2, 3, 4, 5}, "x", KVX_DATA_FORMAT_NCHW));
        b.add(intConst(b, "perm", {0, 2, 3, 1}));
        b.add(makeOp(OpType_Transpose, {b.tensor("x"), b.tensor("perm")}, {b.tensor("t")}, std::string("t")));
        b.add(intConst(b, "shape", {8, 15}));
        ReshapeParamT reshape;
        reshape.dimType = KVX_DATA_FORMAT_NCHW;
        b.add(makeOp(OpType_Reshape, {b.tensor("t"), b.tensor("shape")}, {b.tensor("r")}, reshape, "r"));
        b.add(intConst(b, "begin", {1, 2}));
        b.add(intConst(b, "size", {5, 10}));
        b.add(makeOp(OpType_SliceTf, {b.tensor("r"), b.tensor("begin"), b.tensor("size")}, {b.tensor("s")},
                     std::string("s")));
        AxisParamT axis;
        axis.axis = 1;
        b.add(makeOp(OpType_Concat, {b.tensor("s"), b.tensor("s")}, {b.tensor("c")}, axis, "c"));
        b.add(intConst(b, "pads", {1, 0, 0, 2}));
        b.add(makeOp(OpType_Padding, {b.tensor("c"), b.tensor("pads")}, {b.tensor("y")}, std::string("y")));
        add("data_movement.kvx", b);
    }
    {
        // Broadcast add, ReLU, ReLU6, PReLU on packed channels.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 3, 4, 4}, "x"));
        b.add(kvxtest::makeConst(b.tensor("k"), {1, 3, 1, 1}, {0.5f, -1.0f, 2.0f}, "k"));
        BinaryOpParamT binary;
        binary.opType = BinaryOpOperation_ADD;
        b.add(makeOp(OpType_BinaryOp, {b.tensor("x"), b.tensor("k")}, {b.tensor("a")}, binary, "a"));
        b.add(makeOp(OpType_ReLU, {b.tensor("a")}, {b.tensor("r")}, ReLUParamT(), "r"));
        b.add(makeOp(OpType_ReLU6, {b.tensor("r")}, {b.tensor("r6")}, ReLU6ParamT(), "r6"));
        PReluParamT prelu;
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
        pool.type = PoolType_AVEPOOL;
        pool.kernelX = pool.kernelY = 2;
        pool.padX = pool.padY = 0;
        pool.strideX = pool.strideY = 1;
        b.add(makeOp(OpType_Pooling, {b.tensor("p")}, {b.tensor("q")}, pool, "q"));
        InterpParamT interp;
        interp.outputWidth  = 7;
        interp.outputHeight = 5;
        interp.resizeType   = 2;
        b.add(makeOp(OpType_Interp, {b.tensor("q")}, {b.tensor("y")}, interp, "y"));
        add("pooling_resize.kvx", b);
    }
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
        conv.weight.resize(4 * 3 * kernel * kernel);
        for (size_t i = 0; i < conv.weight.size(); ++i) {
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
        b.add(intConst(b, "begin", {3, 0}));
        b.add(intConst(b, "end", {0, 6}));
        b.add(intConst(b, "strides", {-1, 2}));
        b.add(makeOp(OpType_StridedSlice, {b.tensor("x"), b.tensor("begin"), b.tensor("end"), b.tensor("strides")},
                     {b.tensor("s")}, StridedSliceParamT(), "s"));
        b.add(intConst(b, "multiples", {2, 3}));
        b.add(makeOp(OpType_Tile, {b.tensor("s"), b.tensor("multiples")}, {b.tensor("t")}, std::string("t")));
        ExtraParamT extra;
        extra.attr.emplace_back(intsAttr("region", {0, 9, 1, 1, 0, 1, 6, 1, 6, 6, 1}));
        extra.attr.emplace_back(intsAttr("shape", {6, 6}));
        b.add(makeOp(OpType_Raster, {b.tensor("t")}, {b.tensor("y")}, std::move(extra), "y"));
        add("slice_tile_raster.kvx", b);
    }
    {
        // A slice that is empty: its rows lie past the input.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {2, 3}, "x", KVX_DATA_FORMAT_NCHW));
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
        b.add(intConst(b, "pads", {1, 1, 0, 2, 1, 0, 0, 1}));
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
        b.add(makeOp(OpType_ArgMax, {b.tensor("e")}, {b.tensor("a")}, argmax, "a"));
        LayerNormParamT norm;
        norm.axis    = {-1};
        norm.epsilon = 1e-5f;
        b.add(makeOp(OpType_LayerNorm, {b.tensor("e")}, {b.tensor("y")}, norm, "y"));
        add("eltwise_argmax_norm.kvx", b);
    }
    {
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 3, 4, 4}, "x"));
        ScaleParamT scale;
        scale.scaleData = {1.0f, 2.0f, 0.5f};
        scale.biasData  = {0.0f, 1.0f, -1.0f};
        b.add(makeOp(OpType_Scale, {b.tensor("x")}, {b.tensor("y")}, scale, "y"));
        add("scale.kvx", b);
    }
    {
        // Suppression, detection post-processing and detection output.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {4, 4}, "x", KVX_DATA_FORMAT_NCHW));
        b.add(kvxtest::makeConst(b.tensor("scores"), {4}, {0.9f, 0.8f, 0.7f, 0.6f}, "scores"));
        b.add(intConst(b, "max", {3}));
        b.add(kvxtest::makeConst(b.tensor("iou"), {1}, {0.5f}, "iou"));
        b.add(makeOp(OpType_NonMaxSuppressionV2, {b.tensor("x"), b.tensor("scores"), b.tensor("max"), b.tensor("iou")},
                     {b.tensor("nms")}, std::string("nms")));
        b.add(kvxtest::makeConst(b.tensor("enc"), {1, 4, 4}, std::vector<float>(16, 0.1f), "enc"));
        b.add(kvxtest::makeConst(b.tensor("cls"), {1, 4, 3}, std::vector<float>(12, 0.5f), "cls"));
        DetectionPostProcessParamT post;
        post.maxDetections = 2;
        post.maxClassesPerDetection = 1;
        post.numClasses = 2;
        post.iouThreshold = 0.5f;
        post.centerSizeEncoding = {10, 10, 5, 5};
        b.add(makeOp(OpType_DetectionPostProcess, {b.tensor("enc"), b.tensor("cls"), b.tensor("x")},
                     {b.tensor("boxes"), b.tensor("classes"), b.tensor("pscores"), b.tensor("count")}, post, "post"));
        b.add(kvxtest::makeInput(b.tensor("loc"), {1, 8, 1, 1}, "loc"));
        b.add(kvxtest::makeConst(b.tensor("conf"), {1, 6, 1, 1}, {0.1f, 0.9f, 0.2f, 0.1f, 0.8f, 0.95f}, "conf"));
        b.add(kvxtest::makeConst(b.tensor("prior"), {1, 2, 8, 1}, {0, 0, 1, 1, 0.5f, 0, 1.5f, 1, 0.1f, 0.1f, 0.2f, 0.2f,
                                                                  0.1f, 0.1f, 0.2f, 0.2f}, "prior"));
        DetectionOutputParamT output;
        output.classCount = 3;
        output.keepTopK = 2;
        output.nmsThreshold = 0.4f;
        b.add(makeOp(OpType_DetectionOutput, {b.tensor("loc"), b.tensor("conf"), b.tensor("prior")}, {b.tensor("y")},
                     output, "y"));
        add("detection.kvx", b);
    }
    {
        // Region proposals over a 2 x 2 grid.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {1, 2, 2, 2}, "x"));
        b.add(kvxtest::makeConst(b.tensor("delta"), {1, 4, 2, 2}, std::vector<float>(16, 0.0f), "delta"));
        b.add(kvxtest::makeConst(b.tensor("info"), {3}, {32, 32, 1}, "info"));
        ProposalParamT param;
        param.featStride = 16;
        param.baseSize = 16;
        param.afterNmsTopN = 3;
        param.nmsThreshold = 0.5f;
        param.ratios.reset(new BlobT);
        param.ratios->float32s = {1.0f};
        param.scales.reset(new BlobT);
        param.scales->float32s = {1.0f};
        b.add(makeOp(OpType_Proposal, {b.tensor("x"), b.tensor("delta"), b.tensor("info")}, {b.tensor("y")}, param,
                     "y"));
        add("proposal.kvx", b);
    }
    {
        // The uint8 family: depthwise, convolution, add, pools, logistic, softmax.
        Builder b;
        InputParamT input;
        input.dims = {1, 4, 5, 5};
        input.dataFormat = KVX_DATA_FORMAT_NC4HW4;
        input.dataType = DataType_UINT8;
        b.add(makeOp(OpType_Input, {}, {b.tensor("x")}, input, "x"));
        auto quant = [](int zero, float scale) {
            std::unique_ptr<QuantizedParamT> q(new QuantizedParamT);
            q->zeroPoint = zero;
            q->scale = scale;
            return q;
        };
        auto conv = [&](int ic, int oc) {
            TfQuantizedConv2DParamT p;
            p.common.reset(new Convolution2DCommonT);
            p.common->kernelX = p.common->kernelY = 3;
            p.common->padMode = PadMode_SAME;
            p.common->outputCount = oc;
            p.weight.assign((size_t)9 * ic * oc, 130);
            p.bias.assign(oc, 5);
            p.filterQuantizedParam = quant(128, 0.02f);
            p.inputQuantizedParam = quant(120, 0.05f);
            p.outputQuantizedParam = quant(100, 0.1f);
            return p;
        };
        b.add(makeOp(OpType_QuantizedDepthwiseConv2D, {b.tensor("x")}, {b.tensor("dw")}, conv(1, 4), "dw"));
        b.add(makeOp(OpType_TfQuantizedConv2D, {b.tensor("dw")}, {b.tensor("cv")}, conv(4, 4), "cv"));
        QuantizedAddParamT add2;
        add2.input1QuantizedParam = quant(100, 0.1f);
        add2.input2QuantizedParam = quant(100, 0.1f);
        add2.outputQuantizedParam = quant(90, 0.2f);
        b.add(makeOp(OpType_QuantizedAdd, {b.tensor("cv"), b.tensor("dw")}, {b.tensor("sum")}, std::move(add2), "sum"));
        QuantizedAvgPoolParamT avg;
        avg.kernelX = avg.kernelY = 3;
        avg.strideX = avg.strideY = 1;
        avg.padType = PadMode_SAME;
        avg.outputActivationMax = 255;
        b.add(makeOp(OpType_QuantizedAvgPool, {b.tensor("sum")}, {b.tensor("avg")}, avg, "avg"));
        QuantizedLogisticParamT logistic;
        logistic.inputQuantizedParam = quant(90, 0.2f);
        b.add(makeOp(OpType_QuantizedLogistic, {b.tensor("avg")}, {b.tensor("y")}, std::move(logistic), "y"));
        add("quantized_uint8.kvx", b);
    }
    {
        // Generators and counts: OneHot, MatrixBandPart, Histogram, LinSpace, Range, random numbers.
        Builder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {2, 3, 3}, "x", KVX_DATA_FORMAT_NCHW));
        b.add(intConst(b, "lo", {1}));
        b.add(intConst(b, "up", {0}));
        b.add(makeOp(OpType_MatrixBandPart, {b.tensor("x"), b.tensor("lo"), b.tensor("up")}, {b.tensor("band")},
                     std::string("band")));
        ArgMaxParamT histogram;
        histogram.withValues = 4;
        histogram.topK = 3;
        histogram.axis = -1;
        b.add(makeOp(OpType_Histogram, {b.tensor("band")}, {b.tensor("hist")}, histogram, "hist"));
        b.add(intConst(b, "idx", {0, 2, 5}));
        b.add(intConst(b, "depth", {3}));
        b.add(kvxtest::makeConst(b.tensor("on"), {1}, {1.0f}, "on"));
        b.add(kvxtest::makeConst(b.tensor("off"), {1}, {0.0f}, "off"));
        OneHotParamT onehot;
        onehot.axis = -1;
        b.add(makeOp(OpType_OneHot, {b.tensor("idx"), b.tensor("depth"), b.tensor("on"), b.tensor("off")},
                     {b.tensor("hot")}, onehot, "hot"));
        b.add(intConst(b, "num", {4}));
        b.add(makeOp(OpType_LinSpace, {b.tensor("hist"), b.tensor("hist"), b.tensor("num")}, {b.tensor("lin")},
                     std::string("lin")));
        RandomUniformParamT random;
        random.seed = 3;
        b.add(intConst(b, "shape", {2, 4}));
        b.add(makeOp(OpType_RandomNormal, {b.tensor("shape")}, {b.tensor("rand")}, random, "rand"));
        b.add(makeOp(OpType_BinaryOp, {b.tensor("lin"), b.tensor("hist")}, {b.tensor("y")}, BinaryOpParamT(), "y"));
        add("generators.kvx", b);
    }
    return nets;
}

} // namespace

static bool save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    auto path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    bool ok = save(dir, "small.kvx", kvxtest::makeSmallNet());

    kvxtest::NetBuilder loop;
    LoopParamT param;
    param.commands.emplace_back(new LoopCommandT);
    param.commands[0]->op = kvxtest::makeOp(OpType_UnaryOp, {}, {}, UnaryOpParamT());
    std::unique_ptr<TensorInfoT> info(new TensorInfoT);
    info->index = 0;
    info->quantInfo.reset(new TensorQuantInfoT);
    loop.add(kvxtest::makeOp(OpType_While, {loop.tensor("a")}, {loop.tensor("b")}, std::move(param)));
    loop.net().tensorInfos.emplace_back(std::move(info));
    ok = save(dir, "loop.kvx", loop.finish()) && ok;

    kvxtest::NetBuilder extra;
    ExtraParamT attrs;
    std::unique_ptr<AttributeT> attr(new AttributeT);
    attr->key = "shape";
    attr->list.reset(new AttributeListT);
    attr->list->ints = {1, 2, 3};
    attrs.attr.emplace_back(std::move(attr));
    extra.add(kvxtest::makeOp(OpType_Raster, {extra.tensor("x")}, {extra.tensor("y")}, std::move(attrs)));
    extra.net().info.reset(new NetInfoT);
    extra.net().info->version = "2.9.5";
    ok = save(dir, "raster.kvx", extra.finish()) && ok;
    for (auto& net : operatorNets()) {
        ok = save(dir, net.first, net.second) && ok;
    }
    return ok ? 0 : 1;
}

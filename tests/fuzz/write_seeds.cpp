// Writes the fixture models into a directory as the fuzzer's starting corpus.
#include <stdio.h>
#include <functional>
#include <string>
#include "fuzz/FindingModels.hpp"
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
    return nets;
}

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
    const char* name;
    std::function<kvxtest::OpPtr(Builder&, std::vector<int>)> make;
};

std::vector<OneOp> oneOperatorFamilies() {
    auto op = [](OpType type, auto param, const char* name) {
        return [=](Builder& b, std::vector<int> in) { return makeOp(type, in, {b.tensor("y")}, param, name); };
    };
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
    interp.widthScale = interp.heightScale = 2.0f;
    interp.resizeType = 2;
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
             in.push_back(constIn(b, "grid", {1, 3, 3, 2}, std::vector<float>(18, 0.25f)));
             return makeOp(OpType_GridSample, in, {b.tensor("y")}, GridSampleParamT(), "grid");
         }},
        {"roi_align", [=](Builder& b, std::vector<int> in) {
             in.push_back(constIn(b, "rois", {2, 5}, {0, 0, 0, 4, 4, 0, 1, 2, 5, 5}));
             return makeOp(OpType_ROIAlign, in, {b.tensor("y")}, roi, "roi");
         }},
        {"roi_pooling", [=](Builder& b, std::vector<int> in) {
             in.push_back(constIn(b, "rois", {2, 5}, {0, 0, 0, 4, 4, 0, 1, 2, 5, 5}));
             return makeOp(OpType_ROIPooling, in, {b.tensor("y")}, roi, "roi");
         }},
        {"matmul", [=](Builder& b, std::vector<int> in) {
             in.push_back(constIn(b, "b", {6, 3}, std::vector<float>(18, 0.5f)));
             return makeOp(OpType_MatMul, in, {b.tensor("y")}, MatMulParamT(), "matmul");
         }},
    };
    for (int code : {UnaryOpOperation_EXP, UnaryOpOperation_SQRT, UnaryOpOperation_TANH, UnaryOpOperation_SIGN}) {
        UnaryOpParamT unary;
        unary.opType = (UnaryOpOperation)code;
        ops.push_back({EnumNameUnaryOpOperation(unary.opType), op(OpType_UnaryOp, unary, "unary")});
    }
    return ops;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> oneOperatorNets() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> nets;
    const std::vector<int32_t> oddResizes = kvxfuzz::resizeSteps(
        {{1, 4, 6, 6}, {0, 4, 6, 6}, {1, 4, 0, 6}, {2, 8, 3, 1}, {1, 4, 6, 6}, {5}, {3, 1}, {1, 4, 6, 6}});
    for (auto& family : oneOperatorFamilies()) {
        const bool matrix = std::string(family.name) == "matmul";
        const std::vector<int> dims = matrix ? std::vector<int>{4, 6} : std::vector<int>{1, 4, 6, 6};
        for (int variant = 0; variant < 5; ++variant) {
            Builder b;
            int x = b.tensor("x");
            if (variant == 4) {
                std::vector<float> values(matrix ? 24 : 144);
                for (size_t i = 0; i < values.size(); ++i) {
                    values[i] = (float)((int)(i % 9) - 4) * 0.5f;
                }
                b.add(kvxtest::makeConst(x, dims, values, "x"));
            } else {
                InputParamT input;
                input.dims       = dims;
                input.dataType   = variant == 3 ? DataType_INT8 : DataType_FLOAT;
                input.dataFormat = matrix ? KVX_DATA_FORMAT_NCHW : KVX_DATA_FORMAT_NC4HW4;
                b.add(makeOp(OpType_Input, {}, {x}, std::move(input), "x"));
            }
            b.add(family.make(b, {x}));
            b.output("y");
            static const char* const kVariants[] = {"", "-resized", "-static", "-int8", "-constant"};
            if (variant == 2) {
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
                bytes = kvxfuzz::withScript(std::move(bytes), oddResizes);
            }
            nets.emplace_back(std::string("op-") + family.name + kVariants[variant] + ".kvx", std::move(bytes));
        }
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
        fprintf(stderr, "usage: %s DIR | --findings DIR\n", argv[0]);
        return 2;
    }
    // --findings DIR writes the models of kept findings (with their call scripts) only.
    if (std::string(argv[1]) == "--findings") {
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
    for (auto& finding : kvxfuzz::findingModels()) {
        ok = save(dir, finding.name, finding.bytes) && ok;
    }
    for (auto& net : oneOperatorNets()) {
        ok = save(dir, net.first, net.second) && ok;
    }
    return ok ? 0 : 1;
}

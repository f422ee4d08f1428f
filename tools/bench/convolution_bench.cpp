// GFLOP/s of single convolutions through the engine, per layer shape (the
// card network's kinds of layers among them).
//   kvx_benchmark convolution [--iterations R] [--threads T] [--arg NAME-PART | --arg =NAME]

#include <stdio.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/OperatorInfo.hpp>
#include <VostraKVX/Tensor.hpp>
#include "Bench.hpp"
#include "KVX_generated.h"

using namespace VostraKVX;

namespace {

// One row of the benchmark table: the input is channels x height x width, and outputs is the
// number of output channels. Kernel and stride are the same in both directions. Depthwise rows
// need outputs equal to channels, since layerNet makes one group per input channel and one filter
// per output.
struct Layer {
    const char* name;
    int channels, height, width, outputs, kernel, stride;
    bool depthwise;
    bool int8 = false;
};

// Per-tensor quantization of the layer's input and output (8-bit layers).
std::unique_ptr<TensorInfoT> quantInfo(int index, float scale, float zero) {
    std::unique_ptr<TensorInfoT> info(new TensorInfoT);
    info->index = index;
    info->quantInfo.reset(new TensorQuantInfoT);
    info->quantInfo->scale = scale;
    info->quantInfo->zero = zero;
    return info;
}

// Builds a serialized two-operator model in memory: an Input that produces tensor 0 ("x") and the
// convolution that turns it into tensor 1 ("y"). The indexes refer to positions in tensorName, and
// the operator name "y" is what runConvolution looks for in its callbacks.
std::vector<uint8_t> layerNet(const Layer& l) {
    NetT net;
    net.tensorName = {"x", "y"};
    std::unique_ptr<OpT> input(new OpT);
    input->type = OpType_Input;
    input->name = "x";
    input->outputIndexes = {0};
    InputParamT inputParam;
    inputParam.dims = {1, l.channels, l.height, l.width};
    inputParam.dataFormat = KVX_DATA_FORMAT_NCHW;
    input->param.Set(inputParam);
    net.oplist.emplace_back(std::move(input));
    std::unique_ptr<OpT> conv(new OpT);
    conv->type = l.depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution;
    conv->name = "y";
    conv->inputIndexes = {0};
    conv->outputIndexes = {1};
    Convolution2DParamT param;
    param.common.reset(new Convolution2DCommonT);
    param.common->kernelX = param.common->kernelY = l.kernel;
    param.common->strideX = param.common->strideY = l.stride;
    // Half the kernel, rounded down, gives 1 for a 3x3 and 0 for a 1x1. At stride 1 the output
    // keeps the input's size; at stride 2 an even size halves, as in (320 + 2 - 3) / 2 + 1 = 160.
    param.common->padX = param.common->padY = l.kernel / 2;
    param.common->outputCount = l.outputs;
    param.common->inputCount = l.channels;
    param.common->group = l.depthwise ? l.channels : 1;
    param.common->relu = true;
    // A dense layer has a kernel for each pair of input and output channels, a depthwise one a
    // single kernel per output. The first table row needs 16 * 3 * 3 * 3 = 432 weights, the
    // 64-channel depthwise row 64 * 3 * 3 = 576.
    const size_t weights = (size_t)l.outputs * (l.depthwise ? 1 : l.channels) * l.kernel * l.kernel;
    if (l.int8) {
        // int8 weights with one scale per channel; the pipeline runs the layer in 8 bits.
        param.quantizedWeights.reset(new WeightQuantParamT);
        param.quantizedWeights->encoding = WeightEncoding_INT8;
        param.quantizedWeights->scaleMultiplier = 1.0f;
        param.quantizedWeights->encodedWeights.resize(weights);
        for (size_t i = 0; i < weights; ++i) {
            // A repeatable spread of values without a random generator. The remainder is 0 to 254,
            // so the weights span -127 to 127 and -128 never occurs; i = 1 gives 14 - 127 = -113.
            param.quantizedWeights->encodedWeights[i] = (int8_t)((int)((i * 7919) % 255) - 127);
        }
        // A weight of 127 then stands for 0.1, which matches the range of the float weights below.
        param.quantizedWeights->scales.assign(l.outputs, 0.1f / 127.0f);
        // Tensor 0 is the input: at this scale its largest values, just under 1, come close to
        // 127.
        net.tensorInfos.emplace_back(quantInfo(0, 1.0f / 127.0f, 0.0f));
        net.tensorInfos.emplace_back(quantInfo(1, 0.05f, -100.0f));
    } else {
        param.weight.resize(weights);
        for (size_t i = 0; i < weights; ++i) {
            // The same scheme for floats: remainders 0 to 199 become -0.1 to 0.099, so i = 1 gives
            // 0.119 - 0.1 = 0.019.
            param.weight[i] = (float)((i * 7919) % 200) / 1000.0f - 0.1f;
        }
    }
    param.bias.assign(l.outputs, 0.01f);
    conv->param.Set(param);
    net.oplist.emplace_back(std::move(conv));
    net.outputName = {"y"};
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Net::Pack(builder, &net));
    // The bytes are copied out because the builder frees its buffer when this function returns.
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

} // namespace

// Times each selected layer twice: first the whole session run with its input copy, then the
// convolution operator by itself through callbacks. A layer that can't be built is reported and
// skipped, and the case still succeeds.
static int runConvolution(const kvxbench::Options& options) {
    const Layer layers[] = {
        {"3x3 s2 dense (card input)", 3, 320, 320, 16, 3, 2, false},
        {"1x1 80x80 16->64", 16, 80, 80, 64, 1, 1, false},
        {"1x1 40x40 96->24", 96, 40, 40, 24, 1, 1, false},
        {"1x1 20x20 64->384", 64, 20, 20, 384, 1, 1, false},
        {"1x1 10x10 768->128", 768, 10, 10, 128, 1, 1, false},
        {"3x3 s1 dense 40x40 32->32", 32, 40, 40, 32, 3, 1, false},
        {"3x3 s2 dense 40x40 32->64", 32, 40, 40, 64, 3, 2, false},
        {"3x3 s1 depthwise 80x80 64", 64, 80, 80, 64, 3, 1, true},
        {"3x3 s2 depthwise 80x80 96", 96, 80, 80, 96, 3, 2, true},
        // The card network's shapes in 8 bits (float input and output, converted at the edges).
        {"int8 1x1 80x80 16->64", 16, 80, 80, 64, 1, 1, false, true},
        {"int8 1x1 40x40 96->24", 96, 40, 40, 24, 1, 1, false, true},
        {"int8 1x1 20x20 64->384", 64, 20, 20, 384, 1, 1, false, true},
        {"int8 1x1 10x10 768->128", 768, 10, 10, 128, 1, 1, false, true},
        {"int8 3x3 s1 depthwise 80x80 64", 64, 80, 80, 64, 3, 1, true, true},
        {"int8 3x3 s2 depthwise 80x80 96", 96, 80, 80, 96, 3, 2, true, true},
    };
    for (auto& l : layers) {
        // --arg PART runs the layers whose name holds PART; --arg =NAME that layer alone.
        if (!options.args.empty()) {
            const std::string& want = options.args[0];
            const bool exact = !want.empty() && want[0] == '=';
            // The leading = matters because names contain each other: "1x1 80x80 16->64" also
            // matches its int8 row, while "=1x1 80x80 16->64" picks the float row alone. An empty
            // value matches every layer.
            if (exact ? want.substr(1) != l.name : std::string(l.name).find(want) == std::string::npos) {
                continue;
            }
        }
        auto model = layerNet(l);
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
        ScheduleConfig config;
        config.type = FORWARD_CPU;
        config.numThread = options.threads;
        // A model that failed to load takes the same path as a session that failed to build.
        auto session = net == nullptr ? nullptr : net->createSession(config);
        if (session == nullptr) {
            printf("%s: cannot be built\n", l.name);
            continue;
        }
        auto x = net->getSessionInput(session, nullptr);
        std::unique_ptr<Tensor> host(new Tensor(x, Tensor::DIMENSION_NCHW, true));
        for (size_t i = 0; i < host->usize() / sizeof(float); ++i) {
            // Repeats a ramp from 0 to 254/255, within the input range the 8-bit layers are
            // quantized for.
            host->host<float>()[i] = (float)(i % 255) / 255.0f;
        }
        auto y = net->getSessionOutput(session, nullptr);
        const int oh = y->height(), ow = y->width();
        // Counts a multiply and an add per weight use and leaves out bias and ReLU. The first row
        // gives 2 * 16 * 160 * 160 * 3 * 3 * 3, about 22.1 million.
        const double flop = 2.0 * l.outputs * oh * ow * (l.depthwise ? 1 : l.channels) * l.kernel * l.kernel;
        auto t = kvxbench::measure(l.name, options.iterations, [&]() {
            x->copyFromHostTensor(host.get());
            net->runSession(session);
        });
        // Operations per millisecond divided by 1e6 are GFLOP/s: 22.1 MFLOP in 2 ms is about 11.1.
        // The fastest run is used, as it is the least disturbed by other work.
        printf("  %.2f GFLOP/s (%.1f MFLOP, %d threads)\n", flop / (t.minMs * 1e6), flop / 1e6, options.threads);
        // The layer's own operator, without the input copy and the conversions around it.
        double opMin = 1e30;
        // Set by the callback before the operator and read by the one after it, so both capture it
        // by reference.
        std::chrono::steady_clock::time_point start;
        for (int i = 0; i < std::max(options.iterations, 1); ++i) {
            x->copyFromHostTensor(host.get());
            net->runSessionWithCallBackInfo(
                session,
                [&](const std::vector<Tensor*>&, const OperatorInfo* info) {
                    // Operators under other names, such as conversions around the layer, are left
                    // out of this time.
                    if (info->name() == "y") {
                        start = std::chrono::steady_clock::now();
                    }
                    return true;
                },
                [&](const std::vector<Tensor*>&, const OperatorInfo* info) {
                    if (info->name() == "y") {
                        const auto now = std::chrono::steady_clock::now();
                        opMin = std::min(opMin, std::chrono::duration<double, std::milli>(now - start).count());
                    }
                    return true;
                });
        }
        printf("  the operator alone: %.4f ms min\n", opMin);
    }
    return 0;
}

// Defines a static registrar, so the case is in the table before main runs.
KVX_BENCH_CASE("convolution", "GFLOP/s of single convolution layers", runConvolution);

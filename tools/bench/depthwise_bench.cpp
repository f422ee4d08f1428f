// The float depthwise executions at the card network's layer shapes.
// --arg NAME runs one shape only (for instruction counts under qemu).

#include <memory>
#include <string>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include "Bench.hpp"
#include "KVX_generated.h"
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/convolution/CPUConvolutionDepthwise.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "core/TensorUtils.hpp"

using namespace VostraKVX;

namespace {

// size is the height and width of the output plane; runDepthwise derives the input plane from it
// and the stride.
struct Shape {
    const char* name;
    int channels, size, stride;
};

// Output planes of the network's 3x3 depthwise layers.
const Shape kShapes[] = {
    {"s2-c16-80", 16, 80, 2},   {"s1-c48-80", 48, 80, 1},   {"s2-c64-40", 64, 40, 2},
    {"s1-c128-40", 128, 40, 1}, {"s2-c128-20", 128, 20, 2}, {"s1-c256-20", 256, 20, 1},
    {"s1-c384-20", 384, 20, 1}, {"s2-c384-10", 384, 10, 2}, {"s1-c768-10", 768, 10, 1},
    {"s1-c40-80", 40, 80, 1},
};

// Makes a zero-filled 1 x c x h x w float tensor in NC4HW4 layout with static memory from backend.
// keep owns it, and the returned pointer stays valid when keep grows, because only the owning
// pointers move.
Tensor* makeTensor(CPUBackend* backend, std::vector<std::unique_ptr<Tensor>>& keep, int c, int h, int w) {
    std::unique_ptr<Tensor> t(Tensor::createDevice<float>({1, c, h, w}, Tensor::DIMENSION_NC4HW4));
    TensorUtils::getDescribe(t.get())->format = KVX_DATA_FORMAT_NC4HW4;
    TensorUtils::getDescribeOrigin(t.get())->backend = backend;
    backend->onAcquireBuffer(t.get(), Backend::STORAGE_STATIC);
    ::memset(t->host<void>(), 0, (size_t)backend->getTensorSize(t.get(), true));
    keep.emplace_back(std::move(t));
    return keep.back().get();
}

// Drives the depthwise execution directly, without a model or session, so this function makes the
// backend calls itself in order: resize, then execute. The runtime is declared before the backend
// and so outlives it.
int runDepthwise(const kvxbench::Options& options) {
    ensureEngineRegistered();
    Backend::Info info;
    info.type = FORWARD_CPU;
    info.numThread = options.threads;
    if (options.threads > 1) {
        ThreadPool::init(options.threads);
    }
    std::unique_ptr<CPURuntime> runtime(new CPURuntime(info));
    std::unique_ptr<CPUBackend> backend(static_cast<CPUBackend*>(runtime->onCreate()));
    for (const Shape& s : kShapes) {
        // The name must match in full; one that matches no shape runs nothing and still returns 0.
        if (!options.args.empty() && options.args[0] != s.name) {
            continue;
        }
        // With padding 1 and kernel 3 this input gives back the wanted output: for s2-c16-80, in
        // is 160 and (160 + 2 - 3) / 2 + 1 = 80.
        const int out = s.size, in = s.size * s.stride;
        OpT op;
        op.type = OpType_ConvolutionDepthwise;
        Convolution2DParamT conv;
        conv.common.reset(new Convolution2DCommonT);
        conv.common->kernelX = conv.common->kernelY = 3;
        conv.common->strideX = conv.common->strideY = s.stride;
        conv.common->outputCount = s.channels;
        conv.common->pads = {1, 1, 1, 1};
        // One 3x3 kernel per channel, so 16 channels take 144 weights.
        conv.weight.assign((size_t)s.channels * 9, 0.125f);
        conv.bias.assign(s.channels, 0.5f);
        op.param.Set(conv);
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(Op::Pack(builder, &op));
        // Points into the builder's buffer, so the builder has to stay alive as long as packed is
        // used.
        auto packed = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
        std::vector<std::unique_ptr<Tensor>> keep;
        auto input = makeTensor(backend.get(), keep, s.channels, in, in);
        auto output = makeTensor(backend.get(), keep, s.channels, out, out);
        // Declared after keep and builder, so it is destroyed before the tensors and the operator
        // data.
        std::unique_ptr<Execution> exe(createConvolutionDepthwise({input}, {output}, packed, backend.get()));
        backend->onResizeBegin();
        exe->onResize({input}, {output});
        backend->onResizeEnd();
        backend->onExecuteBegin();
        // Only onExecute is inside the timing; the backend's begin and end calls run once around
        // all iterations.
        auto t = kvxbench::measure(std::string("depthwise/") + s.name, options.iterations,
                                   [&]() { exe->onExecute({input}, {output}); });
        backend->onExecuteEnd();
        // Nine multiply-add pairs per output value: s2-c16-80 counts 2 * 9 * 16 * 80 * 80 =
        // 1,843,200 operations.
        const double flop = 2.0 * 9 * s.channels * out * out;
        printf("  %.2f GFLOP/s\n", flop / (t.minMs * 1e6));
    }
    return 0;
}

} // namespace

KVX_BENCH_CASE("depthwise", "3x3 float depthwise layers of the card network", runDepthwise);

/*
 * Runs a 1x1 convolution as matrix products that onResize plans, one per thread, and onExecute
 * replays. The constructor packs the weights once, and clones share them through the resource.
 * onResize cuts the work either by plane columns or by output channel blocks and stores for each
 * unit its byte offsets and its own multiplier. onExecute only adds these offsets to the current
 * host pointers, so it needs a successful onResize for the same shapes before it.
 */
#include "backend/cpu/convolution/Strassen1x1Convolution.hpp"

#include <stdio.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/convolution/ConvolutionClone.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include "core/GatedAllocator.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
inline int updiv(int a, int b) {
    return (a + b - 1) / b;
}
// A tensor without a memory object gives a default chunk instead of a null dereference.
MemChunk chunkOf(const Tensor* tensor) {
    auto mem = static_cast<CPUMemObj*>(TensorUtils::getDescribeOrigin(tensor)->memory.get());
    return mem == nullptr ? MemChunk() : mem->chunk();
}
// Ends the allocator's barrier however onResize returns.
struct Barrier {
    BufferAllocator* allocator;
    explicit Barrier(BufferAllocator* a) : allocator(a) {
        allocator->barrierBegin();
    }
    ~Barrier() {
        allocator->barrierEnd();
    }
};
} // namespace

Strassen1x1Convolution::Strassen1x1Convolution(const Convolution2DCommon* common, Backend* backend,
                                               const float* weight, size_t weightCount, const float* bias,
                                               size_t biasCount)
    : CPUConvolutionBase(common, backend), mResource(std::make_shared<ConvolutionResource>()) {
    mResource->backend = backend;
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const size_t oc = biasCount;
    // The zero test has to stand before the modulo. 64 weights with 16 biases give 4 input
    // channels.
    if (oc == 0 || weight == nullptr || weightCount == 0 || weightCount % oc != 0) {
        KVX_ERROR("1x1 convolution weights (%zu) do not fit %zu output channels\n", weightCount, oc);
        constructedOk = false;
        return;
    }
    const int ic = (int)(weightCount / oc);
    mInputChannels = ic;
    if (!mResource->copyBias(bias, (int)oc)) {
        KVX_ERROR("Not Enough Memory\n");
        constructedOk = false;
        return;
    }
    // Channels are rounded up to blocks of hP and the depth to a multiple of lP: oc = 20, ic = 5,
    // hP = 8, lP = 2 give the shape {3, 6, 8}.
    mResource->weight.reset(Tensor::createDevice<float>({updiv((int)oc, hP), lP * updiv(ic, lP), hP}));
    if (!backend->onAcquireBuffer(mResource->weight.get(), Backend::STORAGE_STATIC)) {
        KVX_ERROR("Not Enough Memory\n");
        constructedOk = false;
        return;
    }
    // src: oc-ic  dst: oc/8-ic-8
    core->packMatMulB()(mResource->weight->host<float>(), weight, oc, ic, true);
}

Strassen1x1Convolution::Strassen1x1Convolution(std::shared_ptr<ConvolutionResource> resource,
                                               const Convolution2DCommon* common, Backend* backend)
    : CPUConvolutionBase(common, backend), mResource(std::move(resource)) {
    mInputChannels = mResource->weight->length(1);
}

bool Strassen1x1Convolution::onClone(Backend* bn, const Op* op, Execution** dst) {
    bool result;
    auto common = cloneTarget(constructedOk, op, dst, &result);
    // Without a target description the outcome is already decided, and result carries it.
    if (common == nullptr) {
        return result;
    }
    *dst = new Strassen1x1Convolution(mResource, common, bn);
    return true;
}

ErrorCode Strassen1x1Convolution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    CPUConvolutionBase::onResize(inputs, outputs);
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int p = core->pack, bytes = core->bytes;
    const int T = cpu->runtime()->threadNumber();
    auto input = inputs[0], output = outputs[0];
    const int ic = input->channel(), oc = output->channel();
    if (ic != mInputChannels || oc > mResource->bias->length(0) / bytes) {
        KVX_ERROR("1x1 convolution of %d input and %d output channels does not fit its weights\n", ic, oc);
        return ERROR_INVALID_VALUE;
    }
    const int P = output->height() * output->width() * input->batch();
    const int ocC4 = updiv(oc, p);
    mUnits.clear();
    KVXGatedVector<int> ends;
    // Before any allocator group opens: a refusal leaves the plan as it was.
    auto code = kvxResizeGated("1x1 convolution", [&]() {
        // ends keeps a leading 0, and the division fills the entries after it, so thread t owns
        // the range from ends[t] to ends[t + 1].
        mUnits.resize((size_t)T);
        ends.assign((size_t)T + 1, 0);
        return ERROR_NONE;
    });
    if (code != ERROR_NONE) {
        return code;
    }
    const auto post = makePostParams();
    mWeightBytes = (float)bytes;
    auto allocator = cpu->dynamicAllocators()->current;
    Barrier barrier(allocator);
    const int bStride = lP * updiv(ic, lP) * hP;
    MemChunk weightChunk = chunkOf(mResource->weight.get());
    MemChunk biasChunk = chunkOf(mResource->bias.get());
    // Large planes are cut by columns, others by channels. With eP = 16, 4 threads and 64 channel
    // blocks, a 32 x 32 plane (1024 > 512) is cut by columns, a 16 x 16 plane by channels.
    if (P > 8 * eP * T && P > ocC4) {
        cpu->runtime()->divideByGroupWeights(P, ends.data() + 1);
        for (int t = 0; t < T; ++t) {
            auto& unit = mUnits[t];
            const int s = ends[t], n = ends[t + 1] - s;
            if (n < 1) {
                unit.valid = false;
                continue;
            }
            // Column s lies s x p elements into every channel plane. The weight and bias offsets
            // stay 0, since each unit computes all output channels.
            unit.inputOffset = unit.outputOffset = bytes * s * p;
            unit.multiplier = std::make_shared<StrassenMatrixMultiplier>(cpu, false, 5, bytes * 8);
            // Units may run at the same time, so each plans its scratch in a group of its own. The
            // group is closed before the result is tested, so that a failed plan leaves none open.
            allocator->beginGroup();
            // The line strides cover the whole plane P although only n columns are computed. Input
            // and output are empty chunks here; onExecute supplies the real pointers.
            auto code = unit.multiplier->encodeMatrices(n, ic, oc, P * p, bStride, P * p, MemChunk(), weightChunk,
                                                        MemChunk(), true, biasChunk, post);
            allocator->endGroup();
            if (code != ERROR_NONE) {
                return code;
            }
        }
        return ERROR_NONE;
    }
    // A thread takes whole weight blocks, each u channel blocks wide. With oc = 20, p = 4 and hP =
    // 8 there are 5 channel blocks and u = 2, so 3 groups are shared out; a thread that gets the
    // last one has s = 4 and n = 1.
    const int u = hP > p ? hP / p : 1;
    cpu->runtime()->divideByGroupWeights(updiv(ocC4, u), ends.data() + 1);
    for (int t = 0; t < T; ++t) {
        auto& unit = mUnits[t];
        const int s = u * ends[t];
        const int n = std::min(u * ends[t + 1], ocC4) - s;
        if (n < 1) {
            unit.valid = false;
            continue;
        }
        const int wStart = s * p / hP;
        const int blocksLeft = std::min(updiv(oc, hP) - wStart, updiv(n * p, hP));
        unit.inputOffset = 0;
        unit.weightOffset = (int)(mWeightBytes * wStart * lP * updiv(ic, lP) * hP);
        unit.biasOffset = bytes * s * p;
        unit.outputOffset = bytes * s * P * p;
        // Clips the padding of the last block: with oc = 18, p = 4 and s = 4 only 2 channels
        // remain, although the channel block holds 4.
        const int h = std::min(std::min(blocksLeft * hP, n * p), oc - s * p);
        unit.multiplier = std::make_shared<StrassenMatrixMultiplier>(cpu, false, 5, bytes * 8);
        allocator->beginGroup();
        auto code = unit.multiplier->encodeMatrices(P, ic, h, P * p, bStride, P * p, MemChunk(),
                                                    weightChunk + (size_t)unit.weightOffset, MemChunk(), true,
                                                    biasChunk + (size_t)unit.biasOffset, post);
        allocator->endGroup();
        if (code != ERROR_NONE) {
            return code;
        }
    }
    return ERROR_NONE;
}

ErrorCode Strassen1x1Convolution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto runtime = cpu->runtime();
    auto input = inputs[0]->host<uint8_t>();
    auto output = outputs[0]->host<uint8_t>();
    auto weight = mResource->weight->host<uint8_t>();
    auto bias = mResource->bias->host<uint8_t>();
    auto body = [&](int i) {
        auto& unit = mUnits[i];
        if (!unit.valid) {
            return;
        }
        // execute stores these pointers inside the multiplier. Parallel bodies do not disturb each
        // other because every valid unit has a multiplier of its own.
        unit.multiplier->execute(input + unit.inputOffset, weight + unit.weightOffset, bias + unit.biasOffset,
                                 output + unit.outputOffset);
    };
    const int count = (int)mUnits.size();
    if (runtime->enqueueThreads() <= 1) {
        for (int i = 0; i < count; ++i) {
            body(i);
        }
        return ERROR_NONE;
    }
    ThreadPool::enqueue(cpuTaskOf(body, count), runtime->taskIndex(),
                        runtime->enqueueThreads());
    return ERROR_NONE;
}

} // namespace VostraKVX

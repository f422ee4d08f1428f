/*
 * Two float operators that work on channels in blocks of four, one SIMD vector per block. The
 * moments operator reduces each channel's plane to a mean and a population variance; the
 * normalisation operator takes such statistics as its second and third inputs and rescales its
 * first input with them. Both validate layouts and sizes in onResize, which also prepares the
 * padding or scratch memory that onExecute relies on, so a resize must come first. Within a run,
 * work is split by channel block, once per batch entry.
 */
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <vector>
#include <VostraKVX/KVXMemoryUtils.h>
#include "backend/cpu/CPUChannelBlocks.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/KVXVectorMath.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Four channels' statistics of batch entry n: packed [ceil(C/4)][N][4], or
// plain [N][C] (then the last block may be short: a zero-padded copy), also
// when packed without channel blocks.
const float* _stats(const Tensor* t, int n, int q, int batch, int channels, float* scratch) {
    // Blocks come before batch entries in memory: with a batch of 2, block 1 of entry 0 starts at
    // float (1 * 2 + 0) * 4 = 8.
    if (cpuHasChannelBlocks(t)) {
        return t->host<float>() + ((int64_t)q * batch + n) * 4;
    }
    const float* p = t->host<float>() + (int64_t)n * channels + 4 * q;
    // With 6 channels, block 1 has min(4, 6 - 4) = 2 real values. Copying four would read into the
    // next batch entry, or past the end for the last one.
    const int valid = std::min(4, channels - 4 * q);
    ::memset(scratch, 0, 4 * sizeof(float));
    ::memcpy(scratch, p, valid * sizeof(float));
    // The result points either into the tensor or at the caller's scratch, so it is usable only as
    // long as both live.
    return scratch;
}

// A packed tensor of fewer than two dimensions holds no channel blocks.
bool _packedFloat(const Tensor* x) {
    return cpuHasChannelBlocks(x) && x->getType() == halide_type_of<float>();
}

// y = bias + (x - mean) * rsqrtEstimate(variance + epsilon) * scale, per channel.
class CPUInstanceNorm : public Execution {
public:
    CPUInstanceNorm(Backend* backend, std::vector<float> scale, std::vector<float> bias, float epsilon)
        : Execution(backend), mScale(std::move(scale)), mBias(std::move(bias)), mEpsilon(epsilon) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The count is tested first, so inputs[0] here and inputs[1] and inputs[2] below are known
        // to exist.
        if (inputs.size() < 3 || !_packedFloat(inputs[0])) {
            KVX_ERROR("InstanceNorm needs a packed float input, its mean and its variance\n");
            return ERROR_NOT_SUPPORTED;
        }
        auto b = cpuChannelBlocks(inputs[0]);
        const size_t padded = (size_t)b.blocks * 4;
        for (int k = 1; k < 3; ++k) {
            if (TensorUtils::getRawSize(inputs[k]) < (int64_t)b.batch * b.channels) {
                KVX_ERROR("InstanceNorm: mean and variance need one value per channel\n");
                return ERROR_INVALID_VALUE;
            }
        }
        // onExecute loads four values at 4 * q, so both vectors must reach a multiple of four: 6
        // channels make 2 blocks and need 8 entries. The maximum keeps a longer vector whole, and
        // a repeated resize changes nothing already there.
        mScale.resize(std::max(mScale.size(), padded), 0.0f);
        mBias.resize(std::max(mBias.size(), padded), 0.0f);
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto b = cpuChannelBlocks(inputs[0]);
        auto x = inputs[0]->host<float>();
        auto y = outputs[0]->host<float>();
        for (int n = 0; n < b.batch; ++n) {
            // The lambda captures n and the locals by reference, so the loop depends on the tasks
            // being finished when cpuEnqueue returns.
            cpuEnqueue(
                backend(),
                [&](int q) {
                    // Scratch lives on each task's own stack, so parallel blocks never share it.
                    float ms[4], vs[4];
                    const Vec::Float4 m = Vec::load(_stats(inputs[1], n, q, b.batch, b.channels, ms));
                    const Vec::Float4 v = Vec::load(_stats(inputs[2], n, q, b.batch, b.channels, vs));
                    // The factor is the same for the whole plane, so it is computed once per
                    // block. Variance 3.99 with epsilon 0.01 gives about 0.5; with scale 2 the
                    // factor is about 1, and x = 5, mean 3, bias 1 yields about 3.
                    const Vec::Float4 k = Vec::mul(Vec::rsqrtEstimate(Vec::add(v, Vec::splat(mEpsilon))),
                                                   Vec::load(mScale.data() + 4 * q));
                    const Vec::Float4 bias = Vec::load(mBias.data() + 4 * q);
                    // 64-bit arithmetic keeps large tensors from overflowing. Batch 2, area 6,
                    // block 1, entry 0 starts at (1 * 2 + 0) * 6 * 4 = 48 floats.
                    const int64_t base = ((int64_t)q * b.batch + n) * b.area * 4;
                    for (int64_t p = 0; p < b.area; ++p) {
                        const Vec::Float4 d = Vec::sub(Vec::load(x + base + 4 * p), m);
                        Vec::store(y + base + 4 * p, Vec::fma(bias, d, k));
                    }
                },
                b.blocks);
        }
        return ERROR_NONE;
    }

private:
    // One value per channel, zero-padded by onResize to at least a whole number of blocks.
    std::vector<float> mScale, mBias;
    float mEpsilon;
};

// Mean and population variance of every channel over the plane.
class CPUMoments : public Execution {
public:
    explicit CPUMoments(Backend* backend) : Execution(backend) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (!_packedFloat(inputs[0]) || outputs.size() < 2) {
            KVX_ERROR("Moments needs a packed float input and two outputs\n");
            return ERROR_NOT_SUPPORTED;
        }
        auto b = cpuChannelBlocks(inputs[0]);
        for (int k = 0; k < 2; ++k) {
            // onExecute writes batch * channels values to each output, so a smaller one is refused
            // here.
            if (TensorUtils::getRawSize(outputs[k]) < (int64_t)b.batch * b.channels) {
                KVX_ERROR("Moments: mean and variance need one value per channel\n");
                return ERROR_INVALID_VALUE;
            }
        }
        // Scratch for one squared deviation per input value, hence the input's own shape.
        mDeviation.reset(new Tensor(inputs[0]->dimensions(), Tensor::DIMENSION_NCHW));
        TensorUtils::copyShape(inputs[0], mDeviation.get(), true, false);
        if (!backend()->onAcquireBuffer(mDeviation.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Handed back during the resize although onExecute still writes through it, so nothing in
        // it may be expected to survive from one run to the next.
        backend()->onReleaseBuffer(mDeviation.get(), Backend::STORAGE_DYNAMIC);
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto b = cpuChannelBlocks(inputs[0]);
        auto x = inputs[0]->host<float>();
        auto dev = mDeviation->host<float>();
        // Dividing by the full area, not area - 1, gives the population variance: 1, 2, 3, 4 have
        // mean 2.5, squared deviations summing to 5, and variance 1.25.
        const float inverse = 1.0f / (float)b.area;
        // The writing counterpart of _stats: it must place lanes exactly where _stats later looks
        // for them.
        auto store = [&](Tensor* t, int n, int q, Vec::Float4 v) {
            float lanes[4];
            Vec::store(lanes, v);
            if (cpuHasChannelBlocks(t)) {
                ::memcpy(t->host<float>() + ((int64_t)q * b.batch + n) * 4, lanes, sizeof(lanes));
                return;
            }
            // In the plain layout only real channels may be written. With 6 channels, block 1
            // stores 2 lanes; a full four would overwrite the first channels of the next batch
            // entry.
            const int valid = std::min(4, b.channels - 4 * q);
            ::memcpy(t->host<float>() + (int64_t)n * b.channels + 4 * q, lanes, valid * sizeof(float));
        };
        // Averages each channel over its plane. It serves twice: on the input for the mean, then
        // on the squared deviations for the variance.
        auto meanPass = [&](const float* src, Tensor* dst) {
            for (int n = 0; n < b.batch; ++n) {
                cpuEnqueue(
                    backend(),
                    [&](int q) {
                        const float* s = src + ((int64_t)q * b.batch + n) * b.area * 4;
                        Vec::Float4 sum = Vec::zeroFloat4();
                        for (int64_t p = 0; p < b.area; ++p) {
                            sum = Vec::add(sum, Vec::load(s + 4 * p));
                        }
                        store(dst, n, q, Vec::mul(sum, Vec::splat(inverse)));
                    },
                    b.blocks);
            }
        };
        // The order is fixed: the deviations read the finished means back from outputs[0], and the
        // second averaging reads the finished deviations.
        meanPass(x, outputs[0]);
        for (int n = 0; n < b.batch; ++n) {
            cpuEnqueue(
                backend(),
                [&](int q) {
                    float ms[4];
                    const Vec::Float4 m = Vec::load(_stats(outputs[0], n, q, b.batch, b.channels, ms));
                    const int64_t base = ((int64_t)q * b.batch + n) * b.area * 4;
                    for (int64_t p = 0; p < b.area; ++p) {
                        const Vec::Float4 d = Vec::sub(Vec::load(x + base + 4 * p), m);
                        Vec::store(dev + base + 4 * p, Vec::mul(d, d));
                    }
                },
                b.blocks);
        }
        meanPass(dev, outputs[1]);
        return ERROR_NONE;
    }

private:
    std::unique_ptr<Tensor> mDeviation;
};

// Returns an owned copy, empty for a null vector or a count of zero or less. A count of 8 over 3
// stored values yields 3; the padding in onResize fills the rest.
std::vector<float> _copyOf(const flatbuffers::Vector<float>* v, int count) {
    std::vector<float> out;
    if (v != nullptr) {
        // Never more than the vector holds.
        out.assign(v->begin(), v->begin() + std::min<int>(std::max(count, 0), (int)v->size()));
    }
    return out;
}

class CPUInstanceNormCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_InstanceNormParam();
        if (param == nullptr) {
            KVX_ERROR("InstanceNorm needs its parameter table\n");
            return nullptr;
        }
        return new CPUInstanceNorm(backend, _copyOf(param->scaleData(), param->channels()),
                                   _copyOf(param->biasData(), param->channels()), param->epsilon());
    }
};

class CPUMomentsCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // Only the table's presence is checked; none of its fields is used.
        if (op->param_as_MomentsParam() == nullptr) {
            KVX_ERROR("Moments needs its parameter table\n");
            return nullptr;
        }
        return new CPUMoments(backend);
    }
};

} // namespace

void registerCPUMoments() {
    // The registry receives this object's address, so it is static and outlives the call.
    static CPUMomentsCreator creator;
    // Only the first layout entry asks for packed data; store and _stats cope with means and
    // variances in either layout.
    CPUBackend::addCreator(OpType_Moments, &creator, kCPUTakesFloat,
                           OpLayoutUse{kOpLayoutPacked, kOpLayoutAny, kOpLayoutAny});
}

void registerCPUInstanceNorm() {
    static CPUInstanceNormCreator creator;
    CPUBackend::addCreator(OpType_InstanceNorm, &creator, kCPUTakesFloat, kOpTakesPackedData);
}

} // namespace VostraKVX

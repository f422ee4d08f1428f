/*
 * Applies three activations to tensors on the CPU: a ReLU with one slope, a clamp between two
 * limits, and a PReLU with one slope per channel. onResize stores the counts, scales and scratch
 * buffers that onExecute reads, so a resize must come before a run. The first two see a float
 * tensor as one flat sequence, which _runByPacks hands to a kernel in whole packs over the
 * threads, sending the remainder through two tail buffers. PReLU must know which channel an
 * element belongs to, so it chooses its loop by layout and element type.
 */
#include "backend/cpu/CPUReLU.hpp"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <VostraKVX/KVXMemoryUtils.h>
#include "backend/cpu/CPUChannelBlocks.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

bool _channelLast(const Tensor* t) {
    return TensorUtils::getDescribe(t)->format == KVX_DATA_FORMAT_NHWC;
}

const CPUKernelTable* _core(const Backend* backend) {
    return static_cast<const CPUBackend*>(backend)->coreFunctions();
}

// Tail buffers of one pack each, present only when count leaves a remainder.
bool _resizeTails(int64_t count, int pack, float** tailInput, float** tailOutput) {
    // Freeing first keeps a repeated resize from leaking the earlier buffers. Both pointers are
    // nulled at once, so an early return or a failed allocation leaves no stale address for the
    // destructor to free again.
    KVXMemoryFreeAlign(*tailInput);
    KVXMemoryFreeAlign(*tailOutput);
    *tailInput = nullptr;
    *tailOutput = nullptr;
    // With a pack of 4, a count of 32 needs no tail and both pointers stay null, while a count of
    // 30 leaves 2 elements and gets two buffers of 4 floats.
    if (count % pack == 0) {
        return true;
    }
    *tailInput = (float*)KVXMemoryAllocAlign(pack * sizeof(float), 64);
    *tailOutput = (float*)KVXMemoryAllocAlign(pack * sizeof(float), 64);
    // If just one allocation fails, the other buffer stays in its member and is released by the
    // next resize or by the destructor.
    return *tailInput != nullptr && *tailOutput != nullptr;
}

// Whole packs split over the threads (the last part takes the rest), then the
// remainder through the tail buffers on the calling thread.
template <typename Kernel>
void _runByPacks(const Backend* backend, float* dst, const float* src, int64_t count, float* tailInput,
                 float* tailOutput, Kernel kernel) {
    const int pack = _core(backend)->pack;
    const int threads = cpuThreads(backend);
    const int64_t packs = count / pack;
    if (packs > 0) {
        // 30 elements in packs of 4 on 3 threads make 7 packs and each = 2, so the parts are 2, 2
        // and 3 packs, with 2 elements left over. When there are fewer packs than threads, each is
        // 0 and the last part does all the packs.
        const int64_t each = packs / threads;
        cpuEnqueue(
            backend,
            [&](int t) {
                const int64_t start = each * t;
                const int64_t n = t == threads - 1 ? packs - start : each;
                if (n > 0) {
                    kernel(dst + start * pack, src + start * pack, (size_t)n);
                }
            },
            threads, count);
    }
    const int64_t rest = count - packs * pack;
    // The kernel handles whole packs, so running it directly on the last elements would reach past
    // the end of the data. Lanes of tailInput beyond rest keep old contents; their results are
    // computed but not copied to dst.
    if (rest > 0) {
        ::memcpy(tailInput, src + packs * pack, rest * sizeof(float));
        kernel(tailOutput, tailInput, 1);
        ::memcpy(dst + packs * pack, tailOutput, rest * sizeof(float));
    }
}

} // namespace

CPUReLU::CPUReLU(Backend* backend, float slope) : Execution(backend) {
    const int pack = _core(backend)->pack;
    // The kernel reads one slope per lane, so the single slope is repeated over a full pack.
    mSlopes = (float*)KVXMemoryAllocAlign(pack * sizeof(float), 64);
    if (mSlopes == nullptr) {
        // A constructor has no return code, so a failed allocation is reported through
        // constructedOk.
        constructedOk = false;
        return;
    }
    for (int i = 0; i < pack; ++i) {
        mSlopes[i] = slope;
    }
}

CPUReLU::~CPUReLU() {
    KVXMemoryFreeAlign(mSlopes);
    KVXMemoryFreeAlign(mTailInput);
    KVXMemoryFreeAlign(mTailOutput);
}

ErrorCode CPUReLU::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    mCount = cpu->getTensorSize(inputs[0], false);
    // Cleared on each resize, because an earlier one may have set it for tensors whose
    // quantization differed.
    mRequantize = false;
    if (cpuIsInt8(inputs[0])) {
        auto in = TensorUtils::getQuantInfo(inputs[0]);
        auto out = TensorUtils::getQuantInfo(outputs[0]);
        // The whole records are compared, so a different range alone, with equal scale and zero
        // point, also selects the rescaling path.
        if (in != out) {
            // Different quantization: rescale instead of comparing raw bytes.
            mRequantize = true;
            mInputScale = in[0];
            mOutputScaleInverse = kvxInverseScale(out[0]);
            mInputZero = (int32_t)in[1];
            mOutputZero = (int32_t)out[1];
            mOutputMin = (int32_t)out[2];
            mOutputMax = (int32_t)out[3];
        }
        // The 8-bit loops finish their remainder element by element, so they need no tail buffers.
        return ERROR_NONE;
    }
    if (!_resizeTails(mCount, cpu->coreFunctions()->pack, &mTailInput, &mTailOutput)) {
        return ERROR_OUT_OF_MEMORY;
    }
    return ERROR_NONE;
}

ErrorCode CPUReLU::_executeInt8(const Tensor* input, Tensor* output) {
    auto src = input->host<int8_t>();
    auto dst = output->host<int8_t>();
    if (mRequantize) {
        for (int64_t i = 0; i < mCount; ++i) {
            // Clamping at the input zero point comes before scaling, so negative real values
            // become exactly 0. With input scale 0.5 and zero point 10, and output scale 0.25,
            // level 20 becomes real 5.0 and 20 output steps, while level -30 is raised to 10 and
            // gives 0 steps. The output zero point and range are applied by the call below.
            const int32_t x = std::max<int32_t>(src[i], mInputZero);
            const float real = (float)(x - mInputZero) * mInputScale;
            dst[i] = kvxRequantizeInt8(real * mOutputScaleInverse, mOutputZero, mOutputMin, mOutputMax);
        }
        return ERROR_NONE;
    }
    // Reached only when both records were equal at resize, so the output's zero point is also the
    // input's and raw levels can be compared without scaling.
    const int zero = (int)TensorUtils::getQuantInfo(output)[1];
    const int threads = cpuThreads(backend());
    // 40 elements give 2 blocks of 16 for the threads, with the last thread taking the blocks that
    // do not divide evenly; elements 32 to 39 are left to the scalar loop.
    const int64_t blocks = mCount / 16;
    if (mCount >= 16) {
        const int64_t each = blocks / threads;
        cpuEnqueue(
            backend(),
            [&](int t) {
                const int64_t start = each * t;
                const int64_t n = t == threads - 1 ? blocks - start : each;
                if (n > 0) {
                    KVXReluInt8(dst + start * 16, src + start * 16, (size_t)n * 16, zero);
                }
            },
            threads);
    }
    for (int64_t i = blocks * 16; i < mCount; ++i) {
        dst[i] = std::max<int8_t>(src[i], (int8_t)zero);
    }
    return ERROR_NONE;
}

ErrorCode CPUReLU::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (cpuIsInt8(inputs[0])) {
        return _executeInt8(inputs[0], outputs[0]);
    }
    auto prelu = _core(backend())->preluC4();
    const float* slopes = mSlopes;
    // mSlopes holds a single pack, so the depth passed is 1 and the same slopes serve every pack
    // of a part.
    _runByPacks(backend(), outputs[0]->host<float>(), inputs[0]->host<float>(), mCount, mTailInput, mTailOutput,
                [prelu, slopes](float* d, const float* s, size_t packs) { prelu(d, s, slopes, packs, 1); });
    return ERROR_NONE;
}

CPUReLU6::CPUReLU6(Backend* backend, float minValue, float maxValue) : Execution(backend) {
    // The factor 1, the factor 0 and the zero bias are fixed so that the bias kernel only clamps;
    // the operator sets just the two limits.
    mParameters[0] = 1.0f;
    mParameters[1] = 0.0f;
    mParameters[2] = minValue;
    mParameters[3] = maxValue;
    const int pack = _core(backend)->pack;
    mZeroBias = (float*)KVXMemoryAllocAlign(pack * sizeof(float), 64);
    if (mZeroBias == nullptr) {
        constructedOk = false;
        return;
    }
    ::memset(mZeroBias, 0, pack * sizeof(float));
}

CPUReLU6::~CPUReLU6() {
    KVXMemoryFreeAlign(mZeroBias);
    KVXMemoryFreeAlign(mTailInput);
    KVXMemoryFreeAlign(mTailOutput);
}

ErrorCode CPUReLU6::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    mCount = cpu->getTensorSize(inputs[0], false);
    // Only the tails depend on the shape here. The limits and the zero bias are set once at
    // construction and survive a resize.
    if (!_resizeTails(mCount, cpu->coreFunctions()->pack, &mTailInput, &mTailOutput)) {
        return ERROR_OUT_OF_MEMORY;
    }
    return ERROR_NONE;
}

ErrorCode CPUReLU6::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto clamp = _core(backend())->addBiasClamp();
    // Bias and parameters are only read by the kernel calls, so all threads share the same arrays.
    const float* bias = mZeroBias;
    const float* parameters = mParameters;
    _runByPacks(backend(), outputs[0]->host<float>(), inputs[0]->host<float>(), mCount, mTailInput, mTailOutput,
                [=](float* d, const float* s, size_t packs) { clamp(d, s, bias, packs, 0, 0, 1, parameters); });
    return ERROR_NONE;
}

CPUPReLU::CPUPReLU(Backend* backend, const Op* op) : Execution(backend) {
    auto param = op->param_as_PReluParam();
    const int count = param->slopeCount();
    const int pack = _core(backend)->pack;
    // Rounded up to whole packs because the kernel loads complete slope vectors: 6 slopes with a
    // pack of 4 take 8 floats, the last 2 of them zero.
    const int extent = (count + pack - 1) / pack * pack;
    // The unscaled slopes are kept apart from the tensor, because an 8-bit resize overwrites the
    // tensor with scaled values and must start from the originals each time. The unpacked float
    // loops also read this copy.
    mModelSlopes.assign(param->slope()->begin(), param->slope()->begin() + count);
    mSlopeTensor.reset(Tensor::createDevice<float>(std::vector<int>{extent}));
    if (!backend->onAcquireBuffer(mSlopeTensor.get(), Backend::STORAGE_STATIC)) {
        // Dropping the tensor tells the destructor that there is no buffer to release.
        mSlopeTensor.reset();
        constructedOk = false;
        return;
    }
    auto slopes = mSlopeTensor->host<float>();
    ::memset(slopes, 0, extent * sizeof(float));
    ::memcpy(slopes, mModelSlopes.data(), count * sizeof(float));
}

CPUPReLU::~CPUPReLU() {
    if (mSlopeTensor != nullptr) {
        backend()->onReleaseBuffer(mSlopeTensor.get(), Backend::STORAGE_STATIC);
    }
}

ErrorCode CPUPReLU::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    const int channels = cpuChannels(input);
    // Each channel indexes its own slope, so too few would mean reading past the array. Surplus
    // slopes are accepted and stay unused.
    if (channels > (int)mModelSlopes.size()) {
        KVX_ERROR("PReLU of %d channels has only %d slopes\n", channels, (int)mModelSlopes.size());
        return ERROR_INVALID_VALUE;
    }
    mUseInt8 = cpuIsInt8(input);
    // A packed tensor of fewer than two dimensions holds no channel blocks: its
    // elements are plain, all of channel 0.
    mPacked = cpuHasChannelBlocks(input);
    if (!mUseInt8) {
        return ERROR_NONE;
    }
    // A packed tensor without channel blocks still passes this check; onExecute sends it through
    // the plain groups instead of the block loop.
    if (!cpuIsPacked(input)) {
        KVX_ERROR("PReLU: 8-bit inputs must be in the packed layout\n");
        return ERROR_NOT_SUPPORTED;
    }
    auto in = TensorUtils::getQuantInfo(input);
    auto out = TensorUtils::getQuantInfo(outputs[0]);
    mInputScale = in[0];
    mOutputScaleInverse = kvxInverseScale(out[0]);
    mInputZero = (int64_t)in[1];
    mOutputZero = (int64_t)out[1];
    mMinValue = (int64_t)in[2];
    mMaxValue = (int64_t)in[3];
    auto slopes = mSlopeTensor->host<float>();
    // Input and output scales are folded into the slope once, so the kernel need not do it per
    // element. Slope 0.25 with input scale 0.5 and output scale 0.25 becomes 0.25 * 0.5 * 4 = 0.5.
    // The zero padding after the last slope is left alone.
    for (size_t i = 0; i < mModelSlopes.size(); ++i) {
        slopes[i] = mModelSlopes[i] * mInputScale * mOutputScaleInverse;
    }
    // Must follow the scaling loop, since it copies the already scaled slope of channel 0.
    for (auto& lane : mPlainSlopes) {
        lane = slopes[0];
    }
    return ERROR_NONE;
}

ErrorCode CPUPReLU::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto input = inputs[0];
    const auto blocks = cpuChannelBlocks(input);
    const int batch = blocks.batch;
    const int channels = blocks.channels;
    const int64_t plane = blocks.area;
    const int64_t total = blocks.planes();
    const int threads = cpuThreads(backend());
    const float* slopes = mSlopeTensor->host<float>();
    if (mUseInt8) {
        auto prelu = static_cast<CPUBackend*>(backend())->int8CoreFunctions()->preluC4();
        QuantElementParams params = {&mInputScale, &mOutputScaleInverse, &mInputZero, &mOutputZero, mMinValue,
                                     mMaxValue};
        auto src = input->host<int8_t>();
        auto dst = outputs[0]->host<int8_t>();
        if (!mPacked) {
            const float* plain = mPlainSlopes;
            cpuPlainGroups(
                backend(), cpuElementCount(input),
                [&](int64_t first, size_t groups) { prelu(dst + first, src + first, plain, groups, 1, &params); },
                [&](int64_t first, int rest) {
                    // The kernel works on groups of 4, so a shorter rest goes through local
                    // buffers. The unused lanes are zero on input and their results are dropped.
                    int8_t in[4] = {0, 0, 0, 0}, out[4];
                    ::memcpy(in, src + first, (size_t)rest);
                    prelu(out, in, plain, 1, 1, &params);
                    ::memcpy(dst + first, out, (size_t)rest);
                });
            return ERROR_NONE;
        }
        cpuEnqueue(
            backend(),
            [&](int t) {
                for (int64_t b = t; b < total; b += threads) {
                    // Blocks are ordered by channel group first and batch second, so dividing by
                    // batch gives the group. With a batch of 2, block 3 belongs to group 1 and
                    // uses the slopes from index 4. Threads take every threads-th block, so no two
                    // write the same one.
                    const int64_t q = b / batch;
                    prelu(dst + b * plane * 4, src + b * plane * 4, slopes + q * 4, (size_t)plane, 1, &params);
                }
            },
            threads);
        return ERROR_NONE;
    }
    auto src = input->host<float>();
    auto dst = outputs[0]->host<float>();
    if (!mPacked) {
        const auto& model = mModelSlopes;
        // The channel varies fastest in this layout, so the index modulo channels finds it: with 3
        // channels, element 7 belongs to channel 1.
        if (_channelLast(input)) {
            const int64_t total = TensorUtils::getRawSize(input);
            for (int64_t i = 0; i < total; ++i) {
                const float v = src[i];
                dst[i] = v <= 0.0f ? v * model[i % channels] : v;
            }
            return ERROR_NONE;
        }
        // Channel first: one slope per plane.
        const int64_t planes = (int64_t)batch * channels;
        cpuEnqueue(
            backend(),
            [&](int t) {
                // Planes are numbered through all batches, so the modulo restarts the slopes for
                // each batch: with 3 channels, plane 4 is channel 1 of the second batch.
                for (int64_t p = t; p < planes; p += threads) {
                    KVXLeakyReluFloat(dst + p * plane, src + p * plane, (int)plane, model[p % channels]);
                }
            },
            threads);
        return ERROR_NONE;
    }
    auto prelu = _core(backend())->preluC4();
    cpuEnqueue(
        backend(),
        [&](int t) {
            for (int64_t b = t; b < total; b += threads) {
                // Same block order as in the 8-bit loop: all batches of one channel group come
                // before the next group.
                const int64_t q = b / batch;
                prelu(dst + b * plane * 4, src + b * plane * 4, slopes + q * 4, (size_t)plane, 1);
            }
        },
        threads);
    return ERROR_NONE;
}

namespace {

class CPUReLUCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // One creator serves both operator types. A ReLU without parameters gets slope 0.
        if (op->type() == OpType_ReLU) {
            auto param = op->param_as_ReLUParam();
            return new CPUReLU(backend, param != nullptr ? param->slope() : 0.0f);
        }
        auto param = op->param_as_PReluParam();
        const int count = param != nullptr ? param->slopeCount() : 0;
        const int stored = (param != nullptr && param->slope() != nullptr) ? (int)param->slope()->size() : 0;
        // Checked before any slope is read, because the CPUPReLU constructor copies count values
        // from the stored list without a check of its own.
        if (count < 1 || stored < count) {
            KVX_ERROR("PReLU %s needs %d slopes and has %d\n", op->name() != nullptr ? op->name()->c_str() : "",
                   count, stored);
            return nullptr;
        }
        if (count == 1) {
            return new CPUReLU(backend, param->slope()->Get(0));
        }
        return new CPUPReLU(backend, op);
    }
};

class CPUReLU6Creator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // These limits apply only when the operator carries no parameters.
        float minValue = 0.0f, maxValue = 6.0f;
        if (auto param = op->param_as_ReLU6Param()) {
            minValue = param->minValue();
            maxValue = param->maxValue();
        }
        return new CPUReLU6(backend, minValue, maxValue);
    }
};

} // namespace

// Clamping 8-bit levels at the zero point is a ReLU only under one record and
// without a slope.
static bool reluOfOneRecord(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (inputs.empty() || TensorUtils::getDescribe(inputs[0])->quantization !=
                              TensorUtils::getDescribe(outputs[0])->quantization) {
        return false;
    }
    // Missing parameters count as slope 0, matching the default in the creator.
    auto relu = op->param_as_ReLUParam();
    return relu == nullptr || relu->slope() == 0.0f;
}

void registerCPUReLU() {
    // The backend is given this object's address, so it is static and outlives the call.
    static CPUReLUCreator creator;
    CPUBackend::addCreator(OpType_ReLU, &creator, kCPUTakesFloatOr8Bit, OpQuantUse{true, true, reluOfOneRecord, -1});
}

void registerCPUPReLU() {
    static CPUReLUCreator creator;
    CPUBackend::addCreator(OpType_PReLU, &creator, kCPUTakesFloatOr8Bit, kCPURunsInt8);
}

void registerCPUReLU6() {
    static CPUReLU6Creator creator;
    CPUBackend::addCreator(OpType_ReLU6, &creator, kCPUTakesFloat, kCPUSharesRecord);
}

} // namespace VostraKVX

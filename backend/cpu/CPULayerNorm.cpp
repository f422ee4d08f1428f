/*
 * Splits a tensor into equal rows and passes each one to KVXLayerNormFloat, with an optional gamma
 * and beta. The creator copies the parameters and both arrays into a resource that clones share,
 * onResize derives the row length and row count from the shape, and onExecute spreads the rows
 * over threads. For 8-bit tensors each thread converts a row to float, normalises it and converts
 * it back, using its own part of two scratch tensors. The row sizes and the scratch belong to one
 * execution, so a clone needs its own onResize before it runs.
 */
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "backend/cpu/CPUCast.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// What clones share: the parameters, and gamma and beta as tensors of static
// backend memory (the memory report counts them). Beta goes before gamma.
struct LayerNormResource {
    // A group below 2 selects the split by axes in onResize; from 2 upwards the split is by groups
    // and axisCount is not used.
    int group = 1;
    float epsilon = 0.0f;
    std::unique_ptr<Tensor> gamma, beta; // count floats each, as count x 4 bytes
    int count = 0;
    // Stays true for empty arrays as well, where gamma and beta remain null and count is 0. The
    // length check in onResize depends on this flag, not on the pointers.
    bool hasGammaBeta = false;
    bool useRMSNorm = false;
    int axisCount = 0;
};

// `values` in a new one-dimensional tensor of static memory; false (after the
// message naming `what`) when the memory cannot be had.
bool _acquireValues(Backend* backend, const flatbuffers::Vector<float>* values, int count, const char* what,
                    std::unique_ptr<Tensor>& tensor) {
    tensor.reset(Tensor::createDevice<uint8_t>(std::vector<int>{count * 4}));
    if (tensor == nullptr || !backend->onAcquireBuffer(tensor.get(), Backend::STORAGE_STATIC)) {
        // A tensor without memory must not be left behind, since onExecute takes a non-null tensor
        // as one whose host pointer can be read.
        tensor.reset();
        KVX_ERROR("Out of memory when %s is acquired in CPULayerNorm.\n", what);
        return false;
    }
    ::memcpy(tensor->host<float>(), values->data(), (size_t)count * sizeof(float));
    return true;
}

// Normalises rows of `inner` elements; 8-bit rows go through float scratch.
class CPULayerNorm : public Execution {
public:
    CPULayerNorm(Backend* backend, std::shared_ptr<LayerNormResource> resource)
        : Execution(backend), mResource(std::move(resource)) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        const int rank = input->dimensions();
        const auto& r = *mResource;
        mInner = mOuter = 1;
        // Only the number of axes is known here, so they are taken as the trailing ones. Shape [2,
        // 3, 8] with one axis gives 6 rows of 8, with two axes 2 rows of 24. More axes than
        // dimensions clamp the split to 0, making the whole tensor one row.
        if (r.group < 2) {
            const int split = std::max(0, rank - r.axisCount);
            for (int i = 0; i < split; ++i) {
                mOuter *= input->length(i);
            }
            for (int i = split; i < rank; ++i) {
                mInner *= input->length(i);
            }
        } else {
            int64_t rest = 1;
            for (int i = 1; i < rank; ++i) {
                rest *= input->length(i);
            }
            // Each batch is cut into r.group rows of equal length, so the division must be exact.
            // Shape [2, 8, 4, 4] with 4 groups has 128 elements per batch, giving 8 rows of 32.
            // The rank test comes first because length(0) is read below.
            if (rank < 1 || rest % r.group != 0) {
                KVX_ERROR("LayerNorm: %lld elements per batch do not split into %d groups\n", (long long)rest, r.group);
                return ERROR_INVALID_VALUE;
            }
            mOuter = (int64_t)r.group * input->length(0);
            mInner = rest / r.group;
        }
        // Every row uses the same gamma and beta from their start, so they must cover a whole row.
        // Longer arrays are accepted.
        if (r.hasGammaBeta && (int64_t)r.count < mInner) {
            KVX_ERROR("LayerNorm: rows of %lld elements but %d gamma values\n", (long long)mInner, r.count);
            return ERROR_INVALID_VALUE;
        }
        mInt8 = cpuIsInt8(input);
        // No more threads than rows, which also limits the scratch, but at least one so that the
        // stride in onExecute is never 0.
        mThreads = (int)std::max<int64_t>(1, std::min<int64_t>(cpuThreads(backend()), mOuter));
        if (mInt8) {
            mInputQuant = TensorUtils::getQuantInfo(input);
            mOutputQuant = TensorUtils::getQuantInfo(outputs[0]);
            // One float row per thread: 4 threads and rows of 32 elements take 128 floats in each
            // tensor.
            mTempIn.reset(Tensor::createDevice<float>(std::vector<int>{(int)(mThreads * mInner)}));
            mTempOut.reset(Tensor::createDevice<float>(std::vector<int>{(int)(mThreads * mInner)}));
            if (!backend()->onAcquireBuffer(mTempIn.get(), Backend::STORAGE_DYNAMIC) ||
                !backend()->onAcquireBuffer(mTempOut.get(), Backend::STORAGE_DYNAMIC)) {
                return ERROR_OUT_OF_MEMORY;
            }
            // Both buffers are released only after both are acquired, so they cannot overlap.
            // Their contents matter only within one onExecute.
            backend()->onReleaseBuffer(mTempIn.get(), Backend::STORAGE_DYNAMIC);
            backend()->onReleaseBuffer(mTempOut.get(), Backend::STORAGE_DYNAMIC);
        }
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const auto& r = *mResource;
        const float* gamma = r.gamma != nullptr ? r.gamma->host<float>() : nullptr;
        const float* beta = r.beta != nullptr ? r.beta->host<float>() : nullptr;
        auto cpu = static_cast<CPUBackend*>(backend());
        const int threads = mThreads;
        cpuEnqueue(
            backend(),
            [&](int t) {
                // Threads take rows in turn, so no remainder needs separate handling: with 5 rows
                // and 2 threads, thread 0 does rows 0, 2 and 4 and thread 1 does rows 1 and 3.
                for (int64_t row = t; row < mOuter; row += threads) {
                    if (!mInt8) {
                        KVXLayerNormFloat(outputs[0]->host<float>() + row * mInner,
                                          inputs[0]->host<float>() + row * mInner, gamma, beta, (size_t)mInner,
                                          r.useRMSNorm, r.epsilon);
                        continue;
                    }
                    // The offset depends on the thread and not on the row, so a thread overwrites
                    // its own scratch for every row it takes and never touches that of another.
                    float* in = mTempIn->host<float>() + t * mInner;
                    float* out = mTempOut->host<float>() + t * mInner;
                    const auto& qi = mInputQuant;
                    const auto& qo = mOutputQuant;
                    // The fourth argument gives the direction: 0 here reads int8 and writes float,
                    // 1 below does the reverse. The input and output each use their own
                    // quantisation values, so they may differ in scale.
                    CPUCast::castBuffer(inputs[0]->host<int8_t>() + row * mInner, in, 0, (int)mInner, cpu, qi[0],
                                        qi[1], qi[2], qi[3]);
                    KVXLayerNormFloat(out, in, gamma, beta, (size_t)mInner, r.useRMSNorm, r.epsilon);
                    CPUCast::castBuffer(out, outputs[0]->host<int8_t>() + row * mInner, 1, (int)mInner, cpu, qo[0],
                                        qo[1], qo[2], qo[3]);
                }
            },
            threads);
        return ERROR_NONE;
    }

    bool onClone(Backend* bn, const Op* op, Execution** dst) override {
        // A null dst only asks whether cloning is possible. A real clone shares the resource
        // through the shared pointer, so gamma and beta are not copied and live as long as the
        // last user.
        if (dst != nullptr) {
            *dst = new CPULayerNorm(bn, mResource);
        }
        return true;
    }

private:
    std::shared_ptr<LayerNormResource> mResource;
    int64_t mInner = 1, mOuter = 1;
    int mThreads = 1;
    bool mInt8 = false;
    std::vector<float> mInputQuant, mOutputQuant;
    std::unique_ptr<Tensor> mTempIn, mTempOut;
};

class CPULayerNormCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_LayerNormParam();
        auto resource = std::make_shared<LayerNormResource>();
        // Without parameters the defaults of the resource stand: one group, no axes, epsilon 0 and
        // no gamma or beta.
        if (param != nullptr) {
            resource->group = param->group();
            resource->epsilon = param->epsilon();
            resource->useRMSNorm = param->useRMSNorm();
            resource->axisCount = param->axis() != nullptr ? (int)param->axis()->size() : 0;
            // Gamma and beta are taken only as a pair. If either is absent the other is ignored
            // and the kernel receives two null pointers.
            if (param->gamma() != nullptr && param->beta() != nullptr) {
                if (param->gamma()->size() != param->beta()->size()) {
                    KVX_ERROR("Size of gamma and beta are not match in CPULayerNorm.\n");
                    return nullptr;
                }
                resource->hasGammaBeta = true;
                resource->count = (int)param->gamma()->size();
                // Empty vectors need no memory; rows of any length are refused at resize.
                if (resource->count > 0 &&
                    (!_acquireValues(backend, param->gamma(), resource->count, "gamma", resource->gamma) ||
                     !_acquireValues(backend, param->beta(), resource->count, "beta", resource->beta))) {
                    return nullptr;
                }
            }
        }
        return new CPULayerNorm(backend, resource);
    }
};

} // namespace

void registerCPULayerNorm() {
    static CPULayerNormCreator creator;
    CPUBackend::addCreator(OpType_LayerNorm, &creator, kCPUTakesFloatOr8Bit, kCPURunsInt8, kOpTakesPlainLayout);
}

} // namespace VostraKVX

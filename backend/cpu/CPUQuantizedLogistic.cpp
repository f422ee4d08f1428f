#include <math.h>
#include <algorithm>
#include <string>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUQuantizedUint8.hpp"
#include "backend/cpu/CPUChannelBlocks.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/FixedPointKernels.hpp"
#include "core/ConstantData.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Logistic of uint8 values in fixed point; output scale 1/256, zero point 0.
class CPUQuantizedLogistic : public Execution {
public:
    CPUQuantizedLogistic(Backend* backend, const QuantizedLogisticParam* p, const char* name)
        : Execution(backend), mParam(p), mName(name) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto cpu = static_cast<CPUBackend*>(backend());
        // Every stored byte, padding lanes of packed channels included.
        mCount = cpu->getTensorSize(inputs[0]);
        if (!uint8Elements(inputs[0]) || !uint8Elements(outputs[0]) || cpu->getTensorSize(outputs[0]) < mCount) {
            KVX_ERROR("QuantizedLogistic: needs uint8 input and output of one shape\n");
            return ERROR_INVALID_VALUE;
        }
        auto q = mParam != nullptr ? mParam->inputQuantizedParam() : nullptr;
        if (!uint8ZeroPointFits(q, "QuantizedLogistic", mName.c_str(), "input")) {
            return ERROR_INVALID_VALUE;
        }
        const double r = q != nullptr ? (double)q->scale() * (double)(1 << 27) : 0.0;
        mMultiplier = 0;
        mLeftShift = 0;
        if (r > 0.0) {
            KVXQuantizeMultiplier(r, &mMultiplier, &mLeftShift);
        }
        mZeroPoint = q != nullptr ? q->zeroPoint() : 0;
        mDims.assign(1, (int32_t)mCount);
        mRadius = (int32_t)std::min(floor(15.0 * (double)(1 << 27) / ldexp(1.0, mLeftShift)), (double)INT32_MAX);
        return ERROR_NONE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        KVXQuantizedLogisticUint8(inputs[0]->host<uint8_t>(), &mDims, mZeroPoint, mRadius, mMultiplier, mLeftShift,
                                  outputs[0]->host<uint8_t>(), &mDims);
        return ERROR_NONE;
    }

private:
    const QuantizedLogisticParam* mParam;
    std::string mName;
    int64_t mCount = 0;
    int32_t mMultiplier = 0, mZeroPoint = 0, mLeftShift = 0, mRadius = 0;
    std::vector<int32_t> mDims; // the kernel's extents, set at resize
};

// Softmax of uint8 rows in fixed point (exp in Q5 -> Q0, sum in Q12).
class CPUQuantizedSoftmax : public Execution {
public:
    CPUQuantizedSoftmax(Backend* backend, float beta, float inputScale)
        : Execution(backend), mBeta(beta), mInputScale(inputScale) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        // Rows are read plain: a packed tensor of two or more dimensions holds
        // padded channel blocks instead.
        if (!uint8Elements(input) || !uint8Elements(outputs[0]) || input->dimensions() < 1 ||
            cpuHasChannelBlocks(input) || cpuHasChannelBlocks(outputs[0])) {
            KVX_ERROR("QuantizedSoftmax: needs a plain uint8 input and output\n");
            return ERROR_INVALID_VALUE;
        }
        const float r = std::min(mBeta * (67108864.0f * mInputScale), 2147483647.0f);
        mMultiplier = 0;
        mLeftShift = 0;
        if (r != 0.0f) {
            KVXQuantizeMultiplier(r, &mMultiplier, &mLeftShift);
        }
        mDiffMin = -(int32_t)std::min(floor(31.0 * 67108864.0 / ldexp(1.0, mLeftShift)), (double)INT32_MAX);
        // Softmax along the last axis, the others rows: [d0, d1, d2, d3] is d0 d1 d2
        // rows of d3 and [d0, d1] d0 rows of d1, as for every other rank (a rank of
        // 1 reads as [d0, 1]); rows of extent 1 were once taken for all but 4.
        const int rank = input->dimensions();
        mDepth = rank > 1 ? input->length(rank - 1) : 1;
        mRows = 1;
        for (int i = 0; i < std::max(rank - 1, 1); ++i) {
            mRows *= input->length(i);
        }
        if (mRows * mDepth > cpuElementCount(input) || mRows * mDepth > cpuElementCount(outputs[0])) {
            KVX_ERROR("QuantizedSoftmax: rows of %d values do not fit the tensors\n", mDepth);
            return ERROR_INVALID_VALUE;
        }
        return ERROR_NONE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto src = inputs[0]->host<uint8_t>();
        auto dst = outputs[0]->host<uint8_t>();
        for (int64_t row = 0; row < mRows; ++row) {
            const uint8_t* in = src + row * mDepth;
            uint8_t* out = dst + row * mDepth;
            int m = 0;
            for (int i = 0; i < mDepth; ++i) {
                m = std::max<int>(m, in[i]);
            }
            // Unsigned sum: rows of 4096 equal values reach 2^31 in Q12.
            uint64_t sum = 0;
            for (int i = 0; i < mDepth; ++i) {
                const int32_t diff = (int32_t)in[i] - m;
                if (diff >= mDiffMin) {
                    sum += (uint32_t)KVXFixedRDBPOT(expOf(diff), 12);
                }
            }
            const uint32_t total = (uint32_t)std::min<uint64_t>(sum, UINT32_MAX);
            const int h = __builtin_clz(total);
            const int32_t recip = KVXFixedOneOverOnePlusX((int32_t)((total << h) - 0x80000000u));
            for (int i = 0; i < mDepth; ++i) {
                const int32_t diff = (int32_t)in[i] - m;
                if (diff < mDiffMin) {
                    out[i] = 0;
                    continue;
                }
                // 35 - h passes 31 for sums of 2^28 and more (rows of 512 values
                // and longer): the rounding division then works in 64 bits.
                const int32_t v = KVXFixedRDBPOT(KVXFixedSRDHM(recip, expOf(diff)), 35 - h);
                out[i] = (uint8_t)std::min(std::max(v, 0), 255);
            }
        }
        return ERROR_NONE;
    }

private:
    int32_t expOf(int32_t diff) const {
        return KVXFixedExpOnNegativeValues(KVXFixedSRDHM(KVXFixedShiftLeft(diff, mLeftShift), mMultiplier));
    }
    float mBeta, mInputScale;
    int32_t mMultiplier = 0, mLeftShift = 0, mDiffMin = 0;
    int64_t mRows = 0;
    int mDepth = 0;
};

class CPUQuantizedLogisticCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return new CPUQuantizedLogistic(backend, op->param_as_QuantizedLogisticParam(), opNameForMessage(op));
    }
};

class CPUQuantizedSoftmaxCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto p = op->param_as_QuantizedSoftmaxParam();
        return new CPUQuantizedSoftmax(backend, p != nullptr ? p->beta() : 0.0f, p != nullptr ? p->inputScale() : 0.0f);
    }
};

} // namespace

void registerCPUQuantizedLogistic() {
    static CPUQuantizedLogisticCreator creator;
    CPUBackend::addCreator(OpType_QuantizedLogistic, &creator, kCPUTakesUInt8);
}

void registerCPUQuantizedSoftmax() {
    static CPUQuantizedSoftmaxCreator creator;
    CPUBackend::addCreator(OpType_QuantizedSoftmax, &creator, kCPUTakesUInt8, kOpTakesPlainLayout);
}

} // namespace VostraKVX

/*
 * Adds two uint8 tensors element by element in integer arithmetic. onResize validates the
 * quantization parameters and tensor sizes and turns the three float scales into multipliers,
 * shifts and offsets stored in members. onExecute works from those members alone, so it needs a
 * successful onResize first, and a new one when the sizes change. The threads each fill their own
 * contiguous byte range of the output.
 */
#include <algorithm>
#include <string>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUQuantizedUint8.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/FixedPointKernels.hpp"
#include "core/ConstantData.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// The sum of two uint8 tensors of one shape, each brought to a common scale
// with 20 bits of headroom, rescaled to the output.
class CPUQuantizedAdd : public Execution {
public:
    // Keeps the parameter pointer without copying its contents, so they must outlive the
    // execution. The name is copied.
    CPUQuantizedAdd(Backend* backend, const QuantizedAddParam* p, const char* name)
        : Execution(backend), mParam(p), mName(name) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto q1 = mParam != nullptr ? mParam->input1QuantizedParam() : nullptr;
        auto q2 = mParam != nullptr ? mParam->input2QuantizedParam() : nullptr;
        auto qo = mParam != nullptr ? mParam->outputQuantizedParam() : nullptr;
        // The negated comparisons refuse NaN as well as zero and negative scales. A null parameter
        // ends up here too, through the three null pointers.
        if (q1 == nullptr || q2 == nullptr || qo == nullptr || !(q1->scale() > 0.0f) || !(q2->scale() > 0.0f) ||
            !(qo->scale() > 0.0f)) {
            KVX_ERROR("QuantizedAdd: needs positive scales of both inputs and the output\n");
            return ERROR_INVALID_VALUE;
        }
        const char* name = mName.c_str();
        if (!uint8ZeroPointFits(q1, "QuantizedAdd", name, "input 1") ||
            !uint8ZeroPointFits(q2, "QuantizedAdd", name, "input 2") ||
            !uint8ZeroPointFits(qo, "QuantizedAdd", name, "output")) {
            return ERROR_INVALID_VALUE;
        }
        auto cpu = static_cast<CPUBackend*>(backend());
        mBytes = cpu->getTensorSize(inputs[0]);
        // The input count is tested first, so inputs[1] is not touched when it is absent. Larger
        // second inputs or outputs pass, as only mBytes elements are processed.
        if (inputs.size() < 2 || !uint8Elements(inputs[0]) || !uint8Elements(inputs[1]) ||
            !uint8Elements(outputs[0]) || cpu->getTensorSize(inputs[1]) < mBytes ||
            cpu->getTensorSize(outputs[0]) < mBytes) {
            KVX_ERROR("QuantizedAdd: needs two uint8 inputs and a uint8 output of one shape\n");
            return ERROR_INVALID_VALUE;
        }
        const double s1 = q1->scale(), s2 = q2->scale(), so = qo->scale();
        // Dividing by twice the larger scale keeps both input ratios at 0.5 or below. An offset
        // level is at most 255 in size, or 267386880 after the 20-bit shift, so the sum of two
        // halved terms still fits in 32 bits.
        const double twiceMax = 2.0 * std::max(s1, s2);
        int e1 = 0, e2 = 0, eo = 0;
        KVXQuantizeMultiplier(s1 / twiceMax, &mInput1Multiplier, &e1);
        KVXQuantizeMultiplier(s2 / twiceMax, &mInput2Multiplier, &e2);
        KVXQuantizeMultiplier(twiceMax / (so * (double)(1 << 20)), &mOutputMultiplier, &eo);
        // A positive exponent is folded into the left scale and a negative one becomes a right
        // shift, so at most one of the two takes effect per input.
        mInput1LeftScale = e1 > 0 ? (1 << 20) << e1 : (1 << 20);
        mInput2LeftScale = e2 > 0 ? (1 << 20) << e2 : (1 << 20);
        mInput1RightShift = std::max(-e1, 0);
        mInput2RightShift = std::max(-e2, 0);
        mOutputLeftShift = std::max(eo, 0);
        mOutputRightShift = std::max(-eo, 0);
        // Negated, so that adding the offset subtracts the zero point.
        mInput1Offset = -q1->zeroPoint();
        mInput2Offset = -q2->zeroPoint();
        mOutputOffset = qo->zeroPoint();
        uint8ActivationRange(mParam->activationType(), qo->zeroPoint(), qo->scale(), &mActivationMin,
                             &mActivationMax);
        return ERROR_NONE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto a = inputs[0]->host<uint8_t>();
        auto b = inputs[1]->host<uint8_t>();
        auto dst = outputs[0]->host<uint8_t>();
        const int parts = std::max(1, cpuThreads(backend()));
        // Rounded up: 10 bytes in 4 parts give chunks of 3, 3, 3 and 1. With fewer bytes than
        // parts, the later tasks start at or past their end and do nothing.
        const int64_t chunk = (mBytes + parts - 1) / parts;
        cpuEnqueue(backend(), [&](int t) {
            const int64_t end = std::min(mBytes, (t + 1) * chunk);
            for (int64_t i = t * chunk; i < end; ++i) {
                // Example with zero points 128 and scales 0.5, 0.25 and 0.5 for the output: levels
                // 130 and 132 both become 2^20, the sum 2^21 is scaled by 2 / 2^20 to 4, and the
                // result is 132, which stands for 1 + 1 = 2.
                const int32_t x = KVXFixedRDBPOT(
                    KVXFixedSRDHM(scaled(a[i], mInput1Offset, mInput1LeftScale), mInput1Multiplier), mInput1RightShift);
                const int32_t y = KVXFixedRDBPOT(
                    KVXFixedSRDHM(scaled(b[i], mInput2Offset, mInput2LeftScale), mInput2Multiplier), mInput2RightShift);
                const int32_t s = KVXFixedShiftLeft((int64_t)x + y, mOutputLeftShift);
                const int64_t o =
                    (int64_t)KVXFixedRDBPOT(KVXFixedSRDHM(s, mOutputMultiplier), mOutputRightShift) + mOutputOffset;
                // Clamped while still 64 bits wide, so the cast to a byte comes after the
                // activation bounds are applied.
                dst[i] = (uint8_t)std::min<int64_t>(std::max<int64_t>(o, mActivationMin), mActivationMax);
            }
        }, parts);
        return ERROR_NONE;
    }

private:
    // (q + offset) * leftScale, saturated to 32 bits.
    static int32_t scaled(uint8_t q, int32_t offset, int32_t leftScale) {
        // The shift by 0 is there for its saturation alone; the product is formed in 64 bits
        // first.
        return KVXFixedShiftLeft(((int64_t)q + offset) * leftScale, 0);
    }
    const QuantizedAddParam* mParam;
    std::string mName;
    int64_t mBytes = 0;
    int32_t mInput1Offset = 0, mInput2Offset = 0, mOutputOffset = 0;
    int32_t mInput1Multiplier = 0, mInput2Multiplier = 0, mOutputMultiplier = 0;
    int32_t mActivationMin = 0, mActivationMax = 255;
    int32_t mInput1LeftScale = 0, mInput2LeftScale = 0, mInput1RightShift = 0, mInput2RightShift = 0;
    int32_t mOutputLeftShift = 0, mOutputRightShift = 0;
};

class CPUQuantizedAddCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // A null parameter is passed on as it is and makes onResize fail.
        return new CPUQuantizedAdd(backend, op->param_as_QuantizedAddParam(), opNameForMessage(op));
    }
};

} // namespace

void registerCPUQuantizedAdd() {
    static CPUQuantizedAddCreator creator;
    CPUBackend::addCreator(OpType_QuantizedAdd, &creator, kCPUTakesUInt8);
}

} // namespace VostraKVX

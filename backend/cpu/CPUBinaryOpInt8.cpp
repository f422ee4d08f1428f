/*
 * Computes a binary operation on 8-bit quantized tensors with a kernel that works in groups of 4
 * elements. onResize turns the scales and zero points of the three tensors into the tables the
 * kernel takes, and onExecute passes pointers to those tables with every run. A change of
 * quantization attributes therefore needs a new onResize, except for the upper bound, which
 * onExecute reads from the output tensor each time.
 */
#include "backend/cpu/CPUBinaryOpInt8.hpp"
#include "backend/cpu/CPUBinaryOp.hpp"

#include <math.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

CPUBinaryOpInt8::CPUBinaryOpInt8(Backend* backend, BinaryInt8Fn proc, int activationType)
    : Execution(backend), mProc(proc), mActivationType(activationType) {
}

ErrorCode CPUBinaryOpInt8::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (!cpuBinaryBroadcast(static_cast<CPUBackend*>(backend()), inputs, outputs[0], "BinaryOp int8",
                            &mBroadcastFlag, &mTotalSize)) {
        return ERROR_INVALID_VALUE;
    }
    auto q0 = TensorUtils::getDescribe(inputs[0])->quantization;
    auto q1 = TensorUtils::getDescribe(inputs[1])->quantization;
    auto qo = TensorUtils::getDescribe(outputs[0])->quantization;
    const float s0 = q0->scale, s1 = q1->scale, so = qo->scale;
    const float r = kvxInverseScale(so);
    // The fixed-point input scales are 16-bit fractions of int64: ratios of the
    // model's scales past 2^31 (or not finite) have none.
    for (float ratio : {s0 * r, s1 * r}) {
        // Written as a negated comparison so that NaN is refused too: every comparison with NaN is
        // false. At the limit of 2^31 the product with 65536 is 2^47, which int64 holds.
        if (!(fabsf(ratio) <= 2147483648.0f)) {
            KVX_ERROR("BinaryOp int8: input scales %g and %g over output scale %g are too far apart\n", s0, s1, so);
            return ERROR_INVALID_VALUE;
        }
    }
    // A ratio of 0.5 is stored as 32768 and a ratio of 2 as 131072; the cast drops what lies below
    // 1/65536.
    mFixedInputScales = {(int64_t)(s0 * r * 65536.0f), (int64_t)(s1 * r * 65536.0f)};
    mKernelScales = {s0, s1, r};
    mInputZeroPoints = {(int64_t)q0->zero, (int64_t)q1->zero};
    mOutputZeroPoint = {(int64_t)qo->zero};
    mInputScales = {s0, s1};
    mOutputScale = {so};
    mMinValue = (int)qo->min;
    if (mActivationType == 1) {
        // A ReLU in the quantized domain: real 0 is the output zero point.
        mMinValue = std::max(mMinValue, (int)mOutputZeroPoint[0]);
    }
    return ERROR_NONE;
}

ErrorCode CPUBinaryOpInt8::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    const auto runs = cpuElementRuns(cpu, mTotalSize);
    auto qo = TensorUtils::getDescribe(outputs[0])->quantization;
    // The structure holds pointers into the member vectors, so these must stay unchanged while the
    // tasks run.
    QuantElementParams params = {mInputScales.data(), mOutputScale.data(), mInputZeroPoints.data(),
                                 mOutputZeroPoint.data(), (int64_t)mMinValue, (int64_t)qo->max};
    auto a0 = inputs[0]->host<int8_t>();
    auto b0 = inputs[1]->host<int8_t>();
    auto out0 = outputs[0]->host<int8_t>();
    cpuEnqueue(
        backend(),
        [&](int t) {
            const int64_t start = runs.start(t);
            const int64_t size = runs.size(t);
            if (size < 1) {
                return;
            }
            // Elements are one byte wide, so the run's start is also its byte offset.
            const int8_t* a = mBroadcastFlag == 0 ? a0 : a0 + start;
            const int8_t* b = mBroadcastFlag == 1 ? b0 : b0 + start;
            int8_t* out = out0 + start;
            // A run of 10 elements gives the kernel 2 groups, covering 8, and leaves 2 for the
            // padded group below.
            const int64_t whole = size / 4 * 4;
            mProc(out, a, b, mFixedInputScales.data(), mKernelScales.data(), &params, (size_t)(size / 4),
                  (size_t)(int64_t)mBroadcastFlag);
            if (whole < size) {
                // The last size mod 4 elements through one zero-filled group.
                int8_t ta[4] = {0, 0, 0, 0}, tb[4] = {0, 0, 0, 0}, to[4];
                // The kernel always handles 4 elements, so running it on the last n in place would
                // pass the end of the buffers. The local arrays take the excess, and n results are
                // copied back. A repeated input contributes its single byte, at index 0.
                const int64_t n = size - whole;
                ::memcpy(ta, mBroadcastFlag == 0 ? a : a + whole, mBroadcastFlag == 0 ? 1 : (size_t)n);
                ::memcpy(tb, mBroadcastFlag == 1 ? b : b + whole, mBroadcastFlag == 1 ? 1 : (size_t)n);
                mProc(to, ta, tb, mFixedInputScales.data(), mKernelScales.data(), &params, 1,
                      (size_t)(int64_t)mBroadcastFlag);
                ::memcpy(out + whole, to, (size_t)n);
            }
        },
        runs.parts);
    return ERROR_NONE;
}

} // namespace VostraKVX

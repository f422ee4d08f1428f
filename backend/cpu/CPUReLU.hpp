#ifndef VOSTRAKVX_CPURELU_HPP
#define VOSTRAKVX_CPURELU_HPP

#include <memory>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

// x < 0 ? x * slope : x over the flat element sequence (any layout); 8-bit
// inputs give max(x, zero point), requantized when input and output differ.
class CPUReLU : public Execution {
public:
    CPUReLU(Backend* backend, float slope);
    ~CPUReLU() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    ErrorCode _executeInt8(const Tensor* input, Tensor* output);

    float* mSlopes = nullptr;
    int64_t mCount = 0;
    float* mTailInput = nullptr;
    float* mTailOutput = nullptr;
    // 8-bit requantization when input and output quantization differ.
    bool mRequantize = false;
    float mInputScale = 0.0f, mOutputScaleInverse = 0.0f;
    int32_t mInputZero = 0, mOutputZero = 0, mOutputMin = -128, mOutputMax = 127;
};

// min(max(x, minValue), maxValue).
class CPUReLU6 : public Execution {
public:
    CPUReLU6(Backend* backend, float minValue, float maxValue);
    ~CPUReLU6() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    float mParameters[4];
    // One pack of zero bias, made once.
    float* mZeroBias = nullptr;
    int64_t mCount = 0;
    float* mTailInput = nullptr;
    float* mTailOutput = nullptr;
};

// One slope per channel, block by block of the packed layout.
class CPUPReLU : public Execution {
public:
    CPUPReLU(Backend* backend, const Op* op);
    ~CPUPReLU() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    std::unique_ptr<Tensor> mSlopeTensor;
    KVXGatedVector<float> mModelSlopes;
    bool mUseInt8 = false;
    bool mPacked = true; // the input holds channel blocks
    float mPlainSlopes[4] = {0.0f, 0.0f, 0.0f, 0.0f}; // channel 0's 8-bit slope in every lane
    float mInputScale = 0.0f;
    float mOutputScaleInverse = 0.0f;
    int64_t mInputZero = 0;
    int64_t mOutputZero = 0;
    int64_t mMinValue = -128;
    int64_t mMaxValue = 127;
};

} // namespace VostraKVX

#endif

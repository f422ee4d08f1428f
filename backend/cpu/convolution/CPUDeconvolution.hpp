#ifndef VOSTRAKVX_CPUDECONVOLUTION_HPP
#define VOSTRAKVX_CPUDECONVOLUTION_HPP

#include <functional>
#include <memory>
#include <utility>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

class StrassenMatrixMultiplier;
class Int8GemmExecution;
struct ConvInt8Resource;

// What every transposed convolution shares: the input channel count, the
// clamp of the fused activation and the transposed pads of each resize.
class DeconvolutionBase : public CPUConvolutionBase {
public:
    DeconvolutionBase(const Tensor* input, const Op* op, Backend* backend);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

protected:
    int mSrcCount;
    std::vector<float> mPostParameters;
};

// A transposed convolution with a bias padded to whole channel blocks:
// static and filled from the model, or planned per run for dynamic weights.
class DeconvolutionBiasBase : public DeconvolutionBase {
public:
    DeconvolutionBiasBase(const Tensor* input, const Op* op, Backend* backend, bool dynamicWeight);
    ~DeconvolutionBiasBase() override;

protected:
    std::shared_ptr<Tensor> mBias;
    bool mDynamicWeight;
};

// One product of every input pixel with the whole weight set into a column
// buffer, then the contributions added where they land (col2im), bias, clamp.
// An 8-bit input runs the product through the 8-bit GEMM (rows of output
// channel and kernel position); an 8-bit output is requantized at the end.
class CPUDeconvolutionImpl : public DeconvolutionBase {
public:
    CPUDeconvolutionImpl(const Tensor* input, Tensor* weight, const Op* op, Backend* backend, bool int8,
                         std::shared_ptr<ConvInt8Resource> resource = nullptr,
                         KVXGatedVector<int32_t> rowOffsets = KVXGatedVector<int32_t>());
    ~CPUDeconvolutionImpl() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    std::shared_ptr<StrassenMatrixMultiplier> mMatMul;
    std::shared_ptr<Int8GemmExecution> mInt8Gemm;
    std::shared_ptr<ConvInt8Resource> mInt8Resource;
    // The operator without its fused clamp: the GEMM's rows are summed before any clamp.
    KVXGatedVector<uint8_t> mUnclampedOp;
    // The 8-bit GEMM's operands, set at resize.
    std::vector<Tensor*> mGemmInputs, mGemmOutputs;
    // Col2im, bias, clamp (and requantize) of one part of the output; its captures live in mPostState.
    std::function<void(uint8_t*, int)> mPostFunction;
    std::shared_ptr<void> mPostState;
    int mPostThreads = 1;
    std::shared_ptr<Tensor> mColBuffer;
    std::shared_ptr<Tensor> mScratch;
    bool mInt8;
};

class CPUDeconvolution : public DeconvolutionBiasBase {
public:
    CPUDeconvolution(const Tensor* input, const Op* op, Backend* backend, bool dynamicWeight);
    ~CPUDeconvolution() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    // Input-channel slabs packed by output-channel block, then as the B operand.
    void packWeights(const float* source);
    // The 8-bit weights as GEMM rows (output channel block, kernel position, lane), grouped by the tile's UNIT.
    bool packInt8Weights(const Tensor* input, const Op* op, std::shared_ptr<ConvInt8Resource>& resource,
                         KVXGatedVector<int32_t>& rowOffsets);

    int mOutputCount;
    int mKernelY;
    int mKernelX;
    std::shared_ptr<Tensor> mWeight;
    std::shared_ptr<Tensor> mTempWeight;
    std::vector<Tensor*> mTempInputs;
    std::shared_ptr<CPUDeconvolutionImpl> mImpl;
    bool mWeightStatic = false;
};

// The model's transposed-convolution parameters, or null after a message.
const Convolution2DCommon* deconvolutionCommonOf(const Op* op, const char* what);

} // namespace VostraKVX

#endif

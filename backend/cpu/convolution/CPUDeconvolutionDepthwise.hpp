#ifndef VOSTRAKVX_CPUDECONVOLUTIONDEPTHWISE_HPP
#define VOSTRAKVX_CPUDECONVOLUTIONDEPTHWISE_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "backend/cpu/convolution/CPUDeconvolution.hpp"

namespace VostraKVX {

// Each input pixel of a channel, times that channel's kernel, added into the
// output window it spreads to; border pixels clipped, the interior by lines.
class CPUDeconvolutionDepthwiseImpl : public DeconvolutionBase {
public:
    CPUDeconvolutionDepthwiseImpl(const Tensor* input, const Op* op, Backend* backend);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    std::function<void(const uint8_t*, uint8_t*, int)> mExecutor;
    int mThreads = 1;
    std::string mName;
};

class CPUDeconvolutionDepthwise : public DeconvolutionBiasBase {
public:
    CPUDeconvolutionDepthwise(const Tensor* input, const Op* op, Backend* backend);
    ~CPUDeconvolutionDepthwise() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    std::shared_ptr<Tensor> mWeight;
    std::vector<Tensor*> mTempInputs;
    std::unique_ptr<CPUDeconvolutionDepthwiseImpl> mImpl;
    bool mWeightStatic = false;
};

// Weights (and optionally the bias) as inputs, packed on every run.
class MultiInputDeconvolutionDepthwise : public CPUDeconvolutionDepthwiseImpl {
public:
    MultiInputDeconvolutionDepthwise(const Tensor* input, const Op* op, Backend* backend);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    std::shared_ptr<Tensor> mWeight;
    std::shared_ptr<Tensor> mBias;
    std::vector<Tensor*> mTempInputs;
    int mChannels = 0;
};

} // namespace VostraKVX

#endif

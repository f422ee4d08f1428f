#ifndef VOSTRAKVX_CPUCONVOLUTIONDEPTHWISE_HPP
#define VOSTRAKVX_CPUCONVOLUTIONDEPTHWISE_HPP

#include <stddef.h>
#include <functional>
#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"

namespace VostraKVX {

// Plans and runs a float depthwise convolution of any window on NC4HW4
// tensors; inputs {input, packed weights, padded bias}. The border bands clip
// their windows one output at a time, the interior runs on the line kernel.
class CPUConvolutionDepthwiseImpl : public CPUConvolutionBase {
public:
    CPUConvolutionDepthwiseImpl(const Convolution2DCommon* common, Backend* backend);
    ~CPUConvolutionDepthwiseImpl() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

protected:
    std::function<void(const uint8_t*, uint8_t*, int)> mExecutor;
    // Owns the executor's captures.
    std::shared_ptr<void> mExecutorState;
    int mTaskCount = 1;
};

// Constant weights, packed once into static storage at construction.
class CPUConvolutionDepthwise : public CPUConvolutionBase {
public:
    // The channel count is biasCount; weightCount must be biasCount x kernelY x kernelX.
    CPUConvolutionDepthwise(const Convolution2DCommon* common, Backend* backend, const float* weight,
                            size_t weightCount, const float* bias, size_t biasCount);
    ~CPUConvolutionDepthwise() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* backend, const Op* op, Execution** dst) override;

private:
    CPUConvolutionDepthwise(std::shared_ptr<ConvolutionResource> resource, int channels,
                            const Convolution2DCommon* common, Backend* backend);
    std::shared_ptr<ConvolutionResource> mResource;
    int mChannels = 0;
    std::vector<Tensor*> mTempInputs;
    std::unique_ptr<CPUConvolutionDepthwiseImpl> mImpl;
};

// Weights (and an optional bias) given as input tensors, re-packed every run.
class MultiInputConvolutionDepthwise : public CPUConvolutionDepthwiseImpl {
public:
    MultiInputConvolutionDepthwise(const Convolution2DCommon* common, Backend* backend);
    ~MultiInputConvolutionDepthwise() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    std::unique_ptr<Tensor> mWeight;
    std::unique_ptr<Tensor> mBias;
    std::vector<Tensor*> mTempInputs;
    int mChannels = 0;
    int mKernelArea = 0;
};

// Creates the depthwise execution for a ConvolutionDepthwise operator; null
// (after a message) when its weights, bias and channel count disagree.
Execution* createConvolutionDepthwise(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                      const Op* op, Backend* backend);

// True when the op's channel counts agree: input, output and `channels`.
bool depthwiseChannelsAgree(const Tensor* input, const Tensor* output, int channels, const char* name);

// Bands of rows each of `planes` channel planes is split into so that
// `threads` threads share the work evenly: 1 when there are planes enough.
int depthwiseBandsPerPlane(int planes, int rows, int threads);

} // namespace VostraKVX

#endif

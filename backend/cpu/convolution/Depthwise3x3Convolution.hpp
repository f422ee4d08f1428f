#ifndef VOSTRAKVX_DEPTHWISE3X3CONVOLUTION_HPP
#define VOSTRAKVX_DEPTHWISE3X3CONVOLUTION_HPP

#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

// 3x3 stride-1 depthwise convolution as a one-dimensional F(2,3) along the
// width: each input row is transformed once into a rolling buffer of three
// rows, and every output row combines the three rows it meets.
class Depthwise3x3Convolution : public CPUConvolutionBase {
public:
    // The channel count is outputCount; the creator checks the bias and
    // weights hold that many channels.
    Depthwise3x3Convolution(const Convolution2DCommon* common, Backend* backend, const float* weight,
                            size_t weightCount, const float* bias, size_t biasCount);
    ~Depthwise3x3Convolution() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* backend, const Op* op, Execution** dst) override;

private:
    Depthwise3x3Convolution(std::shared_ptr<ConvolutionResource> resource, const Convolution2DCommon* common,
                            Backend* backend);
    void _runPart(int part, const float* input, float* output) const;

    std::shared_ptr<ConvolutionResource> mResource;
    std::unique_ptr<Tensor> mCacheLine;
    int mSourceStartX = 0;
    int mSourceEndX = 0;
    float mPostParams[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    KVXGatedVector<int> mDivides;
    // First output row of each band of a plane, and the plane's height last.
    KVXGatedVector<int> mBandRows;
    int mChannels = 0;
    // The geometry of the current shapes.
    int mBatch = 0, mIw = 0, mIh = 0, mOw = 0, mOh = 0;
};

} // namespace VostraKVX

#endif

#ifndef VOSTRAKVX_INT8WEIGHTCONVOLUTION_HPP
#define VOSTRAKVX_INT8WEIGHTCONVOLUTION_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "backend/cpu/convolution/TiledConvolution.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

// A float convolution whose weights stay int8 with one scale (alpha) per output
// channel: each batch entry's input is quantized with the model's fixed scale
// and clamp, multiplied on the int8 tile, and turned back into floats as
// sum x alpha + bias, clamped by the fused activation. Float NC4HW4 in and out.
class Int8WeightConvolution : public CPUConvolutionBase {
public:
    Int8WeightConvolution(const Convolution2DCommon* common, Backend* backend,
                          const ConvolutionCommon::Int8Common* quanCommon, const float* bias, size_t biasCount);
    ~Int8WeightConvolution() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

    // The input clamp of the model: [minLevel, slot 7].
    float inputMin() const {
        return mInputMin;
    }
    float inputMax() const {
        return mInputMax;
    }

private:
    void computeTile(int t, int tile, Tensor* output, int b) const;

    std::shared_ptr<Tensor> mPackedWeights;
    KVXGatedVector<float> mAlpha, mHalfBias, mOnes, mZeros;
    int mOutputCount = 0;
    int mInputChannels = 0;
    float mInputMin = 0.0f, mInputMax = 0.0f, mInputQuantScale = 0.0f;
    int mUnit = 4, mSrcUnit = 16, mDstXUnit = 4;
    Im2ColLayout mIm2ColLayout;
    std::unique_ptr<Tensor> mInputInt8; // backend scratch: its size follows the input's
    std::unique_ptr<Tensor> mIm2Col;    // backend scratch: per thread its tile
    std::unique_ptr<Tensor> mCopyLists; // backend scratch: per thread its copy list
    int mCopyListBytes = 0, mCopyListEntries = 0;
    int mTileThreads = 1, mChannelThreads = 1, mTiles = 0, mArea = 0;
    std::vector<float> mPostParams;
    QuantPostParams mPost;
    float mFloatMinMax[2];
};

} // namespace VostraKVX

#endif

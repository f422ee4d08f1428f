#ifndef VOSTRAKVX_CPUDEPTHWISECONVINT8_HPP
#define VOSTRAKVX_CPUDEPTHWISECONVINT8_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "backend/cpu/convolution/ConvInt8Resource.hpp"
#include "backend/cpu/kernels/DepthwiseInt8Variants.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

// An 8-bit depthwise convolution: each (batch, channel block) copied into a
// plane padded with the input zero point, then one row kernel call per output
// row. 3x3 windows of stride and dilation 1 use the dot-product kernel on
// blocks of 4 channels where it exists; all else blocks of 16. The weight
// layout follows the path chosen at creation, which every resize keeps.
class CPUDepthwiseConvInt8 : public CPUConvolutionBase {
public:
    CPUDepthwiseConvInt8(Backend* backend, const Convolution2DCommon* common,
                         std::shared_ptr<ConvInt8Resource> resource, bool use3x3);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* bn, const Op* op, Execution** dst) override;

    // Whether the 3x3 kernel serves this window on this backend.
    static bool canUse3x3(Backend* backend, const Convolution2DCommon* common, const Tensor* output);

private:
    void runUnits(const int8_t* input, int8_t* output, int batch, int inputWidth, int inputHeight, int outputWidth,
                  int outputHeight, int units);

    int mThreadCount = 1;
    int mChannelPack = 16;
    bool mUse3x3 = false;
    std::shared_ptr<ConvInt8Resource> mResource;
    std::shared_ptr<ConvInt8QuantState> mQuantState;
    // Backend scratch: the padded planes of the running units, the 16-channel blocks.
    std::unique_ptr<Tensor> mPaddedInput;
    std::unique_ptr<Tensor> mPackedInput;
    std::unique_ptr<Tensor> mPackedOutput;
    int mPadLeft = 0, mPadTop = 0;
    int mPaddedWidth = 0, mPaddedHeight = 0;
    DepthwiseInt8KernelSet::RowFn mLineKernel = nullptr;
    KVXGatedVector<uint8_t> mShuffleTable;
    KVXGatedVector<int32_t> mBiasPerLane;
};

} // namespace VostraKVX

#endif

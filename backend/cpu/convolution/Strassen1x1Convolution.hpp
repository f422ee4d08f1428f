#ifndef VOSTRAKVX_STRASSEN1X1CONVOLUTION_HPP
#define VOSTRAKVX_STRASSEN1X1CONVOLUTION_HPP

#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "backend/cpu/convolution/StrassenMatrixMultiplier.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

// A 1x1, stride-1 convolution as one matrix product per thread over a slice
// of the plane or of the output channels.
class Strassen1x1Convolution : public CPUConvolutionBase {
public:
    struct Unit {
        bool valid = true;
        int32_t inputOffset = 0;
        int32_t weightOffset = 0;
        int32_t biasOffset = 0;
        int32_t outputOffset = 0;
        std::shared_ptr<StrassenMatrixMultiplier> multiplier;
    };

    // oc is the bias count, ic = weightCount / oc.
    Strassen1x1Convolution(const Convolution2DCommon* common, Backend* backend, const float* weight,
                           size_t weightCount, const float* bias, size_t biasCount);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* bn, const Op* op, Execution** dst) override;

    inline const KVXGatedVector<Unit>& units() const {
        return mUnits;
    }

private:
    Strassen1x1Convolution(std::shared_ptr<ConvolutionResource> resource, const Convolution2DCommon* common,
                           Backend* backend);
    std::shared_ptr<ConvolutionResource> mResource;
    float mWeightBytes = 4.0f;
    KVXGatedVector<Unit> mUnits;
    int mInputChannels = 0;
};

} // namespace VostraKVX

#endif
